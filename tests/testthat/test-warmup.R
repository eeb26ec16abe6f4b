local_run_options()

warmup_fit <- function(nit = 20, thin = 2, warmup = NULL, ...) {
  fx <- run_fixture()
  set.seed(8)
  bq_run(fx$counts, fx$dist1, nit = nit, thin = thin, warmup = warmup,
         update = c("shape", "scale1", "power"), ...)
}

# The iterations a trace picture shows, or NULL when it shows none.
trace_range <- function(p) {
  if (!is.data.frame(p$data) || !nrow(p$data)) return(NULL)
  range(p$data$iteration)
}

# A chain with the given trace, as far as the summaries look at it.
fake_chain <- function(trace, updated, warmup = 0L, sampler = "adaptive",
                       interrupted = FALSE) {
  colnames(trace) <- c("shape", "scale1", "scale2", "power", "nugget")
  structure(list(trace = coda::mcmc(trace), warmup = warmup, sampler = sampler,
                 diagnostics = list(interrupted = interrupted, nonfinite = FALSE,
                                    labels = c(factorisation = 0L)),
                 state = list(args = list(updpar = as.integer(updated), thin = 1L)),
                 layout = list(npop = 2L, nloc = 1L), settings = list(model = "dist1"),
                 iterations = nrow(trace), samples = nrow(trace)),
            class = "bq_chain")
}

test_that("the kept samples are those saved after the warm-up", {
  cases <- list(
    list(nit = 20, thin = 2, warmup = NULL, first = 12),
    list(nit = 20, thin = 3, warmup = 7, first = 9),
    list(nit = 20, thin = 2, warmup = 0, first = 2),
    list(nit = 20, thin = 2, warmup = 20, first = NA),
    list(nit = 20, thin = 2, warmup = NULL, sampler = "fixed", first = 2)
  )
  for (case in cases) {
    sampler <- if (is.null(case$sampler)) "adaptive" else case$sampler
    fit <- warmup_fit(case$nit, case$thin, case$warmup, sampler = sampler)
    info <- sprintf("thin %d, warmup %s, %s", case$thin, format(case$warmup), sampler)
    times <- seq(case$thin, case$nit, by = case$thin)
    # Every sample stays in the chain, warm-up included.
    expect_identical(as.numeric(stats::time(fit$trace)), times, label = info)
    expect_identical(dim(fit$freq)[1], length(times))
    kept <- if (is.na(case$first)) rep(FALSE, length(times)) else times >= case$first
    expect_identical(Brannoquil:::bq_kept(fit), kept, label = info)
    expect_identical(Brannoquil:::bq_kept(fit, warmup = TRUE), rep(TRUE, length(times)))

    m <- as.mcmc(fit)
    expect_s3_class(m, "mcmc")
    expect_identical(unclass(m)[, "shape"], unclass(fit$trace)[kept, "shape"], label = info)
    expect_identical(coda::thin(m), case$thin)
    if (any(kept)) {
      expect_identical(as.numeric(stats::time(m)), times[kept], label = info)
    }
    expect_identical(as.mcmc(fit, warmup = TRUE), fit$trace)
  }
  # A chain made before warm-ups existed keeps everything.
  old <- warmup_fit(sampler = "fixed")
  old$warmup <- NULL
  expect_true(all(Brannoquil:::bq_kept(old)))
  err <- expect_error(as.mcmc(old, warmup = "yes"), class = "bq_input_error")
  expect_identical(err$argument, "warmup")
})

test_that("print, summary and plot leave the warm-up out unless asked", {
  fit <- warmup_fit(nit = 40, thin = 2)
  kept <- stats::time(fit$trace) > 20
  all_rows <- as.matrix(fit$trace)
  for (warmup in c(FALSE, TRUE)) {
    rows <- if (warmup) all_rows else all_rows[kept, ]
    st <- summary(fit, warmup = warmup)$statistics
    expect_equal(st$mean, unname(colMeans(rows)))
    expect_equal(st[["97.5%"]], unname(apply(rows, 2, stats::quantile, 0.975)))
    expect_equal(st$rhat[1], posterior::rhat(rows[, "shape"]))
    expect_equal(st$ess_bulk[2], posterior::ess_bulk(rows[, "scale1"]))
    expect_equal(st$ess_tail[3], posterior::ess_tail(rows[, "power"]))
    means <- utils::capture.output(
      print(colMeans(rows[, c("shape", "scale1", "power")]), digits = 4))
    expect_output(print(fit, warmup = warmup), paste(means, collapse = "\n"),
                  fixed = TRUE)
    expect_identical(trace_range(autoplot(fit, warmup = warmup)), c(if (warmup) 2 else 22, 40))
  }
  s <- summary(fit)
  expect_identical(s$kept, 10L)
  expect_identical(s$warmup, 20L)
  expect_output(print(s), "20 warm-up iterations left out; 10 samples used")
  expect_output(print(summary(fit, warmup = TRUE)), "20 warm-up iterations included")
  expect_output(print(fit), "Adaptive sampler, 20 warm-up iterations")

  # All warm-up: nothing to summarise or draw, but nothing fails either.
  all_warm <- warmup_fit(nit = 10, warmup = 10)
  st <- summary(all_warm)$statistics
  expect_true(all(is.na(st$mean) & is.na(st$rhat)))
  expect_identical(st$status, c("rhat, ess", "rhat, ess", "rhat, ess", "fixed"))
  expect_null(trace_range(autoplot(all_warm)))
  expect_output(print(all_warm), "Brannoquil chain")
})

test_that("the status flags R-hat and effective sizes as for several chains", {
  cases <- data.frame(
    fixed = c(TRUE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE),
    rhat = c(NA, 1.005, 1.011, 1.005, 1.2, NA, 1.005, 1.005),
    bulk = c(NA, 150, 150, 99, 50, 150, 150, NA),
    tail = c(NA, 120, 150, 150, 150, 150, 99.9, 150),
    status = c("fixed", "ok", "rhat", "ess", "rhat, ess", "rhat", "ess", "ess"),
    stringsAsFactors = FALSE)
  expect_identical(
    Brannoquil:::bq_convergence_status(cases$fixed, cases$rhat, cases$bulk, cases$tail,
                                       rhat_max = 1.01, ess_min = 100),
    cases$status)

  # A chain whose updated parameters are independent draws passes, a random
  # walk fails, and parameters it does not update are fixed.
  withr::local_seed(5)
  n <- 2000
  trace <- cbind(stats::rnorm(n), cumsum(stats::rnorm(n)), rep(1, n),
                 stats::rnorm(n), rep(0.1, n))
  chain <- fake_chain(trace, updated = c(1, 1, 0, 1, 0))
  st <- summary(chain)$statistics
  expect_identical(st$status, c("ok", "rhat, ess", "fixed", "ok", "fixed"))
  expect_identical(summary(chain, ess_min = 5000)$statistics$status[1], "ess")
  expect_identical(summary(chain, rhat_max = 0.5)$statistics$status[1], "rhat")
})

test_that("summary shows the adaptation of every move, and none for the fixed sampler", {
  fit <- warmup_fit(nit = 40)
  s <- summary(fit)
  expect_identical(s$adaptation, fit$adaptation)
  tab <- fit$adaptation
  # Only the moves of updated parameters were made.
  expect_setequal(tab$target[tab$move == "non-centred"], c("shape", "scale1", "power"))
  expect_true(all(tab$warmup_proposed > 0))
  out <- paste(utils::capture.output(print(s)), collapse = "\n")
  expect_match(out, "Moves \\(scales tuned in the warm-up")
  expect_match(out, "non-centred +shape")
  expect_match(out, "latent +loc3")
  # The printed rates are the table's.
  row <- tab[tab$move == "non-centred" & tab$target == "power", ]
  expect_match(out, as.character(signif(row$acceptance, 3)), fixed = TRUE)

  fixed <- warmup_fit(nit = 40, sampler = "fixed")
  s <- summary(fixed)
  expect_null(s$adaptation)
  expect_identical(s$statistics$status[4], "fixed")
  out <- paste(utils::capture.output(print(s)), collapse = "\n")
  expect_no_match(out, "Moves")
  expect_no_match(out, "warm-up iterations")
  expect_match(out, "Fixed sampler, no warm-up")
})

test_that("many latent moves are printed as one line of medians and ranges", {
  tab <- data.frame(move = c("non-centred", rep("latent", 12)),
                    target = c("shape", sprintf("L%d", 1:12)),
                    scale = c(0.2, seq(0.1, 1.2, by = 0.1)), proposed = 10,
                    acceptance = c(0.4, rep(c(0.2, 0.3), 6)), warmup_proposed = 10,
                    warmup_acceptance = c(0.5, rep(NA, 12)),
                    stringsAsFactors = FALSE)
  shown <- Brannoquil:::bq_adaptation_display(tab)
  expect_identical(shown$move, c("non-centred", "latent"))
  expect_identical(shown$target[2], "12 loci")
  expect_identical(shown$scale[2], "0.65 (0.1-1.2)")
  expect_identical(shown$acceptance[2], "0.25 (0.2-0.3)")
  expect_identical(shown[["warm-up acceptance"]], c("0.5", "-"))
  expect_identical(nrow(Brannoquil:::bq_adaptation_display(tab[1:6, ])), 6L)
})

test_that("a short adaptive run warns once about convergence, naming what to do", {
  withr::local_options(Brannoquil.warn_convergence = TRUE)
  warnings <- list()
  withCallingHandlers(
    fit <- warmup_fit(nit = 40, thin = 1),
    bq_convergence_warning = function(w) {
      warnings[[length(warnings) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
  expect_length(warnings, 1L)
  msg <- conditionMessage(warnings[[1]])
  expect_match(msg, "20 samples kept after the warm-up of 20 iterations")
  expect_match(msg, "shape \\(bulk ESS [0-9]+, R-hat [0-9.]+\\)")
  expect_match(msg, "bq_continue()", fixed = TRUE)
  expect_match(msg, "bq_chains()", fixed = TRUE)
  expect_match(msg, "thin less")
  # Parameters the chain does not update are not blamed.
  expect_no_match(msg, "nugget|scale2")

  expect_warning(warmup_fit(nit = 8, thin = 1, warmup = 6),
                 "Only 2 samples were kept", class = "bq_convergence_warning")
  # Continuing warns again about the longer chain.
  expect_warning(bq_continue(fit, 4), class = "bq_convergence_warning")

  withr::local_options(Brannoquil.warn_convergence = FALSE)
  expect_no_warning(warmup_fit(nit = 40, thin = 1))
})

test_that("the convergence warning judges the kept samples of updated parameters only", {
  withr::local_options(Brannoquil.warn_convergence = TRUE)
  withr::local_seed(6)
  n <- 2000
  walk <- cumsum(stats::rnorm(n))
  trace <- cbind(stats::rnorm(n), stats::rnorm(n), walk, stats::rnorm(n), rep(0.1, n))
  warn <- function(...) Brannoquil:::bq_warn_convergence(fake_chain(trace, ...))
  # scale2 wanders, but it is not updated; nugget never moves, likewise.
  expect_no_warning(warn(updated = c(1, 1, 0, 1, 0)))
  expect_warning(warn(updated = c(1, 1, 1, 1, 0)), "for scale2 \\(bulk ESS",
                 class = "bq_convergence_warning")
  expect_warning(warn(updated = c(1, 1, 0, 1, 1)), "nugget \\(did not move\\)",
                 class = "bq_convergence_warning")
  # Only samples after the warm-up count: a wandering start is forgiven.
  trace[1:1000, 1] <- walk[1:1000]
  expect_warning(warn(updated = c(1, 1, 0, 1, 0)), class = "bq_convergence_warning")
  expect_no_warning(warn(updated = c(1, 1, 0, 1, 0), warmup = 1000L))
  # Fixed-sampler and interrupted chains are not judged.
  expect_no_warning(warn(updated = c(1, 1, 1, 1, 0), sampler = "fixed"))
  expect_no_warning(warn(updated = c(1, 1, 1, 1, 0), interrupted = TRUE))
})

test_that("an interrupted run and chains run together do not warn about convergence per chain", {
  withr::local_options(Brannoquil.warn_convergence = TRUE)
  stop_at_8 <- function(acc) {
    if (acc$state$iter >= 8) {
      signalCondition(structure(class = c("interrupt", "condition"), list()))
    }
  }
  classes <- character()
  withr::with_options(list(Brannoquil.on_chunk = stop_at_8), {
    withCallingHandlers(
      part <- warmup_fit(nit = 40, thin = 1, chunk = 4),
      warning = function(w) {
        classes <<- c(classes, class(w)[1])
        invokeRestart("muffleWarning")
      })
  })
  expect_true(part$diagnostics$interrupted)
  expect_identical(classes, "bq_interrupted")

  fx <- run_fixture()
  expect_no_warning(
    bq_chains(fx$counts, fx$dist1, chains = 2, nit = 20, seed = 1),
    class = "bq_convergence_warning")
  # A comparison judges its fits together: one warning, not one per fit.
  warned <- 0L
  withCallingHandlers(
    bq_compare(fx$counts, fx$dist1, fx$dist2, folds = 2, nit = 20, seed = 1,
               models = c("both", "dist1")),
    bq_convergence_warning = function(w) {
      warned <<- warned + 1L
      invokeRestart("muffleWarning")
    })
  expect_identical(warned, 1L)
})
