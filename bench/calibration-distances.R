# Simulation-based calibration (Talts et al. 2018) of the adaptive sampler
# with three distances, under both priors of the scales.  As in
# bench/calibration.R, each replicate draws the parameters from the prior
# the chain is given, simulates counts from them, runs one chain updating
# every parameter (shape, the three scales, power, nugget) and ranks each
# true value among near-independent posterior draws.
#
#   prior "scale": every scale flat on (0, bound], bound 3 x the largest
#                  distance of its matrix (the package's default);
#   prior "rate":  every rate 1 / scale flat on [0, 1 / bound], bound (the
#                  smallest scale) a tenth of the median positive distance
#                  (the default); the scale is drawn as 1 / rate.
#
# Under the rate prior the ranks and intervals are of the rates, the
# parameter whose prior is flat.  Ranks, central intervals and bulk ESS are
# invariant under a monotone map (1 / scale reverses the ranks, which keeps
# them uniform), so this is only the scale the histograms are drawn on.
#
#   Rscript bench/calibration-distances.R
#
# Rewrites bench/calibration-distances.md and bench/calibration-distances-
# <prior>.png.  BRANNOQUIL_BENCH_LIB names a library holding the package
# (else it is installed into bench/build/lib); BRANNOQUIL_BENCH_CORES the
# cores (default 3); BRANNOQUIL_BENCH_REPLICATES the replicates per prior
# (default 200); BRANNOQUIL_BENCH_QUICK=1 runs few, short replicates.

source(file.path(local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file[1]) else "bench"
}), "mcmc-common.R"))
bench_dir <- bench_directory()
quick <- nzchar(Sys.getenv("BRANNOQUIL_BENCH_QUICK"))
started <- proc.time()[["elapsed"]]
lib <- bench_load_package(bench_dir)
measured <- source_description(bench_dir)
library(parallel)

# ---- the model ------------------------------------------------------------

npop <- 8L
nal <- c(2L, 3L, 4L, 3L, 2L)
size <- 30
set.seed(20240612)
coords <- cbind(x = stats::runif(npop), y = stats::runif(npop))
covariates <- cbind(temp = stats::rnorm(npop), rain = stats::rnorm(npop))
distances <- list(geography = as.matrix(stats::dist(coords)),
                  temp = as.matrix(stats::dist(covariates[, "temp"])),
                  rain = as.matrix(stats::dist(covariates[, "rain"])))
scale_names <- sprintf("scale[%s]", names(distances))
params <- c("shape", scale_names, "power", "nugget")
positive <- function(d) d[upper.tri(d) & d > 0]
# The package's default bound of each scale under each prior, given to the
# chain explicitly so that the prior drawn from is visibly the chain's.
scale_bounds <- list(
  scale = stats::setNames(vapply(distances, function(d) 3 * max(positive(d)), 0), scale_names),
  rate = stats::setNames(vapply(distances, function(d) stats::median(positive(d)) / 10, 0),
                         scale_names))
fixed_bounds <- c(shape = 5, power = 2, nugget = 1)
priors <- names(scale_bounds)
# What is ranked: the scale itself, or its rate under the rate prior.
ranked_name <- function(prior) {
  if (prior == "rate") c("shape", sprintf("rate[%s]", names(distances)), "power", "nugget")
  else params
}
to_ranked <- function(x, prior) {
  if (prior == "rate") x[, scale_names] <- 1 / x[, scale_names]
  colnames(x) <- ranked_name(prior)
  x
}

# ---- run length -------------------------------------------------------------
# The reduced one-distance run (bench/calibration-reduced.md) mixed with a
# warm-up of 5,000 and one kept draw in 100; with two more scales to move,
# one in `thin` = 200 keeps the L kept draws nearly independent.

replicates <- as.integer(Sys.getenv("BRANNOQUIL_BENCH_REPLICATES", if (quick) "20" else "200"))
L <- 99L
thin <- if (quick) 20L else 200L
trace_thin <- 10L
warmup <- if (quick) 1000L else 5000L
nit <- warmup + L * thin
bins <- 20L
cores <- as.integer(Sys.getenv("BRANNOQUIL_BENCH_CORES", "3"))
seed_base <- c(scale = 8000L, rate = 9000L)

draw_prior <- function(prior) {
  b <- scale_bounds[[prior]]
  scales <- if (prior == "rate") 1 / stats::runif(length(b), 0, 1 / b)
            else stats::runif(length(b), 0, b)
  c(shape = stats::runif(1, 0, fixed_bounds[["shape"]]),
    stats::setNames(scales, scale_names),
    power = stats::runif(1, 0, fixed_bounds[["power"]]),
    nugget = stats::runif(1, 0, fixed_bounds[["nugget"]]))
}

# Draws whose covariance does not factorise are redrawn (draw_valid()).
replicate_once <- function(task) {
  prior <- task$prior
  r <- task$r
  set.seed(seed_base[[prior]] + r)
  drawn <- draw_valid(function() draw_prior(prior), function(par) {
    bq_simulate(distances = distances, nloc = length(nal), nal = nal, par = par, size = size)
  })
  t0 <- proc.time()[["elapsed"]]
  run <- with_warnings(
    bq_run(drawn$sim$counts, distances = distances, nit = nit, thin = trace_thin,
           bounds = c(fixed_bounds, scale_bounds[[prior]]), prior = prior,
           store = "means", warmup = warmup, progress = FALSE))
  seconds <- proc.time()[["elapsed"]] - t0
  fit <- run$value
  stopifnot(all(fit$settings$updpar == 1L))
  draws <- to_ranked(post_warmup(fit, params), prior)
  truth <- to_ranked(matrix(drawn$par[params], 1, dimnames = list(NULL, params)), prior)[1, ]
  kept <- kept_draws(fit, draws, thin, L)
  list(prior = prior, r = r, par = truth, rank = true_ranks(kept, truth),
       in50 = covers(draws, truth, 0.5), in90 = covers(draws, truth, 0.9),
       ess_all = apply(draws, 2, posterior::ess_bulk),
       faults = sum(fit$diagnostics$labels), redraws = drawn$redraws,
       seconds = seconds, warnings = run$warnings)
}

tasks <- c(lapply(seq_len(replicates), function(r) list(prior = "scale", r = r)),
           lapply(seq_len(replicates), function(r) list(prior = "rate", r = r)))
# Interleaved, so that a run stopped early has both priors equally far.
tasks <- tasks[order(rep(seq_len(replicates), 2L))]
cat(sprintf("calibration with three distances: %d replicates per prior of %d iterations on %d cores\n",
            replicates, nit, cores))
# Replicates a run with the same chains saved are reused, so that a run
# with more replicates only adds the new ones.
saved_file <- file.path(bench_dir, "build", "calibration-distances.rds")
run_key <- c(nit = nit, warmup = warmup, thin = thin, trace_thin = trace_thin)
saved <- if (file.exists(saved_file)) readRDS(saved_file)
earlier_minutes <- if (identical(saved$key, run_key)) saved$minutes
saved <- if (identical(saved$key, run_key)) saved$res else list()
task_id <- function(x) paste(x$prior, x$r)
done <- vapply(saved, task_id, "")
todo <- tasks[!vapply(tasks, task_id, "") %in% done]
cat(sprintf("%d replicates saved, %d to run\n", length(done), length(todo)))
res <- parallel::mclapply(todo, replicate_once, mc.cores = cores, mc.preschedule = FALSE)
failed <- vapply(res, inherits, logical(1), "try-error")
if (any(failed)) {
  cat("failed replicates:\n")
  print(res[failed])
  res <- res[!failed]
}
res <- c(saved, res)
minutes <- c(earlier_minutes, if (length(todo)) (proc.time()[["elapsed"]] - started) / 60)
saveRDS(list(key = run_key, res = res, minutes = minutes), saved_file)
res <- res[vapply(res, task_id, "") %in% vapply(tasks, task_id, "")]

# ---- uniformity and coverage, per prior -----------------------------------

f3 <- function(x) ifelse(is.na(x), "NA", formatC(x, digits = 3, format = "f"))
pct <- function(x) sprintf("%.1f ± %.1f", 100 * mean(x), 100 * sqrt(mean(x) * (1 - mean(x)) / length(x)))

summarise_prior <- function(prior) {
  rs <- Filter(function(x) x$prior == prior, res)
  R <- length(rs)
  stack <- function(field) do.call(rbind, lapply(rs, `[[`, field))
  ranks <- stack("rank"); in50 <- stack("in50"); in90 <- stack("in90")
  ess_all <- stack("ess_all")
  tau <- (nit - warmup) / ess_all
  tau_max <- apply(tau, 1, max)
  pvals <- vapply(colnames(ranks), function(p) rank_chisq_p(ranks[, p], L, bins), numeric(1))
  # Two checks of how much a p-value owes to the binning and to the
  # replicates: half as many bins, and the first half of the replicates.
  p_coarse <- vapply(colnames(ranks), function(p) rank_chisq_p(ranks[, p], L, bins / 2), numeric(1))
  # and the replicates 1-200, 1-400, ... that earlier, smaller runs had.
  r_of <- vapply(rs, `[[`, integer(1), "r")
  p_first <- lapply(stats::setNames(nm = 200L * seq_len((R - 1L) %/% 200L)), function(k) {
    f3(vapply(colnames(ranks), function(p) rank_chisq_p(ranks[r_of <= k, p], L, bins),
              numeric(1)))
  })
  plot_ranks(file.path(bench_dir, sprintf("calibration-distances-%s.png", prior)),
             ranks, L, bins, pvals)
  tab <- data.frame(
    prior = prior, parameter = colnames(ranks), `chi-square p` = f3(pvals),
    `p, 10 bins` = f3(p_coarse),
    `50% coverage (%)` = apply(in50, 2, pct), `90% coverage (%)` = apply(in90, 2, pct),
    `bulk ESS, median` = sprintf("%.0f", apply(ess_all, 2, stats::median)),
    `bulk ESS, min` = sprintf("%.0f", apply(ess_all, 2, min)),
    `autocorrelation time, median / max` = sprintf("%.0f / %.0f", apply(tau, 2, stats::median),
                                                   apply(tau, 2, max)),
    check.names = FALSE, row.names = NULL)
  at <- match("p, 10 bins", names(tab))
  earlier <- stats::setNames(as.data.frame(p_first, col.names = NULL),
                             sprintf("p, replicates 1-%s", names(p_first)))
  if (length(p_first)) tab <- cbind(tab[seq_len(at)], earlier, tab[-seq_len(at)])
  seconds <- vapply(rs, `[[`, numeric(1), "seconds")
  # For a histogram that fails: whether it has a shape (a shift, a U or a
  # hump) or only bumps, and whether disjoint batches of replicates agree.
  batches <- split(seq_len(R), pmin((r_of - 1L) %/% 200L, (R - 1L) %/% 200L))
  shape_of <- lapply(stats::setNames(nm = colnames(ranks)), function(p) {
    c(mean = mean(ranks[, p]), sd = stats::sd(ranks[, p]),
      batch_p = vapply(batches, function(i) rank_chisq_p(ranks[i, p], L, bins), numeric(1)))
  })
  list(R = R, tab = tab, pvals = pvals, shape_of = shape_of, cover90 = 100 * colMeans(in90),
       slow = sum(tau_max > thin / 2), slower = sum(tau_max > thin),
       tau_q = stats::quantile(tau_max, c(0.5, 0.9, 0.99, 1)),
       faults = sum(vapply(rs, `[[`, numeric(1), "faults")),
       faulty = sum(vapply(rs, `[[`, numeric(1), "faults") > 0),
       redraws = sum(vapply(rs, `[[`, integer(1), "redraws")),
       seconds = seconds,
       warnings = unique(unlist(lapply(rs, `[[`, "warnings"))))
}
out <- lapply(stats::setNames(priors, priors), summarise_prior)

# ---- report -------------------------------------------------------------------

elapsed <- proc.time()[["elapsed"]] - started
verdict <- function(prior) {
  o <- out[[prior]]
  bad_p <- names(o$pvals)[o$pvals < 0.01]
  bad_cov <- names(o$cover90)[abs(o$cover90 - 90) > 3]
  c(sprintf("- Prior \"%s\" (%d replicates): %s; %s.", prior, o$R,
            if (length(bad_p)) sprintf("rank histograms far from uniform (p < 0.01) for %s",
                                       paste(bad_p, collapse = ", "))
            else "no rank histogram departs from uniform at p < 0.01",
            if (length(bad_cov)) sprintf("90%% coverage outside 90 ± 3%% for %s",
                                         paste(bad_cov, collapse = ", "))
            else "every 90% interval covers the truth within 90 ± 3%"),
    vapply(bad_p, function(p) {
      sh <- o$shape_of[[p]]
      sprintf(paste0("  %s: mean rank %.1f (uniform %.1f ± %.1f), sd of the ranks %.1f (uniform %.1f); ",
                     "chi-square p in disjoint batches of 200 replicates: %s."),
              p, sh[["mean"]], L / 2, sqrt(((L + 1)^2 - 1) / 12 / o$R), sh[["sd"]],
              sqrt(((L + 1)^2 - 1) / 12),
              paste(f3(sh[grepl("^batch_p", names(sh))]), collapse = ", "))
    }, ""),
    sprintf(paste0("  Largest autocorrelation time over the six parameters per replicate ",
                   "(post-warm-up iterations / bulk ESS): median %.0f, 90%% quantile %.0f, ",
                   "99%% quantile %.0f, maximum %.0f; above half the thinning (%d) in %d ",
                   "replicates, above the thinning in %d."),
            o$tau_q[1], o$tau_q[2], o$tau_q[3], o$tau_q[4], thin / 2, o$slow, o$slower),
    sprintf("  Numerical faults (rejected proposals): %d in %d replicates. Covariances redrawn: %d. Chain time: median %.1f s, max %.1f s.",
            as.integer(o$faults), as.integer(o$faulty), o$redraws,
            stats::median(o$seconds), max(o$seconds)))
}
warned <- unique(unlist(lapply(out, `[[`, "warnings")))
conv_warned <- sum(grepl("too few or too correlated", warned))
other_warned <- grep("too few or too correlated|Dropped .* allele|Only one allele",
                     warned, value = TRUE, invert = TRUE)
bounds_line <- function(prior) {
  b <- scale_bounds[[prior]]
  paste(sprintf("%s %s", names(b), signif(b, 3)), collapse = ", ")
}

lines <- c(
  "# Simulation-based calibration with three distances, under both priors of the scales",
  "",
  sprintf("Generated by `Rscript bench/calibration-distances.R`%s on %s; %s on %d cores (forked workers, one chain each).",
          if (quick) " (BRANNOQUIL_BENCH_QUICK=1)" else "", format(Sys.Date()),
          format_minutes(elapsed), cores),
  sprintf("Measured: %s.", measured),
  if (length(minutes) > 1L || !length(todo))
    sprintf("The chains ran in %d runs of this script on %d cores, each adding replicates to those the earlier saved: %s (both priors together); this run added %d.",
            length(minutes), cores, paste(sprintf("%.1f min", minutes), collapse = ", "),
            length(todo)),
  "",
  "## Settings",
  "",
  sprintf("- %d replicates per prior (seeds %d + replicate under \"scale\", %d + replicate under \"rate\"), each: parameters drawn from the prior the chain is given, counts simulated by `bq_simulate(distances = ...)` with all three distances acting, one adaptive chain by `bq_run(distances = ..., prior = )` updating all six parameters.",
          replicates, seed_base[["scale"]], seed_base[["rate"]]),
  sprintf("- Model \"all\": %d populations, %d loci with %s alleles, %d gene copies per population and locus. Distances: geography (Euclidean, fixed random sites in the unit square), temp and rain (absolute differences of two fixed standard normal covariates).",
          npop, length(nal), paste(nal, collapse = ", "), size),
  sprintf("- Prior \"scale\": shape U(0, %s), each scale U(0, bound], bounds 3 x its largest distance: %s; power U(0, 2), nugget U(0, 1).",
          fixed_bounds[["shape"]], bounds_line("scale")),
  sprintf("- Prior \"rate\": the same for shape, power and nugget; each rate 1/scale U(0, 1/bound), bound (the smallest scale) a tenth of its median positive distance: %s. Ranks, intervals and ESS are of the rates (`rate[...]` rows); these are invariant under the monotone map to the scales.",
          bounds_line("rate")),
  sprintf("- Each chain: %d iterations, warm-up %d; trace saved every %d iterations (%d post-warm-up draws for intervals and ESS); ranks among L = %d draws, one every %d iterations after the warm-up; %d bins of %d ranks.",
          nit, warmup, trace_thin, (nit - warmup) %/% trace_thin, L, thin, bins, (L + 1) / bins),
  sprintf("- Rank histograms: `calibration-distances-scale.png`, `calibration-distances-rate.png` (grey band: central 99%% interval of a bin count under uniform ranks)."),
  sprintf("- Warnings from the chains: %d distinct single-chain convergence warnings (a short single chain with ESS below 400, expected here and not used); alleles absent from the simulated counts were dropped in some replicates%s.",
          conv_warned,
          if (length(other_warned)) paste0("; other: ", paste(other_warned, collapse = "; ")) else ""),
  "",
  "## Results",
  "",
  md_table(rbind(out$scale$tab, out$rate$tab)),
  "",
  sprintf("`chi-square p`: %d bins of the ranks of all replicates (the test the targets are judged by); `p, 10 bins`: the same ranks in %d bins; `p, replicates 1-k`: %d bins, the first k replicates only (what a smaller run saw). Coverage is of the central posterior interval from all post-warm-up draws, ± its Monte Carlo standard error sqrt(p(1-p)/R). Targets: every chi-square p >= 0.01; 90%% coverage within 90 ± 3%%. With %d histograms tested, one p below 0.01 somewhere has probability %.0f%% under exact calibration.",
          bins, bins / 2, bins, 2 * length(params),
          100 * (1 - 0.99^(2 * length(params)))),
  "",
  "## Reading",
  "",
  verdict("scale"),
  verdict("rate"),
  ""
)
writeLines(lines, file.path(bench_dir, "calibration-distances.md"))
cat(lines, sep = "\n")
