local_run_options()

# Two sets of chains are the same when every chain is, and their adaptation
# and running means agree too.
expect_same_chains <- function(fits, other) {
  expect_identical(length(fits$chains), length(other$chains))
  for (k in seq_along(fits$chains)) {
    a <- fits$chains[[k]]
    b <- other$chains[[k]]
    expect_same_chain(a, b)
    expect_identical(a$adaptation, b$adaptation)
    expect_identical(a$state$adapt, b$state$adapt)
    expect_identical(a$state$moments, b$state$moments)
    expect_identical(a$iterations, b$iterations)
    expect_identical(a$diagnostics, b$diagnostics)
  }
  expect_identical(fits$nit, other$nit)
  expect_identical(fits$start, other$start)
  expect_identical(fits$warmup, other$warmup)
}

chain_cases <- list(
  list(name = "adaptive, warm-up ending inside the first run", sampler = "adaptive",
       n = 30, m = 21, warmup = 20, store = "samples"),
  list(name = "adaptive, warm-up ending at the split", sampler = "adaptive",
       n = 24, m = 12, warmup = 24, store = "means"),
  list(name = "fixed", sampler = "fixed", n = 30, m = 21, warmup = 0, store = "samples")
)

chains_run <- function(case, nit, ...) {
  bq_chains(bq_example$counts, bq_example$dist1, bq_example$dist2, chains = 2,
            nit = nit, thin = 3, warmup = case$warmup, seed = 4,
            sampler = case$sampler, store = case$store, ...)
}

test_that("continuing several chains gives one longer run, on any plan", {
  # Adaptation batches of two iterations, so that both runs tune.
  local_short_batches()
  oplan <- future::plan(future::sequential)
  on.exit(future::plan(oplan), add = TRUE)
  for (case in chain_cases) {
    first <- chains_run(case, case$n)
    whole <- chains_run(case, case$n + case$m)
    set.seed(1)
    user <- .Random.seed
    cont <- bq_continue(first, case$m)
    expect_identical(.Random.seed, user, label = case$name)
    expect_same_chains(cont, whole)
    expect_s3_class(cont, "bq_chains")
    expect_identical(as.numeric(time(cont$chains[[2]]$trace)),
                     as.numeric(time(whole$chains[[2]]$trace)))
  }
  # Two workers, and chunks other than the first run's.
  future::plan(future::multisession, workers = 2)
  case <- chain_cases[[1]]
  expect_same_chains(bq_continue(chains_run(case, case$n), case$m, chunk = 6),
                     chains_run(case, case$n + case$m))
})

test_that("chains stopped inside their warm-up continue across it to the whole run", {
  local_short_batches()
  case <- chain_cases[[1]]
  # Each chain as it was at iteration 12, in the middle of its warm-up of 20.
  taken <- list()
  take <- function(acc) {
    if (acc$state$iter == 12) taken[[length(taken) + 1L]] <<- Brannoquil:::bq_chain_build(acc)
  }
  whole <- withr::with_options(list(Brannoquil.on_chunk = take),
                               chains_run(case, 51, chunk = 6))
  expect_length(taken, 2)
  stopped <- whole
  stopped$chains <- taken
  expect_same_chains(bq_continue(stopped, 39), whole)
})

test_that("continuing several chains checks its arguments", {
  fits <- bq_chains(bq_example$counts, bq_example$dist1, chains = 2, nit = 4, seed = 1)
  bad <- list(nit = list(fits, -1), nit = list(fits, 2.5), progress = list(fits, 2, progress = NA),
              threads = list(fits, 2, threads = 0),
              checkpoint = list(fits, 2, checkpoint = file.path(tempfile(), "x")))
  for (i in seq_along(bad)) {
    cnd <- expect_error(do.call(bq_continue, bad[[i]]), class = "bq_input_error")
    expect_identical(cnd$argument, names(bad)[i])
  }
})

test_that("killed chains resume from their checkpoints to the uninterrupted run", {
  skip_if_not_installed("callr")
  local_short_batches()
  dir <- withr::local_tempdir()
  cp <- file.path(dir, "chains")
  nit <- 40
  # Killed in the second chain's warm-up, its first chain finished and the
  # third not begun.
  run <- function(cp, nit, kill_at) {
    options(Brannoquil.warn_mixing = FALSE, Brannoquil.warn_convergence = FALSE,
            Brannoquil.tuning = list(batch = 2, centred_start = 1))
    chains_done <- 0
    options(Brannoquil.on_chunk = function(acc) {
      if (acc$state$iter == nit) chains_done <<- chains_done + 1
      if (chains_done == 1 && acc$state$iter == kill_at) quit(save = "no", status = 3)
    })
    ex <- Brannoquil::bq_example
    Brannoquil::bq_chains(ex$counts, ex$dist1, ex$dist2, chains = 3, nit = nit,
                          thin = 2, warmup = 30, chunk = 4, seed = 6, checkpoint = cp,
                          progress = FALSE)
  }
  killed <- tryCatch(callr::r(run, args = list(cp = cp, nit = nit, kill_at = 12)),
                     error = identity)
  expect_s3_class(killed, "error")
  expect_identical(sort(list.files(cp, "^chain[0-9]+\\.rds$")), c("chain1.rds", "chain2.rds"))
  expect_identical(readRDS(file.path(cp, "chain2.rds"))$iterations, 12)

  # In a new session, on two workers.
  resumed <- callr::r(function(cp) {
    options(Brannoquil.warn_mixing = FALSE, Brannoquil.warn_convergence = FALSE,
            Brannoquil.tuning = list(batch = 2, centred_start = 1))
    future::plan(future::multisession, workers = 2)
    Brannoquil::bq_resume(cp, progress = FALSE)
  }, args = list(cp = cp))
  whole <- bq_chains(bq_example$counts, bq_example$dist1, bq_example$dist2, chains = 3,
                     nit = nit, thin = 2, warmup = 30, chunk = 4, seed = 6)
  expect_same_chains(resumed, whole)
  expect_identical(resumed$seed, whole$seed)
  expect_identical(resumed$updated, whole$updated)
  # What the index keeps runs the chains again as the result would.
  expect_same_chains(update(resumed, nit = 32), update(whole, nit = 32))

  # A continuation keeps checkpoints too; a finished one reads back at once.
  more <- file.path(dir, "more")
  longer <- bq_continue(whole, 6, checkpoint = more)
  expect_same_chains(bq_resume(more, progress = FALSE), longer)

  # The chains' checkpoint files given one by one resume to the same chains.
  files <- file.path(cp, sprintf("chain%d.rds", 1:3))
  again <- bq_resume(files, progress = FALSE)
  for (k in 1:3) expect_same_chain(again$chains[[k]], whole$chains[[k]])
  expect_identical(again$seed, NA_integer_)

  expect_error(bq_resume(dir), class = "bq_input_error", regexp = "^`path`")
  cnd <- expect_error(bq_chains(bq_example$counts, bq_example$dist1, nit = "auto",
                                checkpoint = cp), class = "bq_input_error")
  expect_identical(cnd$argument, "checkpoint")
})

test_that("update() runs again from what the result keeps, in a session without the variables", {
  skip_if_not_installed("callr")
  local_short_batches()
  fx <- run_fixture()
  counts <- fx$counts
  xy <- fx$dist1
  env <- fx$dist2
  set.seed(7)
  fit <- bq_run(counts, xy, env, nit = 12, thin = 2, warmup = 6,
                bounds = c(nugget = 0.5), names = c("geo", "env"))
  fits <- bq_chains(counts, xy, nit = 10, chains = 2, seed = 3,
                    update = c("scale1", "nugget"))
  path <- withr::local_tempfile(fileext = ".rds")
  saveRDS(list(fit = fit, fits = fits), path)
  new <- callr::r(function(path) {
    library(Brannoquil)
    options(Brannoquil.warn_mixing = FALSE, Brannoquil.warn_convergence = FALSE,
            Brannoquil.tuning = list(batch = 2, centred_start = 1))
    stopifnot(!exists("xy"))
    saved <- readRDS(path)
    set.seed(99)
    user <- .Random.seed
    out <- list(fit = update(saved$fit, nit = 20), one = update(saved$fit, model = "dist1"),
                same = update(saved$fit), fits = update(saved$fits, nit = 16, thin = 2))
    out$user_kept <- identical(.Random.seed, user)
    out
  }, args = list(path = path))
  expect_true(new$user_kept)
  # The chain's own settings (warm-up, bounds, names) and start state, the
  # given ones changed.
  set.seed(7)
  expect_same_chain(new$fit, bq_run(counts, xy, env, nit = 20, thin = 2, warmup = 6,
                                    bounds = c(nugget = 0.5), names = c("geo", "env")))
  expect_same_chain(new$same, fit)
  set.seed(7)
  expect_same_chain(new$one, bq_run(counts, xy, env, nit = 12, thin = 2, warmup = 6,
                                    bounds = c(nugget = 0.5), names = c("geo", "env"),
                                    model = "dist1"))
  expect_same_chains(new$fits, bq_chains(counts, xy, nit = 16, thin = 2, chains = 2,
                                         seed = 3, update = c("scale1", "nugget")))

  cnd <- expect_error(update(fits, counts = counts), class = "bq_input_error")
  expect_identical(cnd$argument, "counts")
  expect_error(update(fit, 20), class = "bq_input_error", regexp = "^`...`")
  # An argument the chain does not keep, and no longer found, must be given.
  odd <- fit
  odd$call$x_start <- quote(field_of_the_old_session)
  cnd <- expect_error(update(odd), class = "bq_input_error")
  expect_identical(cnd$argument, "x_start")
})

test_that("progress counts the iterations of every chain from the workers of a batch session", {
  skip_if_not_installed("callr")
  lines_of <- function(plan) {
    out <- tempfile()
    on.exit(unlink(out))
    callr::r(function(plan) {
      options(Brannoquil.warn_mixing = FALSE, Brannoquil.warn_convergence = FALSE,
              Brannoquil.progress_seconds = 0)
      if (plan == "multisession") future::plan(future::multisession, workers = 2)
      if (plan == "multicore") future::plan(future::multicore, workers = 2)
      ex <- Brannoquil::bq_example
      fits <- Brannoquil::bq_chains(ex$counts, ex$dist1, ex$dist2, chains = 3, nit = 30,
                                    chunk = 10, seed = 8, progress = TRUE)
      Brannoquil::bq_continue(fits, 20, chunk = 5, progress = TRUE)
      invisible()
    }, args = list(plan = plan), stdout = out, stderr = "2>&1")
    readLines(out)
  }
  # Forked workers where the system has them.
  plans <- c("sequential", "multisession", if (.Platform$OS.type == "unix") "multicore")
  for (plan in plans) {
    lines <- lines_of(plan)
    pattern <- "^\\[([0-9]+)/([0-9]+) iterations, [0-9]+s\\] chain ([1-3]) of 3.* at iteration ([0-9]+) of ([0-9]+)$"
    counted <- grep(pattern, lines, value = TRUE)
    done <- setdiff(lines, counted)
    expect_match(done, "^\\[[1-3]/3, [0-9]+s\\] chain [1-3] of 3", info = plan)
    expect_length(done, 6)
    parts <- regmatches(counted, regexec(pattern, counted))
    so_far <- as.numeric(vapply(parts, `[`, "", 2))
    total <- as.numeric(vapply(parts, `[`, "", 3))
    # The chains' run, then their continuation: each counts up to chains x nit.
    run <- total == 3 * 30
    expect_identical(sort(unique(total)), c(3 * 20, 3 * 30), info = plan)
    expect_identical(max(so_far[run]), 90, info = plan)
    expect_identical(max(so_far[!run]), 60, info = plan)
    expect_length(counted, 3 * 3 + 3 * 4)
    # Every chain reports each of its chunks.
    chain_iter <- paste(vapply(parts, `[`, "", 4), vapply(parts, `[`, "", 5),
                        vapply(parts, `[`, "", 6))
    expect_setequal(chain_iter[run], paste(rep(1:3, each = 3), c(10, 20, 30), 30))
  }
})
