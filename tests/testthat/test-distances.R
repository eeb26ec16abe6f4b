# Models of any number of distances: one scale per distance, draws named by
# the distances, and chains that are the same however they are run.

local_run_options()

# Five populations, three loci, and three distances: from coordinates, from
# a covariate, and from another covariate.
three_distances <- function(seed = 5L) {
  withr::with_seed(seed, {
    fx <- run_fixture(npop = 5L)
    pops <- rownames(fx$dist1)
    covariate <- function() {
      d <- as.matrix(stats::dist(stats::runif(5)))
      dimnames(d) <- list(pops, pops)
      d
    }
    list(counts = fx$counts,
         distances = list(geography = fx$dist1, temperature = covariate(),
                          rain = covariate()))
  })
}

run_three <- function(nit = 60, ..., seed = 3) {
  fx <- three_distances()
  withr::with_seed(seed, bq_run(fx$counts, distances = fx$distances, nit = nit, ...))
}

test_that("one, two and three distances run and name their draws", {
  local_short_batches()
  fx <- three_distances()
  d <- fx$distances
  cases <- list(
    list(distances = d["geography"], model = NULL,
         names = c("shape", "scale[geography]", "power", "nugget")),
    list(distances = d[c("geography", "rain")], model = NULL,
         names = c("shape", "scale[geography]", "scale[rain]", "power", "nugget")),
    list(distances = d, model = NULL,
         names = c("shape", "scale[geography]", "scale[temperature]", "scale[rain]",
                   "power", "nugget")),
    list(distances = d, model = c("rain", "geography"),
         names = c("shape", "scale[geography]", "scale[rain]", "power", "nugget")),
    list(distances = d, model = "temperature",
         names = c("shape", "scale[temperature]", "power", "nugget"))
  )
  for (case in cases) {
    fit <- withr::with_seed(1, bq_run(fx$counts, distances = case$distances, nit = 30,
                                      model = case$model))
    expect_identical(colnames(fit$trace), case$names)
    expect_identical(Brannoquil:::bq_updated(fit), case$names)
    expect_true(all(is.finite(as.matrix(fit$trace))))
    expect_identical(rownames(summary(fit)$statistics), case$names)
  }
  fit <- withr::with_seed(1, bq_run(fx$counts, distances = d, nit = 30,
                                    model = c("rain", "geography")))
  expect_identical(fit$settings$model, "dist1+dist3")
  expect_output(print(fit), "model dist1+dist3 (geography + rain)", fixed = TRUE)
})

test_that("a layout of its own keeps the arithmetic of the two-distance chain", {
  local_short_batches()
  fx <- three_distances()
  d <- fx$distances
  # The same two distances as a list or as dist1 and dist2.
  listed <- withr::with_seed(2, bq_run(fx$counts, distances = d[c("geography", "rain")],
                                       nit = 40))
  argued <- withr::with_seed(2, bq_run(fx$counts, d$geography, d$rain, nit = 40,
                                       names = c("geography", "rain")))
  expect_identical(unclass(listed$trace), unclass(argued$trace))
  expect_identical(listed$freq, argued$freq)
  # A model of one of three distances has a layout of four parameters, and
  # is the chain of that distance alone.
  third <- withr::with_seed(2, bq_run(fx$counts, distances = d, model = "rain", nit = 40))
  alone <- withr::with_seed(2, bq_run(fx$counts, d$rain, nit = 40))
  expect_length(third$state$args$par, 4L)
  expect_length(alone$state$args$par, 5L)
  expect_identical(unname(unclass(third$trace)), unname(unclass(alone$trace)))
  expect_identical(third$state$args$x, alone$state$args$x)
})

test_that("a chain of three distances is the same in chunks, continued, resumed and on threads", {
  local_short_batches()
  # The last, the default, is the chain the checkpoint below must give.
  for (prior in c("scale", "rate")) {
    whole <- run_three(nit = 60, warmup = 20, prior = prior)
    others <- list(chunks = run_three(nit = 60, warmup = 20, chunk = 7, prior = prior),
                   threads = run_three(nit = 60, warmup = 20, threads = 2L, prior = prior),
                   continued = bq_continue(run_three(nit = 40, warmup = 20, prior = prior), 20))
    for (name in names(others)) {
      other <- others[[name]]
      label <- paste(prior, name)
      expect_identical(unclass(other$trace), unclass(whole$trace), label = label)
      expect_identical(other$state$args$x, whole$state$args$x, label = label)
      expect_identical(other$state$adapt, whole$state$adapt, label = label)
    }
  }
  fx <- three_distances()
  path <- withr::local_tempfile(fileext = ".rds")
  withr::with_seed(3, bq_run(fx$counts, distances = fx$distances, nit = 60, warmup = 20,
                             chunk = 20, checkpoint = path))
  resumed <- bq_resume(path)
  expect_identical(unclass(resumed$trace), unclass(whole$trace))
  expect_identical(resumed$state$model, whole$state$model)
})

test_that("with no information in the counts, three distances return the prior", {
  fx <- three_distances()
  zero <- lapply(fx$counts, function(m) m * 0L)
  for (prior in c("scale", "rate")) {
    fit <- withr::with_seed(7, bq_run(zero, distances = fx$distances, nit = 30000,
                                      thin = 10, prior = prior, unobserved = "keep",
                                      warmup = 3000))
    tr <- as.matrix(Brannoquil:::bq_kept_trace(fit))
    support <- fit$settings$support
    for (k in 1:3) {
      code <- paste0("scale", k)
      v <- tr[, k + 1L]
      # Under the flat prior of the scale, scale / bound is uniform; under
      # the rate prior, bound / scale is.
      u <- if (prior == "scale") v / support$upper[[code]] else support$lower[[code]] / v
      ess <- posterior::ess_mean(u)
      expect_lt(abs(mean(u) - 0.5), 5 * sqrt(1 / 12 / ess), label = paste(prior, code))
    }
    u <- tr[, "power"] / 2
    expect_lt(abs(mean(u) - 0.5), 5 * sqrt(1 / 12 / posterior::ess_mean(u)),
              label = paste(prior, "power"))
  }
})

test_that("distances and priors are checked", {
  fx <- three_distances()
  d <- fx$distances
  two_pops <- lapply(fx$counts, function(m) m[1:2, , drop = FALSE])
  two_d <- lapply(d, function(m) m[1:2, 1:2])
  cases <- list(
    list(call = quote(bq_run(fx$counts, distances = unname(d), nit = 5)), arg = "distances"),
    list(call = quote(bq_run(fx$counts, d$geography, distances = d, nit = 5)),
         arg = "distances"),
    list(call = quote(bq_run(fx$counts, distances = d, model = "altitude", nit = 5)),
         arg = "model"),
    list(call = quote(bq_run(fx$counts, distances = d, sampler = "fixed", nit = 5)),
         arg = "sampler"),
    list(call = quote(bq_run(fx$counts, distances = d, nit = 5, names = c("a", "b"))),
         arg = "names"),
    list(call = quote(bq_run(fx$counts, distances = d, nit = 5, prior = "jeffreys")),
         arg = "prior"),
    list(call = quote(bq_run(fx$counts, d$geography, nit = 5, prior = "rate",
                             sampler = "fixed")), arg = "prior"),
    list(call = quote(bq_run(fx$counts, distances = d, nit = 5,
                             start = c("scale[altitude]" = 1))), arg = "start"),
    list(call = quote(bq_run(two_pops, distances = two_d, nit = 5)), arg = "counts")
  )
  for (case in cases) {
    err <- expect_error(eval(case$call), class = "bq_input_error")
    expect_identical(err$argument, case$arg, label = deparse(case$call))
  }
  expect_match(conditionMessage(expect_error(bq_run(two_pops, distances = two_d, nit = 5))),
               "two populations.*cannot identify a scale and a power")
  # Two populations without distance are a model the data can inform.
  expect_no_error(withr::with_seed(1, bq_run(two_pops, two_d$geography, model = "none",
                                             nit = 5)))
  # Names and codes choose the same parameter.
  a <- withr::with_seed(1, bq_run(fx$counts, distances = d, nit = 10,
                                  start = c("scale[rain]" = 0.3), update = "scale[rain]"))
  b <- withr::with_seed(1, bq_run(fx$counts, distances = d, nit = 10,
                                  start = c(scale3 = 0.3), update = "scale3"))
  expect_identical(unclass(a$trace), unclass(b$trace))
})

test_that("under the rate prior a bound is the shortest scale and nothing caps a scale", {
  fx <- three_distances()
  fit <- withr::with_seed(4, bq_run(fx$counts, distances = fx$distances, nit = 40,
                                    prior = "rate", bounds = c("scale[rain]" = 0.05)))
  support <- fit$settings$support
  expect_identical(support$lower[["scale3"]], 0.05)
  expect_identical(support$upper[["scale3"]], Inf)
  expect_identical(support$power[["scale3"]], -2)
  expect_identical(support$power[["shape"]], 0)
  expect_true(all(as.matrix(fit$trace)[, "scale[rain]"] > 0.05))
  expect_identical(unname(Brannoquil:::bq_prior_upper(fit)[["scale[rain]"]]), Inf)
})

test_that("simulations of several distances are those of the chain's covariance", {
  fx <- three_distances()
  d <- fx$distances
  listed <- bq_simulate(distances = d[c("geography", "rain")], nloc = 3, seed = 1,
                        par = c("scale[geography]" = 0.5, "scale[rain]" = 0.2))
  argued <- bq_simulate(d$geography, d$rain, nloc = 3, seed = 1,
                        par = c(scale1 = 0.5, scale2 = 0.2))
  expect_identical(listed$counts, argued$counts)
  expect_identical(listed$freq, argued$freq)
  three <- bq_simulate(distances = d, nloc = 3, seed = 1,
                       par = c("scale[geography]" = 0.5, "scale[temperature]" = 1,
                               "scale[rain]" = 0.2))
  expect_named(three$par, c("shape", "scale1", "scale2", "scale3", "power", "nugget"))
  expect_named(three$distances, names(d))
  # The correlated field is R^T x with R the factor of the covariance of
  # all three distances.
  cov <- .Call("bq_covariance", unname(lapply(d, unname)), unname(three$par), 1L,
               PACKAGE = "Brannoquil")
  r <- .Call("bq_dpofa", cov, PACKAGE = "Brannoquil")$factor
  r[lower.tri(r)] <- 0
  y <- crossprod(r, three$x[, 1, 1])
  g <- stats::qgamma(stats::pnorm(y), three$par[["shape"]])
  y2 <- crossprod(r, three$x[, 1, 2])
  g2 <- stats::qgamma(stats::pnorm(y2), three$par[["shape"]])
  expect_equal(three$freq[, 1, 1], drop(g / (g + g2)), tolerance = 1e-10,
               ignore_attr = TRUE)
})

test_that("a chain stored before traces were named continues as it began", {
  local_short_batches()
  fx <- run_fixture()
  whole <- withr::with_seed(9, bq_run(fx$counts, fx$dist1, prior = "scale", nit = 50, warmup = 20))
  first <- withr::with_seed(9, bq_run(fx$counts, fx$dist1, prior = "scale", nit = 30, warmup = 20))
  # What an earlier version kept: a row per parameter of the two-distance
  # layout named by its code, and settings without a layout or a prior.
  stored <- first
  full <- t(Brannoquil:::bq_full_trace(first))
  colnames(full) <- Brannoquil:::bq_parameter_names
  stored$trace <- coda::mcmc(full, start = 1, thin = 1)
  stored$settings[c("distances", "prior", "support")] <- NULL
  stored$state$model <- NULL
  expect_identical(colnames(stored$trace), Brannoquil:::bq_parameter_names)
  more <- bq_continue(stored, 20)
  expect_identical(unname(unclass(more$trace)), unname(unclass(whole$trace)))
  expect_identical(more$state$args$x, whole$state$args$x)
  expect_identical(more$state$adapt, whole$state$adapt)
})
