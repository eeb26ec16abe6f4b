# How far the distances of a model go together over the pairs of
# populations. Two distances that rise and fall together over the pairs
# explain the same differences between populations, so the data can trade
# the scale of one against the other: their effects, weights and shares are
# then poorly separated, however long the chain.

# Above this absolute correlation the summaries say so.
bq_distance_correlation_max <- 0.7

# Symmetric matrix of the Pearson correlations, over the pairs i < j, of
# the distance matrices in the named list `mats`; NA where a distance does
# not vary over the pairs.
bq_pairwise_distance_correlation <- function(mats) {
  nm <- names(mats)
  if (is.null(nm)) nm <- sprintf("distance %d", seq_along(mats))
  pairs <- vapply(mats, function(m) m[upper.tri(m)],
                  numeric(sum(upper.tri(mats[[1L]]))))
  pairs <- matrix(pairs, ncol = length(mats))
  flat <- apply(pairs, 2L, function(v) length(unique(v)) < 2L)
  r <- matrix(NA_real_, length(mats), length(mats), dimnames = list(nm, nm))
  ok <- !flat
  if (any(ok) && nrow(pairs) > 1L) {
    r[ok, ok] <- stats::cor(pairs[, ok, drop = FALSE])
  }
  diag(r) <- 1
  r
}

# One line per pair of distances, and the warning for those above the
# threshold; nothing for a model with fewer than two distances.
bq_distance_correlation_lines <- function(r) {
  if (is.null(r) || nrow(r) < 2L) return(character(0))
  up <- which(upper.tri(r), arr.ind = TRUE)
  lines <- character(0)
  for (k in seq_len(nrow(up))) {
    a <- rownames(r)[up[k, 1L]]
    b <- colnames(r)[up[k, 2L]]
    v <- r[up[k, 1L], up[k, 2L]]
    line <- sprintf("  %s and %s: %s", a, b,
                    if (is.na(v)) "not defined (a distance does not vary)"
                    else format(round(v, 2), nsmall = 2))
    if (!is.na(v) && abs(v) > bq_distance_correlation_max) {
      line <- paste0(line, sprintf(
        " - above %s: their effects cannot be separated well",
        format(bq_distance_correlation_max)))
    }
    lines <- c(lines, line)
  }
  c("Correlation between the distances over the pairs of populations:", lines)
}
