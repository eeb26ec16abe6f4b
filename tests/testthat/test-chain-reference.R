# Whole chains against the plain-R reference, bit for bit, over a table of
# small cases that reach the edges: empty loops, thinning edges, fixed and
# out-of-bounds parameters, unknown distance models, singular covariances,
# zero gamma sums and NaN latent values.

for (name in names(bq_test_cases())) {
  test_that(paste("a chain matches the reference:", name), {
    case <- bq_test_cases()[[name]]
    expect_same_call(bq_call_tangle(case), bq_reference_tangle(case), name)
  })
}

test_that("the case table reaches the edges it is meant to", {
  cases <- bq_test_cases()
  labels <- lapply(cases, function(case) bq_call_tangle(case)$labels)
  expect_true(bq_labels[["factor"]] %in% labels$singular_start)
  expect_true(bq_labels[["init_zero"]] %in% labels$tiny_shape)
  expect_true(bq_labels[["latent_zero"]] %in% labels$tiny_shape)
  short <- bq_call_tangle(cases$two_populations_short_trace)$result
  expect_true(all(is.nan(short$xtrace[5, ])))
  moved <- bq_call_tangle(cases$several_populations)$result
  expect_false(identical(moved$par, cases$several_populations$par))
})
