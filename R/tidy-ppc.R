# Tables of the posterior predictive check: one row per pair of populations
# (tidy), the check as one row (glance). The replicated Fst are kept, so an
# interval of any level comes from them.

#' Tables of a posterior predictive check
#'
#' `tidy()` gives one row per pair of populations of [bq_ppc()], `glance()`
#' one row for the whole check, and `as.data.frame()` its table of pairs
#' (`x$pairs`). The columns, in this order, do not change between versions;
#' new ones are only ever added at the end.
#'
#' @section Columns of `tidy()`:
#' * `term`: the pair, `"pop1:pop2"`; `pop1`, `pop2`: its populations.
#' * One column per distance of the model, named by its code (`dist1`,
#'   `dist2`, ...; their names are in `x$settings$distances`): the
#'   distance between the two populations.
#' * `observed`: the pair's Fst in the data.
#' * `estimate`, `std.error`: the mean and standard deviation of the
#'   replicated Fst of the pair.
#' * `conf.low`, `conf.high`: the quantiles `(1 - conf.level) / 2` and
#'   `(1 + conf.level) / 2` of the replicated Fst (with the default 0.9,
#'   the `q05` and `q95` of the check).
#' * `p_upper`, `p_two_sided`: the tail probabilities of the observed Fst,
#'   as in [bq_ppc()].
#' * `outside`: whether the observed Fst lies outside the interval.
#'
#' @section Columns of `glance()`:
#' `model`, `model_label`, `discrepancy`, `draws` (used), `available`
#' (posterior samples there were to draw from), `seed` (`NA` without one),
#' `pairs`, `outside` (pairs outside their interval of level
#' `conf.level`), `outside_share` (their share of the pairs with an
#' observed Fst), `expected_share` (`1 - conf.level`, about what a model
#' that fits gives at most), `mean_fst`, `mean_fst_replicated`,
#' `mean_fst_p` (two-sided), `deviation`, `deviation_replicated` and
#' `deviation_p` (upper): the two overall statistics of the check.
#'
#' @param x A `bq_ppc` from [bq_ppc()].
#' @param conf.level Level of the replicated interval.
#' @param row.names,optional As in [as.data.frame()]; `optional` is not used.
#' @param ... Not used.
#' @return A data frame with the columns above; for `as.data.frame()` the
#'   columns of `x$pairs`.
#' @examples
#' set.seed(1)
#' fit <- bq_run(bq_example$counts, bq_example$dist1, bq_example$dist2,
#'               nit = 200, thin = 2, progress = FALSE,
#'               names = c("geography", "environment"))
#' chk <- bq_ppc(fit, draws = 50, seed = 1)
#' head(tidy(chk))
#' glance(chk)
#' utils::write.csv(tidy(chk), tempfile(fileext = ".csv"), row.names = FALSE)
#' @name bq_ppc-tables
NULL

#' @rdname bq_ppc-tables
#' @export
tidy.bq_ppc <- function(x, conf.level = 0.9, ...) {
  probs <- bq_conf_probs(conf.level)
  p <- x$pairs
  rep <- x$replicated
  q <- bq_column_quantiles(rep, probs)
  outside <- p$observed < q[1L, ] | p$observed > q[2L, ]
  dists <- setdiff(names(p), c("pop1", "pop2", bq_ppc_pair_columns))
  bq_plain_frame(
    term = paste(p$pop1, p$pop2, sep = ":"), p[c("pop1", "pop2", dists)],
    observed = p$observed, estimate = p$replicated,
    std.error = unname(apply(rep, 2L, function(v) {
      if (sum(!is.na(v)) > 1L) stats::sd(v, na.rm = TRUE) else NA_real_
    })),
    conf.low = q[1L, ], conf.high = q[2L, ], p_upper = p$p_upper,
    p_two_sided = p$p_two_sided, outside = !is.na(outside) & outside)
}

#' @rdname bq_ppc-tables
#' @export
glance.bq_ppc <- function(x, conf.level = 0.9, ...) {
  tab <- tidy.bq_ppc(x, conf.level)
  st <- x$settings
  ov <- x$overall
  known <- sum(!is.na(tab$observed) & !is.na(tab$conf.low))
  bq_plain_frame(
    model = st$model, model_label = bq_model_labels(st$model, st$distances),
    discrepancy = st$discrepancy, draws = as.integer(st$draws),
    available = as.integer(st$available),
    seed = if (is.null(st$seed)) NA_integer_ else as.integer(st$seed),
    pairs = nrow(tab), outside = sum(tab$outside),
    outside_share = if (known) sum(tab$outside) / known else NA_real_,
    expected_share = 1 - conf.level,
    mean_fst = ov["mean_fst", "observed"], mean_fst_replicated = ov["mean_fst", "replicated"],
    mean_fst_p = ov["mean_fst", "p"], deviation = ov["deviation", "observed"],
    deviation_replicated = ov["deviation", "replicated"], deviation_p = ov["deviation", "p"])
}

#' @rdname bq_ppc-tables
#' @export
as.data.frame.bq_ppc <- function(x, row.names = NULL, optional = FALSE, ...) {
  bq_with_row_names(bq_plain_frame(x$pairs), row.names)
}

# The columns of the table of pairs after the populations' distances.
bq_ppc_pair_columns <- c("observed", "replicated", "q05", "q95", "p_upper", "p_two_sided")
