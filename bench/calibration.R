# Simulation-based calibration (Talts et al. 2018) of the adaptive sampler
# on a small one-distance model.  Each replicate draws the parameters from
# the flat prior the chain is given, simulates counts from them, runs the
# chain, and ranks each true value among near-independent posterior draws.
# A sampler that draws from the posterior gives uniform ranks, and central
# posterior intervals that cover the truth at their nominal rate.
#
#   Rscript bench/calibration.R
#
# Rewrites bench/calibration.md and bench/calibration.png.  The package is
# installed into bench/build/lib unless BRANNOQUIL_BENCH_LIB names a library
# that holds it; BRANNOQUIL_BENCH_QUICK=1 runs fewer, shorter replicates
# (not enough for the targets to mean much).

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
library(parallel)

# ---- the model ------------------------------------------------------------

npop <- 7L
nal <- c(2L, 3L, 4L, 3L, 2L)
size <- 30
set.seed(20240611)
coords <- cbind(x = stats::runif(npop), y = stats::runif(npop))
dmax <- max(stats::dist(coords))
bounds <- c(shape = 5, scale1 = signif(2 * dmax, 3), power = 2, nugget = 1)
params <- c("shape", "scale1", "power", "nugget")

# ---- run length -------------------------------------------------------------
# The shape mixes slowest: its autocorrelation time in pilot chains was a
# few hundred iterations, up to about a thousand at small shapes.  Keeping
# one draw in `thin` makes the L kept draws nearly independent; the trace is
# stored every `trace_thin` iterations so that interval coverage and ESS use
# the whole post-warm-up run.

replicates <- if (quick) 28L else 280L
L <- 99L
thin <- if (quick) 100L else 1000L
trace_thin <- if (quick) 10L else 10L
warmup <- if (quick) 5000L else 20000L
nit <- warmup + L * thin
bins <- 20L
cores <- min(14L, parallel::detectCores() - 1L)
seed_base <- 7000L

draw_prior <- function() {
  c(shape = stats::runif(1, 0, bounds[["shape"]]),
    scale1 = stats::runif(1, 0, bounds[["scale1"]]),
    power = stats::runif(1, 0, bounds[["power"]]),
    nugget = stats::runif(1, 0, bounds[["nugget"]]))
}

# Draws whose covariance does not factorise are redrawn (draw_valid()).
replicate_once <- function(r) {
  set.seed(seed_base + r)
  drawn <- draw_valid(draw_prior, function(par) {
    bq_simulate(coords, nloc = length(nal), nal = nal, par = par, size = size,
                model = "dist1")
  })
  par <- drawn$par
  t0 <- proc.time()[["elapsed"]]
  run <- with_warnings(
    bq_run(drawn$sim$counts, coords, nit = nit, thin = trace_thin, model = "dist1",
           bounds = bounds, store = "means", warmup = warmup, progress = FALSE,
           prior = "scale"))
  seconds <- proc.time()[["elapsed"]] - t0
  fit <- run$value
  draws <- post_warmup(fit, params)
  kept <- kept_draws(fit, draws, thin, L)
  truth <- par[params]
  list(r = r, par = par, rank = true_ranks(kept, truth), in50 = covers(draws, truth, 0.5),
       in90 = covers(draws, truth, 0.9),
       ess_all = apply(draws, 2, posterior::ess_bulk),
       ess_kept = apply(kept, 2, posterior::ess_bulk),
       faults = fit$diagnostics$labels, redraws = drawn$redraws,
       seconds = seconds, warnings = run$warnings)
}

cat(sprintf("calibration: %d replicates of %d iterations on %d cores\n",
            replicates, nit, cores))
res <- parallel::mclapply(seq_len(replicates), replicate_once, mc.cores = cores,
                          mc.preschedule = FALSE)
failed <- vapply(res, inherits, logical(1), "try-error")
if (any(failed)) {
  cat("failed replicates:\n")
  print(res[failed])
  res <- res[!failed]
}
R <- length(res)

stack <- function(field) do.call(rbind, lapply(res, `[[`, field))
truth <- stack("par"); ranks <- stack("rank"); in50 <- stack("in50"); in90 <- stack("in90")
ess_all <- stack("ess_all"); ess_kept <- stack("ess_kept")
min_ess_all <- apply(ess_all, 1, min)
min_ess_kept <- apply(ess_kept, 1, min)
seconds <- vapply(res, `[[`, numeric(1), "seconds")
fault_kinds <- stack("faults")
faults <- rowSums(fault_kinds)
redraws <- vapply(res, `[[`, integer(1), "redraws")
# Faults are reported from the counts; other warnings are listed as they are.
warned <- grep("numerical faults", unique(unlist(lapply(res, `[[`, "warnings"))),
               value = TRUE, invert = TRUE)

# ---- uniformity and coverage ---------------------------------------------

# Expected counts from the ranks tested, so that the well-mixed subset is
# tested against its own size.
chisq_p <- function(rank) rank_chisq_p(rank, L, bins)
coverage <- function(x) c(mean(x), sqrt(mean(x) * (1 - mean(x)) / length(x)))

# A single chain's ESS from only L draws is itself noisy, so mixing is
# judged from all post-warm-up draws: the autocorrelation time in
# iterations against the thinning between kept draws.
tau <- (nit - warmup) / ess_all
tau_max <- apply(tau, 1, max)
low <- tau_max > thin / 2
per_par <- data.frame(
  parameter = params,
  chisq_p = vapply(params, function(p) chisq_p(ranks[, p]), numeric(1)),
  chisq_p_well_mixed = if (sum(!low) >= 2 * bins)
    vapply(params, function(p) chisq_p(ranks[!low, p]), numeric(1)) else NA_real_,
  cover50 = 100 * colMeans(in50), se50 = 100 * apply(in50, 2, function(x) coverage(x)[2]),
  cover90 = 100 * colMeans(in90), se90 = 100 * apply(in90, 2, function(x) coverage(x)[2]),
  median_ess = apply(ess_all, 2, stats::median),
  min_ess = apply(ess_all, 2, min),
  median_ess_kept = apply(ess_kept, 2, stats::median),
  stringsAsFactors = FALSE)
if (sum(!low) < 2 * bins) per_par$chisq_p_well_mixed <- NA_real_
rownames(per_par) <- NULL

# ---- plot -------------------------------------------------------------------

plot_ranks(file.path(bench_dir, "calibration.png"), ranks, L, bins,
           stats::setNames(per_par$chisq_p, per_par$parameter))

# ---- report -------------------------------------------------------------------

elapsed <- proc.time()[["elapsed"]] - started
f3 <- function(x) ifelse(is.na(x), "NA", formatC(x, digits = 3, format = "f"))
pct <- function(x, se) sprintf("%.1f ± %.1f", x, se)
tab <- data.frame(
  parameter = per_par$parameter,
  `chi-square p` = f3(per_par$chisq_p),
  `chi-square p, well mixed` = f3(per_par$chisq_p_well_mixed),
  `50% coverage (%)` = pct(per_par$cover50, per_par$se50),
  `90% coverage (%)` = pct(per_par$cover90, per_par$se90),
  `bulk ESS, median` = sprintf("%.0f", per_par$median_ess),
  `bulk ESS, min` = sprintf("%.0f", per_par$min_ess),
  `autocorrelation time, median / max` = sprintf("%.0f / %.0f", apply(tau, 2, stats::median),
                                                 apply(tau, 2, max)),
  `ESS of kept draws, median` = sprintf("%.0f", per_par$median_ess_kept),
  check.names = FALSE)

tau_q <- stats::quantile(tau_max, c(0.5, 0.9, 0.99, 1))
ess_q <- stats::quantile(min_ess_kept, c(0, 0.05, 0.25, 0.5))
faulty <- faults > 0
fault_share <- if (any(faulty)) sort(colSums(fault_kinds), decreasing = TRUE) else numeric(0)
fault_share <- fault_share[fault_share > 0]
top_fault <- order(-faults)[seq_len(min(5L, sum(faulty)))]
fault_tab <- if (any(faulty)) data.frame(
  replicate = vapply(res[top_fault], `[[`, integer(1), "r"),
  shape = f3(truth[top_fault, "shape"]), scale1 = f3(truth[top_fault, "scale1"]),
  power = f3(truth[top_fault, "power"]), nugget = f3(truth[top_fault, "nugget"]),
  faults = as.integer(faults[top_fault]),
  `per 1,000 iterations` = sprintf("%.1f", 1000 * faults[top_fault] / nit),
  `ranks (shape, scale1, power, nugget)` =
    apply(ranks[top_fault, , drop = FALSE], 1, paste, collapse = ", "),
  check.names = FALSE)
fault_shape <- if (any(faulty)) stats::median(truth[faulty, "shape"]) else NA_real_
worst <- order(-tau_max)[seq_len(min(8L, R))]
worst_tab <- data.frame(
  replicate = vapply(res[worst], `[[`, integer(1), "r"),
  shape = f3(truth[worst, "shape"]), scale1 = f3(truth[worst, "scale1"]),
  power = f3(truth[worst, "power"]), nugget = f3(truth[worst, "nugget"]),
  `max autocorrelation time (iterations)` = sprintf("%.0f", tau_max[worst]),
  `min ESS, all draws` = sprintf("%.0f", min_ess_all[worst]),
  `min ESS, kept draws` = sprintf("%.0f", min_ess_kept[worst]),
  faults = as.integer(faults[worst]),
  `slowest` = params[apply(ess_all[worst, , drop = FALSE], 1, which.min)],
  `ranks (shape, scale1, power, nugget)` =
    apply(ranks[worst, , drop = FALSE], 1, paste, collapse = ", "),
  check.names = FALSE)
shape_ess_cor <- stats::cor(truth[, "shape"], log(ess_all[, "shape"]), method = "spearman")

bad_p <- per_par$parameter[per_par$chisq_p < 0.01]
bad_cov <- per_par$parameter[abs(per_par$cover90 - 90) > 3]
reading <- c(
  if (length(bad_p)) sprintf("- Rank histograms far from uniform (p < 0.01): %s.",
                             paste(bad_p, collapse = ", "))
  else "- No parameter's rank histogram departs from uniform at p < 0.01.",
  if (length(bad_cov)) sprintf("- 90%% intervals outside 90 ± 3%%: %s.",
                               paste(bad_cov, collapse = ", "))
  else "- Every parameter's 90% interval covers the truth within 90 ± 3%.",
  sprintf(paste0("- Mixing: the largest autocorrelation time over the four parameters ",
                 "(post-warm-up iterations / bulk ESS) is above half the thinning of %d ",
                 "in %d of %d replicates, above the thinning in %d; the slowest ",
                 "parameter is the shape in %.0f%% of replicates. Spearman correlation ",
                 "of the true shape with log ESS of the shape: %.2f (positive: the ",
                 "smaller the shape, the slower)."),
          thin, sum(low), R, sum(tau_max > thin),
          100 * mean(params[apply(ess_all, 1, which.min)] == "shape"), shape_ess_cor),
  sprintf(paste0("- The bulk ESS of only the L kept draws of one chain is a noisy estimate: ",
                 "it is below L/2 in %d replicates whose autocorrelation times are all ",
                 "at most half the thinning. It is shown but not used to judge mixing."),
          sum(min_ess_kept < L / 2 & !low)),
  if (sum(!low) >= 2 * bins)
    paste0("- \"Well mixed\" repeats the test on the replicates whose autocorrelation ",
           "times are all at most half the thinning; selecting on mixing also ",
           "selects on the true values, so it tells mixing from miscalibration only roughly."),
  if (any(faulty))
    sprintf(paste0("- Numerical faults (rejected proposals) in %d of %d replicates, %d in all: %s; ",
                   "the median true shape of those replicates is %.2f (prior median %.1f)."),
            sum(faulty), R, as.integer(sum(faults)),
            paste(sprintf("%s %d", names(fault_share), as.integer(fault_share)), collapse = ", "),
            fault_shape, bounds[["shape"]] / 2)
)

lines <- c(
  "# Simulation-based calibration of the adaptive sampler",
  "",
  sprintf("Generated by `Rscript bench/calibration.R`%s on %s; %s on %d cores.",
          if (quick) " (BRANNOQUIL_BENCH_QUICK=1)" else "", format(Sys.Date()),
          format_minutes(elapsed), cores),
  sprintf("Measured: %s.", measured),
  "",
  "## Settings",
  "",
  sprintf("- %d replicates (seeds %d + replicate), each: parameters drawn from the flat prior, counts simulated by `bq_simulate()`, one adaptive chain by `bq_run(sampler = \"adaptive\")`.",
          R, seed_base),
  sprintf("- Model \"dist1\": %d populations at fixed random sites in the unit square (largest distance %.3f), %d loci with %s alleles, %d gene copies per population and locus.",
          npop, dmax, length(nal), paste(nal, collapse = ", "), size),
  sprintf("- Prior bounds: shape %s, scale1 %s (2 x largest distance), power %s, nugget %s; the same bounds are given to the chain.",
          bounds[["shape"]], bounds[["scale1"]], bounds[["power"]], bounds[["nugget"]]),
  sprintf("- Each chain: %d iterations, warm-up %d; trace saved every %d iterations (%d post-warm-up draws for intervals and ESS); ranks among L = %d draws, one every %d iterations after the warm-up.",
          nit, warmup, trace_thin, (nit - warmup) %/% trace_thin, L, thin),
  sprintf("- Ranks 0..%d in %d bins of %d; the grey band in `calibration.png` is the central 99%% interval of a bin count under uniform ranks (Binomial(%d, 1/%d)).",
          L, bins, (L + 1) / bins, R, bins),
  sprintf("- Covariances redrawn because they did not factorise: %d. Numerical faults counted by the chains: %d. Chain time per replicate: median %.0f s, max %.0f s.",
          sum(redraws), sum(faults), stats::median(seconds), max(seconds)),
  if (length(warned)) paste0("- Warnings from the chains: ", paste(unique(warned), collapse = "; ")),
  "",
  "## Results",
  "",
  md_table(tab),
  "",
  "Coverage is of the central posterior interval from all post-warm-up draws, with its Monte Carlo standard error sqrt(p(1-p)/R). Targets: no chi-square p below 0.01; 90% coverage within 90 ± 3%.",
  "",
  sprintf("Largest autocorrelation time over the four parameters, per replicate, in iterations: median %.0f, 90%% quantile %.0f, 99%% quantile %.0f, maximum %.0f (thinning %d).",
          tau_q[1], tau_q[2], tau_q[3], tau_q[4], thin),
  sprintf("Smallest bulk ESS of the L = %d kept draws over the four parameters, per replicate: minimum %.0f, 5%% quantile %.0f, quartile %.0f, median %.0f.",
          L, ess_q[1], ess_q[2], ess_q[3], ess_q[4]),
  "",
  "Replicates that mixed worst:",
  "",
  md_table(worst_tab),
  "",
  if (any(faulty)) c("Replicates with the most numerical faults:", "", md_table(fault_tab), ""),
  "## Reading",
  "",
  reading,
  ""
)
writeLines(lines, file.path(bench_dir, "calibration.md"))
saveRDS(list(truth = truth, ranks = ranks, ess_all = ess_all, ess_kept = ess_kept,
             in50 = in50, in90 = in90, seconds = seconds, faults = fault_kinds),
        file.path(bench_dir, "build", "calibration.rds"))
cat(lines, sep = "\n")
