# The correlation step works on several rows of Y = R^T X at once; every row
# must still be the sequential sum from 0.0 in ascending order, bit for bit,
# whatever the row's place in a block and however many rows are left over.

init_state <- function(npop, x, dist) {
  nal <- c(2L, 3L)
  n <- npop * 2L * 3L
  .C("init_", as.integer(npop), 2L, nal, 3L, 0L, dist, dist,
     c(1, 0.7, 1, 1.3, 0.2), 0L, 1L, f = double(n), gam = double(n),
     y = double(n), x = x, chol = double(npop^2), 0L, 2L,
     NAOK = TRUE, PACKAGE = "Brannoquil")
}

# Y = R^T X one element at a time: a lone product for the first row, then
# sums started at 0.0 (R's own arithmetic rounds each product and each sum).
sequential_correlation <- function(factor, x, npop) {
  x <- array(x, c(npop, 2L, 3L))
  y <- array(0, dim(x))
  for (l in 1:2) for (k in seq_len(c(2L, 3L)[l])) {
    y[1, l, k] <- factor[1, 1] * x[1, l, k]
    for (i in seq_len(npop)[-1]) {
      s <- 0
      for (m in seq_len(i)) s <- s + factor[m, i] * x[m, l, k]
      y[i, l, k] <- s
    }
  }
  y
}

same_bits <- function(a, b) identical(a, b, num.eq = FALSE, single.NA = FALSE)

test_that("correlated values are the sequential sums at every block size", {
  for (npop in c(1:9, 12, 13, 37)) {
    set.seed(npop)
    sites <- matrix(runif(2 * npop), npop)
    dist <- as.matrix(dist(sites))
    x <- rnorm(npop * 6)
    x[seq(2, length(x), by = 5)] <- -0
    out <- init_state(npop, x, dist)
    expected <- sequential_correlation(matrix(out$chol, npop), x, npop)
    used <- !is.na(array(c(rep(TRUE, npop * 4), rep(c(NA, TRUE), each = npop)),
                         c(npop, 2, 3)))
    expect_true(same_bits(out$y[used], expected[used]), info = paste("npop", npop))
  }
})

test_that("a NaN or an infinite product in a block spoils only its own rows", {
  npop <- 11
  set.seed(3)
  dist <- as.matrix(dist(matrix(runif(2 * npop), npop)))
  x <- rnorm(npop * 6)
  x[c(3, 18)] <- c(NaN, Inf)  # column 1 row 3; column 2 row 7
  out <- init_state(npop, x, dist)
  expected <- sequential_correlation(matrix(out$chol, npop), x, npop)
  y <- array(out$y, c(npop, 2, 3))[, 1, 1:2]
  e <- expected[, 1, 1:2]
  expect_identical(is.nan(y), is.nan(e))
  expect_true(same_bits(y[!is.nan(y)], e[!is.nan(e)]))
  expect_true(all(is.finite(y[1:2, 1])))
})
