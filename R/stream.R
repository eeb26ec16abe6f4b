# Running posterior means and variances of the frequencies and latent values
# of the model's elements (packed, as samples are). The compiled chain folds
# every sample saved after the warm-up into them as it saves it (Welford's
# update), so they take no memory per sample and do not depend on how the
# run was cut into chunks.

bq_moments_new <- function(elements) {
  empty <- list(mean = double(elements), m2 = double(elements))
  list(n = 0, freq = empty, latent = empty)
}

# Means and variances as labelled population x locus x allele arrays.
bq_moments_result <- function(mom, layout) {
  n <- mom$n
  one <- function(part) {
    var <- if (n > 1) part$m2 / (n - 1) else rep(NA_real_, length(part$m2))
    mean <- if (n > 0) part$mean else rep(NA_real_, length(part$mean))
    list(mean = bq_label_packed(mean, layout), var = bq_label_packed(var, layout))
  }
  list(n = n, freq = one(mom$freq), latent = one(mom$latent))
}
