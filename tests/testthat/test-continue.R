local_run_options()

continue_cases <- list(
  list(name = "aligned on thin", n = 6, m = 9, thin = 3),
  list(name = "first run ends between saves", n = 7, m = 8, thin = 3),
  list(name = "ends one before a save", n = 5, m = 4, thin = 3),
  list(name = "continuation ends between saves", n = 4, m = 1, thin = 3),
  list(name = "from a chain of no iteration", n = 0, m = 5, thin = 1),
  list(name = "no further iteration", n = 5, m = 0, thin = 2),
  list(name = "gamma sums of zero", n = 5, m = 5, thin = 1,
       start = c(shape = 5e-4), bounds = c(shape = 1e-3))
)

test_that("continuing for m after n iterations is one run of n + m", {
  fx <- run_fixture()
  # Short batches, so that the continuation falls inside the warm-up, after
  # it, and inside a batch.
  local_short_batches()
  run <- function(nit, case) {
    suppressWarnings(bq_run(fx$counts, fx$dist1, fx$dist2, nit = nit,
                            thin = case$thin, start = case$start,
                            bounds = case$bounds, chunk = case$thin,
                            sampler = case$sampler, warmup = case$warmup))
  }
  # The adaptive chain warms up over the whole first run.
  cases <- c(lapply(continue_cases, function(cs) c(cs, sampler = "fixed", warmup = 0)),
             lapply(continue_cases, function(cs) c(cs, sampler = "adaptive", warmup = cs$n)))
  for (case in cases) {
    case$name <- paste(case$name, case$sampler)
    set.seed(5)
    first <- run(case$n, case)
    runif(3) # the user's own draws must not enter the chain
    user <- .Random.seed
    # Other chunks than the first run's change nothing either.
    cont <- suppressWarnings(bq_continue(first, case$m, chunk = 2 * case$thin))
    expect_identical(.Random.seed, user, label = case$name)
    set.seed(5)
    whole <- run(case$n + case$m, case)
    expect_same_chain(cont, whole)
    expect_identical(cont$iterations, case$n + case$m)
    expect_identical(as.numeric(time(cont$trace)), as.numeric(time(whole$trace)))
    expect_identical(cont$seed$start, whole$seed$start, label = case$name)
  }
})

test_that("a chain read back from a file continues as the chain in memory does", {
  fx <- run_fixture()
  local_short_batches()
  set.seed(8)
  fit <- bq_run(fx$counts, fx$dist1, nit = 5, thin = 2, warmup = 3)
  path <- withr::local_tempfile(fileext = ".rds")
  saveRDS(fit, path)
  rm(.Random.seed, envir = globalenv()) # a fresh session has no random state
  again <- bq_continue(readRDS(path), 6)
  expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
  # update() runs a new chain (test-chains-continue.R); continuing is bq_continue().
  expect_same_chain(bq_continue(fit, 6), again)
  set.seed(8)
  expect_same_chain(again, bq_run(fx$counts, fx$dist1, nit = 11, thin = 2, warmup = 3))
})

test_that("continuing checks its arguments", {
  fx <- run_fixture()
  fit <- bq_run(fx$counts, fx$dist1, nit = 2)
  bad <- list(chain = list(list(), 3), nit = list(fit, -1), nit = list(fit, 2.5),
              threads = list(fit, 3, threads = 0),
              chunk = list(fit, 3, chunk = 0.5))
  for (i in seq_along(bad)) {
    cnd <- expect_error(do.call(bq_continue, bad[[i]]), class = "bq_input_error")
    expect_identical(cnd$argument, names(bad)[i])
  }
})

test_that("a chain taken from a run in progress continues like the run", {
  fx <- run_fixture()
  taken <- NULL
  take <- function(acc) {
    if (acc$state$iter == 6) taken <<- Brannoquil:::bq_chain_build(acc)
  }
  local_short_batches()
  set.seed(2)
  full <- withr::with_options(list(Brannoquil.on_chunk = take),
                              bq_run(fx$counts, fx$dist1, nit = 12, thin = 2, chunk = 2,
                                     warmup = 9))
  expect_identical(taken$iterations, 6)
  expect_same_chain(bq_continue(taken, 6), full)
})
