withr::local_options(Brannoquil.warn_mixing = FALSE,
                     Brannoquil.warn_convergence = FALSE)

test_that("the predictive density matches dmultinom and survives underflow", {
  # Two samples, two populations; locus 1 has three alleles, locus 2 two
  # (its third slot is padding and must be ignored).
  fsamp <- array(0, c(2, 2, 2, 3))
  fsamp[1, 1, 1, ] <- c(0.2, 0.3, 0.5); fsamp[2, 1, 1, ] <- c(0.6, 0.4, 0)
  fsamp[1, 2, 1, ] <- c(0.1, 0.1, 0.8); fsamp[2, 2, 1, ] <- c(0.3, 0.3, 0.4)
  fsamp[1, 1, 2, ] <- c(0.5, 0.5, 9);   fsamp[2, 1, 2, ] <- c(0.9, 0.1, 9)
  fsamp[1, 2, 2, ] <- c(1e-300, 1, 9);  fsamp[2, 2, 2, ] <- c(1e-300, 1, 9)
  held <- array(0L, c(2, 2, 3))
  held[1, 1, ] <- c(2L, 1L, 0L)   # allele 3 has frequency 0 in one sample
  held[2, 1, ] <- c(0L, 0L, 0L)   # nothing held out: contributes log 1
  held[1, 2, ] <- c(3L, 1L, 7L)   # the 7 sits in the padding slot
  held[2, 2, ] <- c(4L, 2L, 0L)   # dmultinom underflows to 0 here

  lpd <- Brannoquil:::bq_log_predictive(fsamp, held, nal = c(3L, 2L))
  direct <- function(i, l, nal) {
    h <- held[i, l, seq_len(nal)]
    log(mean(vapply(1:2, function(s) {
      stats::dmultinom(h, prob = fsamp[s, i, l, seq_len(nal)])
    }, numeric(1))))
  }
  expect_equal(lpd[1, 1], direct(1, 1, 3))
  expect_identical(lpd[2, 1], 0)
  expect_equal(lpd[1, 2], direct(1, 2, 2))
  # Both samples agree, so the density is the multinomial one.
  expect_equal(lpd[2, 2], stats::dmultinom(c(4, 2), prob = c(1e-300, 1),
                                           log = TRUE))
  expect_true(is.finite(lpd[2, 2]))

  # `keep` drops samples before averaging.
  lpd1 <- Brannoquil:::bq_log_predictive(fsamp, held, c(3L, 2L),
                                         keep = c(TRUE, FALSE))
  expect_equal(lpd1[1, 1], stats::dmultinom(c(2, 1, 0), prob = c(0.2, 0.3, 0.5),
                                            log = TRUE))
})

test_that("a held-out copy at a frequency of zero in every sample scores -Inf", {
  fsamp <- array(c(1, 1, 0, 0), c(2, 1, 1, 2))
  held <- array(c(0L, 1L), c(1, 1, 2))
  expect_identical(Brannoquil:::bq_log_predictive(fsamp, held, 2L)[1, 1], -Inf)
})

test_that("the split holds out part of each count and leaves padding alone", {
  z <- array(c(1000L, 0L, 5L, 20000L), c(2, 1, 2))
  h <- withr::with_seed(1, Brannoquil:::bq_holdout(z, 0.25))
  expect_identical(dim(h), dim(z))
  expect_true(is.integer(h) || all(h == round(h)))
  expect_true(all(h >= 0 & h <= z))
  expect_identical(h[2, 1, 1], 0L)
  expect_lt(abs(h[2, 1, 2] / 20000 - 0.25), 0.02)
})

test_that("the table pairs the fold scores of the models", {
  # Model b is always 3 below a: its difference has no spread across folds
  # even though both scores vary a lot.
  scores <- cbind(b = c(-103, -203, -153), a = c(-100, -200, -150), c = c(-90, -260, -170))
  tab <- Brannoquil:::bq_comparison_table(scores, holdout = 0.1, nit = 10L,
                                          burnin = 5L, seed = 1L)
  expect_s3_class(tab, "bq_comparison")
  expect_identical(tab$model, c("a", "b", "c"))
  expect_equal(tab$elpd, c(-150, -153, -520 / 3))
  expect_equal(tab$elpd_diff, c(0, -3, -520 / 3 + 150))
  expect_equal(tab$se_diff[1:2], c(0, 0))
  expect_equal(tab$se[2], sd(scores[, "b"]) / sqrt(3))
  expect_equal(tab$se_diff[3], sd(scores[, "c"] - scores[, "a"]) / sqrt(3))
  expect_output(print(tab), "higher is better")
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(tab))
})

test_that("bq_compare checks its arguments", {
  ex <- bq_example
  cases <- list(
    list(arg = "dist2", call = quote(bq_compare(ex$counts, ex$dist1, nit = 10))),
    list(arg = "holdout", call = quote(bq_compare(ex$counts, ex$dist1, ex$dist2,
                                                  holdout = 1, nit = 10))),
    list(arg = "holdout", call = quote(bq_compare(ex$counts, ex$dist1, ex$dist2,
                                                  holdout = NA, nit = 10))),
    list(arg = "folds", call = quote(bq_compare(ex$counts, ex$dist1, ex$dist2,
                                                folds = 1, nit = 10))),
    list(arg = "models", call = quote(bq_compare(ex$counts, ex$dist1, ex$dist2,
                                                 models = "geo", nit = 10))),
    list(arg = "burnin", call = quote(bq_compare(ex$counts, ex$dist1, ex$dist2,
                                                 nit = 10, burnin = 10))),
    list(arg = "store", call = quote(bq_compare(ex$counts, ex$dist1, ex$dist2,
                                                nit = 10, store = "means"))),
    list(arg = "nit", call = quote(bq_compare(ex$counts, ex$dist1, ex$dist2))),
    list(arg = "warmup", call = quote(bq_compare(ex$counts, ex$dist1, ex$dist2,
                                                 nit = 10, burnin = 2, warmup = 10))),
    list(arg = "warmup", call = quote(bq_compare(ex$counts, ex$dist1, ex$dist2,
                                                 nit = 10, warmup = 11))),
    list(arg = "sampler", call = quote(bq_compare(ex$counts, ex$dist1, ex$dist2,
                                                  nit = 10, sampler = "gibbs")))
  )
  for (case in cases) {
    err <- expect_error(eval(case$call), class = "bq_input_error")
    expect_identical(err$argument, case$arg)
  }
})

test_that("only the samples after the warm-up and the burn-in are scored", {
  fx <- run_fixture()
  scores <- function(...) {
    cmp <- bq_compare(fx$counts, fx$dist1, fx$dist2, folds = 2, nit = 20, seed = 3,
                      models = c("both", "dist1"), ...)
    list(folds = attr(cmp, "folds"), cmp = cmp)
  }
  warm <- scores(burnin = 0, warmup = 10)
  # The burn-in does not change the chains: one inside the warm-up leaves
  # the scores as they are, one beyond it drops more samples.
  expect_identical(scores(burnin = 6, warmup = 10)$folds, warm$folds)
  expect_identical(scores(burnin = 10, warmup = 10)$folds, warm$folds)
  expect_false(identical(scores(burnin = 14, warmup = 10)$folds, warm$folds))
  expect_identical(attr(warm$cmp, "sampler"), "adaptive")
  expect_identical(attr(warm$cmp, "warmup"), 10L)
  expect_output(print(warm$cmp), "chains of 20 iterations \\(10 warm-up, 0 burn-in\\)")

  # The fixed sampler has no warm-up: the burn-in alone decides.
  fixed <- scores(burnin = 0, sampler = "fixed")
  expect_identical(attr(fixed$cmp, "warmup"), 0L)
  expect_false(identical(scores(burnin = 10, sampler = "fixed")$folds, fixed$folds))
  expect_false(identical(fixed$folds, warm$folds))
  expect_output(print(fixed$cmp), "chains of 20 iterations \\(0 burn-in\\)")
})

test_that("the same seed gives the same comparison on any plan and leaves the caller's RNG", {
  ex <- bq_example
  withr::local_preserve_seed()
  set.seed(42)
  before <- .Random.seed
  a <- bq_compare(ex$counts, ex$dist1, ex$dist2, folds = 2, nit = 20, seed = 7)
  expect_identical(.Random.seed, before)
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  b <- bq_compare(ex$counts, ex$dist1, ex$dist2, folds = 2, nit = 20, seed = 7)
  expect_identical(a, b)
  expect_identical(.Random.seed, before)
  expect_setequal(a$model, c("both", "dist1", "dist2", "none"))
  expect_identical(dim(attr(a, "folds")), c(2L, 4L))
})

test_that("with only the first distance acting, a model using it predicts best", {
  sim <- bq_simulate_first_distance()
  cmp <- bq_compare(sim$counts, sim$dist1, sim$dist2, folds = 3,
                    holdout = 0.3, nit = 3000, thin = 10, seed = 11)
  score <- stats::setNames(cmp$elpd, cmp$model)
  expect_gt(score[["dist1"]], score[["dist2"]])
  expect_gt(score[["both"]], score[["dist2"]])
})

test_that("a comparison reports its fits' convergence, a verdict, and the fits on request", {
  ex <- bq_example
  cmp <- bq_compare(ex$counts, ex$dist1, ex$dist2, folds = 2, nit = 40, seed = 5,
                    models = c("dist1", "none"), keep = TRUE,
                    names = c("geography", "environment"))
  # Codes stay in `model`; the labels speak of the distances.
  expect_setequal(cmp$model, c("dist1", "none"))
  # The standard errors are those of sums over the population-locus cells.
  cells <- attr(cmp, "cells")
  expect_identical(dim(cells), c(12L * 8L, 2L))
  expect_equal(cmp$elpd, unname(colSums(cells)[cmp$model]))
  d <- cells[, cmp$model[2]] - cells[, cmp$model[1]]
  expect_equal(cmp$se_diff[2], sd(d) * sqrt(length(d)))
  expect_equal(cmp$se_diff_folds[2], sd(apply(attr(cmp, "folds"), 1,
                                             function(v) v[cmp$model[2]] - v[cmp$model[1]])) / sqrt(2))
  expect_identical(cmp$label[cmp$model == "dist1"], "geography only")
  expect_identical(attr(cmp, "distances"),
                   c(dist1 = "geography", dist2 = "environment"))
  fits <- attr(cmp, "fits")
  expect_identical(dim(fits), c(2L, 2L))
  expect_identical(colnames(fits), c("dist1", "none"))
  expect_identical(fits[[2, "none"]]$settings$model, "none")
  expect_identical(unname(fits[[1, "dist1"]]$layout$distances[1]), "geography")
  # The convergence columns are the worst over the folds of what each fit's
  # own samples say, and the score is the fit's own.
  used <- function(f) bq_kept(f) & bq_sample_times(f$trace) > 20
  conv <- sapply(fits[, "dist1"], function(f) Brannoquil:::bq_fit_convergence(f, used(f)))
  row <- cmp[cmp$model == "dist1", ]
  expect_equal(row$rhat, max(conv["rhat", ]))
  expect_equal(row$ess, min(conv["ess", ]))
  expect_false(row$converged)
  expect_output(print(cmp), "geography only")
  expect_output(print(cmp), "Verdict: .* predicts the held-out copies best")
  expect_output(print(cmp), "have not converged")
  # The warning is given unless silenced.
  withr::local_options(Brannoquil.warn_convergence = TRUE)
  expect_warning(bq_compare(ex$counts, ex$dist1, ex$dist2, folds = 2, nit = 20,
                            seed = 5, models = c("dist1", "none")),
                 class = "bq_convergence_warning")
})

test_that("the verdict names the models the folds cannot tell from the best", {
  scores <- cbind(both = c(-100, -200, -150), dist1 = c(-101, -199, -152),
                  dist2 = c(-120, -230, -171), none = c(-140, -260, -190))
  tab <- Brannoquil:::bq_comparison_table(
    scores, distances = c(dist1 = "geo", dist2 = "env"), holdout = 0.1,
    nit = 10L, burnin = 5L, seed = 1L)
  verdict <- Brannoquil:::bq_comparison_verdict(tab)
  expect_match(verdict, "^Verdict: geo \\+ env predicts")
  expect_match(verdict, "geo only \\(-0.7, se 0.9\\) is within two paired")
  expect_no_match(verdict, "env only|no distance")
  clear <- Brannoquil:::bq_comparison_table(scores[, c("both", "none")],
                                            holdout = 0.1, nit = 10L, burnin = 5L,
                                            seed = 1L)
  expect_match(Brannoquil:::bq_comparison_verdict(clear),
               "the other predicts clearly worse")
})
