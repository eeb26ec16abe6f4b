# The same chain written the straightforward way in R: matrices over all
# (population, allele) columns, BLAS products, vectorised pnorm/qgamma and
# a loop over loci.  It makes the same host calls and the same number of
# draws as the compiled chain, but it is not meant to match it bit for bit
# (its sums go through BLAS and sum()); it is what a user could write
# instead of the compiled chain.

plain_chain <- function(d, start, nit) {
  step <- 0.009999999776482582
  npop <- d$npop
  loc <- rep(seq_len(d$nloc), d$nal)
  cols <- split(seq_along(loc), loc)
  take <- function(a) {
    do.call(cbind, lapply(seq_len(d$nloc),
                          function(l) a[, l, seq_len(d$nal[l]), drop = TRUE]))
  }
  X <- matrix(take(d$x), npop)
  Z <- matrix(as.double(take(d$z)), npop)
  lower <- c(0, 0, 0, 0, 0)
  upper <- start$upper
  updated <- which(start$updpar == 1L)

  factor_of <- function(p) {
    K <- (1 - p[5]) * exp(-(d$dist1 / p[2])^p[4])
    diag(K) <- diag(K) + p[5]
    chol(K)
  }
  normalise <- function(G, groups) {
    S <- t(rowsum(t(G), groups, reorder = FALSE))
    G / S[, match(groups, unique(groups)), drop = FALSE]
  }
  freqs <- function(R, X, shape, groups) {
    normalise(stats::qgamma(stats::pnorm(crossprod(R, X)), shape), groups)
  }
  accept_prob <- function(s) {
    h <- exp(s)
    if (is.nan(h) || h > 1) 1 else h
  }

  par <- start$par
  R <- factor_of(par)
  F <- freqs(R, X, par[1], loc)
  for (iter in seq_len(nit)) {
    # covariance parameters
    prop <- par
    u <- stats::runif(1)
    j <- updated[ceiling(u * length(updated))]
    prop[j] <- par[j] + stats::runif(1, -step, step)
    inside <- all(prop[1:4] > lower[1:4]) && prop[5] >= 0 && all(prop <= upper)
    if (inside) {
      Rp <- factor_of(prop)
      Fp <- freqs(Rp, X, prop[1], loc)
      if (accept_prob(sum(Z * log(Fp / F))) >= stats::runif(1)) {
        par <- prop
        R <- Rp
        F <- Fp
      }
    }
    # latent field, locus by locus
    for (l in seq_len(d$nloc)) {
      cl <- cols[[l]]
      Xl <- X[, cl, drop = FALSE]
      Xp <- Xl + matrix(stats::rnorm(length(Xl), 0, step), npop)
      Gp <- stats::qgamma(stats::pnorm(crossprod(R, Xp)), par[1])
      Fp <- Gp / rowSums(Gp)
      s <- sum(Z[, cl] * log(Fp / F[, cl])) - 0.5 * sum(Xp^2 - Xl^2)
      if (accept_prob(s) >= stats::runif(1)) {
        X[, cl] <- Xp
        F[, cl] <- Fp
      }
    }
  }
  list(par = par, X = X, F = F)
}
