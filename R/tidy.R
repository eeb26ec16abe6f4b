# Results as tables in the convention of broom: tidy() one row per term
# (parameter, effect, pair of populations, model), glance() one row per
# result. The tables are plain data frames: a tibble would add a
# dependency for no column it could hold that a data frame cannot, and
# tibble::as_tibble() turns them into one for those who want it. Their
# columns are fixed by these files and documented on one page per class;
# the numbers in them are those the summaries and prints give, computed by
# the same functions.

#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics glance
#' @export
generics::glance

# The probabilities of the lower and upper ends of the equal-tailed
# interval of level `conf.level`.
bq_conf_probs <- function(conf.level) {
  if (!is.numeric(conf.level) || length(conf.level) != 1L || is.na(conf.level) ||
      conf.level <= 0 || conf.level >= 1) {
    bq_abort("conf.level", "must be a single number between 0 and 1 (exclusive), not ",
             bq_describe(conf.level), ".")
  }
  c((1 - conf.level) / 2, (1 + conf.level) / 2)
}

# Names of the distances in a pair whose correlation over the pairs of
# populations is above the alert level: their effects cannot be separated
# well. `r` is a matrix of bq_distance_correlations(), or NULL.
bq_entangled_distances <- function(r) {
  if (is.null(r) || nrow(r) < 2L) return(character(0))
  close <- bq_correlated_pairs(r)
  unique(c(close$first, close$second))
}

# The largest absolute correlation between two different distances of `r`,
# NA with fewer than two or when none is defined.
bq_largest_correlation <- function(r) {
  if (is.null(r) || nrow(r) < 2L) return(NA_real_)
  v <- abs(r[upper.tri(r)])
  if (all(is.na(v))) NA_real_ else max(v, na.rm = TRUE)
}

# The correlations between the distances a fit's model uses, or NULL.
bq_fit_distance_correlation <- function(fit) {
  mats <- bq_chain_distances(fit)
  if (length(mats) >= 2L) bq_distance_correlations(mats)
}

# A data frame without row names, strings kept as strings.
bq_plain_frame <- function(...) {
  out <- data.frame(..., check.names = FALSE, stringsAsFactors = FALSE)
  rownames(out) <- NULL
  out
}

# The `row.names` argument of as.data.frame() methods applied to `tab`.
bq_with_row_names <- function(tab, row.names) {
  if (!is.null(row.names)) rownames(tab) <- row.names
  tab
}
