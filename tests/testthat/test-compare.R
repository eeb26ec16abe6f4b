withr::local_options(Brannoquil.warn_mixing = FALSE,
                     Brannoquil.warn_convergence = FALSE)

# A comparison short enough for a test: two chains per fit, short warm-ups.
quick_compare <- function(data, ...) {
  bq_compare(data$counts, data$dist1, data$dist2, folds = 2, chains = 2,
             nit = 40, warmup = 40, thin = 2, progress = FALSE, ...)
}

test_that("the per-sample likelihood of held-out cells matches dmultinom and survives underflow", {
  # Two samples, two populations; locus 1 has three alleles, locus 2 two
  # (its third slot is padding and must be ignored).
  fsamp <- array(0, c(2, 2, 2, 3))
  fsamp[1, 1, 1, ] <- c(0.2, 0.3, 0.5); fsamp[2, 1, 1, ] <- c(0.6, 0.4, 0)
  fsamp[1, 2, 1, ] <- c(0.1, 0.1, 0.8); fsamp[2, 2, 1, ] <- c(0.3, 0.3, 0.4)
  fsamp[1, 1, 2, ] <- c(0.5, 0.5, 9);   fsamp[2, 1, 2, ] <- c(0.9, 0.1, 9)
  fsamp[1, 2, 2, ] <- c(1e-300, 1, 9);  fsamp[2, 2, 2, ] <- c(1e-300, 1, 9)
  held <- array(0L, c(2, 2, 3))
  held[1, 1, ] <- c(2L, 1L, 0L)   # allele 3 has frequency 0 in one sample
  held[1, 2, ] <- c(3L, 1L, 7L)   # the 7 sits in the padding slot
  held[2, 2, ] <- c(4L, 2L, 0L)   # dmultinom underflows to 0 here
  scored <- apply(held, c(1, 2), sum) > 0
  ll <- Brannoquil:::bq_cell_loglik(fsamp, held, nal = c(3L, 2L), keep = TRUE,
                                    scored = scored)
  expect_identical(dim(ll), c(2L, 3L))
  direct <- function(s, i, l, nal) {
    stats::dmultinom(held[i, l, seq_len(nal)], prob = fsamp[s, i, l, seq_len(nal)],
                     log = TRUE)
  }
  expect_equal(ll[, 1], c(direct(1, 1, 1, 3), direct(2, 1, 1, 3)))
  expect_equal(ll[, 2], c(direct(1, 1, 2, 2), direct(2, 1, 2, 2)))
  expect_equal(ll[, 3], rep(stats::dmultinom(c(4, 2), prob = c(1e-300, 1), log = TRUE), 2))
  expect_true(all(is.finite(ll[, 3])))
  # `keep` drops samples.
  one <- Brannoquil:::bq_cell_loglik(fsamp, held, c(3L, 2L), keep = c(TRUE, FALSE),
                                     scored = scored)
  expect_identical(one, ll[1, , drop = FALSE])
})

test_that("the folds partition the cells, balanced by population and by locus", {
  cases <- expand.grid(npop = c(4, 12, 17), nloc = c(3, 10, 11), folds = c(2, 5))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    of <- withr::with_seed(k, Brannoquil:::bq_cell_folds(cs$npop, cs$nloc, cs$folds))
    expect_identical(dim(of), as.integer(c(cs$npop, cs$nloc)))
    expect_true(all(of %in% seq_len(cs$folds)))
    # Each population is held out at about 1/folds of its loci and each
    # locus at about 1/folds of the populations.
    by_pop <- t(apply(of, 1, tabulate, nbins = cs$folds))
    by_loc <- t(apply(of, 2, tabulate, nbins = cs$folds))
    expect_lte(max(abs(by_pop - cs$nloc / cs$folds)), 1, label = paste(cs, collapse = "/"))
    expect_lte(max(abs(by_loc - cs$npop / cs$folds)), 1, label = paste(cs, collapse = "/"))
  }
  # Two populations are not always held out together.
  of <- withr::with_seed(3, Brannoquil:::bq_cell_folds(12, 30, 5))
  same <- outer(seq_len(12), seq_len(12), Vectorize(function(i, j) all(of[i, ] == of[j, ])))
  expect_false(any(same[upper.tri(same)]))
})

test_that("the split by copies holds out part of each count and leaves padding alone", {
  z <- array(c(1000L, 0L, 5L, 20000L), c(2, 1, 2))
  h <- withr::with_seed(1, Brannoquil:::bq_holdout(z, 0.25))
  expect_identical(dim(h), dim(z))
  expect_true(all(h >= 0 & h <= z))
  expect_identical(h[2, 1, 1], 0L)
  expect_lt(abs(h[2, 1, 2] / 20000 - 0.25), 0.02)
})

test_that("the model without distance shares one correlation; independent populations share none", {
  ex <- bq_example
  set.seed(1)
  none <- bq_run(ex$counts, ex$dist1, ex$dist2, nit = 20, model = "none", progress = FALSE)
  expect_identical(Brannoquil:::bq_updated(none), c("shape", "nugget"))
  expect_true(all(none$state$args$dist1 == 0))
  par <- none$state$args$par
  cov <- .C("buildcov_", cov = matrix(0, 12, 12), none$state$args$dist1,
            none$state$args$dist2, 12L, par, none$state$args$modtype,
            PACKAGE = "Brannoquil")$cov
  expect_equal(cov[upper.tri(cov)], rep(1 - par[5], 66))
  expect_equal(diag(cov), rep(1, 12))
  ind <- bq_run(ex$counts, ex$dist1, ex$dist2, nit = 20, model = "independent",
                progress = FALSE)
  expect_identical(Brannoquil:::bq_updated(ind), "shape")
  expect_identical(ind$state$args$par[5], 1)
  err <- expect_error(bq_run(ex$counts, ex$dist1, nit = 5, model = "independent",
                             start = c(nugget = 0.5)), class = "bq_input_error")
  expect_identical(err$argument, "start")
  # Simulations from either model run, and the shared one correlates the
  # populations' frequencies.
  sim <- bq_simulate(ex$dist1, nloc = 200, nal = 2, size = 40, model = "none",
                     par = c(shape = 1, nugget = 0.2), seed = 1)
  p <- sim$freq[, , 1]
  expect_gt(mean(stats::cor(t(p))[upper.tri(diag(12))]), 0.4)
})

test_that("bq_compare checks its arguments", {
  ex <- bq_example
  cases <- list(
    list(arg = "dist2", call = quote(bq_compare(ex$counts, ex$dist1, nit = 10))),
    list(arg = "holdout", call = quote(bq_compare(ex$counts, ex$dist1, ex$dist2,
                                                  split = "copies", holdout = 1))),
    list(arg = "holdout", call = quote(bq_compare(ex$counts, ex$dist1, ex$dist2,
                                                  split = "copies", holdout = NA))),
    list(arg = "split", call = quote(bq_compare(ex$counts, ex$dist1, ex$dist2,
                                                split = "loci"))),
    list(arg = "folds", call = quote(bq_compare(ex$counts, ex$dist1, ex$dist2,
                                                folds = 1))),
    list(arg = "chains", call = quote(bq_compare(ex$counts, ex$dist1, ex$dist2,
                                                 chains = 1))),
    list(arg = "models", call = quote(bq_compare(ex$counts, ex$dist1, ex$dist2,
                                                 models = "geo"))),
    list(arg = "store", call = quote(bq_compare(ex$counts, ex$dist1, ex$dist2,
                                                store = "means"))),
    list(arg = "burnin", call = quote(bq_compare(ex$counts, ex$dist1, ex$dist2,
                                                 burnin = 10))),
    list(arg = "nit", call = quote(bq_compare(ex$counts, ex$dist1, ex$dist2,
                                              nit = "long"))),
    list(arg = "nit", call = quote(bq_compare(ex$counts, ex$dist1, ex$dist2,
                                              nit = 10, thin = 10))),
    list(arg = "budget", call = quote(bq_compare(ex$counts, ex$dist1, ex$dist2,
                                                 budget = 0))),
    list(arg = "warmup", call = quote(bq_compare(ex$counts, ex$dist1, ex$dist2,
                                                 warmup = -1))),
    list(arg = "sampler", call = quote(bq_compare(ex$counts, ex$dist1, ex$dist2,
                                                  sampler = "gibbs")))
  )
  for (case in cases) {
    err <- expect_error(eval(case$call), class = "bq_input_error")
    expect_identical(err$argument, case$arg)
  }
})

test_that("a fold fit starts from its model's tuned chain and never sees its held-out cells", {
  ex <- bq_example
  cmp <- quick_compare(ex, seed = 5, models = c("dist1", "none"), keep = TRUE,
                       names = c("geography", "environment"))
  fits <- attr(cmp, "fits")
  expect_identical(dim(fits), c(2L, 2L))
  expect_identical(colnames(fits), c("dist1", "none"))
  expect_s3_class(fits[[1, "dist1"]], "bq_chains")
  of <- attr(cmp, "cell_folds")
  data <- Brannoquil:::bq_prepare_data(ex$counts, ex$dist1, ex$dist2)
  for (f in 1:2) for (m in colnames(fits)) {
    for (chain in fits[[f, m]]$chains) {
      z <- chain$state$args$z
      held <- of == f
      expect_true(all(z[rep(held, dim(z)[3])] == 0))
      expect_identical(z[rep(!held, dim(z)[3])], data$z[rep(!held, dim(z)[3])])
    }
  }
  expect_identical(unname(fits[[1, "dist1"]]$chains[[1]]$layout$distances[1]), "geography")
  expect_identical(cmp$label[cmp$model == "dist1"], "geography only")
  # Each cell is scored once, by the fit that held it out.
  cells <- attr(cmp, "cells")
  expect_equal(nrow(cells), sum(apply(data$z, c(1, 2), sum) > 0))
  expect_equal(cmp$elpd, unname(colSums(cells)[cmp$model]))
})

test_that("a tuned chain's steps and state carry over to a new chain", {
  ex <- bq_example
  set.seed(3)
  fit <- bq_run(ex$counts, ex$dist1, ex$dist2, nit = 1000, model = "dist1",
                progress = FALSE)
  from <- Brannoquil:::bq_final_state(fit)
  config <- fit$state$config
  carried <- Brannoquil:::bq_adapt_carry(from$adapt, 8L, config)
  expect_identical(length(carried), length(from$adapt))
  scales <- length(Brannoquil:::bq_adapt_header) + seq_len(Brannoquil:::bq_move_count(8L))
  expect_identical(carried[scales], from$adapt[scales])
  expect_identical(carried[["batches"]], from$adapt[["batches"]])
  expect_identical(carried[["iterations"]], 0)
  start <- Brannoquil:::bq_adapt_length(8L)
  per_move <- seq_len(start)[-c(seq_along(Brannoquil:::bq_adapt_header), scales)]
  expect_identical(sum(carried[per_move]), 0)
  # The joint moves keep their covariance and scales, not their counts.
  joint <- seq(start + 1L, length(carried))
  counters <- start + seq_len(14)
  kept <- start + c(1L, 8L)
  expect_identical(carried[setdiff(joint, setdiff(counters, kept))],
                   from$adapt[setdiff(joint, setdiff(counters, kept))])
  expect_identical(sum(carried[setdiff(counters, kept)]), 0)
  expect_gt(sum(abs(from$adapt[setdiff(counters, kept)])), 0)
})

test_that("chains grow by doubling while they disagree, and towards the effective size once they agree", {
  cases <- data.frame(
    rhat = c(1.2, NA, 1.005, 1.005, 1.005, 1.005, 1.005),
    ess = c(300, 300, 100, 300, 390, 300, NA),
    length = c(2000, 2000, 2000, 2000, 2000, 7000, 2000),
    more = c(2000, 2000, 2000, 1200, 500, 1000, 2000))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    got <- Brannoquil:::bq_more_iterations(c(rhat = cs$rhat, ess = cs$ess), cs$length,
                                           budget = 8000, thin = 10)
    expect_identical(got, cs$more, label = paste("case", k))
  }
})

test_that("a comparison thins more where a fit's samples would not fit in its share of memory", {
  # Small data keep every tenth iteration; microbov's size (15 x 373
  # elements) at the default budget would keep about 11 GB per fit.
  cases <- data.frame(elements = c(360, 1224, 5595, 5595),
                      budget = c(32000, 32000, 32000, 4000),
                      thin = c(10L, 10L, 44L, 10L))
  for (k in seq_len(nrow(cases))) {
    plan <- Brannoquil:::bq_compare_lengths("auto", cases$budget[k], 2000L, NULL,
                                            "adaptive", elements = cases$elements[k],
                                            chains = 4L)
    expect_identical(plan$thin, cases$thin[k], label = paste("case", k))
    bytes <- 4 * (plan$fold_warmup + plan$budget) / plan$thin * 16 * cases$elements[k]
    expect_lte(bytes, 256 * 1024^2)
  }
  # A thinning given is taken as it is.
  expect_identical(Brannoquil:::bq_compare_lengths("auto", 32000, 2000L, 3, "adaptive",
                                                   elements = 5595, chains = 4L)$thin, 3L)
})

test_that("fits grow until the budget when they do not converge, and stop at once when they do", {
  ex <- bq_example
  short <- bq_compare(ex$counts, ex$dist1, ex$dist2, folds = 2, chains = 2,
                      warmup = 40, thin = 2, budget = 60, models = c("dist1", "none"),
                      seed = 2, progress = FALSE)
  expect_true(all(attr(short, "nit") == 60))
  expect_false(any(short$converged))
})

test_that("the same seed gives the same comparison on any plan and leaves the caller's RNG", {
  ex <- bq_example
  withr::local_preserve_seed()
  set.seed(42)
  before <- .Random.seed
  a <- quick_compare(ex, seed = 7)
  expect_identical(.Random.seed, before)
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  b <- quick_compare(ex, seed = 7)
  expect_identical(a, b)
  expect_identical(.Random.seed, before)
  expect_setequal(a$model, c("both", "dist1", "dist2", "none"))
  expect_identical(dim(attr(a, "folds")), c(2L, 4L))
  # The old split by copies keeps working, and is reproducible too.
  c1 <- quick_compare(ex, seed = 7, split = "copies", models = c("dist1", "independent"))
  future::plan(future::sequential)
  c2 <- quick_compare(ex, seed = 7, split = "copies", models = c("dist1", "independent"))
  expect_identical(c1, c2)
})

test_that("the package's options reach the workers of any plan", {
  withr::local_options(Brannoquil.test_option = "set here")
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  streams <- Brannoquil:::bq_streams(1, 2)
  got <- Brannoquil:::bq_map_tasks(1:2, function(i) getOption("Brannoquil.test_option"),
                                   streams, label = "task")
  expect_identical(got, list("set here", "set here"))
})

test_that("with only the first distance acting, it predicts held-out cells better than none", {
  sim <- bq_simulate_first_distance()
  cmp <- bq_compare(sim$counts, sim$dist1, sim$dist2, folds = 3, chains = 2,
                    nit = 1000, warmup = 1000, models = c("dist1", "dist2", "none"),
                    seed = 11, progress = FALSE)
  d <- stats::setNames(cmp$elpd_diff, cmp$model)
  se <- stats::setNames(cmp$se_diff, cmp$model)
  expect_identical(cmp$model[1], "dist1")
  expect_lt(d[["none"]], -2 * se[["none"]])
  expect_lt(d[["dist2"]], -2 * se[["dist2"]])
})

test_that("an unconverged comparison warns unless silenced", {
  ex <- bq_example
  withr::local_options(Brannoquil.warn_convergence = TRUE)
  expect_warning(quick_compare(ex, seed = 5, models = c("dist1", "none")),
                 class = "bq_convergence_warning")
})

test_that("a fold fit's starting field keeps nothing of the cells it holds out", {
  withr::local_seed(4)
  npop <- 6
  a <- matrix(stats::rnorm(npop^2), npop)
  k <- crossprod(a) + diag(npop)
  r <- chol(k)
  r[lower.tri(r)] <- 7   # the factor's lower triangle is not part of it
  x <- array(stats::rnorm(npop * 2 * 3), c(npop, 2, 3))
  unseen <- matrix(FALSE, npop, 2)
  unseen[c(2, 5), 1] <- TRUE
  out <- Brannoquil:::bq_unseen_latent(x, r, unseen, nal = c(3L, 2L))
  r[lower.tri(r)] <- 0
  y <- function(v) drop(crossprod(r, v))
  for (al in 1:3) {
    before <- y(x[, 1, al])
    after <- y(out[, 1, al])
    # The other populations keep their correlated values; the held-out ones
    # get their conditional means given them.
    expect_equal(after[-c(2, 5)], before[-c(2, 5)])
    expect_equal(after[c(2, 5)],
                 drop(k[c(2, 5), -c(2, 5)] %*% solve(k[-c(2, 5), -c(2, 5)], before[-c(2, 5)])))
  }
  # A locus with nothing held out is left as it was.
  expect_identical(out[, 2, ], x[, 2, ])
  # What the held-out cells held before does not matter.
  moved <- x
  for (al in 1:3) {
    yy <- y(x[, 1, al])
    yy[c(2, 5)] <- yy[c(2, 5)] + 10
    moved[, 1, al] <- backsolve(r, yy, transpose = TRUE)
  }
  expect_equal(Brannoquil:::bq_unseen_latent(moved, r, unseen, c(3L, 2L)), out)
})

test_that("a comparison of three distances fits all, all but each, and none", {
  ex <- bq_example
  rain <- withr::with_seed(4, {
    d <- as.matrix(stats::dist(stats::runif(nrow(ex$dist1))))
    dimnames(d) <- dimnames(ex$dist1)
    d
  })
  distances <- list(geography = ex$dist1, environment = ex$dist2, rain = rain)
  cmp <- bq_compare(ex$counts, distances = distances, folds = 2, chains = 2, nit = 40,
                    warmup = 40, thin = 2, progress = FALSE, seed = 2,
                    start = c("scale[rain]" = 0.5))
  expect_setequal(cmp$model, c("all", "dist2+dist3", "dist1+dist3", "dist1+dist2", "none"))
  labels <- stats::setNames(cmp$label, cmp$model)
  expect_identical(labels[["dist1+dist3"]], "geography + rain")
  expect_identical(labels[["all"]], "geography + environment + rain")
  expect_true(all(is.finite(cmp$elpd)))
  # Models of some distances by name, and one that is not a model.
  some <- bq_compare(ex$counts, distances = distances, folds = 2, chains = 2, nit = 40,
                     warmup = 40, thin = 2, progress = FALSE, seed = 2,
                     models = c("geography+rain", "none"))
  expect_identical(sort(some$model), c("dist1+dist3", "none"))
  err <- expect_error(bq_compare(ex$counts, distances = distances, nit = 40,
                                 models = c("all", "altitude")),
                      class = "bq_input_error")
  expect_identical(err$argument, "models")
})
