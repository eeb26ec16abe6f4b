# What a panel of SNPs with a few multi-allelic loci costs against a panel
# of SNPs alone: every allele array of the chain state is padded to the
# widest locus (the compiled chains' layout), while samples, running moments
# and bounded samples are packed to the model's elements, and `fit$means`
# is labelled from the packed moments on access (means_MB: what a result
# that kept the labelled arrays would add to result_MB). One core.
# Run: R_LIBS=build/lib Rscript bench/mixed-panel-padding.R
suppressMessages(library(Brannoquil))
options(Brannoquil.progress = FALSE, Brannoquil.warn_mixing = FALSE,
        Brannoquil.warn_convergence = FALSE)
set.seed(1)
npop <- 20L
nsnp <- 2000L
panel <- function(nal) {
  counts <- lapply(nal, function(k) matrix(rpois(npop * k, 5), npop, k,
                                           dimnames = list(sprintf("p%d", seq_len(npop)), NULL)))
  names(counts) <- sprintf("l%d", seq_along(nal))
  counts
}
xy <- matrix(runif(2 * npop), npop, dimnames = list(sprintf("p%d", seq_len(npop)), c("x", "y")))
cases <- list(snps = rep(2L, nsnp), mixed = c(rep(2L, nsnp), rep(20L, 5)))
mb <- function(x) as.numeric(object.size(x)) / 1e6
grid <- expand.grid(case = names(cases), store = c("samples", "means"),
                    stringsAsFactors = FALSE)
rows <- lapply(seq_len(nrow(grid)), function(r) {
  case <- grid$case[r]
  store <- grid$store[r]
  nal <- cases[[case]]
  counts <- panel(nal)
  data <- Brannoquil:::bq_prepare_data(counts, xy)
  cells <- as.double(npop) * length(nal) * max(nal)
  elements <- as.double(npop) * sum(nal)
  gc(reset = TRUE)
  fit <- bq_run(counts, xy, nit = 200, thin = 1, store = store)
  peak <- sum(gc()[, 6])
  st <- fit$state$args
  data.frame(case = case, store = store, loci = length(nal), nalmax = max(nal), cells = cells,
             elements = elements, padding = cells / elements,
             state_MB = mb(st[Brannoquil:::bq_allele_args]) + mb(st$z),
             samples_MB = mb(unclass(fit)$freq) + mb(unclass(fit)$latent),
             means_MB = mb(fit$means),
             result_MB = mb(unclass(fit)),
             estimate_MB = Brannoquil:::bq_run_bytes(npop, length(nal), max(nal), nal, 200,
                                                     store) / 1e6,
             peak_MB = peak)
})
out <- do.call(rbind, rows)
print(out, digits = 3)
for (store in c("samples", "means")) {
  a <- out[out$store == store & out$case == "snps", ]
  b <- out[out$store == store & out$case == "mixed", ]
  cat(sprintf("store = %s, mixed / snps: state %.2f, samples %.2f, means %.2f, estimate %.2f, peak %.2f\n",
              store, b$state_MB / a$state_MB, b$samples_MB / max(a$samples_MB, 1e-9),
              b$means_MB / max(a$means_MB, 1e-9), b$estimate_MB / a$estimate_MB,
              b$peak_MB / a$peak_MB))
}
