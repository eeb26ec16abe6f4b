# Tables of one chain and of several: the posterior summaries of the
# parameters (tidy) and the run as one row (glance). The numbers come from
# summary(), so that a table written to a file says what the print says.

#' Tables of a chain
#'
#' `tidy()` gives one row per parameter of a [bq_run()] chain, `glance()`
#' one row for the whole chain, and `as.data.frame()` the table of
#' [summary()][summary.bq_chain()] as a plain data frame, a column naming
#' the parameters. All three leave out the warm-up samples unless
#' `warmup = TRUE`. The tables are plain data frames (`tibble::as_tibble()`
#' makes tibbles of them); their columns, in this order, do not change
#' between versions, and new ones are only ever added at the end.
#'
#' @section Columns of `tidy()`:
#' * `term`: the parameter's name: `shape`, `scale1`, `scale2`, ...,
#'   `power`, `nugget`, or `scale[geography]` when the distances were named
#'   (see `names` in [bq_run()]); only the parameters the model uses.
#' * `code`: its code (`shape`, `scale1`, ...), whatever the distances' names.
#' * `estimate`, `std.error`: the posterior mean and standard deviation
#'   (the `mean` and `sd` of the summary).
#' * `conf.low`, `conf.high`: the equal-tailed posterior interval of level
#'   `conf.level`, the quantiles `(1 - conf.level) / 2` and
#'   `(1 + conf.level) / 2`.
#' * `rhat`, `rhat_segments`, `ess_bulk`, `ess_tail`: the split R-hat, the
#'   R-hat over four segments of the chain, and the bulk and tail
#'   effective sample sizes, as in the summary.
#' * `mcse`: the Monte Carlo standard error of the mean
#'   ([posterior::mcse_mean()]).
#' * `updated`: whether the chain updates the parameter.
#' * `bound`: `"upper"`, `"lower"` (or both) when the posterior piles
#'   against that bound of its prior, else `""` (see section What the data
#'   cannot tell of [summary.bq_chain()]).
#' * `cannot_separate`: `TRUE` for the scale of a distance whose
#'   correlation with another distance of the model, over the pairs of
#'   populations, is above 0.7 in absolute value: the data cannot tell well
#'   which of the two explains the differentiation.
#' * `status`: `"ok"`, `"fixed"` or what failed (`"rhat"`, `"ess"`,
#'   `"rhat, ess"`), by the thresholds of the summary (R-hat at most
#'   1.01, bulk and tail ESS at least 400).
#' * `converged`: `status == "ok"`; `NA` for a parameter not updated.
#'
#' @section Columns of `glance()`:
#' * `model`: the model's code (`"both"`, `"dist1"`, ...); `model_label`:
#'   the model in words, with the distances' names.
#' * `distances`: the names of the distances the model uses, joined by
#'   `" + "` (`""` for none).
#' * `sampler`, `iterations`, `warmup`, `thin`: as run.
#' * `chains`: 1; `draws`: the samples the other columns rest on;
#'   `seed`: `NA` (a chain's random state is in `$seed`).
#' * `populations`, `loci`: the size of the data.
#' * `max_rhat`: the largest R-hat the statuses go by over the updated
#'   parameters (for one chain, the larger of `rhat` and `rhat_segments`);
#'   `min_ess_bulk`, `min_ess_tail`: the smallest effective sample sizes;
#'   `NA` when one cannot be computed.
#' * `converged`: whether every updated parameter has status `"ok"`.
#' * `bound`: the parameters whose posterior piles against a prior bound,
#'   with the bound (`"scale[geography] upper; power lower"`), or `""`.
#' * `distance_correlation`: the largest absolute correlation between two
#'   distances of the model over the pairs of populations (`NA` with fewer
#'   than two); `cannot_separate`: whether it is above 0.7.
#' * `faults`: the number of numerical faults met; `unusable`: whether they
#'   number more than half the iterations (see section Numerical faults of
#'   [summary.bq_chain()]); `interrupted`: whether the run was interrupted.
#'
#' @param x A `bq_chain` from [bq_run()].
#' @param conf.level Level of the posterior interval `conf.low`-`conf.high`.
#' @param warmup `TRUE` to include the samples of the warm-up.
#' @param row.names,optional As in [as.data.frame()]; `optional` is not used.
#' @param ... Not used.
#' @return A data frame: for `tidy()` one row per parameter, for `glance()`
#'   one row, with the columns above; for `as.data.frame()` the columns of
#'   `summary(x)$statistics` after a column `parameter`.
#' @seealso [tidy.bq_chains()] for several chains, [tidy.bq_effects()],
#'   [tidy.bq_ppc()], [tidy.bq_comparison()].
#' @examples
#' set.seed(3)
#' fit <- bq_run(bq_example$counts, bq_example$dist1, bq_example$dist2,
#'               nit = 200, names = c("geography", "environment"),
#'               progress = FALSE)
#' tidy(fit)
#' tidy(fit, conf.level = 0.5)[, c("term", "conf.low", "conf.high")]
#' glance(fit)
#' # Tables to hand on, as CSV files
#' out <- tempfile(fileext = ".csv")
#' utils::write.csv(tidy(fit), out, row.names = FALSE)
#' utils::write.csv(glance(fit), tempfile(fileext = ".csv"), row.names = FALSE)
#' utils::read.csv(out)[, 1:4]
#' @name bq_chain-tables
NULL

#' @rdname bq_chain-tables
#' @export
tidy.bq_chain <- function(x, conf.level = 0.9, warmup = FALSE, ...) {
  probs <- bq_conf_probs(conf.level)
  s <- summary.bq_chain(x, probs = probs, warmup = warmup)
  st <- s$statistics
  trace <- as.matrix(bq_kept_trace(x, warmup))
  q <- st[paste0(100 * probs, "%")]
  bq_parameter_table(x, rownames(st), st, q, mcse = bq_mcse_means(trace[, rownames(st),
                                                                      drop = FALSE]),
                     rhat_segments = st$rhat_segments)
}

#' @rdname bq_chain-tables
#' @export
glance.bq_chain <- function(x, warmup = FALSE, ...) {
  tab <- tidy.bq_chain(x, warmup = warmup)
  bq_run_glance(x, tab, draws = sum(bq_kept(x, warmup)),
                rhat = pmax(tab$rhat, tab$rhat_segments))
}

#' @rdname bq_chain-tables
#' @export
as.data.frame.bq_chain <- function(x, row.names = NULL, optional = FALSE, warmup = FALSE,
                                   ...) {
  st <- summary.bq_chain(x, warmup = warmup)$statistics
  bq_with_row_names(bq_plain_frame(parameter = rownames(st), st), row.names)
}

#' Tables of several chains
#'
#' `tidy()` gives one row per parameter of a [bq_chains()] result, from the
#' samples of all chains pooled, `glance()` one row for the run, and
#' `as.data.frame()` the table of [summary()][summary.bq_chains()] as a
#' plain data frame. All three leave out each chain's warm-up (and the
#' samples up to `burnin`) as the summary does. The columns, in this order,
#' do not change between versions; new ones are only ever added at the end.
#'
#' @section Columns of `tidy()`:
#' Those of [tidy.bq_chain()] but `rhat_segments`: `term`, `code`,
#' `estimate`, `std.error`, `conf.low`, `conf.high`, `rhat`, `ess_bulk`,
#' `ess_tail`, `mcse`, `updated`, `bound`, `cannot_separate`, `status` and
#' `converged`, the R-hat and effective sample sizes being those over the
#' chains ([posterior::summarise_draws()]) and `estimate`, `std.error`,
#' `rhat`, `ess_bulk`, `ess_tail`, `bound` and `status` the `mean`, `sd`,
#' `rhat`, `ess_bulk`, `ess_tail`, `bound` and `status` of the summary.
#'
#' @section Columns of `glance()`:
#' Those of [glance.bq_chain()]: `model`, `model_label`, `distances`,
#' `sampler`, `iterations`, `warmup`, `thin`, `chains` (their number),
#' `draws` (the samples of all chains pooled), `seed` (the seed the chains'
#' streams come from), `populations`, `loci`, `max_rhat` (over the chains),
#' `min_ess_bulk`, `min_ess_tail`, `converged`, `bound`,
#' `distance_correlation`, `cannot_separate`, `faults` (over all the
#' chains), `unusable` and `interrupted` (of any chain).
#'
#' @param x A `bq_chains` object.
#' @inheritParams bq_chain-tables
#' @param burnin Iterations at the start of every chain left out besides
#'   the warm-up, as in [summary.bq_chains()].
#' @return A data frame: for `tidy()` one row per parameter, for `glance()`
#'   one row; for `as.data.frame()` the columns of the summary (`variable`,
#'   `mean`, `sd`, `q5`, `q95`, `rhat`, `ess_bulk`, `ess_tail`, `status`,
#'   `bound`).
#' @seealso [tidy.bq_chain()] for the columns in detail.
#' @examples
#' fit <- bq_chains(bq_example$counts, bq_example$dist1, bq_example$dist2,
#'                  chains = 2, nit = 200, seed = 1)
#' tidy(fit)
#' glance(fit)[, c("chains", "draws", "max_rhat", "converged")]
#' @name bq_chains-tables
NULL

#' @rdname bq_chains-tables
#' @export
tidy.bq_chains <- function(x, conf.level = 0.9, burnin = 0, warmup = FALSE, ...) {
  probs <- bq_conf_probs(conf.level)
  s <- summary.bq_chains(x, burnin = burnin, warmup = warmup)
  draws <- as_draws_array.bq_chains(x, burnin, warmup)
  pooled <- posterior::as_draws_matrix(draws)
  q <- t(vapply(s$variable, function(p) {
    stats::quantile(as.numeric(pooled[, p]), probs, names = FALSE)
  }, numeric(2)))
  mcse <- vapply(s$variable, function(p) {
    bq_mcse_mean(posterior::extract_variable_matrix(draws, p))
  }, numeric(1))
  bq_parameter_table(x, s$variable, bq_plain_summary(s), q, mcse = unname(mcse))
}

#' @rdname bq_chains-tables
#' @export
glance.bq_chains <- function(x, burnin = 0, warmup = FALSE, ...) {
  tab <- tidy.bq_chains(x, burnin = burnin, warmup = warmup)
  draws <- sum(vapply(bq_chain_traces(x, burnin, warmup), nrow, integer(1)))
  bq_run_glance(x, tab, draws = draws, rhat = tab$rhat)
}

#' @rdname bq_chains-tables
#' @export
as.data.frame.bq_chains <- function(x, row.names = NULL, optional = FALSE, burnin = 0,
                                    warmup = FALSE, ...) {
  tab <- bq_plain_summary(summary.bq_chains(x, burnin = burnin, warmup = warmup))
  bq_with_row_names(tab, row.names)
}

# The summary of several chains as a plain data frame: the columns
# posterior made lose its printing classes, so that a table written to a
# file or read without posterior loaded holds the numbers they are.
bq_plain_summary <- function(x) {
  plain <- lapply(unclass(x), function(v) if (is.double(v)) as.vector(unclass(v)) else v)
  as.data.frame(plain, stringsAsFactors = FALSE)
}

# The Monte Carlo standard error of the mean of draws `v` (a vector, or an
# iterations x chains matrix); NA where posterior cannot estimate it.
bq_mcse_mean <- function(v) {
  if (NROW(v) < bq_min_samples || length(unique(as.vector(v))) < 2L) return(NA_real_)
  bq_uncapped(posterior::mcse_mean(v))
}

bq_mcse_means <- function(trace) {
  vapply(seq_len(ncol(trace)), function(j) bq_mcse_mean(trace[, j]), numeric(1))
}

# The tidy table of the parameters `terms` of a fit, from its summary
# table `st` (mean, sd, rhat, ess_bulk, ess_tail, bound, status, in the
# order of `terms`), the interval's quantiles `q` (two columns) and the
# Monte Carlo errors `mcse`; `rhat_segments` only for one chain.
bq_parameter_table <- function(fit, terms, st, q, mcse, rhat_segments = NULL) {
  chain <- bq_fit_chains(fit)[[1L]]
  updated <- terms %in% bq_fit_updated(fit)
  scales <- bq_scale_parameters(fit)
  entangled <- scales[intersect(names(scales),
                                bq_entangled_distances(bq_fit_distance_correlation(fit)))]
  tab <- bq_plain_frame(
    term = terms,
    code = bq_match_parameters(terms, bq_chain_codes(chain), bq_distance_names(chain)),
    estimate = st$mean, std.error = st$sd,
    conf.low = unname(q[, 1L]), conf.high = unname(q[, 2L]), rhat = st$rhat)
  if (!is.null(rhat_segments)) tab$rhat_segments <- rhat_segments
  tab$ess_bulk <- st$ess_bulk
  tab$ess_tail <- st$ess_tail
  tab$mcse <- mcse
  tab$updated <- updated
  tab$bound <- st$bound
  tab$cannot_separate <- terms %in% entangled
  tab$status <- st$status
  tab$converged <- ifelse(st$status == "fixed", NA, st$status == "ok")
  tab
}

# One row about a run of one chain or several, from its tidy table `tab`
# and the R-hat each status went by.
bq_run_glance <- function(fit, tab, draws, rhat) {
  runs <- bq_fit_chains(fit)
  first <- runs[[1L]]
  model <- bq_fit_model(fit)
  upd <- tab$updated
  worst <- function(v, f) if (!length(v) || anyNA(v)) NA_real_ else f(v)
  flagged <- nzchar(tab$bound)
  r <- bq_fit_distance_correlation(fit)
  largest <- bq_largest_correlation(r)
  faults <- sum(vapply(runs, function(ch) sum(ch$diagnostics$labels), numeric(1)))
  bq_plain_frame(
    model = model, model_label = bq_model_labels(model, bq_distance_names(fit)),
    distances = paste(unname(bq_model_distance_names(fit)), collapse = " + "),
    sampler = if (is.null(first$sampler)) "fixed" else first$sampler,
    iterations = max(vapply(runs, function(ch) as.numeric(ch$iterations), numeric(1))),
    warmup = bq_warmup_length(first), thin = as.integer(first$state$args$thin),
    chains = length(runs), draws = as.integer(draws),
    seed = if (inherits(fit, "bq_chains")) as.integer(fit$seed) else NA_integer_,
    populations = first$layout$npop, loci = first$layout$nloc,
    max_rhat = worst(rhat[upd], max), min_ess_bulk = worst(tab$ess_bulk[upd], min),
    min_ess_tail = worst(tab$ess_tail[upd], min),
    converged = any(upd) && all(tab$status[upd] == "ok"),
    bound = paste(sprintf("%s %s", tab$term[flagged], tab$bound[flagged]), collapse = "; "),
    distance_correlation = largest,
    cannot_separate = length(bq_entangled_distances(r)) > 0L,
    faults = faults,
    unusable = any(vapply(runs, function(ch) bq_unusable(ch$diagnostics, ch$iterations),
                          logical(1))),
    interrupted = any(vapply(runs, function(ch) isTRUE(ch$diagnostics$interrupted),
                             logical(1))))
}
