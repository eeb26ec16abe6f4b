local_run_options()

# Evaluates `expr` with progress reporting on; returns its value and the
# messages of the progress updates it signalled.
with_ticks <- function(expr) {
  ticks <- character()
  value <- progressr::with_progress(
    withCallingHandlers(expr, progression = function(p) {
      if (identical(p$type, "update")) ticks <<- c(ticks, p$message)
    }),
    handlers = progressr::handler_void(), enable = TRUE)
  list(value = value, ticks = ticks)
}

chains_of <- function(fit) {
  lapply(fit$chains, function(ch) list(trace = ch$trace, freq = ch$freq,
                                       latent = ch$latent, state = ch$state))
}

test_that("one worker and two workers give the same chains, the caller's RNG and progress", {
  ex <- bq_example
  run <- function() {
    bq_chains(ex$counts, ex$dist1, ex$dist2, chains = 3, nit = 40, thin = 2,
              seed = 99, progress = TRUE)
  }
  withr::local_preserve_seed()
  old_kind <- RNGkind()
  on.exit(RNGkind(old_kind[1], old_kind[2], old_kind[3]), add = TRUE)
  suppressWarnings(RNGkind("Mersenne-Twister", "Box-Muller", "Rounding"))
  set.seed(3)
  before <- .Random.seed

  oplan <- future::plan(future::sequential)
  on.exit(future::plan(oplan), add = TRUE)
  one <- with_ticks(run())
  expect_identical(.Random.seed, before)
  expect_identical(RNGkind(), c("Mersenne-Twister", "Box-Muller", "Rounding"))

  future::plan(future::multisession, workers = 2)
  two <- with_ticks(run())
  expect_identical(.Random.seed, before)
  # Every chain reports when it is done, from whichever worker ran it.
  expect_setequal(one$ticks, sprintf("chain %d of 3", 1:3))
  expect_setequal(two$ticks, one$ticks)

  one <- one$value
  two <- two$value
  expect_identical(chains_of(one), chains_of(two))
  expect_identical(one$start, two$start)
  # The chains themselves differ: each has its own stream and start.
  expect_false(identical(one$chains[[1]]$trace, one$chains[[2]]$trace))
})

test_that("chain k runs bq_run() on stream k from its starting values", {
  ex <- bq_example
  fit <- bq_chains(ex$counts, ex$dist1, ex$dist2, chains = 2, nit = 20, seed = 5)
  stream2 <- Brannoquil:::bq_streams(5, 2)[[2]]
  withr::with_preserve_seed({
    Brannoquil:::bq_use_stream(stream2)
    alone <- bq_run(ex$counts, ex$dist1, ex$dist2, nit = 20,
                    start = fit$start[2, ], x_start = "data", progress = FALSE)
  })
  expect_identical(fit$chains[[2]]$trace, alone$trace)
  expect_identical(fit$chains[[2]]$freq, alone$freq)
})

test_that("the fixed sampler's starting values are spread around the base values within the bounds", {
  ex <- bq_example
  fit <- bq_chains(ex$counts, ex$dist1, chains = 6, nit = 2, seed = 2,
                   start = c(shape = 1.5, nugget = 0.3), bounds = c(power = 1.2),
                   update = c("shape", "power", "nugget"), sampler = "fixed")
  st <- fit$start
  base <- c(shape = 1.5, power = 1, nugget = 0.3)
  for (p in names(base)) {
    expect_true(all(st[, p] >= base[[p]] / 2 & st[, p] <= base[[p]] * 2))
    expect_gt(length(unique(st[, p])), 5)
  }
  expect_true(all(st[, "power"] <= 1.2))
  # scale1 is not updated: every chain starts at its default.
  expect_length(unique(st[, "scale1"]), 1L)

  same <- bq_chains(ex$counts, ex$dist1, chains = 2, nit = 2, seed = 2, spread = 1,
                    sampler = "fixed")
  expect_identical(same$start[1, ], same$start[2, ])

  own <- list(c(shape = 0.5), c(shape = 2))
  given <- bq_chains(ex$counts, ex$dist1, chains = 2, nit = 2, seed = 2, start = own)
  expect_identical(unname(given$start[, "shape"]), c(0.5, 2))
  # A named list is one set of starting values, as bq_run() takes it.
  named <- bq_chains(ex$counts, ex$dist1, chains = 2, nit = 2, seed = 2,
                     start = list(shape = 0.5), spread = 1, sampler = "fixed")
  expect_identical(unname(named$start[, "shape"]), c(0.5, 0.5))
})

test_that("adaptive chains start dispersed around the data's estimate, the same for the same seed", {
  ex <- bq_example
  run <- function(seed, ...) {
    bq_chains(ex$counts, prior = "scale", ex$dist1, chains = 5, nit = 2, seed = seed,
              update = c("shape", "scale1", "power"), bounds = c(shape = 4), ...)
  }
  fit <- run(2)
  st <- fit$start
  bounds <- fit$chains[[1]]$settings$bounds
  for (p in c("shape", "scale1", "power")) {
    expect_true(all(st[, p] > 0 & st[, p] <= 0.95 * bounds[[p]]))
    expect_length(unique(st[, p]), 5L)
    # Within a factor 3 of one another's centre.
    expect_lt(max(st[, p]) / min(st[, p]), 9)
  }
  # Parameters that are not updated keep their default in every chain.
  expect_identical(unname(st[, "nugget"]), rep(0.1, 5))
  expect_identical(fit$chains[[4]]$settings$par, st[4, ])

  expect_identical(run(2)$start, st)
  expect_false(any(run(3)$start[, "shape"] %in% st[, "shape"]))
  # A named start fixes that parameter in every chain; the others are still
  # dispersed.
  given <- run(2, start = c(shape = 1.5))
  expect_identical(unname(given$start[, "shape"]), rep(1.5, 5))
  expect_length(unique(given$start[, "power"]), 5L)
  expect_identical(unname(given$chains[[5]]$settings$par[["shape"]]), 1.5)
})

# Populations 1 and 2 a distance `gap` apart: without a nugget their
# correlation must fall below 1 in double precision over that gap, which a
# gap of 1e-12 allows only for powers below about 1.3, and a gap of 0 never.
near_twins <- function(gap) {
  fx <- run_fixture()
  d <- fx$dist1
  d[2, ] <- d[1, ]
  d[, 2] <- d[, 1]
  d[1, 2] <- d[2, 1] <- gap
  fx$dist1 <- d
  fx
}

test_that("a start whose covariance does not factorise is drawn again, up to 100 times", {
  # At a power of 1.2 and no nugget the twins' correlation stays below 1
  # only for scales below about 1.
  fx <- near_twins(1e-12)
  npop <- nrow(fx$dist1)
  probe <- list(args = list(npop = npop, dist1 = unname(fx$dist1),
                            dist2 = matrix(0, npop, npop), modtype = 2L))
  centre <- c(shape = 1, scale1 = 1, scale2 = 1, power = 1.2, nugget = 0)
  support <- list(lower = 0 * centre, upper = c(10, 10, 10, 2, 1))
  names(support$upper) <- names(centre)
  drawn <- c(TRUE, TRUE, FALSE, FALSE, FALSE)
  streams <- Brannoquil:::bq_streams(2, 4)
  redrawn <- 0
  for (k in 1:4) {
    stream <- Brannoquil:::bq_substream(streams[[k]])
    start <- Brannoquil:::bq_draw_from(stream, Brannoquil:::bq_draw_start(
      centre, support, drawn, probe, k))
    u <- Brannoquil:::bq_draw_from(stream, matrix(stats::runif(5 * 100), 5))
    candidates <- lapply(seq_len(100), function(i) {
      spread <- centre * 3^(2 * u[, i] - 1)
      ifelse(drawn, Brannoquil:::bq_inside_support(spread, support), centre)
    })
    fails <- vapply(candidates, function(par) {
      probe$args$par <- unname(par)
      Brannoquil:::bq_start_fails(probe)
    }, logical(1))
    first <- which(!fails)[1]
    expect_identical(unname(start), unname(candidates[[first]]))
    redrawn <- redrawn + (first > 1)
  }
  expect_gt(redrawn, 0)

  fx <- near_twins(0)
  err <- expect_error(
    bq_chains(fx$counts, fx$dist1, chains = 2, nit = 2, seed = 1,
              start = c(nugget = 0), update = c("shape", "scale1", "power")),
    class = "bq_input_error")
  expect_identical(err$argument, "start")
  expect_match(conditionMessage(err), "none of 100")
})

test_that("every chain runs the sampler and the warm-up asked for", {
  ex <- bq_example
  cases <- list(
    list(sampler = "fixed", warmup = NULL, expect = 0L, shown = "Fixed sampler, no warm-up"),
    list(sampler = "adaptive", warmup = NULL, expect = 10L,
         shown = "Adaptive sampler, 10 warm-up iterations"),
    list(sampler = "adaptive", warmup = 4, expect = 4L,
         shown = "Adaptive sampler, 4 warm-up iterations")
  )
  for (case in cases) {
    fit <- bq_chains(ex$counts, ex$dist1, chains = 2, nit = 20, seed = 3,
                     sampler = case$sampler, warmup = case$warmup)
    expect_identical(fit$sampler, case$sampler)
    expect_identical(fit$warmup, case$expect)
    for (ch in fit$chains) {
      expect_identical(ch$sampler, case$sampler)
      expect_identical(ch$warmup, case$expect)
      expect_identical(is.null(ch$adaptation), case$sampler == "fixed")
    }
    expect_output(print(fit), case$shown)
  }
})

test_that("bq_chains checks its arguments", {
  ex <- bq_example
  cases <- list(
    list(arg = "chains", call = quote(bq_chains(ex$counts, ex$dist1, chains = 0, nit = 5))),
    list(arg = "spread", call = quote(bq_chains(ex$counts, ex$dist1, spread = 0.5, nit = 5))),
    list(arg = "seed", call = quote(bq_chains(ex$counts, ex$dist1, seed = "a", nit = 5))),
    list(arg = "start", call = quote(bq_chains(ex$counts, ex$dist1, chains = 3, nit = 5,
                                               start = list(c(shape = 1))))),
    list(arg = "start", call = quote(bq_chains(ex$counts, ex$dist1, chains = 1, nit = 5,
                                               start = list(c(shape = -1))))),
    list(arg = "sampler", call = quote(bq_chains(ex$counts, ex$dist1, nit = 5,
                                                 sampler = "gibbs"))),
    list(arg = "warmup", call = quote(bq_chains(ex$counts, ex$dist1, nit = 5, warmup = 6)))
  )
  for (case in cases) {
    err <- expect_error(eval(case$call), class = "bq_input_error")
    expect_identical(err$argument, case$arg)
  }
})

test_that("long chains on easy data converge; fixed parameters are reported as fixed", {
  fit <- bq_easy_chains(nit = 10000)
  s <- summary(fit, burnin = 5000)
  expect_s3_class(s, "summary.bq_chains")
  row <- function(p) s[s$variable == p, ]
  for (p in c("power", "nugget")) {
    expect_lt(row(p)$rhat, 1.05)
    expect_gt(row(p)$ess_bulk, 100)
  }
  expect_identical(s$status[s$variable %in% c("shape", "scale1", "scale2")],
                   rep("fixed", 2))
  expect_output(print(s), "4 chains, 1000 samples each")
})

test_that("short chains from spread-out starts are flagged", {
  ex <- bq_example
  fit <- bq_chains(ex$counts, ex$dist1, ex$dist2, chains = 3, nit = 200, seed = 1)
  s <- summary(fit)
  expect_true(all(grepl("rhat", s$status)))
  expect_output(print(s), "Not converged")
})

test_that("the combined samples keep every chain and drop the warm-up and the burn-in", {
  ex <- bq_example
  # Samples at iterations 3, 6, ..., 30; the first three are the warm-up.
  fit <- bq_chains(ex$counts, ex$dist1, ex$dist2, chains = 2, nit = 30, thin = 3,
                   warmup = 9, seed = 4)
  expect_identical(nrow(fit$chains[[2]]$trace), 10L)
  cases <- list(
    list(burnin = 0, warmup = FALSE, first = 12),
    list(burnin = 6, warmup = FALSE, first = 12),
    list(burnin = 15, warmup = FALSE, first = 18),
    list(burnin = 0, warmup = TRUE, first = 3),
    list(burnin = 15, warmup = TRUE, first = 18)
  )
  for (case in cases) {
    info <- sprintf("burnin %d, warmup %s", case$burnin, case$warmup)
    ml <- coda::as.mcmc.list(fit, burnin = case$burnin, warmup = case$warmup)
    expect_length(ml, 2L)
    expect_identical(stats::start(ml), case$first, label = info)
    expect_identical(coda::thin(ml), 3)
    rows <- stats::time(fit$chains[[2]]$trace) >= case$first
    expect_identical(unclass(ml[[2]])[, "shape"],
                     unclass(fit$chains[[2]]$trace)[rows, "shape"], label = info)
    arr <- posterior::as_draws_array(fit, burnin = case$burnin, warmup = case$warmup)
    expect_identical(dim(arr), c(sum(rows), 2L, 5L), label = info)
    expect_identical(unname(unclass(arr)[, 2, "scale1"]),
                     unname(unclass(fit$chains[[2]]$trace)[rows, "scale1"]))
  }

  arr <- posterior::as_draws_array(fit)
  expect_identical(posterior::variables(arr),
                   c("shape", "scale1", "scale2", "power", "nugget"))
  expect_identical(posterior::as_draws(fit), arr)
  expect_identical(nrow(posterior::as_draws_df(fit, burnin = 15)), 10L)
  expect_identical(attr(summary(fit), "niter"), 7L)
  expect_identical(attr(summary(fit, warmup = TRUE), "niter"), 10L)
  expect_output(print(summary(fit)), "7 samples each, iterations up to 9 left out \\(warm-up\\)")

  err <- expect_error(coda::as.mcmc.list(fit, burnin = 30), class = "bq_input_error")
  expect_identical(err$argument, "burnin")
  err <- expect_error(coda::as.mcmc.list(fit, warmup = NA), class = "bq_input_error")
  expect_identical(err$argument, "warmup")
  expect_output(print(fit), "2 Brannoquil chains of 30 iterations")
  expect_output(print(fit), "Adaptive sampler, 9 warm-up iterations")
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(fit))
  expect_invisible(plot(fit, warmup = TRUE))
})

test_that("chains that are all warm-up have samples only when asked for them", {
  ex <- bq_example
  fit <- bq_chains(ex$counts, ex$dist1, chains = 2, nit = 6, warmup = 6, seed = 4)
  err <- expect_error(summary(fit), class = "bq_input_error")
  expect_identical(err$argument, "warmup")
  expect_match(conditionMessage(err), "warmup = TRUE")
  expect_identical(coda::niter(coda::as.mcmc.list(fit, warmup = TRUE)), 6L)
})
