# The adaptive sampler's counter-based generator: Philox4x32-10 keyed once
# from R's stream, each draw named by what it is for, so that a chain is the
# same on any number of threads, in chunks, continued and resumed; and the
# chains made before it, which drew from R's stream, continue as they began.
local_run_options()

philox <- function(counter, key) {
  .Call("bq_philox", as.double(counter), as.double(key), PACKAGE = "Brannoquil")
}

counter_draws <- function(key, stream, n) {
  .Call("bq_counter_draws", as.double(key), as.double(stream), as.integer(n),
        PACKAGE = "Brannoquil")
}

test_that("the block function gives Random123's known answers", {
  cases <- list(
    list(counter = c(0, 0, 0, 0), key = c(0, 0),
         expected = c(0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8)),
    list(counter = rep(0xffffffff, 4), key = rep(0xffffffff, 2),
         expected = c(0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd)),
    list(counter = c(0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344),
         key = c(0xa4093822, 0x299f31d0),
         expected = c(0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1)))
  for (case in cases) {
    expect_identical(philox(case$counter, case$key), case$expected)
  }
})

test_that("a stream's uniforms are 53 bits of its blocks and its normals R's qnorm of them", {
  key <- c(123456789, 4000000000)
  # Iteration 17, the latent steps (purpose 6) of locus 42.
  stream <- c(17, 6, 42)
  n <- 9L
  d <- counter_draws(key, stream, n)
  expected <- vapply(seq_len(n) - 1L, function(j) {
    block <- philox(c(j %/% 2, stream[3], stream[2], stream[1]), key)
    hi <- block[2 * (j %% 2) + 1]
    lo <- block[2 * (j %% 2) + 2]
    (hi * 2^21 + lo %/% 2^11) / 2^53
  }, 0)
  expect_identical(d$uniform, expected)
  expect_true(all(d$uniform > 0 & d$uniform < 1))
  expect_identical(d$normal, stats::qnorm(d$uniform))
  # Another stream, a neighbouring iteration, is another sequence.
  expect_false(any(counter_draws(key, stream + c(1, 0, 0), n)$uniform %in% d$uniform))
  many <- counter_draws(key, stream, 20000L)$normal
  expect_gt(stats::ks.test(many, "pnorm")$p.value, 1e-4)
})

test_that("a new chain draws its key, and nothing else, from R's stream when it starts", {
  fx <- run_fixture()
  set.seed(5)
  key <- floor(stats::runif(2) * 2^32)
  after <- .Random.seed
  set.seed(5)
  fit <- bq_run(fx$counts, fx$dist1, nit = 6, warmup = 4)
  expect_identical(fit$state$config[["rng"]], 1)
  expect_identical(c(fit$state$adapt[["key1"]], fit$state$adapt[["key2"]]), key)
  expect_identical(fit$seed$end, after)
  more <- bq_continue(fit, 4)
  expect_identical(more$state$adapt[c("key1", "key2")], fit$state$adapt[c("key1", "key2")])
  set.seed(6)
  other <- bq_run(fx$counts, fx$dist1, nit = 6, warmup = 4)
  expect_false(identical(other$state$args$x, fit$state$args$x))
})

test_that("counter-based chains are one chain on 1, 3 and 8 threads, in chunks, continued and resumed", {
  fx <- run_fixture()
  cases <- list(
    list(name = "Langevin columns, joint centred moves", nit = 130, warmup = 110,
         thin = 1, chunk = 7, split = 120, transform = "exact",
         tuning = list(batch = 2, centred_start = 1, joint_rounds = 2)),
    list(name = "the table, thin not dividing", nit = 26, warmup = 14, thin = 3,
         chunk = 6, split = 15, transform = "table",
         tuning = list(batch = 2, centred_start = 1)),
    list(name = "Crank-Nicolson blocks, joint non-centred moves", nit = 125, warmup = 110,
         thin = 2, chunk = 10, split = 116, transform = "exact",
         tuning = list(batch = 2, centred_start = 1, latent_kind = 1, latent_block = 0,
                       joint_rounds = 0, joint_non_centred = 1)),
    list(name = "random walk of the correlated values, tiny shapes", nit = 16, warmup = 8,
         thin = 1, chunk = 5, split = 9, transform = "table",
         tuning = list(batch = 2, centred_start = 1, latent_kind = 2),
         start = c(shape = 1e-3), bounds = c(shape = 2e-3)))
  for (case in cases) {
    withr::local_options(Brannoquil.tuning = case$tuning)
    run <- function(nit, threads = 1L, ...) {
      set.seed(44)
      bq_run(fx$counts, fx$dist1, fx$dist2, prior = "scale", nit = nit, thin = case$thin,
             warmup = case$warmup, chunk = case$chunk, threads = threads,
             transform = case$transform, start = case$start, bounds = case$bounds, ...)
    }
    set.seed(44)
    ref <- raw_general_run(fx, case$nit, case$thin, model = "both", warmup = case$warmup,
                           transform = case$transform, start = case$start,
                           bounds = case$bounds)
    whole <- NULL
    for (threads in c(1L, 3L, 8L)) {
      fit <- run(case$nit, threads)
      label <- paste(case$name, threads, "threads")
      expect_identical(fit$settings$threads, threads, label = label)
      expect_same_values(t(fit$trace), ref$out$partrace)
      expect_same_values(fit$latent, raw_samples(ref, "xsamp"))
      for (nm in state_arrays) expect_same_values(fit$state$args[[nm]], ref$out[[nm]])
      expect_identical(fit$state$adapt, ref$out$adapt, label = label)
      expect_identical(fit$seed$end, ref$seed, label = label)
      if (is.null(whole)) whole <- fit
    }
    # Whatever the user draws before continuing, on another team.
    part <- run(case$split)
    stats::runif(3)
    continued <- bq_continue(part, case$nit - case$split, threads = 3L)
    expect_same_chain(continued, whole)
    expect_identical(continued$state$adapt, whole$state$adapt, label = case$name)
    # A checkpoint of a run planned longer than it ran, as if stopped there.
    path <- withr::local_tempfile(fileext = ".rds")
    run(case$split, checkpoint = path)
    plan_checkpoint(path, case$nit)
    stats::runif(2)
    resumed <- bq_resume(path, checkpoint = NULL, threads = 8L)
    expect_same_chain(resumed, whole)
    expect_identical(resumed$state$adapt, whole$state$adapt, label = case$name)
  }
})

test_that("chains stored before the counter-based generator continue bit for bit", {
  # Made by the version before it (fixtures/old-chain.R): chains whose
  # configurations have no `rng` entry, and what continuing them gave.
  stored <- readRDS(test_path("fixtures", "old-chain.rds"))
  for (name in names(stored)) {
    case <- stored[[name]]
    expect_length(case$chain$state$config, 18L)
    for (threads in c(1L, 3L)) {
      set.seed(5)
      more <- bq_continue(case$chain, case$more, threads = threads)
      label <- paste(name, threads, "threads")
      expect_identical(more$state$config[["rng"]], 0, label = label)
      old <- case$continued
      expect_same_values(more$trace, old$trace)
      expect_same_values(more$latent_trace, old$latent_trace)
      for (nm in state_arrays) expect_same_values(more$state$args[[nm]], old$state$args[[nm]])
      expect_identical(unname(more$state$adapt), unname(old$state$adapt), label = label)
      expect_same_values(more$state$moments, old$state$moments)
      expect_identical(more$seed$end, old$seed, label = label)
    }
  }
})
