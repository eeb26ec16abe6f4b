# Running posterior means and variances of the frequencies and latent values,
# merged one block of samples at a time (the pairwise update of Chan, Golub
# and LeVeque), so a long run never holds more than one call's samples.

bq_moments_new <- function(nslot) {
  empty <- list(mean = double(nslot), m2 = double(nslot))
  list(n = 0, freq = empty, latent = empty)
}

bq_moments_add <- function(mom, res) {
  m <- nrow(res$freq)
  if (m == 0L) return(mom)
  mom$freq <- bq_moments_merge(mom$freq, mom$n, res$freq)
  mom$latent <- bq_moments_merge(mom$latent, mom$n, res$latent)
  mom$n <- mom$n + m
  mom
}

bq_moments_merge <- function(acc, n, block) {
  m <- nrow(block)
  mean_b <- colMeans(block)
  dev <- block - rep(mean_b, each = m)
  total <- n + m
  delta <- mean_b - acc$mean
  list(mean = acc$mean + delta * (m / total),
       m2 = acc$m2 + colSums(dev * dev) + delta * delta * (n * m / total))
}

# Means and variances as labelled population x locus x allele arrays.
bq_moments_result <- function(mom, shape) {
  n <- mom$n
  one <- function(part) {
    var <- if (n > 1) part$m2 / (n - 1) else rep(NA_real_, length(part$m2))
    mean <- if (n > 0) part$mean else rep(NA_real_, length(part$mean))
    list(mean = bq_label_slots(mean, shape), var = bq_label_slots(var, shape))
  }
  list(n = n, freq = one(mom$freq), latent = one(mom$latent))
}
