# What a bounded store (running means and up to 200 frequency samples)
# costs beside running means alone on a SNP panel, side by side in one
# run: time of the chain, and the memory its result holds, with what every
# sample would have needed. One core, one thread.
# Run: R_LIBS=build/lib Rscript bench/bounded-store.R
suppressMessages(library(Brannoquil))
options(Brannoquil.progress = FALSE, Brannoquil.warn_mixing = FALSE,
        Brannoquil.warn_convergence = FALSE)
set.seed(1)
npop <- 20L
nsnp <- 1000L
nit <- 1000L
pops <- sprintf("p%d", seq_len(npop))
alleles <- matrix(rbinom(npop * nsnp, 20, runif(nsnp)), npop, byrow = TRUE,
                  dimnames = list(pops, NULL))
counts <- bq_snp_counts(alleles, rep(20, npop))
xy <- matrix(runif(2 * npop), npop, dimnames = list(pops, c("x", "y")))
mb <- function(x) as.numeric(object.size(x)) / 1e6
time_run <- function(store) {
  set.seed(2)
  t <- system.time(fit <- bq_run(counts, xy, nit = nit, store = store))[["elapsed"]]
  list(fit = fit, seconds = t)
}
# Interleaved, twice each, so that the machine's load falls on both alike.
runs <- list()
for (rep in 1:2) for (store in c("means", "bounded")) {
  runs[[length(runs) + 1L]] <- c(time_run(store), list(store = store))
}
secs <- tapply(vapply(runs, `[[`, numeric(1), "seconds"),
               vapply(runs, `[[`, character(1), "store"), min)
means <- runs[[1]]$fit
bounded <- runs[[2]]$fit
stopifnot(identical(means$trace, bounded$trace))
data <- Brannoquil:::bq_prepare_data(counts, xy)
full <- Brannoquil:::bq_run_bytes(npop, data$nloc, data$nalmax, data$nal, nit, "samples") / 1e6
cat(sprintf("%d populations x %d SNPs (%d elements), %d iterations, thin 1\n",
            npop, nsnp, 2L * npop * nsnp, nit))
cat(sprintf("seconds: means %.2f, bounded %.2f, ratio %.3f\n",
            secs[["means"]], secs[["bounded"]], secs[["bounded"]] / secs[["means"]]))
cat(sprintf("result MB: means %.1f, bounded %.1f (%d samples); every sample would need %.0f MB\n",
            mb(unclass(means)), mb(unclass(bounded)),
            Brannoquil:::bq_samples_count(unclass(bounded)$freq), full))
