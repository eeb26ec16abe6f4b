# Tables of the effects of the distances: one row per quantity (tidy), the
# whole table as one row (glance). The effects keep only the quantiles
# they were computed at, so an interval of another level needs the effects
# computed again; the table says so rather than inventing one.

#' Tables of the effects of the distances
#'
#' `tidy()` gives one row per quantity of [bq_effects()], `glance()` one
#' row for the whole table, and `as.data.frame()` the table itself as a
#' plain data frame, with the flags of its rows. The columns, in this
#' order, do not change between versions; new ones are only ever added at
#' the end.
#'
#' @section Columns of `tidy()`:
#' * `term`: the quantity and what it is about: `half_distance[geography]`,
#'   `correlation[geography,0.5]` (the correlation at a distance of 0.5 in
#'   geography), `rate[geography]`, `weight` (two distances; with more,
#'   `weight[environment]`, against the first) and `share[geography]`.
#' * `distance`, `quantity`, `at`: as in the effects table.
#' * `estimate`, `std.error`: the posterior mean and standard deviation of
#'   the quantity.
#' * `conf.low`, `conf.high`: the posterior quantiles `(1 - conf.level) / 2`
#'   and `(1 + conf.level) / 2`. They must be among the quantiles the
#'   effects were computed at (`probs` of [bq_effects()]; the default gives
#'   the 90 per cent interval).
#' * `bound`: the parameters the row rests on whose posterior piles against
#'   a prior bound (`"scale[geography] upper"`), or `""`: such a row is set
#'   by the bound, not by the data.
#' * `cannot_separate`: `TRUE` when the row is about a distance whose
#'   correlation with another distance of the model is above 0.7 in
#'   absolute value over the pairs of populations (a `weight` row when
#'   either of its distances is).
#'
#' @section Columns of `glance()`:
#' `model`, `model_label`, `distances` (the names of the model's
#' distances joined by `" + "`), `draws` (the posterior draws the effects
#' rest on), `chains`, `effects` (the number of rows), `bound` (the
#' flagged parameters of every row, joined by `"; "`, or `""`),
#' `distance_correlation` (the largest absolute correlation between two
#' distances of the model, `NA` with fewer than two) and `cannot_separate`
#' (whether it is above 0.7).
#'
#' @param x A `bq_effects` table from [bq_effects()].
#' @param conf.level Level of the interval `conf.low`-`conf.high`.
#' @param row.names,optional As in [as.data.frame()]; `optional` is not used.
#' @param ... Not used.
#' @return A data frame with the columns above; for `as.data.frame()` those
#'   of the effects (`distance`, `quantity`, `at`, `mean`, `sd`, one per
#'   quantile) and `bound`.
#' @seealso [tidy.bq_chain()] for the parameters themselves.
#' @examples
#' set.seed(1)
#' fit <- bq_run(bq_example$counts, bq_example$dist1, bq_example$dist2,
#'               nit = 200, names = c("geography", "environment"),
#'               progress = FALSE)
#' e <- bq_effects(fit, probs = c(0.025, 0.05, 0.5, 0.95, 0.975))
#' tidy(e)
#' tidy(e, conf.level = 0.95)[, c("term", "conf.low", "conf.high")]
#' glance(e)
#' utils::write.csv(tidy(e), tempfile(fileext = ".csv"), row.names = FALSE)
#' @name bq_effects-tables
NULL

#' @rdname bq_effects-tables
#' @export
tidy.bq_effects <- function(x, conf.level = 0.9, ...) {
  probs <- bq_conf_probs(conf.level)
  q <- bq_effects_interval(x, probs)
  tab <- as.data.frame(unclass(x), check.names = FALSE, stringsAsFactors = FALSE)
  entangled <- bq_entangled_distances(attr(x, "distance_correlation"))
  first <- tab$distance[match(TRUE, !is.na(tab$distance))]
  about <- function(i) {
    d <- tab$distance[i]
    if (tab$quantity[i] != "weight") return(d)
    if (is.na(d)) unique(stats::na.omit(tab$distance)) else c(first, d)
  }
  bq_plain_frame(
    term = bq_effects_terms(tab), distance = tab$distance, quantity = tab$quantity,
    at = tab$at, estimate = tab$mean, std.error = tab$sd,
    conf.low = q[, 1L], conf.high = q[, 2L], bound = bq_effects_bound(x),
    cannot_separate = vapply(seq_len(nrow(tab)),
                             function(i) any(about(i) %in% entangled), logical(1)))
}

#' @rdname bq_effects-tables
#' @export
glance.bq_effects <- function(x, ...) {
  model <- attr(x, "model")
  r <- attr(x, "distance_correlation")
  flags <- unlist(strsplit(bq_effects_bound(x), "; ", fixed = TRUE))
  bq_plain_frame(
    model = if (is.null(model)) NA_character_ else model,
    model_label = if (is.null(model)) NA_character_
                  else bq_model_labels(model, attr(x, "distances")),
    distances = paste(unique(stats::na.omit(x$distance)), collapse = " + "),
    draws = as.integer(attr(x, "draws") %||% NA_integer_),
    chains = as.integer(attr(x, "chains") %||% NA_integer_),
    effects = nrow(x), bound = paste(unique(flags), collapse = "; "),
    distance_correlation = bq_largest_correlation(r),
    cannot_separate = length(bq_entangled_distances(r)) > 0L)
}

#' @rdname bq_effects-tables
#' @export
as.data.frame.bq_effects <- function(x, row.names = NULL, optional = FALSE, ...) {
  tab <- as.data.frame(unclass(x), check.names = FALSE, stringsAsFactors = FALSE)
  tab$bound <- bq_effects_bound(x)
  bq_with_row_names(bq_plain_frame(tab), row.names)
}

# The flags of each row; "" for every row of a table that lost them (a
# subset of the rows).
bq_effects_bound <- function(x) {
  bound <- attr(x, "bound")
  if (is.null(bound) || length(bound) != nrow(x)) rep("", nrow(x)) else bound
}

# The two quantile columns of the interval with end probabilities `probs`.
bq_effects_interval <- function(x, probs) {
  cols <- grep("^[0-9.e-]+%$", names(x), value = TRUE)
  have <- as.numeric(sub("%", "", cols, fixed = TRUE)) / 100
  at <- vapply(probs, function(p) {
    k <- which(abs(have - p) < 1e-9)
    if (length(k)) k[1L] else NA_integer_
  }, integer(1))
  if (anyNA(at)) {
    bq_abort("conf.level", sprintf(paste0(
      "asks for the %s and %s quantiles, and the effects were computed at %s ",
      "only: compute them with bq_effects(fit, probs = c(%s, %s)) first."),
      format(probs[1L]), format(probs[2L]),
      if (length(have)) paste(format(have), collapse = ", ") else "none",
      format(probs[1L]), format(probs[2L])))
  }
  do.call(cbind, unname(unclass(x)[cols[at]]))
}

# "half_distance[geography]", "correlation[geography,0.5]", "weight", ...
bq_effects_terms <- function(tab) {
  inside <- ifelse(tab$quantity == "correlation",
                   paste0(tab$distance, ",", as.character(signif(tab$at, 4))),
                   tab$distance)
  as.character(ifelse(is.na(inside), tab$quantity, sprintf("%s[%s]", tab$quantity, inside)))
}
