# Does bq_compare() pick the distance that made the data?  Counts are
# simulated from the model with two distances at hand, a geography from
# random sites and an environmental distance from an independent random
# covariate, in two scenarios:
#
#   A  only geography acts (model "dist1", nugget 0.15): the comparison
#      should put "dist1" or "both" first and leave "dist2" and "none"
#      clearly behind;
#   B  no distance acts (nugget 1, independent populations): "none" should
#      stay within two paired standard errors of the best.
#
# Each scenario runs on ten data sets (seeds 1..10) of the same design, the
# comparison with the README's settings (5 folds, nit 4000, thin 10, all
# four models, the adaptive sampler), its fits spread over a multisession
# plan.  The criteria were fixed before the first full run; "clearly worse"
# is elpd_diff < -2 se_diff.
#
#   Rscript bench/compare.R
#
# Rewrites bench/compare.md and bench/compare.png.  The package is installed
# into bench/build/lib unless BRANNOQUIL_BENCH_LIB names a library that
# holds it; BRANNOQUIL_BENCH_QUICK=1 runs two seeds with chains a quarter as
# long (for debugging the script, not for reading the criteria).

source(file.path(local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file[1]) else "bench"
}), "mcmc-common.R"))
bench_dir <- bench_directory()
quick <- nzchar(Sys.getenv("BRANNOQUIL_BENCH_QUICK"))
started <- proc.time()[["elapsed"]]
lib <- bench_load_package(bench_dir)
# Described now, from the source just installed: the tree may change while
# the benchmark runs.
measured <- source_description(bench_dir)
# Short chains on 18 populations are what this measures; the warnings that
# they are short would only repeat for every fit.
options(Brannoquil.warn_mixing = FALSE, Brannoquil.warn_convergence = FALSE)

# ---- design -------------------------------------------------------------------

npop <- 18L
nal <- c(4L, 6L, 5L, 8L, 4L, 7L, 5L, 6L, 8L, 4L, 6L, 5L)
nloc <- length(nal)
size <- 40
seeds <- if (quick) 1:2 else 1:10
folds <- 5L
nit <- if (quick) 1000L else 4000L
thin <- 10L
models <- c("both", "dist1", "dist2", "none")
workers <- min(as.integer(Sys.getenv("BRANNOQUIL_BENCH_WORKERS", "12")), parallel::detectCores() - 2L)
# scale1 is set to the median geographic distance of each data set; scale2
# only matters to model "both" and "dist2", which are not simulated from.
scenarios <- list(
  A = list(label = "first distance acts", model = "dist1",
           par = c(shape = 1, power = 1, nugget = 0.15)),
  B = list(label = "no distance acts", model = "dist1",
           par = c(shape = 1, power = 1, nugget = 1))
)

# The same sites and covariate for both scenarios of a seed, so that the
# two differ only in whether the field is correlated.
make_distances <- function(seed) {
  set.seed(seed)
  coords <- cbind(x = stats::runif(npop), y = stats::runif(npop))
  covariate <- stats::rnorm(npop)
  list(coords = coords, covariate = covariate,
       dist1 = as.matrix(stats::dist(coords)),
       dist2 = as.matrix(stats::dist(covariate)))
}

simulate_scenario <- function(sc, seed) {
  d <- make_distances(seed)
  par <- c(sc$par, scale1 = stats::median(stats::as.dist(d$dist1)))
  sim <- bq_simulate(d$dist1, d$dist2, nloc = nloc, nal = nal, par = par,
                     size = size, model = sc$model, seed = 1000L + seed)
  sim$covariate_cor <- stats::cor(stats::as.dist(d$dist1), stats::as.dist(d$dist2))
  sim
}

# ---- criteria -------------------------------------------------------------------

# `se` names the standard error judged by: the comparison's own (over the
# population-locus cells) or, for contrast, the spread of its fold scores.
clearly_worse <- function(tab, m, se = "se_diff") {
  r <- tab[tab$model == m, ]
  r$elpd_diff < -2 * r[[se]]
}
criterion <- list(
  A = function(tab, se = "se_diff") tab$model[1] %in% c("dist1", "both") &&
    clearly_worse(tab, "dist2", se) && clearly_worse(tab, "none", se),
  B = function(tab, se = "se_diff") tab$model[1] == "none" || !clearly_worse(tab, "none", se)
)

# ---- runs -----------------------------------------------------------------------

oplan <- future::plan(future::multisession, workers = workers)
# Start every worker and load the package there before any timing.
invisible(future.apply::future_lapply(seq_len(workers), function(i)
  requireNamespace("Brannoquil", quietly = TRUE)))

runs <- list()
for (s in names(scenarios)) {
  sc <- scenarios[[s]]
  for (seed in seeds) {
    sim <- simulate_scenario(sc, seed)
    t0 <- proc.time()[["elapsed"]]
    cmp <- bq_compare(sim$counts, sim$dist1, sim$dist2, folds = folds, nit = nit,
                      thin = thin, models = models, seed = 100L * seed + match(s, names(scenarios)))
    seconds <- proc.time()[["elapsed"]] - t0
    held <- criterion[[s]](cmp)
    held_folds <- criterion[[s]](cmp, "se_diff_folds")
    cat(sprintf("%s seed %2d: best %-5s  %s  criterion %s  (%.0f s)\n", s, seed, cmp$model[1],
                paste(sprintf("%s %.1f/%.1f", cmp$model, cmp$elpd_diff, cmp$se_diff),
                      collapse = ", "),
                if (held) "held" else "FAILED", seconds))
    runs[[length(runs) + 1L]] <- list(scenario = s, seed = seed, table = cmp, held = held,
                                      held_folds = held_folds,
                                      seconds = seconds, scale1 = sim$par[["scale1"]],
                                      cor = sim$covariate_cor)
  }
}
future::plan(oplan)
elapsed <- proc.time()[["elapsed"]] - started

# ---- report ---------------------------------------------------------------------

fmt <- function(x, d = 1) ifelse(is.na(x), "NA", formatC(x, digits = d, format = "f"))
cell <- function(tab, m) {
  r <- tab[tab$model == m, ]
  if (r$elpd_diff == 0) return("best")
  sprintf("%s ± %s (%s)", fmt(r$elpd_diff), fmt(r$se_diff),
          fmt(r$elpd_diff / r$se_diff))
}
rows <- do.call(rbind, lapply(runs, function(r) {
  out <- data.frame(scenario = r$scenario, seed = as.integer(r$seed),
                    best = r$table$model[1], stringsAsFactors = FALSE)
  for (m in models) out[[m]] <- cell(r$table, m)
  out$criterion <- if (r$held) "held" else "**failed**"
  out$`fit time (s)` <- fmt(r$seconds, 0)
  out
}))

summary_lines <- vapply(names(scenarios), function(s) {
  mine <- Filter(function(r) r$scenario == s, runs)
  held <- vapply(mine, `[[`, logical(1), "held")
  failed <- vapply(mine[!held], `[[`, numeric(1), "seed")
  sprintf("- Scenario %s (%s): criterion held in %d of %d seeds%s; target at least %d of %d: %s.",
          s, scenarios[[s]]$label, sum(held), length(held),
          if (length(failed)) sprintf(" (failed: seed %s)", paste(failed, collapse = ", ")) else "",
          ceiling(0.9 * length(held)), length(held),
          if (sum(held) >= ceiling(0.9 * length(held))) "met" else "**not met**")
}, character(1))

fold_lines <- vapply(names(scenarios), function(s) {
  mine <- Filter(function(r) r$scenario == s, runs)
  held <- vapply(mine, `[[`, logical(1), "held_folds")
  converged <- unlist(lapply(mine, function(r) r$table$converged))
  sprintf(paste("- Scenario %s: judged by the spread of the fold scores (`se_diff_folds`)",
                "instead, the criterion held in %d of %d seeds; %d of %d models had",
                "converged in every fold (R-hat at most 1.05, bulk ESS at least 100)."),
          s, sum(held), length(held), sum(converged), length(converged))
}, character(1))

best_counts <- vapply(names(scenarios), function(s) {
  mine <- Filter(function(r) r$scenario == s, runs)
  best <- table(factor(vapply(mine, function(r) r$table$model[1], character(1)), levels = models))
  sprintf("- Scenario %s, model ranked first: %s.", s,
          paste(sprintf("%s %d", names(best), as.integer(best)), collapse = ", "))
}, character(1))

# Which part of a criterion gave way, for reading the failures.
parts <- list(
  A = list(`"dist1" or "both" first` = function(tab) tab$model[1] %in% c("dist1", "both"),
           `"dist2" clearly worse` = function(tab) clearly_worse(tab, "dist2"),
           `"none" clearly worse` = function(tab) clearly_worse(tab, "none")),
  B = list(`"none" not clearly worse` = function(tab) !clearly_worse(tab, "none"))
)
part_lines <- vapply(names(scenarios), function(s) {
  mine <- Filter(function(r) r$scenario == s, runs)
  sprintf("- Scenario %s, parts of the criterion: %s.", s, paste(vapply(names(parts[[s]]), function(p) {
    ok <- vapply(mine, function(r) parts[[s]][[p]](r$table), logical(1))
    sprintf("%s in %d of %d", p, sum(ok), length(ok))
  }, character(1)), collapse = "; "))
}, character(1))

scale1s <- vapply(runs, `[[`, numeric(1), "scale1")
cors <- vapply(runs, `[[`, numeric(1), "cor")
fit_seconds <- vapply(runs, `[[`, numeric(1), "seconds")

lines <- c(
  "# Model comparison against known truth",
  "",
  sprintf("Generated by `Rscript bench/compare.R`%s on %s; %s in all (%s in `bq_compare()`), under `future::plan(multisession, workers = %d)` on %d cores.",
          if (quick) " (BRANNOQUIL_BENCH_QUICK=1)" else "", format(Sys.Date()),
          format_minutes(elapsed), format_minutes(sum(fit_seconds)), workers,
          parallel::detectCores()),
  sprintf("Measured: %s.", measured),
  "",
  "## Summary",
  "",
  summary_lines,
  best_counts,
  part_lines,
  fold_lines,
  "",
  "Criteria, fixed before the first run (\"clearly worse\" means elpd_diff < -2 se_diff). In that first run `se_diff` was the spread of the paired fold scores, and each criterion held in 8 of 10 seeds; the comparison now takes its standard errors over the population-locus cells, and the fold-based figure of this run is shown above for contrast:",
  "",
  "- A (only the first distance acts): \"dist1\" or \"both\" ranked first, and both \"dist2\" and \"none\" clearly worse than the best.",
  "- B (no distance acts): \"none\" ranked first or not clearly worse than the best.",
  "- Target: the criterion holds in at least 9 of 10 seeds per scenario.",
  "",
  "## Design",
  "",
  sprintf("- %d populations at sites drawn uniformly in the unit square; `dist1` their Euclidean distances (median %s-%s over the seeds). `dist2` the absolute differences of an independent standard normal covariate of each population (correlation of the two distances over pairs %s to %s).",
          npop, fmt(min(scale1s), 3), fmt(max(scale1s), 3), fmt(min(cors), 2), fmt(max(cors), 2)),
  sprintf("- %d loci with %s alleles; %d allele copies per population and locus.",
          nloc, paste(nal, collapse = ", "), size),
  "- Scenario A: `bq_simulate(model = \"dist1\")` with shape 1, scale1 the median of `dist1`, power 1, nugget 0.15. Scenario B: the same with nugget 1 (identity covariance, independent populations). Both scenarios of a seed share the sites and the covariate.",
  sprintf("- Seed s: sites and covariate from `set.seed(s)`, counts from `bq_simulate(seed = 1000 + s)`, the comparison from `bq_compare(seed = 100 s + 1)` in A and `100 s + 2` in B."),
  sprintf("- `bq_compare(counts, dist1, dist2, folds = %d, nit = %d, thin = %d, models = c(%s))` with its defaults otherwise: holdout 0.1, adaptive sampler, warm-up and burn-in half the run, so %d saved samples scored per fit.",
          folds, nit, thin, paste(sprintf("\"%s\"", models), collapse = ", "), (nit - nit %/% 2L) %/% thin),
  "",
  "## Runs",
  "",
  "Each model's cell is elpd_diff ± se_diff (their ratio), from the table `bq_compare()` returns; \"best\" marks the model ranked first. Fit time is the wall time of the comparison (20 fits).",
  "",
  md_table(rows),
  ""
)
writeLines(lines, file.path(bench_dir, "compare.md"))
saveRDS(runs, file.path(bench_dir, "build", "compare.rds"))

# The ratio elpd_diff / se_diff of every non-best model, per scenario; the
# dashed line is the -2 that separates "clearly worse".
local({
  grDevices::png(file.path(bench_dir, "compare.png"), width = 1400, height = 700, res = 150)
  on.exit(grDevices::dev.off())
  graphics::par(mfrow = c(1, length(scenarios)), mar = c(4, 5, 3, 1))
  cols <- c(both = "darkorange", dist1 = "steelblue", dist2 = "firebrick", none = "grey30")
  for (s in names(scenarios)) {
    mine <- Filter(function(r) r$scenario == s, runs)
    z <- do.call(rbind, lapply(mine, function(r) {
      t <- r$table
      data.frame(seed = r$seed, model = t$model,
                 ratio = ifelse(t$elpd_diff == 0, 0, t$elpd_diff / t$se_diff))
    }))
    lo <- min(-3, z$ratio)
    graphics::plot(NULL, xlim = c(0.5, length(models) + 0.5), ylim = c(lo, 0.5),
                   xaxt = "n", xlab = "", ylab = "elpd_diff / se_diff (0 = best)",
                   main = sprintf("%s: %s", s, scenarios[[s]]$label))
    graphics::axis(1, at = seq_along(models), labels = models)
    graphics::abline(h = c(0, -2), lty = c(1, 2), col = "grey50")
    x <- match(z$model, models) + 0.3 * (z$seed - mean(seeds)) / max(1, diff(range(seeds)))
    graphics::points(x, z$ratio, pch = 19, col = cols[z$model])
  }
})
cat(lines, sep = "\n")
