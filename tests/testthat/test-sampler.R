local_run_options()

fixed_cases <- list(
  list(name = "one distance", nit = 12, thin = 2, model = "dist1"),
  list(name = "both distances, thin not dividing", nit = 11, thin = 3, model = "both"),
  list(name = "tiny shape: gamma sums of zero", nit = 10, thin = 1, model = "dist1",
       start = c(shape = 5e-4), bounds = c(shape = 1e-3)),
  list(name = "covariance not positive definite", nit = 8, thin = 1, model = "dist1",
       twins = TRUE, start = c(nugget = 0), update = c("shape", "scale1", "power")),
  list(name = "one locus of two alleles", nit = 8, thin = 2, model = "dist1",
       fixture = list(nal = 2L)),
  list(name = "only the shape updated", nit = 9, thin = 1, model = "dist1",
       update = "shape")
)

fixture_for <- function(case) {
  fx <- do.call(run_fixture, if (is.null(case$fixture)) list() else case$fixture)
  if (isTRUE(case$twins)) {
    fx$dist1[2, ] <- fx$dist1[1, ]
    fx$dist1[, 2] <- fx$dist1[, 1]
    fx$dist1[1, 2] <- fx$dist1[2, 1] <- 0
  }
  fx
}

test_that("the general sampler configured as the fixed chain is that chain, bit for bit", {
  # The general sampler keeps y and gam current; the fixed chain leaves the
  # starting state's there, so those two are not compared.
  compared <- setdiff(state_arrays, c("y", "gam"))
  for (case in fixed_cases) {
    fx <- fixture_for(case)
    for (threads in c(1L, 3L)) {
      set.seed(21)
      ref <- raw_run(fx, case$nit, case$thin, model = case$model, start = case$start,
                     bounds = case$bounds, update = case$update)
      set.seed(21)
      nloc <- length(fx$counts)
      gen <- raw_general_run(fx, case$nit, case$thin, model = case$model,
                             start = case$start, bounds = case$bounds,
                             update = case$update,
                             config = Brannoquil:::bq_fixed_config(),
                             adapt = Brannoquil:::bq_adapt_new(nloc, Brannoquil:::bq_step),
                             threads = threads)
      info <- paste(case$name, threads, "threads")
      for (nm in c("partrace", "xtrace", "fsamp", "xsamp", compared)) {
        expect_true(identical(gen$out[[nm]], ref$out[[nm]], num.eq = FALSE,
                              single.NA = FALSE), label = paste(info, nm))
      }
      expect_identical(gen$seed, ref$seed, label = info)
    }
  }
})

test_that("adaptive chains split into chunks, continued or threaded are one call", {
  local_short_batches()
  fx <- run_fixture()
  # A run's engine keeps its tables from chunk to chunk and the one call
  # builds its own, so the table transform must give the same chain
  # whatever the chunks; tiny shapes put gamma values below the table,
  # where R's calls give zeros.
  cases <- list(
    list(name = "chunks inside batches and the warm-up", nit = 17, thin = 1, chunk = 3,
         warmup = 9, threads = 1L, transform = "exact"),
    list(name = "threads, thin not dividing", nit = 16, thin = 3, chunk = 6, warmup = 7,
         threads = 3L, transform = "exact"),
    list(name = "warm-up is the whole run", nit = 10, thin = 2, chunk = 4, warmup = 10,
         threads = 2L, transform = "exact"),
    list(name = "table, chunks inside batches", nit = 17, thin = 1, chunk = 3, warmup = 9,
         threads = 1L, transform = "table"),
    list(name = "table on threads", nit = 16, thin = 2, chunk = 4, warmup = 7,
         threads = 3L, transform = "table"),
    list(name = "table, tiny shapes", nit = 12, thin = 1, chunk = 5, warmup = 6,
         threads = 2L, transform = "table", start = c(shape = 1e-3),
         bounds = c(shape = 2e-3)))
  for (case in cases) {
    set.seed(3)
    ref <- raw_general_run(fx, case$nit, case$thin, model = "both", warmup = case$warmup,
                           transform = case$transform, start = case$start,
                           bounds = case$bounds)
    set.seed(3)
    fit <- bq_run(fx$counts, prior = "scale", fx$dist1, fx$dist2, nit = case$nit, thin = case$thin,
                  warmup = case$warmup, chunk = case$chunk, threads = case$threads,
                  transform = case$transform, start = case$start, bounds = case$bounds)
    out <- ref$out
    expect_same_values(t(fit$trace), out$partrace)
    expect_same_values(fit$freq, raw_samples(ref, "fsamp"))
    expect_same_values(fit$latent, raw_samples(ref, "xsamp"))
    for (nm in state_arrays) expect_same_values(fit$state$args[[nm]], out[[nm]])
    expect_same_values(fit$state$adapt, out$adapt)
    expect_identical(fit$seed$end, ref$seed, label = case$name)
  }
})

test_that("chains of R's generator give the one-thread chain on threads whatever its normal kind", {
  # With inversion, threads take each normal draw's uniforms in order and
  # invert them where the draw is used; other generators draw in order.
  # The chains made before the counter-based generator draw so.
  fx <- run_fixture()
  withr::local_options(Brannoquil.tuning = list(rng = 0))
  old <- RNGkind()[2]
  on.exit(RNGkind(normal.kind = old), add = TRUE)
  ends <- list()
  for (kind in c("Inversion", "Box-Muller", "Kinderman-Ramage")) {
    RNGkind(normal.kind = kind)
    runs <- lapply(c(1L, 3L), function(threads) {
      set.seed(8)
      bq_run(fx$counts, prior = "scale", fx$dist1, fx$dist2, nit = 12, warmup = 6, chunk = 5,
             threads = threads, transform = "table")
    })
    expect_same_chain(runs[[2]], runs[[1]])
    ends[[kind]] <- runs[[1]]$state$args$x
  }
  # Each generator was the one in use.
  expect_false(identical(ends[["Inversion"]], ends[["Box-Muller"]]))
  expect_false(identical(ends[["Box-Muller"]], ends[["Kinderman-Ramage"]]))
})

test_that("with every count zero the adaptive chain samples the flat prior", {
  fx <- run_fixture(npop = 4L, nal = c(3L, 2L))
  fx$counts <- lapply(fx$counts, function(m) m * 0)
  bounds <- c(shape = 4, scale1 = 2, power = 2, nugget = 1)
  # The default has joint centred moves; a dropped Jacobian or determinant
  # in a joint move, centred or not, would pull its parameters off the
  # prior.
  cases <- list(list(transform = "exact", tuning = NULL, joint = "joint centred"),
                list(transform = "table", tuning = NULL, joint = "joint centred"),
                list(transform = "exact", tuning = list(joint_rounds = 0, joint_non_centred = 1),
                     joint = "joint non-centred"))
  for (case in cases) {
    transform <- case$transform
    withr::local_options(Brannoquil.tuning = case$tuning)
    set.seed(17)
    # Counts of zero carry no information, which is said; the loci keep
    # their alleles, so the chain has frequencies to sample from the prior.
    expect_warning(
      fit <- bq_run(fx$counts, prior = "scale", fx$dist1, nit = 24000, thin = 4, warmup = 4000,
                    bounds = bounds, transform = transform),
      class = "bq_empty_locus_warning")
    expect_identical(fit$layout$nal, c(3L, 2L))
    tab <- fit$adaptation
    expect_gt(tab$proposed[tab$move == case$joint], 1000)
    draws <- as.matrix(fit$trace)[stats::time(fit$trace) > fit$warmup, names(bounds)]
    for (p in names(bounds)) {
      v <- draws[, p]
      ess_p <- posterior::ess_basic(v)
      # Mean and the probabilities below the prior's quartiles, each within
      # five Monte Carlo standard errors of the uniform prior's.
      what <- paste(transform, case$joint, p)
      expect_lt(abs(mean(v) - bounds[[p]] / 2), 5 * bounds[[p]] / sqrt(12 * ess_p),
                label = what)
      for (q in c(0.25, 0.5, 0.75)) {
        below <- mean(v < q * bounds[[p]])
        expect_lt(abs(below - q), 5 * sqrt(q * (1 - q) / ess_p),
                  label = sprintf("%s below its %g quantile", what, q))
      }
    }
  }
})

test_that("acceptance is counted per move and scales freeze after the warm-up", {
  local_short_batches()
  fx <- run_fixture()
  set.seed(9)
  fit <- bq_run(fx$counts, fx$dist1, nit = 40, warmup = 20, chunk = 5)
  tab <- fit$adaptation
  # Every iteration proposes one non-centred move (bar the rare pick on a
  # window's edge); after the first, one centred shape move and two rounds
  # of the other centred moves; and one move per allele column of every
  # locus.
  nc <- tab[tab$move == "non-centred", ]
  expect_setequal(nc$target, c("shape", "scale1", "power", "nugget"))
  expect_lte(sum(nc$proposed + nc$warmup_proposed), 40)
  ce <- tab[tab$move == "centred", ]
  expect_identical(ce$target, c("shape", "scale1", "power", "nugget"))
  expect_identical(ce$proposed + ce$warmup_proposed, c(1, 2, 2, 2) * 39)
  lat <- tab[tab$move == "latent", ]
  expect_identical(lat$proposed, 20 * c(3, 2, 4))
  expect_identical(lat$warmup_proposed, 20 * c(3, 2, 4))
  expect_true(all(tab$acceptance >= 0 & tab$acceptance <= 1, na.rm = TRUE))
  # The scales the warm-up ended with are those of the whole run.
  set.seed(9)
  warm <- bq_run(fx$counts, fx$dist1, nit = 20, warmup = 20, chunk = 5)
  expect_identical(warm$adaptation$scale, tab$scale)
  unadapted <- bq_run(fx$counts, fx$dist1, nit = 20, warmup = 0)
  expect_true(all(warm$adaptation$scale != unadapted$adaptation$scale))
  cont <- bq_continue(warm, 20)
  expect_identical(cont$adaptation, tab)
})

test_that("centred moves leave x = R^-T y, however they judge a proposal, on any team", {
  local_short_batches()
  # Many more allele columns than populations: the moves judge proposals by
  # the Gram matrix of y; fewer: it is singular and they solve every column.
  cases <- list(
    list(name = "Gram matrix", fx = run_fixture(npop = 9L, nal = rep(c(4L, 7L, 5L), 10))),
    list(name = "fewer columns than populations", fx = run_fixture(npop = 12L)))
  for (case in cases) {
    fx <- case$fx
    runs <- lapply(c(1L, 4L), function(threads) {
      set.seed(31)
      bq_run(fx$counts, fx$dist1, fx$dist2, nit = 30, warmup = 30, threads = threads,
             x_start = 0.5)
    })
    expect_same_chain(runs[[2]], runs[[1]])
    fit <- runs[[1]]
    tab <- fit$adaptation
    centred <- tab[tab$move == "centred" & tab$target != "shape", ]
    expect_gt(sum(centred$warmup_acceptance * centred$warmup_proposed), 10,
              label = case$name)
    a <- fit$state$args
    r <- matrix(a$chol, a$npop)
    r[lower.tri(r)] <- 0
    used <- Brannoquil:::bq_used_slots(a$nal, a$npop, a$nalmax)
    x <- matrix(a$x[used], a$npop)
    y <- matrix(a$y[used], a$npop)
    # Equal to rounding: accepted columns rebuild y from x, the others
    # keep the y the centred moves held.
    expect_lt(max(abs(crossprod(r, x) - y)), 1e-10 * max(abs(y)), label = case$name)
  }
})

# Short batches, centred moves from the second iteration and the joint
# moves of `tuning`: their covariance is first estimated at the batch end
# after 100 draws, so the joint moves run from iteration 102.
local_joint_moves <- function(tuning, env = parent.frame()) {
  withr::local_options(Brannoquil.tuning = c(list(batch = 2, centred_start = 1), tuning),
                       .local_envir = env)
}

test_that("chains with joint moves split into chunks, threaded, continued or resumed are one call", {
  fx <- run_fixture()
  cases <- list(
    list(name = "centred rounds, chunks inside batches", tuning = list(joint_rounds = 3),
         nit = 150, warmup = 120, chunk = 7, threads = 1L, transform = "exact", split = 130,
         moves = "joint centred"),
    list(name = "centred and non-centred on threads", nit = 150, warmup = 130, chunk = 9,
         tuning = list(joint_rounds = 2, joint_non_centred = 1), threads = 3L,
         transform = "exact", split = 135, moves = c("joint centred", "joint non-centred")),
    list(name = "non-centred only, the table on threads", nit = 140, warmup = 110, chunk = 6,
         tuning = list(joint_rounds = 0, joint_non_centred = 2), threads = 2L,
         transform = "table", split = 120, moves = "joint non-centred"))
  for (case in cases) {
    local_joint_moves(case$tuning)
    run <- function(nit, ...) {
      bq_run(fx$counts, prior = "scale", fx$dist1, fx$dist2, nit = nit, warmup = case$warmup, chunk = case$chunk,
             threads = case$threads, transform = case$transform, ...)
    }
    set.seed(4)
    ref <- raw_general_run(fx, case$nit, 1, model = "both", warmup = case$warmup,
                           transform = case$transform)
    set.seed(4)
    fit <- run(case$nit)
    out <- ref$out
    expect_same_values(t(fit$trace), out$partrace)
    expect_same_values(fit$freq, raw_samples(ref, "fsamp"))
    for (nm in state_arrays) expect_same_values(fit$state$args[[nm]], out[[nm]])
    expect_same_values(fit$state$adapt, out$adapt)
    expect_identical(fit$seed$end, ref$seed, label = case$name)
    tab <- fit$adaptation
    for (m in case$moves) {
      expect_gt(tab$proposed[tab$move == m], 0, label = paste(case$name, m))
    }
    set.seed(4)
    part <- run(case$split)
    expect_same_chain(bq_continue(part, case$nit - case$split), fit)
    expect_identical(bq_continue(part, case$nit - case$split)$state$adapt, fit$state$adapt)
    # A checkpoint of a run planned longer than it ran, as if stopped there.
    path <- withr::local_tempfile(fileext = ".rds")
    set.seed(4)
    run(case$split, checkpoint = path)
    plan_checkpoint(path, case$nit)
    resumed <- bq_resume(path, checkpoint = NULL)
    expect_same_chain(resumed, fit)
    expect_identical(resumed$state$adapt, fit$state$adapt, label = case$name)
  }
})

test_that("the joint moves propose with the covariance of the warm-up's second half, then frozen", {
  fx <- run_fixture()
  local_joint_moves(list(joint_rounds = 2))
  set.seed(14)
  fit <- bq_run(fx$counts, fx$dist1, nit = 260, warmup = 240, thin = 1)
  # The moments restart at the batch end of iteration 120 and take the
  # parameters after each of iterations 121..240; a sample holds the state
  # before its iteration.
  tr <- as.matrix(fit$trace)
  at <- stats::time(fit$trace) %in% (122:241)
  expect_identical(sum(at), 120L)
  coords <- cbind(log(tr[at, c("shape", "scale1", "power")]), tr[at, "nugget"])
  expected <- unname(stats::cov(coords))
  diag(expected) <- diag(expected) * (1 + 1e-6)
  per_move <- Brannoquil:::bq_adapt_length(fit$layout$nloc)
  block <- function(f) f$state$adapt[per_move + seq_len(Brannoquil:::bq_joint_block_size(5L))]
  # Counters of the two moves, the draws and two flags, means, sums of
  # products; then the factor, over the first four of its five rows and
  # columns (the updated parameters, in order).
  factor_at <- 2L * 7L + 3L + 5L + 25L + seq_len(25L)
  factor <- matrix(block(fit)[factor_at], 5L)
  expect_true(all(factor[5, ] == 0) && all(factor[, 5] == 0))
  l <- factor[1:4, 1:4]
  expect_equal(l %*% t(l), expected, tolerance = 1e-10)
  # After the warm-up neither the factor nor the joint moves' scales change.
  more <- bq_continue(fit, 30)
  scales <- c(1L, 8L)
  expect_identical(block(more)[c(scales, factor_at)], block(fit)[c(scales, factor_at)])
  tab <- more$adaptation
  expect_gt(tab$proposed[tab$move == "joint centred"], 0)
})
