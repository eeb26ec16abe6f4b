# Tables of a comparison of distance models: one row per model (tidy), the
# comparison as one row (glance). The comparison is a table already
# (as.data.frame()); tidy() gives it the names of broom and adds what the
# verdict reads from it.

#' Tables of a comparison of distance models
#'
#' `as.data.frame()` gives the table of [bq_compare()] as a plain data
#' frame, with the columns described in [print.bq_comparison()]; `tidy()`
#' the same rows with the names of the broom convention and what the
#' verdict reads from them; `glance()` one row for the whole comparison.
#' The columns, in this order, do not change between versions; new ones
#' are only ever added at the end.
#'
#' @section Columns of `tidy()`:
#' One row per model, best first, as in the table.
#' * `term`: the model's code (`"both"`, `"dist1"`, ...); `label`: the
#'   model in words, with the distances' names.
#' * `estimate`, `std.error`: `elpd` and `se` of the table.
#' * `conf.low`, `conf.high`: `estimate` minus and plus
#'   `qnorm((1 + conf.level) / 2)` standard errors.
#' * `elpd_diff`, `se_diff`, `mcse_diff`, `se_folds`, `se_diff_folds`,
#'   `weight`, `nit`, `rhat`, `ess`, `converged`: as in the table.
#' * `best`: `TRUE` for the model that predicts best.
#' * `cannot_separate`: `TRUE` for a model other than the best whose
#'   difference to it is within two paired standard errors: the data do
#'   not tell the two apart.
#' * `supported`: `TRUE` for the model the verdict says the data support
#'   (the simplest of the best and those within two paired standard errors
#'   of it); `NA` in every row while some fit has not converged, when the
#'   comparison gives no verdict.
#'
#' @section Columns of `glance()`:
#' `models` (their number), `best` and `best_label` (the model that
#' predicts best), `supported` and `supported_label` (the model the data
#' support, `NA` while some fit has not converged), `folds`, `split`
#' (`"cells"` or `"copies"`), `chains` (per fit), `cells` (the held-out
#' population-locus cells scored), `seed`, `converged` (whether every fit
#' converged; `NA` when not known) and `distances` (the names of the
#' distances, joined by `" + "`); `NA` where the comparison does not carry
#' the setting.
#'
#' @param x A `bq_comparison` from [bq_compare()].
#' @param conf.level Level of the normal interval `conf.low`-`conf.high`.
#' @param row.names,optional As in [as.data.frame()]; `optional` is not used.
#' @param ... Not used.
#' @return A data frame with the columns above.
#' @examples
#' # A comparison of two models on three cells, made up for the example
#' cells <- cbind(both = c(-3.1, -2.0, -4.2), none = c(-3.9, -2.6, -4.4))
#' cmp <- Brannoquil:::bq_comparison_table(cells)
#' tidy(cmp)
#' glance(cmp)
#' as.data.frame(cmp)
#' utils::write.csv(tidy(cmp), tempfile(fileext = ".csv"), row.names = FALSE)
#' @name bq_comparison-tables
NULL

#' @rdname bq_comparison-tables
#' @export
tidy.bq_comparison <- function(x, conf.level = 0.9, ...) {
  z <- stats::qnorm(bq_conf_probs(conf.level)[2L])
  tab <- as.data.frame.bq_comparison(x)
  verdict <- !any(tab$converged %in% FALSE)
  rest <- tab[setdiff(names(tab), c("model", "label", "elpd", "se"))]
  bq_plain_frame(
    term = tab$model, label = tab$label, estimate = tab$elpd, std.error = tab$se,
    conf.low = tab$elpd - z * tab$se, conf.high = tab$elpd + z * tab$se, rest,
    best = seq_len(nrow(tab)) == which.max(tab$elpd),
    cannot_separate = bq_comparison_ties(x) %in% TRUE,
    supported = if (verdict) seq_len(nrow(tab)) == bq_simplest_supported(x) else NA)
}

#' @rdname bq_comparison-tables
#' @export
glance.bq_comparison <- function(x, ...) {
  tab <- tidy.bq_comparison(x)
  a <- attributes(x)
  pick <- function(v) if (any(v %in% TRUE)) which(v %in% TRUE)[1L] else NA_integer_
  best <- pick(tab$best)
  supported <- pick(tab$supported)
  or_na <- function(v, na = NA) if (is.null(v)) na else v
  bq_plain_frame(
    models = nrow(tab), best = tab$term[best], best_label = tab$label[best],
    supported = tab$term[supported], supported_label = tab$label[supported],
    folds = as.integer(or_na(bq_comparison_folds(x), NA_integer_)),
    split = or_na(a$split, NA_character_),
    chains = as.integer(or_na(a$chains, NA_integer_)),
    cells = if (is.matrix(a$cells)) nrow(a$cells) else NA_integer_,
    seed = as.integer(or_na(a$seed, NA_integer_)),
    converged = if (all(is.na(tab$converged))) NA else all(tab$converged %in% TRUE),
    distances = paste(unname(bq_distance_names(x)), collapse = " + "))
}
