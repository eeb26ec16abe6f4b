# Configurations of the adaptive sampler side by side on small data, for a
# study that the calling script describes in `study` (name, title, prior,
# configs of every data set, extra configs of the simulated ones and those
# of them also run on nancycats, a function giving a sentence on the
# configurations).  Every configuration of a replicate starts chain k from
# the same dispersed start with the same seed.

bench_dir <- bench_directory()
quick <- nzchar(Sys.getenv("BRANNOQUIL_BENCH_QUICK"))
started <- proc.time()[["elapsed"]]
lib <- bench_load_package(bench_dir)
measured <- source_description(bench_dir)
options(Brannoquil.warn_mixing = FALSE, Brannoquil.warn_convergence = FALSE)

cores <- as.integer(Sys.getenv("BRANNOQUIL_BENCH_CORES", "6"))
chains <- 4L
reps <- if (quick) 1L else 3L
nit <- if (quick) 3000L else 12000L

# ---- data -------------------------------------------------------------------

design <- local({
  set.seed(2026)
  xy <- cbind(stats::runif(18), stats::runif(18))
  d1 <- as.matrix(stats::dist(xy))
  covariate <- stats::rnorm(18)
  d2 <- abs(outer(covariate, covariate, "-"))
  dimnames(d1) <- dimnames(d2) <- list(as.character(1:18), as.character(1:18))
  sim <- bq_simulate(d1, d2, nloc = 12, nal = c(4, 6, 5, 8, 4, 7, 5, 6, 8, 4, 6, 5),
                     par = c(shape = 1, power = 1, nugget = 0.15,
                             scale1 = stats::median(stats::as.dist(d1))),
                     size = 40, model = "dist1")
  list(counts = sim$counts, dist1 = d1, dist2 = d2)
})
nancy <- local({
  env <- new.env()
  utils::data("nancycats", package = "adegenet", envir = env)
  list(counts = adegenet::genind2genpop(env$nancycats, quiet = TRUE),
       xy = env$nancycats@other$xy)
})

design_label <- "18 random sites in the unit square x 12 loci, 4-8 alleles, 40 copies; simulated under \"dist1\" (shape 1, power 1, nugget 0.15, scale1 the median distance), dist2 |difference| of an independent normal covariate"
datasets <- list(
  list(name = "design, dist1", label = design_label, model = "dist1",
       counts = design$counts, dist1 = design$dist1, dist2 = design$dist2,
       seed = 21L, configs = c(study$configs, study$extra)),
  list(name = "design, both", label = design_label, model = "both",
       counts = design$counts, dist1 = design$dist1, dist2 = design$dist2,
       seed = 22L, configs = c(study$configs, study$extra)),
  list(name = "bq_example", label = "bq_example (12 populations x 8 loci, model \"both\")",
       model = "both", counts = bq_example$counts, dist1 = bq_example$dist1,
       dist2 = bq_example$dist2, seed = 23L, configs = study$configs),
  list(name = "nancycats", label = "adegenet::nancycats (17 populations x 9 loci, model \"dist1\")",
       model = "dist1", counts = nancy$counts, dist1 = nancy$xy, dist2 = NULL,
       seed = 24L, configs = c(study$configs, study$extra[study$extra_nancycats])))

# ---- chains -------------------------------------------------------------------

# Every configuration of a replicate starts chain k from the same dispersed
# start with the same seed.
run_dataset <- function(d) {
  tasks <- expand.grid(chain = seq_len(chains), config = names(d$configs),
                       rep = seq_len(reps), stringsAsFactors = FALSE)
  starts <- lapply(seq_len(reps), function(r) {
    suppressWarnings(bq_chains(d$counts, d$dist1, d$dist2, chains = chains, nit = 0,
                               model = d$model, seed = 1000L * d$seed + r,
                               prior = study$prior)$start)
  })
  one <- function(i) {
    k <- tasks$chain[i]; r <- tasks$rep[i]
    options(Brannoquil.tuning = d$configs[[tasks$config[i]]])
    set.seed(100000L * d$seed + 100L * r + k)
    t0 <- proc.time()[["elapsed"]]
    fit <- suppressWarnings(bq_run(d$counts, d$dist1, d$dist2, nit = nit, model = d$model,
                                   start = starts[[r]][k, ], store = "means",
                                   progress = FALSE, prior = study$prior))
    seconds <- proc.time()[["elapsed"]] - t0
    upd <- names(fit$settings$par)[fit$settings$updpar == 1L]
    list(config = tasks$config[i], rep = r, seconds = seconds,
         draws = post_warmup(fit, upd), adaptation = fit$adaptation)
  }
  runs <- parallel::mclapply(seq_len(nrow(tasks)), one, mc.cores = cores,
                             mc.preschedule = FALSE)
  bad <- vapply(runs, inherits, logical(1), "try-error")
  if (any(bad)) stop("chains failed on ", d$name, ": ", paste(unlist(runs[bad]), collapse = "; "))
  fits <- list()
  for (cfg in names(d$configs)) for (r in seq_len(reps)) {
    mine <- Filter(function(x) x$config == cfg && x$rep == r, runs)
    draws <- draws_from_chains(lapply(mine, `[[`, "draws"))
    vars <- posterior::variables(draws)
    ess <- vapply(vars, function(v) posterior::ess_bulk(posterior::extract_variable_matrix(draws, v)), numeric(1))
    rhat <- vapply(vars, function(v) posterior::rhat(posterior::extract_variable_matrix(draws, v)), numeric(1))
    seconds <- sum(vapply(mine, `[[`, numeric(1), "seconds"))
    tab <- mine[[1]]$adaptation
    joint_acc <- tab$acceptance[tab$move == "joint centred"]
    fits[[length(fits) + 1L]] <- list(config = cfg, rep = r, ess = ess, rhat = rhat,
                                      seconds = seconds,
                                      joint_acceptance = if (length(joint_acc)) joint_acc else NA_real_)
  }
  fits
}

results <- lapply(datasets, function(d) {
  message("running ", d$name)
  list(d = d, fits = run_dataset(d))
})

# ---- report -------------------------------------------------------------------

lines <- c(
  sprintf("# %s", study$title),
  "",
  sprintf("Generated by `Rscript bench/%s.R` on %s; %s in all, on %d of %d cores.",
          study$name, format(Sys.Date()), format_minutes(proc.time()[["elapsed"]] - started),
          cores, parallel::detectCores()),
  sprintf("Measured: %s.", measured),
  "",
  sprintf(paste(
    "Every fit is four chains of %s iterations (warm-up: the first half; only the second half kept, `thin = 1`),",
    "from the dispersed starts of `bq_chains(seed = )`, the same starts and seeds for every configuration of a replicate;",
    "%d replicates per configuration (different seeds and starts). All chains of a data set run at once, one per core,",
    "on %d cores, one thread each, under the %s prior. %s ESS/s divides the pooled bulk ESS (`posterior::ess_bulk`)",
    "of the four chains by the sum of their wall times (whole runs, warm-up included); the minimum is over the",
    "parameters the model updates. Ratios are those of the replicates' means to today's; a fit's chain-seconds",
    "are the sum of its four chains' wall times."),
    format(nit, big.mark = ","), reps, cores, study$prior, study$configurations()),
  "")

summary_rows <- list()
detail <- character(0)
for (res in results) {
  d <- res$d
  fits <- res$fits
  by_config <- split(fits, vapply(fits, `[[`, character(1), "config"))[names(d$configs)]
  vars <- names(fits[[1]]$ess)
  row_of <- function(cfg) {
    fs <- by_config[[cfg]]
    ess <- sapply(fs, `[[`, "ess")
    ess_s <- sweep(ess, 2, sapply(fs, `[[`, "seconds"), "/")
    min_ess_s <- apply(ess_s, 2, min)
    list(cfg = cfg, min_ess_s = min_ess_s, slowest = vars[apply(ess_s, 2, which.min)],
         max_rhat = max(sapply(fs, `[[`, "rhat")), ess = rowMeans(ess),
         seconds = mean(sapply(fs, `[[`, "seconds")),
         acc = mean(sapply(fs, `[[`, "joint_acceptance")))
  }
  rows <- lapply(names(d$configs), row_of)
  names(rows) <- names(d$configs)
  base <- mean(rows$today$min_ess_s)
  for (r in rows) {
    summary_rows[[length(summary_rows) + 1L]] <- data.frame(
      `data set` = d$name, configuration = r$cfg,
      `min ESS/s (replicates)` = paste(sprintf("%.2f", r$min_ess_s), collapse = ", "),
      `mean min ESS/s` = sprintf("%.2f", mean(r$min_ess_s)),
      `ratio to today` = sprintf("%.2f", mean(r$min_ess_s) / base),
      `slowest` = paste(unique(r$slowest), collapse = ", "),
      `max R-hat` = sprintf("%.3f", r$max_rhat),
      `chain-seconds per fit` = sprintf("%.0f", r$seconds), check.names = FALSE)
  }
  ess_tab <- do.call(rbind, lapply(rows, function(r) {
    data.frame(configuration = r$cfg, t(round(r$ess)),
               `joint centred acceptance` = if (is.na(r$acc)) "-" else sprintf("%.2f", r$acc),
               check.names = FALSE)
  }))
  detail <- c(detail, sprintf("## %s", d$name), "", d$label, "",
              sprintf("Mean bulk ESS per fit (four chains, 4 x %s kept draws):",
                      format(nit %/% 2L, big.mark = ",")),
              "", md_table(ess_tab), "")
}
lines <- c(lines, "## Summary", "", md_table(do.call(rbind, summary_rows)), "", detail)
writeLines(lines, file.path(bench_dir, paste0(study$name, ".md")))
cat(lines, sep = "\n")
