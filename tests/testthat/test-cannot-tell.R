local_run_options()

scale_of <- function(fit, d) Brannoquil:::bq_scale_parameter(fit, d)

printed <- function(x) paste(utils::capture.output(print(x)), collapse = "\n")
squash <- function(text) gsub("\\s+", " ", text)
# A parameter name as a pattern that matches it literally: names carry brackets.
literal <- function(name) gsub("([][().])", "\\\\\\1", name)

test_that("the bound rule flags a pile of draws at a bound, and only on the sides checked", {
  withr::local_seed(1)
  n <- 1000
  cases <- list(
    list(v = piled(10, n), sides = c("lower", "upper"), flag = "upper"),
    list(v = inside(10, n), sides = c("lower", "upper"), flag = ""),
    # The flat prior itself puts 5% in each zone: not a pile.
    list(v = stats::runif(n, 0, 10), sides = c("lower", "upper"), flag = ""),
    list(v = 10 - piled(10, n), sides = c("lower", "upper"), flag = "lower"),
    list(v = 10 - piled(10, n), sides = "upper", flag = ""),
    # More than 10% of the draws in the top 5%, not 10% exactly.
    list(v = c(rep(9.6, 100), rep(5, 900)), sides = "upper", flag = ""),
    list(v = c(rep(9.6, 101), rep(5, 899)), sides = "upper", flag = "upper"),
    list(v = c(rep(0.1, 200), rep(9.9, 200), rep(5, 600)), sides = c("lower", "upper"),
         flag = "lower, upper"),
    list(v = c(NA, seq(9.6, 10, length.out = 10)), sides = "upper", flag = "upper"),
    # A narrow posterior within the zone but many standard deviations clear
    # of the bound is the data's, not the bound's.
    list(v = stats::rnorm(n, 0.37, 0.015), sides = c("lower", "upper"), flag = ""),
    list(v = abs(stats::rnorm(n, 0, 0.1)), sides = c("lower", "upper"), flag = "lower"),
    list(v = numeric(0), sides = "upper", flag = "")
  )
  for (k in seq_along(cases)) {
    case <- cases[[k]]
    expect_identical(Brannoquil:::bq_bound_flag(case$v, 10, case$sides), case$flag,
                     label = sprintf("case %d", k))
  }
})

test_that("a scale piled at its upper bound is flagged, and bq_effects says what it means", {
  fit <- tell_fit()
  upper <- Brannoquil:::bq_prior_upper(fit)
  geo <- scale_of(fit, "geography")
  env <- scale_of(fit, "environment")
  withr::local_seed(2)
  n <- 800
  draws <- list(inside(upper[["shape"]], n), piled(upper[[geo]], n),
                inside(upper[[env]], n), inside(upper[["power"]], n),
                inside(upper[["nugget"]], n))
  names(draws) <- c("shape", geo, env, "power", "nugget")
  fit <- with_draws(fit, draws)

  s <- summary(fit)
  expect_identical(s$statistics$bound, ifelse(rownames(s$statistics) == geo, "upper", ""))
  for (out in list(squash(printed(s)), squash(printed(fit)))) {
    expect_match(out, sprintf("Against a prior bound.*%s at its upper bound %s",
                              literal(geo), format(signif(upper[[geo]], 4))))
    expect_no_match(out, sprintf("%s at its", literal(env)))
  }

  e <- bq_effects(fit)
  bound <- attr(e, "bound")
  on_geo <- e$distance %in% "geography" | e$quantity %in% c("weight", "share")
  expect_true(all(grepl(paste(geo, "upper"), bound[on_geo], fixed = TRUE)))
  expect_identical(bound[!on_geo], rep("", sum(!on_geo)))
  out <- squash(printed(e))
  expect_match(out, "No detectable effect of geography within the prior range")
  expect_no_match(out, "No detectable effect of environment")
  # The weight of geography relative to environment is scale(env) /
  # scale(geo): one unit of geography adds 1 / scale(geo) to t.
  x <- stats::quantile(draws[[env]] / draws[[geo]], 0.95, names = FALSE)
  expect_match(out, sprintf("Its weight relative to environment is below %s with 95%% probability",
                            format(signif(x, 3))), fixed = TRUE)
  expect_match(out, "accounts for .*\\[rests on a prior bound: ")

  # Pooled over several chains, the same draws are flagged the same way.
  chains <- bq_chains(bq_example$counts, prior = "scale", bq_example$dist1, bq_example$dist2, chains = 2,
                      nit = 20, seed = 3, names = c("geography", "environment"))
  chains$chains <- lapply(chains$chains, with_draws, draws = draws)
  chains$warmup <- 0L
  sc <- summary(chains)
  expect_identical(sc$bound, ifelse(sc$variable == geo, "upper", ""))
  expect_match(squash(printed(sc)), sprintf("%s at its upper bound", literal(geo)))
  expect_match(squash(printed(bq_effects(chains))), "No detectable effect of geography")
})

test_that("under the rate prior a scale whose rate piles against 0 is flagged", {
  fit <- withr::with_seed(8, bq_run(bq_example$counts, bq_example$dist1, bq_example$dist2,
                                    nit = 20, prior = "rate",
                                    names = c("geography", "environment")))
  geo <- scale_of(fit, "geography")
  env <- scale_of(fit, "environment")
  expect_identical(Brannoquil:::bq_prior_upper(fit)[[geo]], Inf)
  withr::local_seed(3)
  n <- 800
  # Rates; the scale is one over the rate.
  cases <- list(
    # Densities that do not vanish at 0: falling, flat.
    list(rate = stats::rbeta(n, 0.5, 3), flag = "upper"),
    list(rate = stats::runif(n, 0, 0.01), flag = "upper"),
    # Rising from 0 (gamma of shape 3), or well clear of it.
    list(rate = stats::rgamma(n, 3, 1000), flag = ""),
    list(rate = stats::runif(n, 0.3, 0.6), flag = ""),
    list(rate = stats::rnorm(n, 0.02, 0.0005), flag = "")
  )
  for (k in seq_along(cases)) {
    draws <- list(1 / cases[[k]]$rate, 1 / stats::runif(n, 0.3, 0.6))
    names(draws) <- c(geo, env)
    s <- summary(with_draws(fit, draws))
    expect_identical(s$statistics$bound, ifelse(rownames(s$statistics) == geo, cases[[k]]$flag, ""),
                     label = sprintf("case %d", k))
    out <- squash(printed(s))
    if (nzchar(cases[[k]]$flag)) {
      expect_match(out, sprintf("for a rate, a 5%% quantile below 0.15 of its median\\): %s at a rate \\(one over it\\) against 0",
                                literal(geo)))
      e <- bq_effects(with_draws(fit, draws))
      expect_match(squash(printed(e)),
                   sprintf("No detectable effect of geography.*the rate of %s", literal(geo)))
      # Each rate rests on its own scale only.
      rate <- e$quantity == "rate"
      expect_identical(attr(e, "bound")[rate],
                       ifelse(e$distance[rate] == "geography", paste(geo, "upper"), ""))
    } else {
      expect_no_match(out, "prior bound")
    }
  }
})

test_that("posteriors well inside their range, and fixed parameters at a bound, are not flagged", {
  fit <- tell_fit(update = c("shape", "scale1", "scale2", "power"), start = c(nugget = 1))
  upper <- Brannoquil:::bq_prior_upper(fit)
  withr::local_seed(4)
  n <- 800
  pars <- setdiff(colnames(fit$trace), "nugget")
  draws <- lapply(stats::setNames(pars, pars), function(p) inside(upper[[p]], n))
  fit <- with_draws(fit, draws)
  expect_identical(unclass(fit$trace)[[1, "nugget"]], upper[["nugget"]])
  s <- summary(fit)
  expect_identical(s$statistics$bound, rep("", ncol(fit$trace)))
  e <- bq_effects(fit)
  expect_true(all(attr(e, "bound") == ""))
  for (out in c(printed(s), printed(fit), printed(e))) {
    expect_no_match(out, "prior bound|No detectable|cannot tell")
  }

  # Power and nugget are checked at 0 too, the shape and the scales are not.
  fit <- tell_fit()
  upper <- Brannoquil:::bq_prior_upper(fit)
  low <- function(p) upper[[p]] - piled(upper[[p]], n)
  pars <- colnames(fit$trace)
  fit <- with_draws(fit, lapply(stats::setNames(pars, pars), low))
  s <- summary(fit)
  expect_identical(s$statistics$bound, ifelse(pars %in% c("power", "nugget"), "lower", ""))
  out <- squash(printed(bq_effects(fit)))
  expect_match(out, "power piles against its lower bound 0: the correlation hardly changes")
  expect_match(out, "nugget piles against its lower bound 0: its interval is one-sided")
})

test_that("the correlation between distances is reported, and flagged above 0.7", {
  mats <- correlated_distances(0.95)
  mats$flat <- matrix(1, 10, 10) - diag(10)
  r <- Brannoquil:::bq_distance_correlations(mats)
  expect_identical(dimnames(r), list(names(mats), names(mats)))
  expect_equal(r["first", "second"], 0.95)
  expect_equal(r, t(r))
  expect_equal(unname(diag(r)), rep(1, 3))
  expect_true(is.na(r["first", "flat"]))
  lines <- Brannoquil:::bq_distance_correlation_lines(r)
  expect_match(lines, "first and second: 0.95 - above 0.7: their effects cannot be separated well",
               fixed = TRUE, all = FALSE)
  expect_match(lines, "first and flat: not defined", fixed = TRUE, all = FALSE)

  low <- correlated_distances(0.3)
  expect_no_match(Brannoquil:::bq_distance_correlation_lines(
    Brannoquil:::bq_distance_correlations(low)), "cannot be separated")

  # A chain on the two correlated distances says so in its summary and its
  # effects; a chain on one distance has no pair to report.
  sim <- bq_simulate(10, nloc = 3, nal = 2, size = 10, seed = 1,
                     par = c(shape = 1, scale1 = 0.3, power = 1, nugget = 0.1))
  counts <- sim$counts
  for (k in seq_along(mats)) dimnames(mats[[k]]) <- dimnames(sim$dist1)
  fit <- withr::with_seed(6, bq_run(counts, mats$first, mats$second, nit = 20,
                                    names = c("roads", "rivers")))
  for (out in list(printed(summary(fit)), printed(bq_effects(fit)))) {
    expect_match(out, "roads and rivers: 0.95 - above 0.7: their effects cannot be separated well",
                 fixed = TRUE)
  }
  one <- withr::with_seed(6, bq_run(counts, mats$first, nit = 20))
  expect_no_match(printed(summary(one)), "Correlation between the distances")
})

test_that("one chain whose segments sit in different modes fails R-hat, one that mixes does not", {
  fit <- tell_fit()
  withr::local_seed(7)
  n <- 2000
  noise <- function() stats::rnorm(n / 4, sd = 0.03)
  # Modes A, B, B, A: each half of the chain holds both, so the halves
  # agree, but consecutive quarters do not.
  modes <- c(0.8 + noise(), 1.4 + noise(), 1.4 + noise(), 0.8 + noise())
  iid <- function(mean) mean + stats::rnorm(n, sd = 0.03)
  pars <- colnames(fit$trace)
  draws <- lapply(stats::setNames(pars, pars), function(p) iid(Brannoquil:::bq_prior_upper(fit)[[p]] / 2))
  draws$power <- modes
  st <- summary(with_draws(fit, draws))$statistics
  expect_lte(st["power", "rhat"], 1.01)
  expect_gt(st["power", "rhat_segments"], 1.5)
  expect_match(st["power", "status"], "rhat")
  others <- setdiff(pars, "power")
  expect_true(all(st[others, "rhat_segments"] <= 1.01))
  expect_identical(st[others, "status"], rep("ok", length(others)))
  expect_match(squash(printed(summary(with_draws(fit, draws)))),
               "R-hat over 4 consecutive segments of the chain is above 1.01 for power, though its two halves agree")

  # Too few samples for four segments: R-hat of the halves alone.
  expect_true(is.na(Brannoquil:::bq_segment_rhat(stats::rnorm(15))))
  expect_false(is.na(Brannoquil:::bq_segment_rhat(stats::rnorm(16))))
  expect_true(is.na(Brannoquil:::bq_segment_rhat(rep(1, 100))))
})
