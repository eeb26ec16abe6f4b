local_run_options()

# A chunk ends and the next starts at a multiple of thin unless the run ends
# there; the cases below put chunk boundaries where they can break the chain.
twin_fixture <- function() {
  fx <- run_fixture()
  # Two populations at the same place: without a nugget the covariance is
  # singular and never factorises.
  fx$dist1[2, ] <- fx$dist1[1, ]
  fx$dist1[, 2] <- fx$dist1[, 1]
  fx$dist1[1, 2] <- fx$dist1[2, 1] <- 0
  fx
}

chunk_cases <- list(
  list(name = "every iteration its own call", nit = 9, thin = 1, chunk = 1),
  list(name = "thin not dividing the run", nit = 20, thin = 3, chunk = 6),
  list(name = "chunk longer than the run", nit = 9, thin = 2, chunk = 100),
  list(name = "no iteration", nit = 0, thin = 1, chunk = 1),
  list(name = "fewer iterations than thin", nit = 2, thin = 3, chunk = 3),
  list(name = "both distances, threaded routine", nit = 10, thin = 2, chunk = 4,
       threads = 2L, model = "both"),
  list(name = "tiny shape: gamma sums of zero", nit = 12, thin = 1, chunk = 2,
       start = c(shape = 5e-4), bounds = c(shape = 1e-3),
       expect_labels = c("AAA all freq = 0", "BBB all freq = 0")),
  list(name = "covariance not positive definite", nit = 10, thin = 1, chunk = 3,
       fixture = twin_fixture(), start = c(nugget = 0),
       update = c("shape", "scale1", "power"),
       expect_labels = "non-0 exit of dpofa in mhcov"),
  list(name = "one locus of two alleles (padded arrays)", nit = 8, thin = 2,
       chunk = 2, fixture = run_fixture(nal = 2L))
)

test_that("a chunked run is the chain of one compiled call over the whole run", {
  for (case in chunk_cases) {
    fx <- if (is.null(case$fixture)) run_fixture() else case$fixture
    model <- if (is.null(case$model)) "dist1" else case$model
    set.seed(42)
    ref <- raw_run(fx, case$nit, case$thin, model = model, start = case$start,
                   bounds = case$bounds, update = case$update)
    for (label in case$expect_labels) {
      expect_gt(fault_count(ref$lines, label), 0)
    }
    set.seed(42)
    fit <- suppressWarnings(bq_run(
      fx$counts, fx$dist1, fx$dist2, nit = case$nit, thin = case$thin,
      model = model, start = case$start, bounds = case$bounds,
      update = case$update, chunk = case$chunk, sampler = "fixed",
      threads = if (is.null(case$threads)) 1L else case$threads))
    out <- ref$out
    info <- case$name
    expect_identical(fit$samples, ref$nsave, label = info)
    expect_same_values(Brannoquil:::bq_full_trace(fit), out$partrace)
    expect_same_values(t(fit$latent_trace), out$xtrace)
    expect_same_values(fit$freq, raw_samples(ref, "fsamp"))
    expect_same_values(fit$latent, raw_samples(ref, "xsamp"))
    for (nm in state_arrays) expect_same_values(fit$state$args[[nm]], out[[nm]])
    expect_identical(fit$seed$end, ref$seed, label = info)
    expect_identical(.Random.seed, ref$seed, label = info)
    labels <- fit$diagnostics$labels
    expect_identical(
      unname(labels[c("factorisation", "start_zero_sum", "latent_zero_sum")]),
      vapply(Brannoquil:::bq_fault_labels, fault_count, integer(1),
             lines = ref$lines, USE.NAMES = FALSE),
      label = info)
  }
})

test_that("samples are saved at multiples of thin, the first at iteration thin", {
  fx <- run_fixture()
  fit <- bq_run(fx$counts, fx$dist1, nit = 7, thin = 3, start = c(shape = 1.5))
  expect_identical(as.numeric(time(fit$trace)), c(3, 6))
  one <- bq_run(fx$counts, fx$dist1, nit = 3, thin = 1, start = c(shape = 1.5))
  # With thin = 1 the first sample is the starting state.
  expect_identical(one$trace[[1, "shape"]], 1.5)
  expect_true(all(one$latent[1, , , ] == 0, na.rm = TRUE))
})

test_that("an interrupt keeps the samples made so far, and the chain goes on", {
  fx <- run_fixture()
  set.seed(7)
  full <- bq_run(fx$counts, fx$dist1, nit = 20, thin = 2, chunk = 4)
  stop_at <- function(iter) {
    function(acc) {
      if (acc$state$iter >= iter) {
        signalCondition(structure(class = c("interrupt", "condition"), list()))
      }
    }
  }
  set.seed(7)
  withr::with_options(list(Brannoquil.on_chunk = stop_at(8)), {
    expect_warning(part <- bq_run(fx$counts, fx$dist1, nit = 20, thin = 2, chunk = 4),
                   class = "bq_interrupted")
  })
  expect_true(part$diagnostics$interrupted)
  expect_identical(part$iterations, 8)
  expect_same_values(part$trace, full$trace[1:4, ])
  expect_same_values(part$freq, full$freq[1:4, , , , drop = FALSE])
  runif(5)
  rest <- bq_continue(part, 12)
  expect_false(rest$diagnostics$interrupted)
  expect_same_chain(rest, full)
})

test_that("numerical faults are counted and reported once at the end", {
  fx <- twin_fixture()
  expect_warning(
    fit <- bq_run(fx$counts, fx$dist1, nit = 6, chunk = 2, start = c(nugget = 0),
                  update = c("shape", "scale1", "power"), sampler = "fixed"),
    class = "bq_numerical_warning")
  # The start fails to factorise, and so does every proposal.
  expect_identical(fit$diagnostics$labels[["factorisation"]], 7L)
  expect_output(print(summary(fit)), "not positive definite")

  # Latent values far in the tail make infinite gamma values.
  fx <- run_fixture()
  expect_warning(fit <- bq_run(fx$counts, fx$dist1, nit = 2, x_start = 50),
                 "non-finite frequencies")
  expect_true(fit$diagnostics$nonfinite)
  expect_true(any(is.nan(fit$freq)))

  expect_no_warning(fit <- bq_run(fx$counts, fx$dist1, nit = 4))
  expect_false(Brannoquil:::bq_diagnostics_any(fit$diagnostics))
})

test_that("every form of the input gives the chain of the raw array", {
  fx <- run_fixture()
  arr <- Brannoquil:::bq_prepare_data(fx$counts, fx$dist1)$z
  dimnames(arr) <- list(rownames(fx$dist1), names(fx$counts), NULL)
  arr[, 2, 3:4] <- NA # locus 2 has two alleles
  arr[, 1, 4] <- NA
  long <- do.call(rbind, lapply(names(fx$counts), function(l) {
    m <- fx$counts[[l]]
    data.frame(population = rep(rownames(m), ncol(m)), locus = l,
               allele = rep(colnames(m), each = nrow(m)), count = c(m))
  }))
  forms <- list(list = list(fx$counts, fx$dist1), long = list(long, fx$dist1),
                dist = list(arr, stats::as.dist(fx$dist1)))
  run <- function(counts, dist1) {
    set.seed(3)
    bq_run(counts, dist1, nit = 6, thin = 2, chunk = 2)
  }
  ref <- run(arr, fx$dist1)
  for (f in names(forms)) {
    fit <- do.call(run, forms[[f]])
    expect_same_values(fit$trace, ref$trace)
    expect_same_values(fit$freq, ref$freq)
    expect_same_values(fit$state$args$x, ref$state$args$x)
  }
})

test_that("bad run arguments are refused naming the argument", {
  fx <- run_fixture()
  bad <- list(
    threads = list(threads = 0), threads = list(threads = 1.5),
    threads = list(threads = "2"), chunk = list(chunk = 3, thin = 2),
    chunk = list(chunk = -2), store = list(store = "all"),
    progress = list(progress = NA),
    x_start = list(x_start = array(0, c(2, 2, 2))),
    x_start = list(x_start = NA_real_))
  for (i in seq_along(bad)) {
    args <- c(list(fx$counts, fx$dist1, nit = 4), bad[[i]])
    cnd <- expect_error(do.call(bq_run, args), class = "bq_input_error")
    expect_identical(cnd$argument, names(bad)[i])
  }
})

test_that("a progress bar can be shown", {
  fx <- run_fixture()
  withr::local_options(cli.progress_show_after = 0)
  set.seed(1)
  drawn <- utils::capture.output(
    shown <- bq_run(fx$counts, fx$dist1, nit = 6, chunk = 2, progress = TRUE),
    type = "message")
  expect_match(drawn, "Running chain", all = FALSE)
  set.seed(1)
  expect_same_chain(shown, bq_run(fx$counts, fx$dist1, nit = 6, chunk = 2))
})

test_that("a chain on simulated data moves towards the true parameters", {
  truth <- c(shape = 1, scale1 = 0.5, power = 1, nugget = 0.1)
  sim <- bq_simulate(12, nloc = 20, nal = 3, par = truth, size = 60, seed = 9)
  # Started from the true latent field, so that the shape is informed by the
  # counts rather than by a field still on its way from zero.
  for (from in c(0.3, 2)) {
    set.seed(10)
    fit <- bq_run(sim$counts, sim$dist1, nit = 1000, thin = 5,
                  start = replace(truth, "shape", from),
                  x_start = sim$x)
    late <- mean(utils::tail(as.numeric(fit$trace[, "shape"]), 50))
    # At most 0.01 per move, so the chain cannot get all the way; it must
    # have gone a good part of it, in the right direction.
    expect_lt(abs(late - truth[["shape"]]), 0.8 * abs(from - truth[["shape"]]))
    expect_gt((late - from) * (truth[["shape"]] - from), 0)
  }
})
