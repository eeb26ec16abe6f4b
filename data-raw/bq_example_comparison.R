# Builds inst/extdata/bq_example_comparison.rds, the comparison the vignette
# shows: bq_compare() at its defaults on the bundled example, which takes
# a few minutes, too long to run whenever the vignette is built. Run from
# the package root with the package installed:
#   Rscript data-raw/bq_example_comparison.R

library(Brannoquil)
future::plan(future::multisession, workers = as.integer(Sys.getenv("BRANNOQUIL_WORKERS", max(1L, parallel::detectCores() - 1L))))
ex <- bq_example
cmp <- bq_compare(ex$counts, ex$dist1, ex$dist2, seed = 7,
                  names = c("geography", "environment"))
saveRDS(cmp, file.path("inst", "extdata", "bq_example_comparison.rds"))
