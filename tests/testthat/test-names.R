withr::local_options(Brannoquil.warn_mixing = FALSE,
                     Brannoquil.warn_convergence = FALSE)

test_that("the distance names name the scales in every result, print and summary", {
  local_short_batches()
  ex <- bq_example
  geo_env <- c("geography", "environment")
  fit <- withr::with_seed(1, bq_run(ex$counts, ex$dist1, ex$dist2, nit = 40,
                                    names = geo_env, progress = FALSE))
  fits <- bq_chains(ex$counts, ex$dist1, ex$dist2, chains = 2, nit = 40,
                    seed = 1, names = geo_env)
  expect_identical(colnames(fit$trace), c("shape", "scale[geography]", "scale[environment]",
                                          "power", "nugget"))
  expect_identical(fits$chains[[2]]$layout$distances,
                   c(dist1 = "geography", dist2 = "environment"))
  outputs <- list(fit, summary(fit), fits, summary(fits))
  for (out in outputs) {
    text <- paste(capture.output(print(out)), collapse = "\n")
    expect_match(text, "scale[geography]", fixed = TRUE)
    expect_match(text, "scale[environment]", fixed = TRUE)
  }
  expect_output(print(fit), "model both (geography + environment)", fixed = TRUE)

  # A single distance takes a single name; without names the codes are used.
  one <- withr::with_seed(1, bq_run(ex$counts, ex$dist1, nit = 8, names = "km",
                                    progress = FALSE))
  expect_output(print(summary(one)), "scale[km]", fixed = TRUE)
  plain <- withr::with_seed(1, bq_run(ex$counts, ex$dist1, nit = 8, progress = FALSE))
  expect_output(print(plain), "model dist1, ", fixed = TRUE)
  # A model of one distance has no column for the scale it does not use.
  expect_identical(colnames(plain$trace), c("shape", "scale1", "power", "nugget"))
  # The codes still choose parameters.
  coded <- withr::with_seed(1, bq_run(ex$counts, ex$dist1, ex$dist2, nit = 8,
                                      names = geo_env, update = c("scale2", "power"),
                                      start = c(scale1 = 2), progress = FALSE))
  expect_identical(Brannoquil:::bq_updated(coded), c("scale[environment]", "power"))
  expect_true(all(coded$trace[, "scale[geography]"] == 2))
})

test_that("names must be one distinct string per distance", {
  ex <- bq_example
  cases <- list(
    list(names = "geography", dist2 = ex$dist2),
    list(names = c("a", "b", "c"), dist2 = ex$dist2),
    list(names = c("same", "same"), dist2 = ex$dist2),
    list(names = c("geography", NA), dist2 = ex$dist2),
    list(names = c("geography", " "), dist2 = ex$dist2),
    list(names = 1:2, dist2 = ex$dist2)
  )
  for (case in cases) {
    err <- expect_error(bq_run(ex$counts, ex$dist1, case$dist2, nit = 1,
                               names = case$names, progress = FALSE),
                        class = "bq_input_error")
    expect_identical(err$argument, "names")
  }
})

test_that("the model of independent populations has the identity covariance", {
  local_short_batches()
  ex <- bq_example
  fit <- withr::with_seed(2, bq_run(ex$counts, ex$dist1, ex$dist2, model = "independent",
                                    nit = 30, progress = FALSE))
  npop <- fit$layout$npop
  expect_identical(fit$settings$model, "independent")
  expect_identical(fit$state$args$chol, diag(npop))
  expect_identical(Brannoquil:::bq_updated(fit), "shape")
  expect_identical(colnames(fit$trace), "shape")
  expect_identical(fit$state$args$par[5], 1)
  # Its frequencies are those of independent populations: the correlated
  # field is the whitened one.
  expect_identical(fit$state$args$y, fit$state$args$x)
  # Only one distance is needed to ask for it.
  expect_no_error(withr::with_seed(2, bq_run(ex$counts, ex$dist1, model = "independent",
                                             nit = 2, progress = FALSE)))
  for (arg in list(list(start = c(nugget = 0.5)), list(bounds = c(nugget = 0.5)),
                   list(update = c("shape", "nugget")))) {
    err <- expect_error(do.call(bq_run, c(list(ex$counts, ex$dist1, model = "independent",
                                               nit = 2, progress = FALSE), arg)),
                        class = "bq_input_error")
    expect_identical(err$argument, names(arg))
  }
})
