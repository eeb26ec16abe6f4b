library(Brannoquil)
set.seed(1)
fit <- bq_run(bq_example$counts, bq_example$dist1, bq_example$dist2,
              nit = 20000, thin = 20, progress = FALSE)
print(summary(fit))
png("trace.png", width = 900, height = 900)
plot(fit)
invisible(dev.off())
cat("parameter traces written to trace.png\n")
