# init_: covariance, factor, and the frequency construction (correlation,
# gamma transform, normalisation) of the starting latent values.

init_args <- function(x, nal, par = c(1, 1, 1, 1, 0), dist1 = NULL,
                      f = array(-1, dim(x)), chol = NULL, modtype = 2L) {
  npop <- dim(x)[1]
  if (is.null(dist1)) dist1 <- matrix(0, npop, npop)
  if (is.null(chol)) chol <- matrix(-7, npop, npop)
  list(npop = npop, nloc = dim(x)[2], nal = as.integer(nal),
       nalmax = dim(x)[3], scratch = 0L, dist1 = dist1, dist2 = dist1,
       par = par, nit = 0L, thin = 1L, f = f, gam = array(-2, dim(x)),
       y = array(-3, dim(x)), x = x, chol = chol, spare = 0L,
       modtype = as.integer(modtype))
}

run_init <- function(...) bq_call("init_", init_args(...))

test_that("init_ matches the reference over the case table", {
  for (name in names(bq_test_cases())) {
    args <- bq_stage_args(bq_test_cases()[[name]], "init_")
    expect_same_call(bq_call("init_", args),
                     bq_reference_call(bq_ref_init, args), name)
  }
})

test_that("the transform is the gamma quantile of the normal probability", {
  # One population at distance 0: covariance 1, factor 1, so y = x.
  x <- array(c(0, -40, 40), c(1, 1, 3))
  out <- run_init(x, nal = 3, par = c(1, 1, 1, 1, 0.4))$result
  expect_bits(out$chol, matrix(1, 1, 1))
  expect_bits(out$y, x)
  expect_equal(out$gam[1], log(2), tolerance = 1e-12)
  expect_bits(out$gam[2:3], c(0, Inf))
  # An infinite gamma value makes the sum infinite.
  expect_bits(out$f[1:2], c(0, 0))
  expect_true(is.nan(out$f[3]))

  x <- array(c(-1.3, 0.2, 2.1), c(1, 1, 3))
  out <- run_init(x, nal = 3, par = c(2.5, 1, 1, 1, 0))$result
  expect_bits(as.vector(out$gam), qgamma(pnorm(x[1, 1, ]), 2.5))
})

test_that("correlated values are the transposed upper factor times x", {
  dist1 <- matrix(c(0, -9, 0.8, 0), 2, 2)
  x <- array(c(-0, 0.7, 1.3, -0.4), c(2, 1, 2))
  out <- run_init(x, nal = 2, par = c(1, 1, 1, 1, 0.1), dist1 = dist1)$result
  r <- out$chol
  expect_bits(r[2, 1], -7)
  # A lone first product keeps the sign of -0.
  expect_bits(out$y[1, 1, ], r[1, 1] * x[1, 1, ])
  expect_bits(bq_hex(out$y[1, 1, 1]), bq_hex(-0))
  expect_bits(out$y[2, 1, ], r[1, 2] * x[1, 1, ] + r[2, 2] * x[2, 1, ])

  one <- run_init(array(0.6, c(1, 1, 1)), nal = 1, dist1 = matrix(0.5),
                  par = c(1, 2, 2, 1.5, 0.2))$result
  expect_bits(one$chol[1], sqrt(0.8 * exp(-(0.25^1.5)) + 0.2))
  expect_bits(one$y[1], one$chol[1] * 0.6)
})

test_that("frequencies divide by the locus sum; other sums keep f", {
  x <- array(-999, c(3, 2, 2))
  x[1, 1, ] <- -40 # gamma values 0 and 0
  x[2, 1, ] <- c(0.2, -0.3)
  x[3, 1, ] <- c(NaN, 0.1) # a NaN sum, passed over silently
  out <- run_init(x, nal = c(2, 0), par = c(1, 1, 1, 1, 1))
  res <- out$result
  # Zero sums at (1, 1), (1, 2), (2, 2), (3, 2), population by population.
  expect_identical(out$labels, rep(bq_labels[["init_zero"]], 4))
  g <- res$gam[2, 1, ]
  expect_bits(res$f[2, 1, ], g / (0 + g[1] + g[2]))
  expect_bits(res$f[-2, , ], array(-1, c(2, 2, 2)))
  expect_bits(res$f[2, 2, ], c(-1, -1))
  expect_bits(res$x, x)
  expect_bits(res$gam[, 2, ], matrix(-2, 3, 2))
})

test_that("a singular covariance is reported once and its partial factor used", {
  # Two populations at distance 0 without nugget: the second minor is 0.
  none <- run_init(array(0, c(2, 0, 1)), nal = integer(0))
  expect_identical(none$labels, bq_labels[["factor"]])
  expect_bits(none$result$chol, matrix(c(1, -7, 1, 1), 2, 2))

  x <- array(c(0.4, -1.1), c(2, 1, 1))
  out <- run_init(x, nal = 1)
  expect_identical(out$labels, bq_labels[["factor"]])
  expect_bits(out$result$y[2], 0.4 + -1.1)
})

test_that("no population writes and prints nothing", {
  args <- init_args(array(0, c(0, 3, 2)), nal = c(2, 0, -1),
                    chol = matrix(0, 0, 0))
  out <- bq_call("init_", args)
  expect_identical(out$labels, character(0))
  expect_bits(out$result, args)
})
