library(Brannoquil)
set.seed(1)
fit <- bq_run(bq_example$counts, bq_example$dist1, bq_example$dist2,
              nit = 50000, thin = 25, progress = FALSE,
              names = c("geography", "environment"))
print(summary(fit))
print(bq_effects(fit))
png("trace.png", width = 900, height = 900)
plot(fit)
invisible(dev.off())
png("isolation.png", width = 1000, height = 500)
plot(fit, type = "isolation")
invisible(dev.off())
cat("parameter traces written to trace.png, isolation by distance to isolation.png\n")
