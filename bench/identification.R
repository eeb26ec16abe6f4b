# Does the model tell the one distance that acts from two that do not?
# Counts are simulated with geography alone acting (the other two distances,
# "temp" and "rain", absolute differences of random covariates, take no
# part), and the model of all three is fitted under both priors of the
# scales:
#
#   (a) chains of all three distances: does geography get the largest
#       median share in bq_effects()?
#   (b) bq_compare() of "all", the drop-one models and "none": does dropping
#       geography ("dist2+dist3") cost more than two paired standard errors
#       against "all"?
#   (c) on the first seeds, each inert distance's prior range widened
#       tenfold (prior "scale": its bound x 10; prior "rate": its smallest
#       scale / 10): does its share and its weight (median) move by less
#       than a fifth of the width of its 90% interval at the default range?
#
#   Rscript bench/identification.R
#
# Rewrites bench/identification.md.  BRANNOQUIL_BENCH_LIB names a library
# holding the package (else it is installed into bench/build/lib);
# BRANNOQUIL_BENCH_CORES the forked workers (default 4), each running one
# fit or one comparison at a time; BRANNOQUIL_BENCH_SEEDS the seeds
# (default 10); BRANNOQUIL_BENCH_DEFAULTS, say "scale:6,rate:4", reruns
# those comparisons (prior:seed) at bq_compare()'s defaults, their fits
# forked over the cores; BRANNOQUIL_BENCH_QUICK=1 runs tiny fits, only to try the
# script; BRANNOQUIL_BENCH_REPORT=1 writes the report from the
# results saved in bench/build/identification/ without running anything.

source(file.path(local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file[1]) else "bench"
}), "mcmc-common.R"))
bench_dir <- bench_directory()
started <- proc.time()[["elapsed"]]
lib <- bench_load_package(bench_dir)
measured <- source_description(bench_dir)
nseed <- as.integer(Sys.getenv("BRANNOQUIL_BENCH_SEEDS", "10"))
seeds <- seq_len(nseed)
cores <- as.integer(Sys.getenv("BRANNOQUIL_BENCH_CORES", "4"))
report_only <- identical(Sys.getenv("BRANNOQUIL_BENCH_REPORT"), "1")
quick <- nzchar(Sys.getenv("BRANNOQUIL_BENCH_QUICK"))
out_dir <- file.path(bench_dir, "build", if (quick) "identification-quick" else "identification")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
options(Brannoquil.warn_convergence = FALSE)

# At this commit bq_compare() with three or more distances stops in its
# first fit: it passes its drop-one models as one string ("dist2+dist3"),
# which the model check of bq_run() does not split on "+" (a vector of the
# parts resolves).  Until the package splits it, the benchmark does, in the
# loaded namespace only, and says so in its report.
resolve_model <- get("bq_resolve_model", asNamespace("Brannoquil"))
split_model <- function(model, data) {
  if (is.character(model) && length(model) == 1L && !is.na(model) &&
      grepl("+", model, fixed = TRUE)) {
    model <- strsplit(model, "+", fixed = TRUE)[[1]]
  }
  resolve_model(model, data)
}
environment(split_model) <- environment(resolve_model)
utils::assignInNamespace("bq_resolve_model", split_model, "Brannoquil")

priors <- c("scale", "rate")
acting <- "geography"
inert <- c("temp", "rain")
widened_seeds <- seq_len(min(3L, nseed))

# ---- design -------------------------------------------------------------------

npop <- 15L
nloc <- 10L
size <- 40
true_par <- c(shape = 1, power = 1, nugget = 0.15)

simulate_data <- function(seed) {
  set.seed(seed)
  nal <- sample(4:6, nloc, replace = TRUE)
  coords <- cbind(x = stats::runif(npop), y = stats::runif(npop))
  distances <- list(geography = as.matrix(stats::dist(coords)),
                    temp = as.matrix(stats::dist(stats::rnorm(npop))),
                    rain = as.matrix(stats::dist(stats::rnorm(npop))))
  # A moderate scale: the median distance, so that correlations fall from
  # about 0.85 to about 0.2 over the pairs.
  par <- c(true_par, "scale[geography]" = stats::median(stats::as.dist(distances$geography)))
  sim <- bq_simulate(distances = distances, nloc = nloc, nal = nal, par = par, size = size,
                     model = acting, seed = 1000L + seed)
  list(counts = sim$counts, distances = distances, par = par,
       cor = stats::cor(vapply(distances, function(d) d[upper.tri(d)], numeric(npop * (npop - 1) / 2))),
       size = sprintf("%d x %d, %d-%d alleles, %d copies", npop, nloc, min(nal), max(nal), size))
}

# Chains of the three distances (a, c): grown until they converge, within a
# budget that keeps one fit to a few minutes.
chains_args <- list(chains = 4L, nit = "auto", budget = 16000L, thin = 10L, store = "means")
# Comparisons (b), reduced from the defaults (4 chains per fit grown until
# they converge) to keep 2 x seeds comparisons of five models to the time
# at hand: 2 chains per fit and a fixed length.
compare_args <- list(folds = 5L, chains = 2L, nit = 2000L, warmup = 2000L)
if (quick) {
  chains_args$budget <- 200L
  chains_args$warmup <- 200L
  compare_args <- list(folds = 2L, chains = 2L, nit = 100L, warmup = 100L)
}

# A prior's range of one scale widened tenfold: its bound x 10 under
# "scale", the smallest scale / 10 under "rate".
widened_bounds <- function(data, prior, name) {
  d <- data$distances[[name]]
  pos <- d[upper.tri(d) & d > 0]
  b <- if (prior == "rate") stats::median(pos) / 10 / 10 else 3 * max(pos) * 10
  stats::setNames(b, sprintf("scale[%s]", name))
}

params <- c("shape", sprintf("scale[%s]", c(acting, inert)), "power", "nugget")

run_task <- function(task) {
  file <- file.path(out_dir, paste0(task$id, ".rds"))
  if (file.exists(file)) return(readRDS(file))
  data <- simulate_data(task$seed)
  t0 <- proc.time()[["elapsed"]]
  result <- if (task$kind == "compare") {
    # `dist2 = NULL`: bq_compare() at this commit evaluates a missing
    # `dist2` when only `distances` is given.
    tab <- do.call(bq_compare, c(list(data$counts, dist2 = NULL, distances = data$distances,
                                      prior = task$prior, seed = 100L * task$seed +
                                        match(task$prior, priors), progress = FALSE),
                                 compare_args))
    list(table = tab)
  } else {
    bounds <- if (task$kind == "widened") widened_bounds(data, task$prior, task$widen)
    fit <- do.call(bq_chains, c(list(data$counts, distances = data$distances,
                                     prior = task$prior, bounds = bounds,
                                     seed = 10L * task$seed + match(task$prior, priors),
                                     progress = FALSE), chains_args))
    mats <- lapply(fit$chains, post_warmup, vars = params)
    arr <- draws_from_chains(mats)
    eff <- bq_effects(fit)
    list(effects = as.data.frame(eff), nit = fit$nit,
         rhat = max(apply(arr, 3, posterior::rhat)),
         ess = min(apply(arr, 3, posterior::ess_bulk)),
         bounds = fit$chains[[1]]$settings$bounds)
  }
  result <- c(task, result, list(seconds = proc.time()[["elapsed"]] - t0))
  saveRDS(result, file)
  result
}

tasks <- list()
add <- function(...) tasks[[length(tasks) + 1L]] <<- list(...)
# Comparisons first: they take longest.
for (s in seeds) for (p in priors) add(kind = "compare", seed = s, prior = p,
                                       id = sprintf("compare-%s-%02d", p, s))
for (s in seeds) for (p in priors) add(kind = "chains", seed = s, prior = p,
                                       id = sprintf("chains-%s-%02d", p, s))
for (s in widened_seeds) for (p in priors) for (w in inert) {
  add(kind = "widened", seed = s, prior = p, widen = w,
      id = sprintf("widened-%s-%s-%02d", p, w, s))
}

if (report_only) {
  files <- file.path(out_dir, paste0(vapply(tasks, `[[`, "", "id"), ".rds"))
  res <- lapply(files[file.exists(files)], readRDS)
} else {
  cat(sprintf("identification: %d tasks on %d cores\n", length(tasks), cores))
  res <- parallel::mclapply(tasks, function(t) {
    r <- try(run_task(t))
    cat(sprintf("[%s] %s done\n", format(Sys.time(), "%H:%M:%S"), t$id))
    r
  }, mc.cores = cores, mc.preschedule = FALSE)
  failed <- vapply(res, inherits, logical(1), "try-error")
  if (any(failed)) {
    cat("failed tasks:\n")
    print(res[failed])
    res <- res[!failed]
  }
}
# Comparisons rerun at the defaults: 4 chains per fit grown until they
# converge, budget 32,000.  The fits are forked (future's multicore) so
# that they see the namespace as amended above.
defaults_of <- strsplit(strsplit(Sys.getenv("BRANNOQUIL_BENCH_DEFAULTS"), ",")[[1]], ":")
defaults_res <- lapply(defaults_of, function(ps) {
  prior <- ps[1]
  seed <- as.integer(ps[2])
  file <- file.path(out_dir, sprintf("compare-defaults-%s-%02d.rds", prior, seed))
  if (file.exists(file)) return(readRDS(file))
  if (report_only) return(NULL)
  data <- simulate_data(seed)
  oplan <- future::plan(future::multicore, workers = cores)
  on.exit(future::plan(oplan))
  t0 <- proc.time()[["elapsed"]]
  tab <- bq_compare(data$counts, dist2 = NULL, distances = data$distances, prior = prior,
                    seed = 100L * seed + match(prior, priors), progress = FALSE)
  out <- list(kind = "compare-defaults", seed = seed, prior = prior, table = tab,
              seconds = proc.time()[["elapsed"]] - t0)
  saveRDS(out, file)
  cat(sprintf("[%s] compare-defaults-%s-%02d done\n", format(Sys.time(), "%H:%M:%S"), prior, seed))
  out
})
defaults_res <- Filter(Negate(is.null), defaults_res)

# The wall time of every run of the script that ran something.
minutes_file <- file.path(out_dir, "minutes.rds")
minutes <- if (file.exists(minutes_file)) readRDS(minutes_file) else numeric(0)
elapsed <- proc.time()[["elapsed"]] - started
if (!report_only && elapsed > 60) {
  minutes <- c(minutes, elapsed / 60)
  saveRDS(minutes, minutes_file)
}
of_kind <- function(kind) Filter(function(r) r$kind == kind, res)

# ---- criteria -----------------------------------------------------------------

# How far "all" is ahead of each model, as the comparison's own table
# computes its paired SE: paired_ahead() in mcmc-common.R.
ahead <- paired_ahead
drop_model <- function(name) {
  codes <- c(geography = "dist1", temp = "dist2", rain = "dist3")
  paste(codes[names(codes) != name], collapse = "+")
}
stat_of <- function(eff, name, quantity, col) {
  eff[[col]][eff$quantity == quantity & eff$distance == name]
}
f2 <- function(x) formatC(x, digits = 2, format = "f")
f3 <- function(x) formatC(x, digits = 3, format = "f")

chains_rows <- lapply(of_kind("chains"), function(r) {
  shares <- vapply(c(acting, inert), function(n) stat_of(r$effects, n, "share", "50%"), 0)
  data.frame(prior = r$prior, seed = r$seed,
             `share geography` = f2(shares[[acting]]), `share temp` = f2(shares[["temp"]]),
             `share rain` = f2(shares[["rain"]]),
             `geography largest` = if (names(which.max(shares)) == acting) "yes" else "**no**",
             iterations = r$nit, `worst R-hat` = f3(r$rhat), `least ESS` = sprintf("%.0f", r$ess),
             `time (s)` = sprintf("%.0f", r$seconds), check.names = FALSE)
})
chains_tab <- do.call(rbind, chains_rows)
if (!is.null(chains_tab)) chains_tab <- chains_tab[order(chains_tab$prior != "scale", chains_tab$seed), ]

compare_row <- function(r) {
  tab <- r$table
  a <- ahead(tab, "all", drop_model(acting))
  inert_cost <- vapply(inert, function(n) ahead(tab, "all", drop_model(n))[["z"]], 0)
  none <- ahead(tab, "all", "none")
  data.frame(prior = r$prior, seed = r$seed, best = tab$label[1],
             `all - (all but geography)` = sprintf("%.1f ± %.1f (%.1f SE)", a[["diff"]], a[["se"]],
                                                 a[["z"]]),
             `dropping geography costs > 2 SE` = if (a[["z"]] > 2) "yes" else "**no**",
             `all - (all but temp), SE` = f2(inert_cost[["temp"]]),
             `all - (all but rain), SE` = f2(inert_cost[["rain"]]),
             `all - none, SE` = f2(none[["z"]]),
             `worst R-hat` = f3(max(tab$rhat)), `least ESS` = sprintf("%.0f", min(tab$ess)),
             `time (s)` = sprintf("%.0f", r$seconds), check.names = FALSE)
}
compare_tab <- do.call(rbind, lapply(of_kind("compare"), compare_row))
defaults_tab <- do.call(rbind, lapply(defaults_res, compare_row))
if (!is.null(compare_tab)) compare_tab <- compare_tab[order(compare_tab$prior != "scale", compare_tab$seed), ]

find_fit <- function(kind, seed, prior) {
  Filter(function(r) r$kind == kind && r$seed == seed && r$prior == prior, res)
}
widened_rows <- list()
for (r in of_kind("widened")) {
  base <- find_fit("chains", r$seed, r$prior)
  if (!length(base)) next
  base <- base[[1]]
  for (q in c("share", "weight")) {
    m0 <- stat_of(base$effects, r$widen, q, "50%")
    lo <- stat_of(base$effects, r$widen, q, "5%")
    hi <- stat_of(base$effects, r$widen, q, "95%")
    m1 <- stat_of(r$effects, r$widen, q, "50%")
    lo1 <- stat_of(r$effects, r$widen, q, "5%")
    hi1 <- stat_of(r$effects, r$widen, q, "95%")
    moved <- abs(m1 - m0) / (hi - lo)
    code <- sprintf("scale%d", match(r$widen, c(acting, inert)))
    b0 <- base$bounds[[code]]
    b1 <- r$bounds[[code]]
    widened_rows[[length(widened_rows) + 1L]] <- data.frame(
      prior = r$prior, seed = r$seed, distance = r$widen, quantity = q,
      `bound of its scale, default -> widened` = sprintf("%.3g -> %.3g", b0, b1),
      `default: median [90%]` = sprintf("%.3g [%.3g, %.3g]", m0, lo, hi),
      `widened: median [90%]` = sprintf("%.3g [%.3g, %.3g]", m1, lo1, hi1),
      `shift / width` = f2(moved), `below 1/5` = if (moved < 0.2) "yes" else "**no**",
      check.names = FALSE)
  }
}
widened_tab <- do.call(rbind, widened_rows)
if (!is.null(widened_tab)) {
  widened_tab <- widened_tab[order(widened_tab$prior != "scale", widened_tab$quantity,
                                   widened_tab$distance, widened_tab$seed), ]
}

count_yes <- function(tab, col, prior) {
  if (is.null(tab)) return("none run")
  v <- tab[[col]][tab$prior == prior]
  sprintf("%d of %d", sum(v == "yes"), length(v))
}
summary_tab <- data.frame(
  criterion = c("(a) geography has the largest median share (target 9 of 10)",
                "(b) dropping geography costs more than 2 paired SE (target 9 of 10)",
                "(c) inert share moves < 1/5 of its 90% width when its range widens x10",
                "(c) inert weight moves < 1/5 of its 90% width when its range widens x10"),
  `prior "scale"` = c(count_yes(chains_tab, "geography largest", "scale"),
                      count_yes(compare_tab, "dropping geography costs > 2 SE", "scale"),
                      count_yes(widened_tab[widened_tab$quantity == "share", ], "below 1/5", "scale"),
                      count_yes(widened_tab[widened_tab$quantity == "weight", ], "below 1/5", "scale")),
  `prior "rate"` = c(count_yes(chains_tab, "geography largest", "rate"),
                     count_yes(compare_tab, "dropping geography costs > 2 SE", "rate"),
                     count_yes(widened_tab[widened_tab$quantity == "share", ], "below 1/5", "rate"),
                     count_yes(widened_tab[widened_tab$quantity == "weight", ], "below 1/5", "rate")),
  check.names = FALSE)

# ---- report -------------------------------------------------------------------

data_lines <- vapply(seeds, function(s) {
  d <- simulate_data(s)
  sprintf("| %d | %s | %.3f | %.2f | %.2f | %.2f |", s, d$size, d$par[["scale[geography]"]],
          d$cor["geography", "temp"], d$cor["geography", "rain"], d$cor["temp", "rain"])
}, "")
seconds <- vapply(res, `[[`, numeric(1), "seconds")
kinds <- vapply(res, `[[`, "", "kind")
missing_ids <- setdiff(vapply(tasks, `[[`, "", "id"), vapply(res, `[[`, "", "id"))

lines <- c(
  "# One acting distance among three: identification under both priors of the scales",
  "",
  sprintf("Generated by `Rscript bench/identification.R` on %s with %d seeds; %s on %d cores (forked workers, each running one fit or comparison at a time, sequentially; the comparisons at the defaults one after the other, their fits forked over the cores).",
          format(Sys.Date()), nseed,
          if (length(minutes) > 1L) paste("in runs of", paste(sprintf("%.1f min", minutes), collapse = " and "))
          else if (length(minutes)) sprintf("%.1f min", minutes) else format_minutes(elapsed),
          cores),
  sprintf("Measured: %s.", measured),
  "",
  "**Workaround in this run:** at this commit `bq_compare()` with three distances stops in its first fit, because the drop-one models reach `bq_run()` as one string (\"dist2+dist3\") that its model check does not split on \"+\"; and `bq_compare(counts, distances = ...)` without `dist2` stops evaluating the missing `dist2`. The script splits such a string in the loaded namespace's `bq_resolve_model()` (nothing else changed) and passes `dist2 = NULL`.",
  if (length(missing_ids)) c("", sprintf("**Partial: %d of %d runs missing** (%s).", length(missing_ids),
                                         length(tasks), paste(missing_ids, collapse = ", "))),
  "",
  "## Summary",
  "",
  md_table(summary_tab),
  "",
  "## Design",
  "",
  sprintf("- Per seed (`set.seed(seed)`): %d populations at sites uniform in the unit square (geography: their Euclidean distances), two independent standard normal covariates (temp, rain: their absolute differences), %d loci of 4-6 alleles, %d copies per population and locus.",
          npop, nloc, size),
  sprintf("- Counts from `bq_simulate(distances = ..., model = \"geography\", seed = 1000 + seed)`: only geography acts, with shape %s, scale[geography] the median geographic distance, power %s, nugget %s. Every fit takes all three distances.",
          true_par[["shape"]], true_par[["power"]], true_par[["nugget"]]),
  sprintf("- (a) `bq_chains(counts, distances = ..., chains = %d, nit = \"auto\", budget = %d, thin = %d, store = \"means\", prior = , seed = 10 seed + prior)`: grown from 2,000 iterations after a 2,000-iteration warm-up, doubling, until R-hat <= 1.01 and bulk ESS >= 400 over the chains for every parameter, or the budget. Shares are the medians of the `share` rows of `bq_effects()`.",
          chains_args$chains, chains_args$budget, chains_args$thin),
  sprintf("- (b) `bq_compare(counts, distances = ..., folds = %d, chains = %d, nit = %d, warmup = %d, prior = , seed = 100 seed + prior)`, default models (\"all\", \"dist2+dist3\", \"dist1+dist3\", \"dist1+dist2\", \"none\"; dist1 = geography). Reduced from the defaults (4 chains per fit, grown until they converge, budget 32,000): 2 chains per fit of a fixed %d iterations after their warm-up, to fit 2 x %d comparisons into the time available. The paired difference of \"all\" and \"all but geography\" (\"dist2+dist3\") is computed from `attr(tab, \"cells\")` as the table computes its se_diff: sqrt(n var(d) + sum of both models' squared cell Monte Carlo errors).",
          compare_args$folds, compare_args$chains, compare_args$nit, compare_args$warmup,
          compare_args$nit, nseed),
  sprintf("- (c) seeds %s: the chains of (a) rerun with one inert distance's range widened tenfold (prior \"scale\": `bounds` of its scale 10 x the default 3 x its largest distance; prior \"rate\": its smallest scale a tenth of the default, the median positive distance / 100), same seed; shift = |median widened - median default| / (95%% - 5%% quantile at the default range).",
          paste(widened_seeds, collapse = ", ")),
  sprintf("- Wall time per run: comparisons median %.0f s (max %.0f), chains median %.0f s (max %.0f).",
          stats::median(seconds[kinds == "compare"]), max(seconds[kinds == "compare"]),
          stats::median(seconds[kinds != "compare"]), max(seconds[kinds != "compare"])),
  "",
  "Data sets (the last three columns: correlations between the distances over the pairs):",
  "",
  "| seed | data | scale[geography] | geography-temp | geography-rain | temp-rain |",
  "| --- | --- | --- | --- | --- | --- |",
  data_lines,
  "",
  "## (a) Shares of the three distances",
  "",
  if (!is.null(chains_tab)) md_table(chains_tab),
  "",
  "## (b) Comparison: what dropping each distance costs",
  "",
  sprintf("Differences of \"all\" minus the model without the named distance, in paired SE (positive: \"all\" predicts the held-out cells better). `best` is the label of the table's first model. R-hat and ESS are the comparison's worst over its fits (%d chains of %d iterations: not expected to reach R-hat 1.01 / ESS 400; the scores' Monte Carlo error is part of the SE).",
          compare_args$chains, compare_args$nit),
  "",
  if (!is.null(compare_tab)) md_table(compare_tab),
  "",
  if (!is.null(defaults_tab)) c(
    "Comparisons rerun at `bq_compare()`'s defaults (5 folds, 4 chains per fit grown until R-hat <= 1.01 and bulk ESS >= 400, budget 32,000 iterations, warm-up 2,000), same data and seed:",
    "",
    md_table(defaults_tab),
    ""),
  "## (c) An inert distance's effect when its prior range widens tenfold",
  "",
  if (!is.null(widened_tab)) md_table(widened_tab),
  ""
)
writeLines(lines, file.path(bench_dir, "identification.md"))
cat(lines, sep = "\n")
