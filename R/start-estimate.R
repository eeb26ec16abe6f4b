# Starting values read off the data: a cheap estimate of the covariance
# parameters and a latent field whose frequencies match the observed ones.
#
# On large panels a chain started at the default values, with the field at
# zero (every frequency uniform), spends its first thousands of iterations
# walking towards the data one small step at a time: with thousands of
# allele columns every conditional is narrow. Started where the data put
# it, the field needs only to settle, and chains started around an
# estimate meet far sooner than chains started across the prior.

# The shape from within-population homozygosity: under frequencies
# Dirichlet(a, ..., a) on K alleles, E sum f^2 = (a + 1) / (K a + 1). The
# observed homozygosity of each population and locus with two or more
# copies, (sum z^2 - n) / (n (n - 1)), is unbiased for it; the shape is the
# least-squares fit over them, within `range`.
bq_estimate_shape <- function(z, nal, range) {
  n <- rowSums(z, dims = 2L)
  squares <- rowSums(z^2, dims = 2L)
  ok <- n >= 2
  h <- ((squares - n) / (n * (n - 1)))[ok]
  k <- matrix(nal, nrow(n), ncol(n), byrow = TRUE)[ok]
  if (!length(h)) return(NA_real_)
  misfit <- function(a) sum(((a + 1) / (k * a + 1) - h)^2)
  stats::optimize(misfit, range, tol = 1e-6)$minimum
}

# The correlated values y whose frequencies are the posterior means of the
# counts under Dirichlet(shape) frequencies, (z + a) / (n + K a), with each
# population and locus's gamma values summing to the median of their sum:
# y = qnorm(pgamma(f S, a)). A populations x (loci x alleles) matrix in the
# allele arrays' order (allele slowest), zero in the padding slots.
bq_data_correlated <- function(z, nal, shape) {
  npop <- dim(z)[1L]
  nloc <- dim(z)[2L]
  nalmax <- dim(z)[3L]
  used <- outer(seq_len(nloc), seq_len(nalmax), function(l, k) k <= nal[l])
  n <- rowSums(z, dims = 2L)
  alleles <- matrix(nal, npop, nloc, byrow = TRUE)
  total <- matrix(stats::qgamma(0.5, nal * shape), npop, nloc, byrow = TRUE)
  g <- (z + shape) / as.vector(n + alleles * shape) * as.vector(total)
  # Each value computed in the tail it lies in, so that neither loses its
  # precision: the lower tail first, the upper one again where it lies.
  log_p <- stats::pgamma(g, shape, log.p = TRUE)
  y <- stats::qnorm(log_p, log.p = TRUE)
  upper <- which(log_p >= log(0.5))
  y[upper] <- stats::qnorm(stats::pgamma(g[upper], shape, lower.tail = FALSE, log.p = TRUE),
                           lower.tail = FALSE, log.p = TRUE)
  y[!is.finite(y)] <- 0
  y <- matrix(y, npop)
  y[, !as.vector(used)] <- 0
  y
}

# The upper factor of the covariance that `covariance_of(par)` builds (its
# diagonal and upper triangle), or NULL when it does not factorise.
bq_covariance_factor <- function(covariance_of, par) {
  m <- covariance_of(par)
  m[lower.tri(m)] <- t(m)[lower.tri(m)]
  tryCatch(chol(m), error = function(e) NULL)
}

# The covariance parameters of `par` named in `fit` by a Gaussian fit of
# their covariance to the correlated values `y` of the data, each row
# scaled to unit variance: the minimum of log det K + tr(K^-1 S) over
# coordinates free of the bounds (logarithms of the scales, the power and
# the nugget as shares of their bounds). The sampling noise of the observed
# frequencies makes the nugget come out too large; the chains' dispersion
# around the estimate and their warm-up take care of that.
bq_estimate_covariance <- function(par, fit, support, y, covariance_of) {
  if (!length(fit)) return(par)
  keep <- apply(y, 2L, stats::sd) > 0
  y <- y[, keep, drop = FALSE]
  sds <- apply(y, 1L, stats::sd)
  if (any(!is.finite(sds) | sds == 0)) return(par)
  s <- tcrossprod(y / sds) / ncol(y)
  scale <- grepl("^scale", fit)
  lo <- support$lower[fit]
  hi <- support$upper[fit]
  to_free <- function(v) ifelse(scale, log(v), stats::qlogis(v / hi))
  from_free <- function(t) ifelse(scale, exp(t), hi * stats::plogis(t))
  objective <- function(t) {
    p <- par
    p[fit] <- from_free(t)
    if (any(p[fit] <= lo | p[fit] > hi)) return(.Machine$double.xmax)
    r <- bq_covariance_factor(covariance_of, p)
    if (is.null(r)) return(.Machine$double.xmax)
    2 * sum(log(diag(r))) + sum(chol2inv(r) * s)
  }
  t0 <- to_free(par[fit])
  best <- if (length(fit) == 1L) {
    # Within e^10 of the start on a scale's logarithm, or the whole range
    # of a share but its last 0.005%.
    one <- stats::optimize(objective, t0 + c(-10, 10))
    list(par = one$minimum, value = one$objective)
  } else {
    stats::optim(t0, objective, control = list(maxit = 500L))
  }
  if (best$value >= .Machine$double.xmax) return(par)
  par[fit] <- from_free(best$par)
  par
}

# The estimate as a start: `par` with its updated parameters (bar those in
# `given`) estimated from the data, kept within the inner part of their
# support so that dispersion around it stays inside.
bq_estimate_start <- function(data, settings, covariance_of, given = character(0)) {
  par <- settings$par
  support <- bq_settings_support(settings)
  drawn <- names(par)[settings$updpar == 1L & !names(par) %in% given]
  z <- data$z
  if ("shape" %in% drawn) {
    a <- bq_estimate_shape(z, data$nal, c(1e-3, support$upper[["shape"]]))
    if (is.finite(a)) par[["shape"]] <- a
  }
  y <- bq_data_correlated(z, data$nal, par[["shape"]])
  par <- bq_estimate_covariance(par, setdiff(drawn, "shape"), support, y, covariance_of)
  par[drawn] <- bq_inside_support(par[drawn], support)
  par
}

# Values pulled into the inner 90% of their support: above 1.05 times a
# lower bound that is not 0, below 0.95 times an upper bound.
bq_inside_support <- function(par, support) {
  lo <- ifelse(support$lower[names(par)] > 0, 1.05 * support$lower[names(par)], 0)
  hi <- 0.95 * support$upper[names(par)]
  stats::setNames(pmin(pmax(par, lo), hi), names(par))
}

# The latent field of a start: x = R^-T y, with y the correlated values of
# the data under the start's shape and R the factor of its covariance; the
# zero field when that covariance does not factorise (the run then reports
# it).
bq_data_field <- function(data, par, covariance_of, dims) {
  x <- array(0, dims)
  r <- bq_covariance_factor(covariance_of, par)
  if (is.null(r)) return(x)
  y <- bq_data_correlated(data$z, data$nal, par[["shape"]])
  field <- backsolve(r, y, transpose = TRUE)
  # The data's slots come first in the state's arrays, allele slowest, even
  # when those are padded.
  x[seq_along(field)] <- field
  x
}

# Elements (populations x alleles) from which the adaptive sampler's field
# starts at the data when no start is given. On adegenet's eHGDP (645,430
# elements) a field started at zero settles where the counts fit worse by
# about 12,000 in log likelihood and does not leave in thousands of
# iterations (bench/field-coupling.md); small panels keep the zero start,
# and their chains the bits they had.
bq_data_start_elements <- 1e5

# The latent start a run uses: the one given, else the data's on large
# panels with the adaptive sampler, else zero (NULL).
bq_default_x_start <- function(x_start, sampler, data) {
  if (!is.null(x_start) || !identical(sampler, "adaptive")) return(x_start)
  if (bq_transform_elements(data) >= bq_data_start_elements) "data" else NULL
}
