local_run_options()

test_that("one chain's draws round-trip to its trace, frequencies and latent values", {
  fx <- run_fixture()
  set.seed(6)
  fit <- bq_run(fx$counts, fx$dist1, nit = 40, thin = 2, warmup = 10)
  kept <- stats::time(fit$trace) > 10
  d <- posterior::as_draws_array(fit, include = c("parameters", "freq", "latent"))
  expect_identical(posterior::nchains(d), 1L)
  expect_identical(posterior::niterations(d), sum(kept))
  pars <- unclass(posterior::as_draws_matrix(posterior::subset_draws(
    d, variable = colnames(fit$trace))))
  expect_equal(unname(pars[, 1:4]), unname(as.matrix(fit$trace)[kept, ]))
  # Locus "loc2" has two alleles: its third allele slot is no variable.
  vars <- posterior::variables(d)
  expect_length(vars, 4 + 2 * 4 * (3 + 2 + 4))
  expect_true("freq[pop3,loc2,a2]" %in% vars)
  expect_false(any(grepl("loc2,a3", vars, fixed = TRUE)))
  expect_identical(as.vector(d[, 1, "freq[pop3,loc2,a2]"]),
                   unname(fit$freq[kept, "pop3", "loc2", 2]))
  expect_identical(as.vector(d[, 1, "x[pop1,loc3,a4]"]),
                   unname(fit$latent[kept, "pop1", "loc3", 4]))
  # The warm-up on request; the data frame and generic forms agree.
  expect_equal(posterior::niterations(posterior::as_draws_df(fit, warmup = TRUE)),
                   fit$samples)
  expect_identical(posterior::as_draws(fit), posterior::as_draws_array(fit))
  # A chain this short has its effective sizes capped, which posterior says.
  expect_s3_class(Brannoquil:::bq_uncapped(posterior::summarise_draws(posterior::as_draws_df(fit))),
                  "draws_summary")
})

test_that("draws that a chain did not keep are refused by name", {
  fx <- run_fixture()
  fit <- bq_run(fx$counts, fx$dist1, nit = 6, store = "means")
  expect_error(posterior::as_draws_df(fit, include = "freq"), class = "bq_input_error",
               regexp = "store = \"means\"")
  expect_error(posterior::as_draws_df(fit, include = "everything"),
               class = "bq_input_error", regexp = "^`include`")
})

test_that("bayesplot draws any fit from its posterior draws", {
  skip_if_not_installed("bayesplot")
  fx <- run_fixture()
  set.seed(8)
  fit <- bq_run(fx$counts, fx$dist1, nit = 20, warmup = 4)
  fits <- bq_chains(fx$counts, fx$dist1, chains = 2, nit = 20, seed = 2)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (x in list(fit, fits)) {
    p <- bayesplot::mcmc_trace(posterior::as_draws_array(x), pars = c("shape", "scale1"))
    expect_s3_class(p, "ggplot")
    expect_no_error(print(p))
  }
})
