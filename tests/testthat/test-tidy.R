local_run_options()

# One small result of every class that has tables, from short real runs.
table_fixtures <- function() {
  ex <- bq_example
  nm <- c("geography", "environment")
  fit <- withr::with_seed(3, bq_run(ex$counts, ex$dist1, ex$dist2, nit = 100, thin = 2,
                                    names = nm))
  chains <- bq_chains(ex$counts, ex$dist1, ex$dist2, chains = 2, nit = 60, thin = 2,
                      seed = 1, names = nm)
  env <- data.frame(temperature = c(10, 12, 15, 9), rain = c(800, 650, 500, 900),
                    row.names = c("a", "b", "c", "d"))
  list(chain = fit, chains = chains,
       effects = bq_effects(fit, probs = c(0.05, 0.25, 0.5, 0.75, 0.95)),
       ppc = bq_ppc(fit, draws = 20, seed = 1),
       comparison = bq_compare(ex$counts, ex$dist1, ex$dist2, folds = 2, chains = 2,
                               nit = 40, warmup = 40, thin = 2, seed = 1,
                               models = c("dist1", "none"), names = nm),
       distances = bq_environment(env),
       simulation = bq_simulate(5, nloc = 2, nal = c(2, 3), size = 8, seed = 1,
                                par = c(shape = 1, scale1 = 0.4)))
}

parameter_columns <- c("term", "code", "estimate", "std.error", "conf.low", "conf.high",
                       "rhat", "ess_bulk", "ess_tail", "mcse", "updated", "bound",
                       "cannot_separate", "status", "converged")
run_columns <- c("model", "model_label", "distances", "sampler", "iterations", "warmup",
                 "thin", "chains", "draws", "seed", "populations", "loci", "max_rhat",
                 "min_ess_bulk", "min_ess_tail", "converged", "bound",
                 "distance_correlation", "cannot_separate", "faults", "unusable",
                 "interrupted")

# Per class: the columns of tidy() and glance() and the number of rows of
# tidy().
table_cases <- function(fx) list(
  chain = list(tidy = append(parameter_columns, "rhat_segments", after = 7L),
               glance = run_columns, rows = 5L),
  chains = list(tidy = parameter_columns, glance = run_columns, rows = 5L),
  effects = list(tidy = c("term", "distance", "quantity", "at", "estimate", "std.error",
                          "conf.low", "conf.high", "bound", "cannot_separate"),
                 glance = c("model", "model_label", "distances", "draws", "chains",
                            "effects", "bound", "distance_correlation", "cannot_separate"),
                 rows = nrow(fx$effects)),
  ppc = list(tidy = c("term", "pop1", "pop2", "dist1", "dist2", "observed", "estimate",
                      "std.error", "conf.low", "conf.high", "p_upper", "p_two_sided",
                      "outside"),
             glance = c("model", "model_label", "discrepancy", "draws", "available", "seed",
                        "pairs", "outside", "outside_share", "expected_share", "mean_fst",
                        "mean_fst_replicated", "mean_fst_p", "deviation",
                        "deviation_replicated", "deviation_p"),
             rows = choose(12L, 2L)),
  comparison = list(tidy = c("term", "label", "estimate", "std.error", "conf.low",
                             "conf.high", "elpd_diff", "se_diff", "mcse_diff", "se_folds",
                             "se_diff_folds", "weight", "nit", "rhat", "ess", "converged",
                             "best", "cannot_separate", "supported"),
                    glance = c("models", "best", "best_label", "supported",
                               "supported_label", "folds", "split", "chains", "cells",
                               "seed", "converged", "distances"),
                    rows = 2L),
  distances = list(tidy = c("pop1", "pop2", "temperature", "rain"),
                   glance = c("distances", "populations", "pairs", "distance_correlation",
                              "cannot_separate"),
                   rows = 6L),
  simulation = list(tidy = c("term", "code", "value"),
                    glance = c("model", "populations", "loci", "alleles", "copies"),
                    rows = 4L)
)

is_plain_frame <- function(x) identical(class(x), "data.frame")

test_that("every result class has tidy(), glance() and as.data.frame() tables of the documented columns", {
  fx <- table_fixtures()
  cases <- table_cases(fx)
  expect_setequal(names(cases), names(fx))
  for (cls in names(cases)) {
    case <- cases[[cls]]
    x <- fx[[cls]]
    t <- tidy(x)
    g <- glance(x)
    d <- as.data.frame(x)
    expect_true(is_plain_frame(t) && is_plain_frame(g) && is_plain_frame(d), label = cls)
    expect_identical(names(t), case$tidy, label = paste("tidy", cls))
    expect_identical(names(g), case$glance, label = paste("glance", cls))
    expect_identical(nrow(t), as.integer(case$rows), label = paste("rows of tidy", cls))
    expect_identical(nrow(g), 1L, label = paste("rows of glance", cls))
    # Written to CSV and read back, the numbers are those of the table.
    path <- withr::local_tempfile(fileext = ".csv")
    utils::write.csv(t, path, row.names = FALSE)
    back <- utils::read.csv(path, check.names = FALSE, stringsAsFactors = FALSE)
    expect_identical(names(back), names(t), label = paste("CSV of", cls))
    # (A column of NA only reads back as logical.)
    num <- names(t)[vapply(t, function(v) is.double(v) && !all(is.na(v)), logical(1))]
    expect_equal(back[num], t[num], tolerance = 1e-12, label = paste("CSV of", cls))
  }
  # A model without distance has no effects: the same columns, no rows.
  alone <- withr::with_seed(1, bq_run(bq_example$counts, bq_example$dist1, nit = 40,
                                      model = "none"))
  none <- tidy(bq_effects(alone))
  expect_identical(names(none), cases$effects$tidy)
  expect_identical(nrow(none), 0L)
  expect_type(none$term, "character")
  expect_identical(tidy(alone)$term, c("shape", "nugget"))
  expect_identical(glance(alone)$distances, "")
})

test_that("the tables give the numbers of the summaries and prints", {
  fx <- table_fixtures()
  fit <- fx$chain
  st <- summary(fit, probs = c(0.05, 0.95))$statistics
  t <- tidy(fit)
  expect_identical(t$term, rownames(st))
  expect_identical(t$code, c("shape", "scale1", "scale2", "power", "nugget"))
  expect_identical(t$term[2:3], c("scale[geography]", "scale[environment]"))
  for (pair in list(c("estimate", "mean"), c("std.error", "sd"), c("conf.low", "5%"),
                    c("conf.high", "95%"), c("rhat", "rhat"), c("ess_bulk", "ess_bulk"),
                    c("ess_tail", "ess_tail"), c("rhat_segments", "rhat_segments"))) {
    expect_equal(t[[pair[1]]], st[[pair[2]]], label = pair[1])
  }
  expect_identical(t$status, st$status)
  expect_identical(t$bound, st$bound)
  kept <- as.matrix(as.mcmc(fit))
  expect_equal(t$mcse, unname(apply(kept, 2L, posterior::mcse_mean)))
  g <- glance(fit)
  expect_identical(g$draws, nrow(kept))
  expect_equal(g$max_rhat, max(pmax(st$rhat, st$rhat_segments)))
  expect_identical(g$converged, all(st$status == "ok"))
  expect_identical(as.data.frame(fit)$parameter, rownames(st))
  # The warm-up counts only when asked for, as in the summary.
  expect_equal(tidy(fit, warmup = TRUE)$estimate,
               summary(fit, warmup = TRUE)$statistics$mean)
  expect_identical(glance(fit, warmup = TRUE)$draws, nrow(fit$trace))

  sc <- summary(fx$chains)
  tc <- tidy(fx$chains)
  expect_equal(tc[c("estimate", "std.error", "conf.low", "conf.high", "rhat", "ess_bulk")],
               stats::setNames(Brannoquil:::bq_plain_summary(sc)[
                 c("mean", "sd", "q5", "q95", "rhat", "ess_bulk")], names(tc)[3:8]))
  expect_identical(glance(fx$chains)$draws, posterior::ndraws(posterior::as_draws(fx$chains)))
  expect_identical(glance(fx$chains)$seed, 1L)

  e <- fx$effects
  te <- tidy(e)
  expect_equal(te[c("estimate", "std.error", "conf.low", "conf.high")],
               stats::setNames(as.data.frame(e)[c("mean", "sd", "5%", "95%")],
                               c("estimate", "std.error", "conf.low", "conf.high")))
  expect_true(all(c("half_distance[geography]", "weight", "share[environment]") %in% te$term))
  expect_false(anyDuplicated(te$term) > 0L)

  chk <- fx$ppc
  tp <- tidy(chk)
  expect_equal(tp[c("estimate", "conf.low", "conf.high")],
               stats::setNames(chk$pairs[c("replicated", "q05", "q95")],
                               c("estimate", "conf.low", "conf.high")))
  outside <- sum(Brannoquil:::bq_ppc_outside(chk$pairs))
  expect_identical(sum(tp$outside), outside)
  expect_match(paste(utils::capture.output(print(chk)), collapse = "\n"),
               sprintf("%d of %d pairs", glance(chk)$outside, glance(chk)$pairs))

  cmp <- fx$comparison
  tt <- tidy(cmp)
  base <- as.data.frame(cmp)
  expect_identical(tt$term, base$model)
  expect_equal(tt[c("estimate", "std.error")], stats::setNames(base[c("elpd", "se")],
                                                             c("estimate", "std.error")))
  shared <- setdiff(names(base), c("model", "label", "elpd", "se"))
  expect_equal(tt[shared], base[shared])
  gc <- glance(cmp)
  expect_identical(gc[c("folds", "split", "chains", "seed")],
                   data.frame(folds = 2L, split = "cells", chains = 2L, seed = 1L))
  expect_identical(gc$cells, nrow(attr(cmp, "cells")))

  d <- fx$distances
  td <- tidy(d)
  expect_equal(td$rain[td$pop1 == "b" & td$pop2 == "d"], d$rain["b", "d"])
  expect_identical(glance(d)$cannot_separate,
                   abs(bq_distance_correlations(d)[1, 2]) > 0.7)

  # A simulation's counts in long form are the data bq_run() reads.
  sim <- fx$simulation
  expect_identical(tidy(sim)$code, c("shape", "scale1", "power", "nugget"))
  expect_equal(tidy(sim)$value, unname(sim$par[tidy(sim)$code]))
  long <- Brannoquil:::bq_prepare_data(as.data.frame(sim), sim$dist1)
  wide <- Brannoquil:::bq_prepare_data(sim$counts, sim$dist1)
  expect_identical(unname(long$z), unname(wide$z))
  expect_identical(glance(sim)$copies, sum(sim$counts, na.rm = TRUE))
})

test_that("conf.level sets the interval, and a level the effects lack is refused", {
  fx <- table_fixtures()
  for (cls in c("chain", "chains", "effects", "ppc", "comparison")) {
    wide <- tidy(fx[[cls]], conf.level = 0.9)
    narrow <- tidy(fx[[cls]], conf.level = 0.5)
    expect_identical(narrow$estimate, wide$estimate, label = cls)
    moved <- wide$std.error > 0 & !is.na(wide$std.error)
    expect_true(all(narrow$conf.low[moved] >= wide$conf.low[moved]) &&
                  all(narrow$conf.high[moved] <= wide$conf.high[moved]) &&
                  any(narrow$conf.high[moved] - narrow$conf.low[moved] <
                        wide$conf.high[moved] - wide$conf.low[moved]), label = cls)
  }
  # The effects keep the quantiles they were computed at, and no others.
  e <- fx$effects
  expect_equal(tidy(e, conf.level = 0.5)$conf.low, as.data.frame(e)[["25%"]])
  expect_error(tidy(e, conf.level = 0.95), class = "bq_input_error",
               regexp = "conf.level.*0.025 and 0.975.*bq_effects\\(fit, probs")
  expect_equal(tidy(fx$comparison, conf.level = 0.95)$conf.high,
               fx$comparison$elpd + stats::qnorm(0.975) * fx$comparison$se)
  for (bad in list(1, 0, "0.9", c(0.5, 0.9), NA_real_)) {
    expect_error(tidy(fx$chain, conf.level = bad), class = "bq_input_error",
                 regexp = "^`conf.level` must be a single number")
  }
})

test_that("the flags show what the data cannot tell and what has not converged", {
  # A posterior piled against the upper bound of the geography scale, the
  # others well inside: iid draws, so every parameter has converged.
  fit <- tell_fit()
  upper <- Brannoquil:::bq_prior_upper(fit)
  geo <- Brannoquil:::bq_scale_parameter(fit, "geography")
  withr::local_seed(2)
  n <- 800
  pars <- colnames(fit$trace)
  draws <- lapply(stats::setNames(pars, pars), function(p) {
    if (p == geo) piled(upper[[p]], n) else inside(upper[[p]], n)
  })
  fit <- with_draws(fit, draws)
  t <- tidy(fit)
  expect_identical(t$bound, ifelse(t$term == geo, "upper", ""))
  expect_identical(t$converged, rep(TRUE, 5))
  g <- glance(fit)
  expect_identical(g$bound, paste(geo, "upper"))
  expect_true(g$converged)
  te <- tidy(bq_effects(fit))
  on_geo <- te$distance %in% "geography" | te$quantity %in% c("weight", "share")
  expect_true(all(grepl(paste(geo, "upper"), te$bound[on_geo], fixed = TRUE)))
  expect_identical(glance(bq_effects(fit))$bound, paste(geo, "upper"))

  # A short real chain has not converged, and says so in every row.
  short <- tidy(withr::with_seed(3, bq_run(bq_example$counts, bq_example$dist1, nit = 40)))
  expect_true(all(short$converged %in% FALSE))
  expect_true(all(short$status != "ok"))

  # Two distances correlated at 0.95 cannot be separated: their scales and
  # the effects that rest on them are flagged; uncorrelated ones are not.
  mats <- correlated_distances(0.95)
  sim <- bq_simulate(10, nloc = 3, nal = 2, size = 10, seed = 1,
                     par = c(shape = 1, scale1 = 0.3, power = 1, nugget = 0.1))
  for (k in seq_along(mats)) dimnames(mats[[k]]) <- dimnames(sim$dist1)
  close <- withr::with_seed(6, bq_run(sim$counts, mats$first, mats$second, nit = 20,
                                      names = c("roads", "rivers")))
  tc <- tidy(close)
  expect_identical(tc$cannot_separate, tc$code %in% c("scale1", "scale2"))
  expect_true(glance(close)$cannot_separate)
  expect_equal(glance(close)$distance_correlation, 0.95)
  ec <- tidy(bq_effects(close))
  expect_true(all(ec$cannot_separate))
  expect_false(any(tidy(fit)$cannot_separate))
  expect_false(glance(fit)$cannot_separate)
})

test_that("a comparison's tables say which models the data cannot tell from the best", {
  n <- 40L
  base <- -3 + sin(seq_len(n))
  cells <- cbind(both = base + 0.5 + 0.1 * cos(seq_len(n)),
                 dist1 = base + 0.45 + 0.3 * cos(3 * seq_len(n)),
                 none = base - 2)
  converged <- matrix(1.001, 2, 3, dimnames = list(NULL, colnames(cells)))
  ess <- matrix(1000, 2, 3, dimnames = list(NULL, colnames(cells)))
  tab <- Brannoquil:::bq_comparison_table(cells, rhat = converged, ess = ess)
  t <- tidy(tab)
  expect_identical(t$term, c("both", "dist1", "none"))
  expect_identical(t$best, c(TRUE, FALSE, FALSE))
  expect_identical(t$cannot_separate, c(FALSE, TRUE, FALSE))
  # The simplest of the models within two paired standard errors of the best.
  expect_identical(t$supported, c(FALSE, TRUE, FALSE))
  expect_identical(glance(tab)[c("best", "supported", "converged")],
                   data.frame(best = "both", supported = "dist1", converged = TRUE))
  # No verdict while a fit has not converged.
  converged[1, "none"] <- 1.2
  open <- Brannoquil:::bq_comparison_table(cells, rhat = converged, ess = ess)
  expect_true(all(is.na(tidy(open)$supported)))
  expect_identical(glance(open)$converged, FALSE)
  expect_true(is.na(glance(open)$supported))
})
