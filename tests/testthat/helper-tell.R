# Fits whose posteriors are known in advance, for the tests of what the
# data cannot tell: parameters against a prior bound, distances too
# correlated to be separated.

# A short real chain whose kept samples are replaced by draws made to
# order, so that the summaries see a posterior of known shape. Columns are
# found through the chain's own names, not spelt out.
tell_fit <- function(..., update = NULL) {
  withr::with_seed(8, bq_run(bq_example$counts, prior = "scale", bq_example$dist1, bq_example$dist2,
                             nit = 20, names = c("geography", "environment"),
                             update = update, ...))
}

with_draws <- function(fit, draws) {
  trace <- matrix(rep(unclass(fit$trace)[nrow(fit$trace), ], each = length(draws[[1]])),
                  ncol = ncol(fit$trace), dimnames = list(NULL, colnames(fit$trace)))
  for (p in names(draws)) trace[, p] <- draws[[p]]
  fit$trace <- coda::mcmc(trace)
  fit$warmup <- 0L
  fit
}

# Draws of one parameter on [0, upper]: piled against its upper bound, or
# well inside the range.
piled <- function(upper, n) upper * stats::rbeta(n, 8, 1)
inside <- function(upper, n) upper * stats::runif(n, 0.3, 0.6)

# Distances of 10 populations whose pairs (i < j) correlate at exactly
# `r`: the second is built from the first and a part orthogonal to it.
correlated_distances <- function(r, npop = 10) {
  withr::with_seed(5, {
    up <- upper.tri(diag(npop))
    a <- stats::runif(sum(up))
    e <- stats::residuals(stats::lm(stats::rnorm(sum(up)) ~ a))
  })
  b <- r * as.numeric(scale(a)) + sqrt(1 - r^2) * as.numeric(scale(e))
  square <- function(v) {
    m <- matrix(0, npop, npop)
    m[up] <- v
    m + t(m)
  }
  list(first = square(a), second = square(b - min(b) + 0.1))
}
