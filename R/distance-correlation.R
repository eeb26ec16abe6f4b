# How far the distances of a model go together over the pairs of
# populations. Two distances that rise and fall together over the pairs
# explain the same differences between populations, so the data can trade
# the scale of one against the other: their effects, weights and shares are
# then poorly separated, however long the chain. The correlations are
# those of bq_distance_correlations(), flagged above bq_correlation_alert.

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
    if (!is.na(v) && abs(v) > bq_correlation_alert) {
      line <- paste0(line, sprintf(
        " - above %s: their effects cannot be separated well",
        format(bq_correlation_alert)))
    }
    lines <- c(lines, line)
  }
  c("Correlation between the distances over the pairs of populations:", lines)
}
