# Draws every picture of the package into PNG files, so that they can be
# opened and looked at: traces, densities, pairs, isolation by distance
# (Fst and Fst / (1 - Fst)), observed against replicated, the map, the
# effects and the comparison, on adegenet's nancycats (planar coordinates)
# and microbov (an environmental distance of species and continent), and on
# a simulated set of two distances whose populations are given by
# longitude and latitude (so the package computes great-circle km).
#
# Run from the checkout after `bash tools/setup.sh`:
#   R_LIBS=$PWD/build/lib Rscript bench/pictures.R [output directory]
# Chains run on a multisession future plan of at most 3 workers.
suppressPackageStartupMessages({
  library(Brannoquil)
  library(ggplot2)
  library(adegenet)
})
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[[1]] else file.path("bench", "pictures")
dir.create(out, showWarnings = FALSE, recursive = TRUE)
options(Brannoquil.progress = FALSE, Brannoquil.warn_convergence = FALSE)
workers <- min(3L, parallel::detectCores())
future::plan(future::multisession, workers = workers)

save <- function(p, name, width = 9, height = 7) {
  path <- file.path(out, paste0(name, ".png"))
  ggsave(path, p, width = width, height = height, dpi = 100)
  cat(path, "\n")
}

# Every picture of one fit, and the check and effects behind them.
draw_all <- function(fits, prefix, units = NULL, map = TRUE) {
  chk <- bq_ppc(fits, draws = 200, seed = 1)
  save(autoplot(fits, warmup = TRUE, units = units), paste0(prefix, "-trace"), height = 9)
  save(autoplot(fits, type = "density", units = units), paste0(prefix, "-density"))
  save(autoplot(fits, type = "pairs", units = units), paste0(prefix, "-pairs"), 9, 9)
  save(autoplot(chk, units = units), paste0(prefix, "-isolation"), 10, 5.5)
  save(autoplot(chk, statistic = "linear", units = units), paste0(prefix, "-isolation-linear"),
       10, 5.5)
  save(autoplot(chk, type = "observed"), paste0(prefix, "-observed"), 7, 7)
  if (map) save(autoplot(chk, type = "map", units = units), paste0(prefix, "-map"), 8, 8)
  save(autoplot(bq_effects(fits), units = units), paste0(prefix, "-effects"), 9, 9)
  invisible(chk)
}

started <- Sys.time()

# nancycats: 17 colonies of cats at planar coordinates (their unit is not
# given with the data; "units" of the map).
data(nancycats)
xy <- nancycats$other$xy
cats <- bq_chains(nancycats, xy, chains = 3, nit = 4000, seed = 1, names = "geography")
draw_all(cats, "nancycats")

# microbov: 15 breeds of cattle, the distances their species (Bos taurus
# or indicus) and continent (Africa, France) set apart.
data(microbov)
first <- !duplicated(pop(microbov))
about <- data.frame(species = microbov$other$spe[first], continent = microbov$other$coun[first],
                    row.names = as.character(pop(microbov)[first]))
env <- bq_environment(about)
cattle <- bq_chains(microbov, distances = env, chains = 3, nit = 4000, seed = 1)
draw_all(cattle, "microbov", map = FALSE)

# Simulated: 14 populations by longitude and latitude over Europe, an
# effect of geography and none of an environmental gradient.
sites <- withr::with_seed(4, cbind(lon = runif(14, -5, 25), lat = runif(14, 40, 60)))
rownames(sites) <- sprintf("site%02d", seq_len(nrow(sites)))
gradient <- withr::with_seed(5, rnorm(14))
envd <- abs(outer(gradient, gradient, "-"))
dimnames(envd) <- list(rownames(sites), rownames(sites))
sim <- bq_simulate(sites, envd, nloc = 12, nal = 4, model = "dist1", seed = 2,
                   par = c(shape = 1, scale1 = 800, power = 1, nugget = 0.05), size = 40)
simfit <- bq_chains(sim$counts, sites, envd, chains = 3, nit = 4000, seed = 1,
                    names = c("geography", "environment"))
draw_all(simfit, "simulated")

cmp <- bq_compare(sim$counts, sites, envd, folds = 3, chains = 2, nit = 1500, warmup = 500,
                  seed = 1, names = c("geography", "environment"))
save(autoplot(cmp), "simulated-compare", 9, 4.5)
cmp_cattle <- bq_compare(microbov, env$species, env$continent, folds = 3, chains = 2,
                         nit = 1500, warmup = 500, seed = 1,
                         names = c("species", "continent"))
save(autoplot(cmp_cattle), "microbov-compare", 9, 4.5)

cat(sprintf("done in %.1f minutes on %d workers\n",
            as.numeric(difftime(Sys.time(), started, units = "mins")), workers))
