# Tables of the inputs the package makes: distances between populations
# (one row per pair) and simulated data (one row per parameter, the counts
# in the long form bq_run() reads).

#' Tables of distances and of simulated data
#'
#' For a `bq_distances` object ([bq_environment()]): `tidy()` and
#' `as.data.frame()` give one row per pair of populations, `glance()` one
#' row for the set. For a `bq_simulation` ([bq_simulate()]): `tidy()` gives
#' one row per parameter the data were drawn with, so that it can be set
#' beside [tidy()][tidy.bq_chain()] of a chain fitted to them, `glance()`
#' one row, and `as.data.frame()` the counts in the long form that
#' [bq_run()] reads. The columns, in this order, do not change between
#' versions; new ones are only ever added at the end.
#'
#' @section Columns:
#' * `tidy()` and `as.data.frame()` of distances: `pop1`, `pop2`, then one
#'   column per distance, named as the distances are.
#' * `glance()` of distances: `distances` (their number), `populations`,
#'   `pairs`, `distance_correlation` (the largest absolute correlation
#'   between two of them over the pairs, `NA` with fewer than two) and
#'   `cannot_separate` (whether it is above 0.7).
#' * `tidy()` of a simulation: `term` (named as a chain's parameters are),
#'   `code` and `value`, for the parameters the model uses.
#' * `glance()` of a simulation: `model`, `populations`, `loci`, `alleles`
#'   (over all loci) and `copies` (allele copies drawn, over every
#'   population and locus).
#' * `as.data.frame()` of a simulation: `population`, `locus`, `allele`
#'   and `count`, one row per population, locus and allele of the locus.
#'
#' @param x A `bq_distances` or a `bq_simulation` object.
#' @param row.names,optional As in [as.data.frame()]; `optional` is not used.
#' @param ... Not used.
#' @return A data frame with the columns above.
#' @examples
#' sim <- bq_simulate(6, nloc = 3, par = c(shape = 1, scale1 = 0.4), size = 20,
#'                    seed = 1)
#' tidy(sim)
#' glance(sim)
#' head(as.data.frame(sim))
#' env <- data.frame(temperature = c(10, 12, 15, 9),
#'                   rain = c(800, 650, 500, 900),
#'                   row.names = c("a", "b", "c", "d"))
#' d <- bq_environment(env)
#' tidy(d)
#' glance(d)
#' @name bq_data-tables
NULL

#' @rdname bq_data-tables
#' @export
tidy.bq_distances <- function(x, ...) {
  mats <- unclass(x)
  if (!length(mats)) return(bq_plain_frame(pop1 = character(0), pop2 = character(0)))
  n <- nrow(mats[[1L]])
  pops <- rownames(mats[[1L]])
  if (is.null(pops)) pops <- as.character(seq_len(n))
  up <- which(upper.tri(mats[[1L]]), arr.ind = TRUE)
  up <- up[order(up[, "row"], up[, "col"]), , drop = FALSE]
  values <- lapply(mats, function(m) as.numeric(m[up]))
  bq_plain_frame(pop1 = pops[up[, "row"]], pop2 = pops[up[, "col"]], values)
}

#' @rdname bq_data-tables
#' @export
glance.bq_distances <- function(x, ...) {
  mats <- unclass(x)
  r <- if (length(mats) >= 2L) bq_distance_correlations(mats)
  n <- if (length(mats)) nrow(mats[[1L]]) else 0L
  bq_plain_frame(distances = length(mats), populations = n, pairs = n * (n - 1L) / 2L,
                 distance_correlation = bq_largest_correlation(r),
                 cannot_separate = length(bq_entangled_distances(r)) > 0L)
}

#' @rdname bq_data-tables
#' @export
as.data.frame.bq_distances <- function(x, row.names = NULL, optional = FALSE, ...) {
  bq_with_row_names(tidy.bq_distances(x), row.names)
}

#' @rdname bq_data-tables
#' @export
tidy.bq_simulation <- function(x, ...) {
  # Only the parameters of the model, as a chain shows them.
  par <- x$par[bq_shown_parameters(list(par = x$par, model = x$model,
                                        distances = x$distances))]
  codes <- names(par)
  given <- names(x$distances)
  names <- if (is.null(given)) bq_default_distance_names
           else stats::setNames(given, bq_distance_codes(length(given)))
  bq_plain_frame(term = bq_parameter_display(codes, names), code = codes,
                 value = unname(as.numeric(par)))
}

#' @rdname bq_data-tables
#' @export
glance.bq_simulation <- function(x, ...) {
  counts <- x$counts
  nal <- apply(counts, 2L, function(l) sum(colSums(!is.na(l)) > 0L))
  bq_plain_frame(model = x$model, populations = dim(counts)[1L], loci = dim(counts)[2L],
                 alleles = as.integer(sum(nal)), copies = sum(counts, na.rm = TRUE))
}

#' @rdname bq_data-tables
#' @export
as.data.frame.bq_simulation <- function(x, row.names = NULL, optional = FALSE, ...) {
  counts <- x$counts
  dn <- dimnames(counts)
  cells <- which(!is.na(counts), arr.ind = TRUE)
  cells <- cells[order(cells[, 2L], cells[, 1L], cells[, 3L]), , drop = FALSE]
  name <- function(k) {
    v <- dn[[k]]
    if (is.null(v)) as.character(seq_len(dim(counts)[k])) else v
  }
  tab <- bq_plain_frame(population = name(1L)[cells[, 1L]], locus = name(2L)[cells[, 2L]],
                        allele = name(3L)[cells[, 3L]], count = as.integer(counts[cells]))
  bq_with_row_names(tab, row.names)
}
