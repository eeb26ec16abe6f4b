# The threaded chain against the single-threaded one, bit for bit: every
# returned argument, the printed labels in their order and the random state
# afterwards, for several thread counts.

# Beside the library's case table: cases large enough for the threads to
# share the work, with labels from many loci and populations (whose order
# must survive), and starting shapes that are not positive, whose transform
# has to stay on the calling thread.
bq_thread_cases <- function() {
  singular <- withr::with_seed(51, {
    d <- matrix(stats::runif(30 * 30, 0.5, 3), 30, 30)
    d[1, 2] <- 0
    diag(d) <- 0
    d
  })
  c(bq_test_cases(), list(
    many_populations = bq_make_case(
      30, 6, c(2, 3, 0, 2, 4, 2), nalmax = 4, nit = 6, thin = 2, seed = 41),
    # Big enough for the covariance and the saved samples to be shared.
    hundred_populations = bq_make_case(
      100, 12, rep(c(2L, 4L, 3L), 4), nalmax = 4, nit = 3, seed = 48),
    many_loci_tiny_shape = bq_make_case(
      12, 25, rep(c(2L, 3L, 1L), length.out = 25), nalmax = 3, nit = 4,
      par = c(0.0005, 1, 1, 1, 0.2), updpar = c(0, 1, 1, 1, 1), seed = 42),
    many_populations_singular = bq_make_case(
      30, 4, rep(2, 4), nit = 4, dist1 = singular, modtype = 2,
      par = c(1.5, 1, 1, 1, 0), updpar = c(1, 1, 0, 1, 0), seed = 43),
    zero_shape = bq_make_case(6, 8, rep(2, 8), nit = 4,
                              par = c(0, 1, 1, 1, 0.2), seed = 44),
    negative_shape = bq_make_case(6, 8, rep(2, 8), nit = 4,
                                  par = c(-1, 1, 1, 1, 0.2), seed = 45),
    nan_shape = bq_make_case(6, 8, rep(2, 8), nit = 4,
                             par = c(NaN, 1, 1, 1, 0.2), seed = 46),
    infinite_shape = bq_make_case(6, 8, rep(2, 8), nit = 4,
                                  par = c(Inf, 1, 1, 1, 0.2),
                                  upper = c(Inf, 5, 5, 2, 1), seed = 47)
  ))
}

# The threaded call with its thread count dropped from the result, so that
# it lines up with the 33 arguments of the single-threaded one.
bq_call_threaded <- function(case, nthreads) {
  out <- bq_call_tangle(case, "tangle_threads_", as.integer(nthreads))
  out$result <- out$result[seq_along(bq_tangle_args)]
  out
}

for (name in names(bq_thread_cases())) {
  test_that(paste("the threaded chain is the single-threaded one:", name), {
    case <- bq_thread_cases()[[name]]
    serial <- bq_call_tangle(case)
    for (nthreads in c(1L, 2L, 4L)) {
      expect_same_call(bq_call_threaded(case, nthreads), serial,
                       paste(name, "on", nthreads, "threads"))
    }
  })
}

test_that("thread counts below one or beyond the processors run the chain", {
  case <- bq_thread_cases()$many_populations
  serial <- bq_call_tangle(case)
  for (nthreads in c(0L, -3L, 100000L)) {
    expect_same_call(bq_call_threaded(case, nthreads), serial,
                     paste(nthreads, "threads"))
  }
})

test_that("the extra cases reach the edges they are meant to", {
  cases <- bq_thread_cases()
  labels <- function(name) bq_call_tangle(cases[[name]])$labels
  tiny <- labels("many_loci_tiny_shape")
  expect_gt(sum(tiny == bq_labels[["latent_zero"]]), 10)
  expect_gt(sum(tiny == bq_labels[["init_zero"]]), 10)
  expect_true(bq_labels[["factor"]] %in% labels("many_populations_singular"))
  moved <- bq_call_tangle(cases$many_populations)$result
  expect_false(identical(moved$x, cases$many_populations$x))
})

test_that("a team that gets fewer threads than it asked for still runs every task", {
  skip_if_not_installed("callr")
  case <- bq_thread_cases()$hundred_populations
  serial <- bq_call_tangle(case)
  # The limit is read when OpenMP starts, so it needs a process of its own.
  threaded <- callr::r(function(args, seed) {
    set.seed(seed)
    labels <- utils::capture.output(
      out <- do.call(.C, c(list("tangle_threads_"), args,
                           list(4L, NAOK = TRUE, PACKAGE = "Brannoquil"))))
    list(result = out[seq_along(args)], labels = labels,
         random_seed = .Random.seed)
  }, args = list(case[bq_tangle_args], case$seed),
  package = "Brannoquil", env = c(callr::rcmd_safe_env(), OMP_THREAD_LIMIT = "1"))
  expect_same_call(threaded, serial, "OMP_THREAD_LIMIT=1")
})
