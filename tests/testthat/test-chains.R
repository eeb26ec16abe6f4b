withr::local_options(Brannoquil.warn_mixing = FALSE)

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
              seed = 99)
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
                    start = fit$start[2, ], progress = FALSE)
  })
  expect_identical(fit$chains[[2]]$trace, alone$trace)
  expect_identical(fit$chains[[2]]$freq, alone$freq)
})

test_that("starting values are spread around the base values within the bounds", {
  ex <- bq_example
  fit <- bq_chains(ex$counts, ex$dist1, chains = 6, nit = 2, seed = 2,
                   start = c(shape = 1.5, nugget = 0.3), bounds = c(power = 1.2),
                   update = c("shape", "power", "nugget"))
  st <- fit$start
  base <- c(shape = 1.5, power = 1, nugget = 0.3)
  for (p in names(base)) {
    expect_true(all(st[, p] >= base[[p]] / 2 & st[, p] <= base[[p]] * 2))
    expect_gt(length(unique(st[, p])), 5)
  }
  expect_true(all(st[, "power"] <= 1.2))
  # scale1 is not updated: every chain starts at its default.
  expect_length(unique(st[, "scale1"]), 1L)

  same <- bq_chains(ex$counts, ex$dist1, chains = 2, nit = 2, seed = 2, spread = 1)
  expect_identical(same$start[1, ], same$start[2, ])

  own <- list(c(shape = 0.5), c(shape = 2))
  given <- bq_chains(ex$counts, ex$dist1, chains = 2, nit = 2, seed = 2, start = own)
  expect_identical(unname(given$start[, "shape"]), c(0.5, 2))
  # A named list is one set of starting values, as bq_run() takes it.
  named <- bq_chains(ex$counts, ex$dist1, chains = 2, nit = 2, seed = 2,
                     start = list(shape = 0.5), spread = 1)
  expect_identical(unname(named$start[, "shape"]), c(0.5, 0.5))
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
                                               start = list(c(shape = -1)))))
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
                   rep("fixed", 3))
  expect_output(print(s), "4 chains, 1000 samples each")
})

test_that("short chains from spread-out starts are flagged", {
  ex <- bq_example
  fit <- bq_chains(ex$counts, ex$dist1, ex$dist2, chains = 3, nit = 200, seed = 1)
  s <- summary(fit)
  expect_true(all(grepl("rhat", s$status)))
  expect_output(print(s), "Not converged")
})

test_that("the combined samples keep every chain and drop the burn-in", {
  ex <- bq_example
  fit <- bq_chains(ex$counts, ex$dist1, ex$dist2, chains = 2, nit = 30, thin = 3,
                   seed = 4)
  ml <- coda::as.mcmc.list(fit, burnin = 15)
  expect_length(ml, 2L)
  expect_identical(coda::niter(ml), 5L)
  expect_identical(unclass(ml[[2]])[, "shape"],
                   unclass(fit$chains[[2]]$trace)[6:10, "shape"])
  expect_identical(stats::start(ml), 18)

  arr <- posterior::as_draws_array(fit)
  expect_identical(dim(arr), c(10L, 2L, 5L))
  expect_identical(posterior::variables(arr),
                   c("shape", "scale1", "scale2", "power", "nugget"))
  expect_identical(unname(unclass(arr)[, 2, "scale1"]),
                   unname(unclass(fit$chains[[2]]$trace)[, "scale1"]))
  df <- posterior::as_draws_df(fit, burnin = 15)
  expect_identical(nrow(df), 10L)
  expect_identical(posterior::as_draws(fit), arr)

  expect_error(coda::as.mcmc.list(fit, burnin = 30), class = "bq_input_error")
  expect_output(print(fit), "2 Brannoquil chains of 30 iterations")
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(fit))
})
