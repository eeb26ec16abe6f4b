# Does bq_compare() find the distance that made the data?  Counts are
# simulated from the model with two distances at hand, a geography from
# random sites and an environmental distance from an independent random
# covariate, in two scenarios:
#
#   A  only geography acts (model "dist1", nugget 0.15, scale1 the median
#      distance): the comparison should put "dist1" or "both" first and
#      leave "dist2" and "none" more than two paired standard errors behind;
#   B  no distance acts (model "none": one correlation shared by every pair,
#      nugget 0.5): "none" should stay within two paired standard errors of
#      the best.
# In both, the inert distance alone ("dist2") should not beat "none" by
# more than two paired standard errors.
#
# Every data set has its own size, drawn from the range users have: 15-20
# populations, 10-12 loci of 4-8 alleles, 30-50 copies per population and
# locus.  Each comparison runs twice on the same data and plan: at the
# package's defaults (cells held out, several converging chains per fit)
# and with the settings of the README before them (copies held out, one
# chain of 4,000 iterations per fit, thin 10, "independent" as the model
# without distance), the latter with the package as it was at commit
# BRANNOQUIL_BENCH_OLD (default 722ea21), installed beside it and run in a
# child process.
#
#   Rscript bench/compare.R
#
# BRANNOQUIL_BENCH_SEEDS sets the seeds per scenario (default 20),
# BRANNOQUIL_BENCH_WORKERS the multisession workers (default 12).
# Rewrites bench/compare.md.

source(file.path(local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file[1]) else "bench"
}), "mcmc-common.R"))
bench_dir <- bench_directory()
started <- proc.time()[["elapsed"]]
lib <- bench_load_package(bench_dir)
measured <- source_description(bench_dir)
nseed <- as.integer(Sys.getenv("BRANNOQUIL_BENCH_SEEDS", "20"))
seeds <- seq_len(nseed)
workers <- min(as.integer(Sys.getenv("BRANNOQUIL_BENCH_WORKERS", "12")),
               parallel::detectCores() - 2L)
old_commit <- Sys.getenv("BRANNOQUIL_BENCH_OLD", "722ea21")
models <- c("both", "dist1", "dist2", "none")

# ---- design -------------------------------------------------------------------

scenarios <- list(
  A = list(label = "first distance acts", model = "dist1",
           par = c(shape = 1, power = 1, nugget = 0.15)),
  B = list(label = "no distance acts", model = "none",
           par = c(shape = 1, power = 1, nugget = 0.5))
)

simulate_data <- function(sc, seed) {
  set.seed(seed)
  npop <- sample(15:20, 1)
  nloc <- sample(10:12, 1)
  nal <- sample(4:8, nloc, replace = TRUE)
  size <- sample(seq(30, 50, by = 2), 1)
  coords <- cbind(x = stats::runif(npop), y = stats::runif(npop))
  d1 <- as.matrix(stats::dist(coords))
  d2 <- as.matrix(stats::dist(stats::rnorm(npop)))
  par <- c(sc$par, scale1 = stats::median(stats::as.dist(d1)))
  sim <- bq_simulate(d1, d2, nloc = nloc, nal = nal, par = par, size = size,
                     model = sc$model, seed = 1000L + seed)
  list(counts = sim$counts, dist1 = sim$dist1, dist2 = sim$dist2,
       size = sprintf("%d x %d, %d-%d alleles, %d copies", npop, nloc,
                      min(nal), max(nal), size))
}

# ---- criteria -----------------------------------------------------------------

diff_ratio <- function(tab, m) {
  r <- tab[tab$model == m, ]
  if (!nrow(r)) return(NA_real_)
  if (r$elpd_diff == 0) 0 else r$elpd_diff / r$se_diff
}
# How far `a` is ahead of `b`, in paired standard errors of their difference,
# from the pointwise scores.
ahead <- function(tab, a, b) paired_ahead(tab, a, b)[["z"]]
null_model <- function(tab) if ("none" %in% tab$model) "none" else "independent"
criterion <- list(
  A = function(tab) tab$model[1] %in% c("dist1", "both") &&
    diff_ratio(tab, "dist2") < -2 && diff_ratio(tab, null_model(tab)) < -2,
  B = function(tab) diff_ratio(tab, null_model(tab)) >= -2
)
inert_ok <- function(tab) ahead(tab, "dist2", null_model(tab)) <= 2

# ---- old settings, in a child process ------------------------------------------

old_lib <- file.path(bench_dir, "build", paste0("lib-", old_commit))
if (!dir.exists(file.path(old_lib, "Brannoquil"))) {
  dir.create(old_lib, recursive = TRUE, showWarnings = FALSE)
  src <- tempfile("brannoquil-old-")
  dir.create(src)
  system2("git", c("-C", shQuote(dirname(bench_dir)), "archive", old_commit,
                   "-o", shQuote(file.path(src, "old.tar"))))
  utils::untar(file.path(src, "old.tar"), exdir = file.path(src, "Brannoquil"))
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--no-test-load",
                      paste0("--library=", shQuote(old_lib)),
                      shQuote(file.path(src, "Brannoquil"))),
                    stdout = FALSE, stderr = FALSE)
  if (status != 0) stop("installing commit ", old_commit, " failed")
}

run_old <- function(data, seed) {
  callr::r(function(lib, data, seed, workers) {
    .libPaths(c(lib, .libPaths()))
    Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
    library(Brannoquil)
    options(Brannoquil.warn_convergence = FALSE, Brannoquil.warn_mixing = FALSE)
    future::plan(future::multisession, workers = workers)
    t0 <- proc.time()[["elapsed"]]
    cmp <- bq_compare(data$counts, data$dist1, data$dist2, folds = 5, nit = 4000,
                      thin = 10, seed = seed, progress = FALSE)
    list(table = cmp, seconds = proc.time()[["elapsed"]] - t0)
  }, list(old_lib, data, seed, workers))
}

# ---- runs ---------------------------------------------------------------------

oplan <- future::plan(future::multisession, workers = workers)
invisible(future.apply::future_lapply(seq_len(workers), function(i)
  requireNamespace("Brannoquil", quietly = TRUE)))
options(Brannoquil.warn_convergence = FALSE)

# BRANNOQUIL_BENCH_REPORT=1 writes the report from the runs saved in
# bench/build/compare.rds (by a run that was stopped, say) without running
# anything.
report_only <- identical(Sys.getenv("BRANNOQUIL_BENCH_REPORT"), "1")
saved <- if (report_only) readRDS(file.path(bench_dir, "build", "compare.rds"))
runs <- if (report_only) saved$runs else list()
for (s in if (report_only) character(0) else names(scenarios)) {
  for (seed in seeds) {
    data <- simulate_data(scenarios[[s]], seed)
    cseed <- 100L * seed + match(s, names(scenarios))
    t0 <- proc.time()[["elapsed"]]
    cmp <- bq_compare(data$counts, data$dist1, data$dist2, models = models,
                      seed = cseed, progress = FALSE)
    seconds <- proc.time()[["elapsed"]] - t0
    old <- run_old(data, cseed)
    r <- list(scenario = s, seed = seed, size = data$size, table = cmp,
              seconds = seconds, held = criterion[[s]](cmp),
              inert = inert_ok(cmp), converged = all(cmp$converged),
              old = old$table, old_seconds = old$seconds,
              old_held = criterion[[s]](old$table),
              old_inert = inert_ok(old$table))
    cat(sprintf("%s seed %2d (%s): best %s, %s, converged %s (%.0f s); old: best %s, %s (%.0f s)\n",
                s, seed, data$size, cmp$model[1], if (r$held) "held" else "FAILED",
                r$converged, seconds, old$table$model[1],
                if (r$old_held) "held" else "FAILED", old$seconds))
    runs[[length(runs) + 1L]] <- r
    saveRDS(list(runs = runs, real = list()), file.path(bench_dir, "build", "compare.rds"))
  }
}
# Real data, each with two distances: nancycats' geography (the colonies'
# coordinates) beside an inert random covariate, and microbov's breeds with
# a distance of continent (Africa or France) and one of species (Bos taurus
# or Bos indicus), both 0/1 mismatches of what adegenet records.
real_data <- function() {
  data("nancycats", "microbov", package = "adegenet", envir = environment())
  cats <- adegenet::genind2genpop(nancycats, quiet = TRUE)
  xy <- nancycats@other$xy
  set.seed(77)
  inert <- as.matrix(stats::dist(stats::setNames(stats::rnorm(nrow(xy)), rownames(xy))))
  cows <- adegenet::genind2genpop(microbov, quiet = TRUE)
  breed <- adegenet::pop(microbov)
  first <- function(v) tapply(as.character(v), breed, `[`, 1)[adegenet::popNames(cows)]
  mismatch <- function(v) {
    m <- 1 * outer(v, v, "!=")
    dimnames(m) <- list(names(v), names(v))
    m
  }
  list(nancycats = list(counts = cats, dist1 = xy, dist2 = inert,
                        names = c("geography", "random covariate"),
                        size = "17 x 9, nancycats"),
       microbov = list(counts = cows, dist1 = mismatch(first(microbov@other$coun)),
                       dist2 = mismatch(first(microbov@other$spe)),
                       names = c("continent", "species"), size = "15 x 30, microbov"))
}
real <- if (report_only) saved$real else list()
if (!report_only && !identical(Sys.getenv("BRANNOQUIL_BENCH_REAL"), "0")) {
  for (nm in names(rd <- real_data())) {
    d <- rd[[nm]]
    t0 <- proc.time()[["elapsed"]]
    cmp <- bq_compare(d$counts, d$dist1, d$dist2, models = models, seed = 1,
                      names = d$names, progress = FALSE)
    seconds <- proc.time()[["elapsed"]] - t0
    old <- run_old(list(counts = d$counts, dist1 = d$dist1, dist2 = d$dist2), 1L)
    cat(sprintf("%s: best %s, converged %s (%.0f s); old: best %s (%.0f s)\n", nm,
                cmp$model[1], all(cmp$converged), seconds, old$table$model[1], old$seconds))
    real[[nm]] <- list(name = nm, size = d$size, table = cmp, seconds = seconds,
                       old = old$table, old_seconds = old$seconds)
    saveRDS(list(runs = runs, real = real), file.path(bench_dir, "build", "compare.rds"))
  }
}
future::plan(oplan)
elapsed <- proc.time()[["elapsed"]] - started
# A report of saved runs counts the time the comparisons took.
if (report_only) {
  elapsed <- sum(vapply(c(runs, real), function(r) r$seconds + r$old_seconds, numeric(1)))
}

# ---- report -------------------------------------------------------------------

fmt <- function(x, d = 1) ifelse(is.na(x), "NA", formatC(x, digits = d, format = "f"))
cell <- function(tab, m) {
  r <- tab[tab$model == m, ]
  if (!nrow(r)) return("")
  if (r$elpd_diff == 0) return("best")
  sprintf("%s ± %s (%s)", fmt(r$elpd_diff), fmt(r$se_diff), fmt(r$elpd_diff / r$se_diff))
}
row_of <- function(r, tab, seconds, held, inert, which) {
  out <- data.frame(scenario = r$scenario, seed = as.integer(r$seed), data = r$size,
                    settings = which, best = tab$model[1], stringsAsFactors = FALSE)
  for (m in c(models, "independent")) if (m %in% tab$model) out[[m]] <- cell(tab, m)
  out$`worst R-hat` <- fmt(max(tab$rhat, na.rm = TRUE), 3)
  out$`least ESS` <- fmt(min(tab$ess, na.rm = TRUE), 0)
  out$`longest fit` <- if (!is.null(tab$nit)) format(max(tab$nit)) else "4000"
  out$criterion <- if (held) "held" else "**failed**"
  out$`inert <= none + 2 SE` <- if (inert) "yes" else "**no**"
  out$`time (s)` <- fmt(seconds, 0)
  out
}
new_rows <- do.call(rbind, lapply(runs, function(r)
  row_of(r, r$table, r$seconds, r$held, r$inert, "defaults")))
old_rows <- do.call(rbind, lapply(runs, function(r)
  row_of(r, r$old, r$old_seconds, r$old_held, r$old_inert, "old README")))
for (m in c(models, "independent")) {
  if (!m %in% names(new_rows)) new_rows[[m]] <- ""
  if (!m %in% names(old_rows)) old_rows[[m]] <- ""
}
old_rows <- old_rows[names(new_rows)]

count_line <- function(s, what, get) {
  mine <- Filter(function(r) r$scenario == s, runs)
  v <- vapply(mine, get, logical(1))
  sprintf("%d of %d", sum(v), length(v))
}
summary_lines <- unlist(lapply(names(scenarios), function(s) c(
  sprintf("- Scenario %s (%s), criterion: defaults %s, old settings %s (target: 19 of 20).",
          s, scenarios[[s]]$label, count_line(s, "", function(r) r$held),
          count_line(s, "", function(r) r$old_held)),
  sprintf("- Scenario %s, inert distance alone not more than 2 paired SE ahead of the model without distance: defaults %s, old settings %s.",
          s, count_line(s, "", function(r) r$inert), count_line(s, "", function(r) r$old_inert)),
  sprintf("- Scenario %s, comparisons whose every fit converged (R-hat <= 1.01, bulk ESS >= 400): defaults %s.",
          s, count_line(s, "", function(r) r$converged))
)))
ratio <- vapply(runs, function(r) r$seconds / r$old_seconds, numeric(1))

lines <- c(
  "# Model comparison against known truth",
  "",
  sprintf("Generated by `Rscript bench/compare.R` on %s with %d seeds per scenario; %s in all, under `future::plan(multisession, workers = %d)` on a machine of %d cores (shared).",
          format(Sys.Date()), nseed, format_minutes(elapsed), workers, parallel::detectCores()),
  sprintf("Measured: %s; the old settings with the package at commit %s.", measured, old_commit),
  if (report_only) c("", paste(
    "Written (BRANNOQUIL_BENCH_REPORT=1) from the runs an earlier run saved,",
    Sys.getenv("BRANNOQUIL_BENCH_NOTE"))),
  "",
  "## Summary",
  "",
  summary_lines,
  sprintf("- Wall time of a comparison at the defaults over the old settings on the same data and plan: median %.2f (%.2f to %.2f); target at most 3.",
          stats::median(ratio), min(ratio), max(ratio)),
  "",
  "Criteria, fixed before the run (\"clearly worse\" is elpd_diff < -2 se_diff, se_diff the paired standard error over the held-out cells, with the Monte Carlo error at the defaults):",
  "",
  "- A: \"dist1\" or \"both\" first, \"dist2\" and the model without distance clearly worse.",
  "- B: the model without distance not clearly worse than the best.",
  "- Both: the inert distance alone (\"dist2\") not ahead of the model without distance by more than two paired SE.",
  "- The old settings' model without distance is \"independent\" (nugget 1), as their \"none\" was.",
  "",
  "## Design",
  "",
  "- Per seed: 15-20 populations at sites uniform in the unit square (`dist1` their Euclidean distances), an independent standard normal covariate (`dist2` its absolute differences), 10-12 loci of 4-8 alleles, 30-50 copies per population and locus, all drawn from `set.seed(seed)`; counts from `bq_simulate(seed = 1000 + seed)`.",
  "- A: `model = \"dist1\"`, shape 1, scale1 the median of `dist1`, power 1, nugget 0.15. B: `model = \"none\"`, shape 1, nugget 0.5.",
  "- Defaults: `bq_compare(counts, dist1, dist2, seed = 100 seed + scenario)`: 5 folds of whole cells, 4 chains per fit started from tuned chains on the whole data, grown until R-hat <= 1.01 and bulk ESS >= 400 or the budget.",
  "- Old settings: `bq_compare(counts, dist1, dist2, folds = 5, nit = 4000, thin = 10, seed = )` at the old commit: 10% of the copies held out, one chain per fit.",
  "",
  "## Runs",
  "",
  md_table(rbind(new_rows, old_rows)[order(rep(seq_len(nrow(new_rows)), 2)), ]),
  "",
  if (length(real)) c(
    "## Real data",
    "",
    "nancycats: geography from the colonies' coordinates, and an inert random covariate as the second distance. microbov: 15 breeds, the distance of continent (Africa or France) and that of species (Bos taurus or Bos indicus), both 0/1 mismatches. Every cell is elpd_diff ± se_diff (their ratio).",
    "",
    md_table(do.call(rbind, lapply(real, function(r) {
      rr <- list(scenario = "real", seed = NA_integer_, size = r$size)
      rbind(row_of(rr, r$table, r$seconds, TRUE, inert_ok(r$table), "defaults"),
            row_of(rr, r$old, r$old_seconds, TRUE, inert_ok(r$old), "old README"))
    })) |> (\(t) t[setdiff(names(t), c("scenario", "seed", "criterion"))])()),
    "",
    unlist(lapply(real, function(r) c(sprintf("Verdict on %s at the defaults:", r$name), "",
                                      paste(">", strwrap(Brannoquil:::bq_comparison_verdict(r$table))), "")))
  )
)
writeLines(lines, file.path(bench_dir, "compare.md"))
cat(lines, sep = "\n")
