# buildcov_: the powered-exponential covariance with a nugget, upper
# triangle only; and bq_dpofa, the factor the reference borrows.

buildcov <- function(cov, dist1, dist2 = dist1, par, modtype,
                     npop = nrow(cov)) {
  args <- list(cov = cov, dist1 = dist1, dist2 = dist2,
               npop = as.integer(npop), par = as.double(par),
               modtype = as.integer(modtype))
  bq_call("buildcov_", args)$result$cov
}

test_that("the worked example gives 0.75 exp(-1) off the diagonal and 1 on it", {
  cov <- buildcov(
    matrix(c(NaN, -5, NaN, NaN), 2, 2),
    dist1 = matrix(c(0, 99, 2, 0), 2, 2), dist2 = matrix(NaN, 2, 2),
    par = c(NaN, 2, NaN, 1, 0.25), modtype = 2
  )
  expect_bits(cov, matrix(c(1, -5, 0.75 * exp(-1), 1), 2, 2))
})

test_that("edge cases of the covariance builder", {
  d <- matrix(c(0, -1, 1.5, 0), 2, 2)
  nug <- 0.3
  cases <- list(
    list(what = "no population: nothing written", npop = 0,
         cov = 7, dist1 = numeric(0), par = c(1, 1, 1, 1, nug), modtype = 1,
         expected = 7),
    list(what = "one population uses its own self-distance", npop = 1,
         cov = NaN, dist1 = 0.5, par = c(1, 2, 2, 1.5, 0.2), modtype = 2,
         expected = (1 - 0.2) * exp(-((0.5 / 2)^1.5)) + 0.2),
    list(what = "unknown model adds only the nugget", npop = 2,
         cov = matrix(1:4 + 0, 2, 2), dist1 = matrix(NaN, 2, 2),
         par = c(1, NaN, NaN, NaN, nug), modtype = 7,
         expected = matrix(c(1 + nug, 2, 3, 4 + nug), 2, 2)),
    list(what = "power 0 ignores the distances, self-distances too",
         npop = 2, cov = matrix(NaN, 2, 2),
         dist1 = matrix(c(0, 0, 5, 0), 2, 2), par = c(1, 1, 1, 0, nug),
         modtype = 2,
         expected = matrix(c((1 - nug) * exp(-1) + nug, NaN,
                             (1 - nug) * exp(-1), (1 - nug) * exp(-1) + nug),
                           2, 2)),
    list(what = "nugget 1 removes every correlation", npop = 2,
         cov = matrix(NaN, 2, 2), dist1 = d, par = c(1, 1, 1, 1, 1),
         modtype = 2, expected = matrix(c(1, NaN, 0, 1), 2, 2)),
    list(what = "both distances add before the power", npop = 2,
         cov = matrix(NaN, 2, 2), dist1 = matrix(c(0, 0, 1, 0), 2, 2),
         dist2 = matrix(c(0, 0, 2, 0), 2, 2), par = c(1, 1, 2, 2, 0),
         modtype = 1, expected = matrix(c(1, NaN, exp(-4), 1), 2, 2)),
    list(what = "the second model reads neither dist1 nor scale1", npop = 2,
         cov = matrix(NaN, 2, 2), dist1 = matrix(NaN, 2, 2),
         dist2 = matrix(c(0, NaN, 3, 0), 2, 2), par = c(1, NaN, 3, 1, 0),
         modtype = 3, expected = matrix(c(1, NaN, exp(-1), 1), 2, 2)),
    list(what = "a zero scale: no correlation, NaN at zero distance",
         npop = 2, cov = matrix(-1, 2, 2),
         dist1 = matrix(c(0, 0, 2, 0), 2, 2), par = c(1, 0, 1, 1, nug),
         modtype = 2, expected = matrix(c(NaN, -1, 0, NaN), 2, 2))
  )
  for (cs in cases) {
    dist2 <- if (is.null(cs$dist2)) cs$dist1 else cs$dist2
    got <- buildcov(cs$cov, cs$dist1, dist2, cs$par, cs$modtype, cs$npop)
    expect_equal(got, cs$expected, tolerance = 0, label = cs$what)
  }
})

test_that("an unknown model adds the nugget again on every call", {
  once <- buildcov(diag(2), matrix(NaN, 2, 2), par = c(1, 1, 1, 1, 0.25),
                   modtype = 0)
  twice <- buildcov(once, matrix(NaN, 2, 2), par = c(1, 1, 1, 1, 0.25),
                    modtype = 0)
  expect_bits(diag(twice), c(1.5, 1.5))
  expect_bits(twice[1, 2], 0)
})

test_that("the lower triangles of the distances are never read", {
  withr::local_seed(3)
  up <- matrix(runif(16, 0, 2), 4, 4)
  a <- b <- up
  a[lower.tri(a)] <- NaN
  b[lower.tri(b)] <- -123
  cov <- matrix(NA_real_, 4, 4)
  for (modtype in 1:3) {
    par <- c(1, 0.8, 1.7, 1.4, 0.15)
    expect_bits(buildcov(cov, a, a, par, modtype),
                buildcov(cov, b, b, par, modtype))
  }
})

test_that("the covariance matches the reference for every model", {
  withr::local_seed(4)
  n <- 5
  d1 <- matrix(runif(n * n, 0, 3), n, n)
  d2 <- matrix(runif(n * n, 0, 3), n, n)
  start <- matrix(rnorm(n * n), n, n)
  for (modtype in c(1:3, 9)) {
    for (power in c(0.5, 1, 1.37, 2)) {
      args <- list(cov = start, dist1 = d1, dist2 = d2, npop = as.integer(n),
                   par = c(1, 1.3, 0.7, power, 0.2),
                   modtype = as.integer(modtype))
      expect_same_call(bq_call("buildcov_", args),
                       bq_reference_call(bq_ref_buildcov, args),
                       paste("model", modtype, "power", power))
    }
  }
})

test_that("bq_dpofa gives the upper Cholesky factor and LINPACK's info", {
  k <- matrix(c(4, NaN, 2, 5), 2, 2)
  out <- .Call("bq_dpofa", k, PACKAGE = "Brannoquil")
  expect_identical(out$info, 0L)
  expect_bits(out$factor[2, 1], NaN)
  r <- out$factor
  r[2, 1] <- 0
  expect_equal(crossprod(r), matrix(c(4, 2, 2, 5), 2, 2))
  singular <- .Call("bq_dpofa", matrix(1, 3, 3), PACKAGE = "Brannoquil")
  expect_identical(singular$info, 2L)
  expect_error(.Call("bq_dpofa", matrix(1, 2, 3), PACKAGE = "Brannoquil"),
               "square")
})
