local_run_options()

test_that("streamed means and variances are those of the full samples", {
  fx <- run_fixture()
  local_short_batches()
  set.seed(12)
  full <- bq_run(fx$counts, fx$dist1, nit = 40, thin = 3, chunk = 6, warmup = 14)
  set.seed(12)
  # Chunks of one sample, then a continuation that starts between saves.
  part <- bq_run(fx$counts, fx$dist1, nit = 20, thin = 3, chunk = 3, store = "means",
                 warmup = 14)
  streamed <- bq_continue(part, 20)
  expect_null(streamed$freq)
  expect_null(streamed$latent)
  expect_same_values(streamed$trace, full$trace)
  expect_same_values(streamed$latent_trace, full$latent_trace)
  # The means, like every summary, leave the warm-up's samples out.
  kept <- stats::time(full$trace) > 14
  expect_equal(streamed$means$n, sum(kept))
  for (what in c("freq", "latent")) {
    samples <- full[[what]][kept, , , , drop = FALSE]
    m <- streamed$means[[what]]
    expect_equal(m$mean, apply(samples, 2:4, mean), tolerance = 1e-12)
    expect_equal(m$var, apply(samples, 2:4, stats::var), tolerance = 1e-10)
    # Slots beyond a locus' alleles hold no value.
    expect_identical(is.na(m$mean), is.na(samples[1, , , ]))
  }
  expect_identical(dimnames(streamed$means$freq$mean), dimnames(full$freq)[-1])
})

test_that("the state of a streamed chain does not grow with its length", {
  fx <- run_fixture()
  sizes <- vapply(c(30, 300), function(nit) {
    fit <- bq_run(fx$counts, fx$dist1, nit = nit, store = "means", chunk = 10)
    as.numeric(utils::object.size(fit$state))
  }, numeric(1))
  expect_identical(sizes[1], sizes[2])
})
