# The stored results of the vignette's section on covariates: adegenet's
# microbov (15 cattle breeds, 30 microsatellite loci), with each breed's
# continent and species turned into distances by bq_environment(), fitted by
# four chains under the scale prior, the rate prior, and the rate prior with
# its range ten times wider. The fits take tens of minutes, too long for a
# vignette, so it reads what this script stores.
#
#   Rscript data-raw/bq_microbov_covariates.R
#
# writes inst/extdata/bq_microbov_covariates.rds.
library(Brannoquil)
data("microbov", package = "adegenet")
breeds <- adegenet::genind2genpop(microbov, quiet = TRUE)
per_breed <- function(v) tapply(as.character(v), adegenet::pop(microbov), unique)
covariates <- data.frame(continent = per_breed(microbov@other$coun),
                         species = per_breed(microbov@other$spe),
                         stringsAsFactors = TRUE)
env <- bq_environment(covariates)
workers <- as.integer(Sys.getenv("BRANNOQUIL_WORKERS", "4"))
future::plan(future::multisession, workers = workers)
options(Brannoquil.warn_convergence = FALSE)
fit <- function(prior, bounds = NULL) {
  started <- proc.time()[["elapsed"]]
  f <- bq_chains(breeds, distances = env, chains = 4, nit = 40000, thin = 40, seed = 11,
                 prior = prior, bounds = bounds)
  list(summary = summary(f), effects = bq_effects(f),
       minutes = (proc.time()[["elapsed"]] - started) / 60)
}
# A 0/1 distance's default bounds: 3 (three times its largest value) for
# the scale prior, 0.1 (a tenth of its median) for the rate prior; each
# made ten times wider.
wide_scale <- c("scale[continent]" = 30, "scale[species]" = 30)
wide_rate <- c("scale[continent]" = 0.01, "scale[species]" = 0.01)
out <- list(covariates = covariates, environment = env,
            scale = fit("scale"), scale_wide = fit("scale", wide_scale),
            rate = fit("rate"), rate_wide = fit("rate", wide_rate),
            wide_scale = wide_scale, wide_rate = wide_rate, workers = workers,
            version = as.character(utils::packageVersion("Brannoquil")))
saveRDS(out, file.path("inst", "extdata", "bq_microbov_covariates.rds"), version = 2)
