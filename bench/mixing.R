# Mixing of the fixed and the adaptive sampler, side by side in one run:
# four chains of each from the same dispersed starts, the same iterations
# and data, on three data sets, all eight chains of a data set running at
# the same time on their own cores.  Also times the README's recipe of four
# chains on the bundled example.
#
#   Rscript bench/mixing.R
#
# Rewrites bench/mixing.md.  The package is installed into bench/build/lib
# unless BRANNOQUIL_BENCH_LIB names a library that holds it;
# BRANNOQUIL_BENCH_QUICK=1 runs a tenth of the iterations.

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
# The fixed sampler warns that steps of 0.01 cannot cross wide priors in
# this many iterations; that is what is being measured here.
options(Brannoquil.warn_mixing = FALSE)

chains <- 4L
samplers <- c("fixed", "adaptive")
cores <- min(length(samplers) * chains, parallel::detectCores() - 1L)

# ---- data -------------------------------------------------------------------

sim <- local({
  set.seed(515)
  nal <- sample(5:10, 10, replace = TRUE)
  out <- bq_simulate(20, nloc = 10, nal = nal,
                     par = c(shape = 1.5, scale1 = 0.4, power = 1, nugget = 0.2),
                     size = 50, seed = 516)
  out$nal <- nal
  out
})
nancy <- local({
  env <- new.env()
  utils::data("nancycats", package = "adegenet", envir = env)
  list(counts = adegenet::genind2genpop(env$nancycats, quiet = TRUE),
       xy = env$nancycats@other$xy)
})

scale_nit <- function(n) if (quick) n %/% 10L else n
datasets <- list(
  list(name = "bq_example", label = "bq_example (12 populations x 8 loci, two distances, model \"both\")",
       counts = bq_example$counts, dist1 = bq_example$dist1, dist2 = bq_example$dist2,
       nit = scale_nit(120000L), seed = 11L),
  list(name = "simulated", label = sprintf(
         "simulated (20 populations x 10 loci, %s alleles, 50 copies; shape 1.5, scale1 0.4, power 1, nugget 0.2; model \"dist1\")",
         paste(range(sim$nal), collapse = "-")),
       counts = sim$counts, dist1 = sim$dist1, dist2 = NULL,
       nit = scale_nit(40000L), seed = 12L),
  list(name = "nancycats", label = sprintf(
         "adegenet::nancycats (%d populations x %d loci, coordinates in their own units, largest distance %.0f; model \"dist1\")",
         nrow(nancy$counts@tab), length(adegenet::locNames(nancy$counts)),
         max(stats::dist(nancy$xy))),
       counts = nancy$counts, dist1 = nancy$xy, dist2 = NULL,
       nit = scale_nit(50000L), seed = 13L)
)

# ---- chains -------------------------------------------------------------------

# Both samplers start chain k from the same values: the dispersed starts
# bq_chains() would give, taken from a run of no iterations.
run_dataset <- function(d) {
  starts <- bq_chains(d$counts, d$dist1, d$dist2, chains = chains, nit = 0,
                      seed = d$seed, prior = "scale")$start
  tasks <- expand.grid(chain = seq_len(chains), sampler = samplers,
                       stringsAsFactors = FALSE)
  burnin <- d$nit %/% 2L
  one <- function(i) {
    s <- tasks$sampler[i]; k <- tasks$chain[i]
    set.seed(1000L * d$seed + k)
    t0 <- proc.time()[["elapsed"]]
    # Both samplers sample the posterior of the flat prior of the scales,
    # the fixed sampler's only one.
    fit <- bq_run(d$counts, d$dist1, d$dist2, nit = d$nit, thin = 1L, prior = "scale",
                  start = starts[k, ], store = "means", sampler = s,
                  warmup = if (s == "fixed") 0L else NULL, progress = FALSE)
    seconds <- proc.time()[["elapsed"]] - t0
    upd <- names(fit$settings$par)[fit$settings$updpar == 1L]
    if (s == "adaptive") stopifnot(fit$warmup == burnin)
    keep <- stats::time(fit$trace) > burnin
    list(sampler = s, chain = k, seconds = seconds,
         draws = post_warmup(fit, upd, burnin = burnin),
         latent = as.matrix(fit$latent_trace)[keep, , drop = FALSE],
         adaptation = fit$adaptation, faults = sum(fit$diagnostics$labels),
         bounds = fit$settings$bounds[upd])
  }
  runs <- parallel::mclapply(seq_len(nrow(tasks)), one, mc.cores = cores,
                             mc.preschedule = FALSE)
  bad <- vapply(runs, inherits, logical(1), "try-error")
  if (any(bad)) stop("chains failed on ", d$name, ": ", paste(unlist(runs[bad]), collapse = "; "))
  lapply(stats::setNames(samplers, samplers), function(s) {
    mine <- Filter(function(r) r$sampler == s, runs)
    summarise_sampler(mine, s)
  })
}

changed <- function(m) colMeans(m[-1, , drop = FALSE] != m[-nrow(m), , drop = FALSE])

summarise_sampler <- function(runs, s) {
  draws <- draws_from_chains(lapply(runs, `[[`, "draws"))
  vars <- posterior::variables(draws)
  wall <- max(vapply(runs, `[[`, numeric(1), "seconds"))
  ess <- vapply(vars, function(v) posterior::ess_bulk(posterior::extract_variable_matrix(draws, v)), numeric(1))
  rhat <- vapply(vars, function(v) posterior::rhat(posterior::extract_variable_matrix(draws, v)), numeric(1))
  avg <- vapply(vars, function(v) mean(posterior::extract_variable_matrix(draws, v)), numeric(1))
  if (s == "fixed") {
    acc <- rowMeans(vapply(runs, function(r) changed(r$draws), numeric(length(vars))))
    acc_text <- sprintf("%.3f", acc)
    latent_acc <- mean(vapply(runs, function(r) mean(changed(r$latent)), numeric(1)))
    latent_text <- sprintf("%.3f (fraction of consecutive samples in which a locus's latent value changed, mean over the %d traced loci)",
                           latent_acc, ncol(runs[[1]]$latent))
  } else {
    tabs <- lapply(runs, `[[`, "adaptation")
    rate <- function(kind, target) mean(vapply(tabs, function(t) {
      x <- t$acceptance[t$move == kind & t$target == target]
      if (length(x)) x else NA_real_
    }, numeric(1)))
    acc_text <- vapply(vars, function(v) {
      sprintf("%.2f / %s", rate("non-centred", v),
              if (is.na(rate("centred", v))) "-" else sprintf("%.2f", rate("centred", v)))
    }, character(1))
    lat <- unlist(lapply(tabs, function(t) t$acceptance[t$move == "latent"]))
    latent_text <- sprintf("%.2f mean, %.2f-%.2f over loci and chains (latent column moves after the warm-up)",
                           mean(lat), min(lat), max(lat))
  }
  near_bound <- vapply(vars, function(v) {
    mean(posterior::extract_variable_matrix(draws, v) > 0.9 * runs[[1]]$bounds[[v]])
  }, numeric(1))
  list(vars = vars, wall = wall, near_bound = near_bound, bounds = runs[[1]]$bounds, ess = ess, ess_min = ess / (wall / 60), rhat = rhat,
       mean = avg, acc_text = acc_text, latent_text = latent_text,
       chain_seconds = vapply(runs, `[[`, numeric(1), "seconds"),
       faults = sum(vapply(runs, `[[`, numeric(1), "faults")),
       kept = posterior::niterations(draws))
}

results <- list()
for (d in datasets) {
  cat(sprintf("%s: %d iterations x %d chains x %d samplers\n", d$name, d$nit, chains,
              length(samplers)))
  results[[d$name]] <- run_dataset(d)
}

# ---- the README's recipe ---------------------------------------------------------

recipe_nit <- if (quick) 2000L else "auto"
recipe_thin <- if (quick) 2L else 10L
oplan <- future::plan(future::multisession, workers = chains)
invisible(future::value(future::future(requireNamespace("Brannoquil", quietly = TRUE))))
t0 <- proc.time()[["elapsed"]]
recipe_warnings <- character(0)
recipe <- withCallingHandlers(
  bq_chains(bq_example$counts, bq_example$dist1, bq_example$dist2,
            chains = chains, nit = recipe_nit, thin = recipe_thin, seed = 42,
            prior = "scale"),
  warning = function(w) {
    recipe_warnings <<- c(recipe_warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
recipe_seconds <- proc.time()[["elapsed"]] - t0
future::plan(oplan)
recipe_upd <- recipe$updated
recipe_draws <- draws_from_chains(lapply(recipe$chains, post_warmup, vars = recipe_upd))
recipe_tab <- data.frame(
  parameter = recipe_upd,
  mean = vapply(recipe_upd, function(v) mean(posterior::extract_variable_matrix(recipe_draws, v)), numeric(1)),
  `R-hat` = vapply(recipe_upd, function(v) posterior::rhat(posterior::extract_variable_matrix(recipe_draws, v)), numeric(1)),
  `bulk ESS` = vapply(recipe_upd, function(v) posterior::ess_bulk(posterior::extract_variable_matrix(recipe_draws, v)), numeric(1)),
  `tail ESS` = vapply(recipe_upd, function(v) posterior::ess_tail(posterior::extract_variable_matrix(recipe_draws, v)), numeric(1)),
  check.names = FALSE)
recipe_tab$`bulk ESS / min` <- recipe_tab$`bulk ESS` / (recipe_seconds / 60)
rownames(recipe_tab) <- NULL

# ---- report ---------------------------------------------------------------------

reading <- unlist(lapply(datasets, function(d) {
  r <- results[[d$name]]
  pressed <- r$adaptive$vars[r$adaptive$near_bound > 0.25]
  c(sprintf("- %s: max R-hat %.2f (fixed) and %.3f (adaptive)%s.", d$name,
            max(r$fixed$rhat), max(r$adaptive$rhat),
            if (max(r$fixed$rhat) > 1.1) "; the fixed chains have not met" else ""),
    if (length(pressed))
      sprintf("  Adaptive posterior pressed against the prior bound: %s.",
              paste(sprintf("%s (%.0f%% of draws above 90%% of its bound %s)", pressed,
                            100 * r$adaptive$near_bound[pressed],
                            signif(r$adaptive$bounds[pressed], 4)), collapse = ", ")))
}))

elapsed <- proc.time()[["elapsed"]] - started
f <- function(x, d = 3) ifelse(is.na(x), "NA", formatC(x, digits = d, format = "fg", flag = "#"))
num <- function(x, d = 0) formatC(x, digits = d, format = "f", big.mark = ",")

dataset_section <- function(d) {
  r <- results[[d$name]]
  fx <- r$fixed; ad <- r$adaptive
  tab <- data.frame(
    parameter = fx$vars,
    `mean, fixed` = f(fx$mean), `mean, adaptive` = f(ad$mean),
    `R-hat, fixed` = sprintf("%.3f", fx$rhat), `R-hat, adaptive` = sprintf("%.3f", ad$rhat),
    `bulk ESS, fixed` = num(fx$ess), `bulk ESS, adaptive` = num(ad$ess),
    `ESS/min, fixed` = num(fx$ess_min, 1), `ESS/min, adaptive` = num(ad$ess_min, 1),
    `ratio` = f(ad$ess_min / fx$ess_min),
    `acceptance, fixed` = fx$acc_text,
    `acceptance, adaptive (non-centred / centred)` = ad$acc_text,
    check.names = FALSE)
  c(sprintf("## %s", d$label), "",
    sprintf("%s iterations per chain; the last %s of each of the %d chains kept (adaptive: after its warm-up of %s; fixed: warm-up 0, first half discarded). Wall time of the four chains (in parallel, eight chains at once): fixed %s, adaptive %s (chains %s s and %s s). Numerical faults: fixed %d, adaptive %d.",
            num(d$nit), num(fx$kept), chains, num(d$nit %/% 2L), format_minutes(fx$wall),
            format_minutes(ad$wall), paste(round(fx$chain_seconds), collapse = ", "),
            paste(round(ad$chain_seconds), collapse = ", "), fx$faults, ad$faults),
    "",
    md_table(tab),
    "",
    sprintf("Latent moves: fixed %s; adaptive %s.", fx$latent_text, ad$latent_text),
    "")
}

summary_tab <- do.call(rbind, lapply(datasets, function(d) {
  r <- results[[d$name]]
  data.frame(`data set` = d$name, iterations = num(d$nit),
             `min ESS/min, fixed` = num(min(r$fixed$ess_min), 2),
             `min ESS/min, adaptive` = num(min(r$adaptive$ess_min), 2),
             `ratio adaptive / fixed` = f(min(r$adaptive$ess_min) / min(r$fixed$ess_min)),
             `slowest, fixed` = r$fixed$vars[which.min(r$fixed$ess_min)],
             `slowest, adaptive` = r$adaptive$vars[which.min(r$adaptive$ess_min)],
             `max R-hat, fixed` = sprintf("%.3f", max(r$fixed$rhat)),
             `max R-hat, adaptive` = sprintf("%.3f", max(r$adaptive$rhat)),
             check.names = FALSE)
}))

recipe_out <- data.frame(parameter = recipe_tab$parameter, mean = f(recipe_tab$mean),
                         `R-hat` = sprintf("%.3f", recipe_tab$`R-hat`),
                         `bulk ESS` = num(recipe_tab$`bulk ESS`),
                         `tail ESS` = num(recipe_tab$`tail ESS`),
                         `bulk ESS / min` = num(recipe_tab$`bulk ESS / min`, 1),
                         check.names = FALSE)

lines <- c(
  "# Mixing: fixed and adaptive sampler side by side",
  "",
  sprintf("Generated by `Rscript bench/mixing.R`%s on %s; %s in all, on %d of %d cores.",
          if (quick) " (BRANNOQUIL_BENCH_QUICK=1)" else "", format(Sys.Date()),
          format_minutes(elapsed), cores, parallel::detectCores()),
  sprintf("Measured: %s.", measured),
  "",
  "For each data set, eight chains run at the same time, one per core: four of the fixed sampler (`sampler = \"fixed\"`, `warmup = 0`) and four of the adaptive sampler (default warm-up, half the run), chain k of both from the same dispersed start (those of `bq_chains(seed = )`), `thin = 1`. Only the second half of every chain is kept. Bulk ESS and R-hat (`posterior::ess_bulk`, `posterior::rhat`) are of the four chains pooled; ESS per minute divides the pooled ESS by the wall time of the four chains, whole runs including warm-up. Acceptance of the fixed sampler is the fraction of consecutive kept samples in which the parameter changed (each iteration proposes a move of only some of the parameters, so it is below the acceptance of a proposal); that of the adaptive sampler is the post-warm-up acceptance of `fit$adaptation`, averaged over the chains.",
  "",
  "## Summary",
  "",
  md_table(summary_tab),
  "",
  "The minimum is over the parameters each model updates. ESS of chains whose R-hat is far above 1 overstates what they have explored.",
  "",
  reading,
  "",
  unlist(lapply(datasets, dataset_section)),
  "## The README's recipe",
  "",
  sprintf("`bq_chains(bq_example$counts, bq_example$dist1, bq_example$dist2, chains = %d, nit = %s, thin = %d, seed = 42)` with the adaptive default, under `future::plan(multisession, workers = %d)`: %.1f s (%s), %s iterations per chain. Post-warm-up draws (the last %s iterations, %d samples per chain):",
          chains, if (is.character(recipe_nit)) sprintf("\"%s\"", recipe_nit) else format(recipe_nit, scientific = FALSE),
          recipe_thin, chains, recipe_seconds, format_minutes(recipe_seconds),
          num(recipe$nit), num(recipe$nit - recipe$chains[[1]]$warmup),
          posterior::niterations(recipe_draws)),
  "",
  md_table(recipe_out),
  "",
  if (length(recipe_warnings))
    c(paste0("Warnings: ", paste(unique(recipe_warnings), collapse = " "), ""), ""),
  sprintf("Faults counted by the recipe's chains: %d.",
          sum(vapply(recipe$chains, function(ch) sum(ch$diagnostics$labels), numeric(1)))),
  ""
)
writeLines(lines, file.path(bench_dir, "mixing.md"))
saveRDS(list(results = results, recipe = recipe_tab, recipe_seconds = recipe_seconds),
        file.path(bench_dir, "build", "mixing.rds"))
cat(lines, sep = "\n")
