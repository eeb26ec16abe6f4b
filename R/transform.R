#' The transform from correlated values to gamma values
#'
#' Frequencies are gamma values normalised over the alleles, and each gamma
#' value is the transform `qgamma(pnorm(y), shape)` of a correlated latent
#' value `y`. Nearly all of a chain's time goes into this transform, so the
#' adaptive sampler can take it from a table instead (`bq_run(transform =
#' "table")`); `bq_transform()` shows either, so that its accuracy can be
#' seen.
#'
#' `method = "exact"` calls R's functions as the fixed chain does:
#' `qgamma(pnorm(y), shape)`, bit for bit.
#'
#' `method = "table"` builds the table of `shape` (769 quantiles) and
#' evaluates `y` through it, as the sampler does. The table holds
#' `h(y) = log qgamma(pnorm(y), shape)` and its first two derivatives, exact
#' from R's `dnorm()` and `dgamma()`, at the nodes -8, -8 + 1/64, ..., 4,
#' and evaluates `exp(h(y))` by quintic Hermite interpolation between them:
#' one polynomial and one exponential, no distribution function. Over
#' `[-8, 4]` it agrees with `qgamma(pnorm(y), shape)` to within 5e-13
#' (relative) for shapes from 0.005 to 1e5, and 1e-12 down to 0.001; most
#' of that is the rounding of `pnorm(y)` near 4 in R's own values and of
#' `log(G)` where `G` is tiny.
#'
#' Outside the table R's functions are called, in the tail where each keeps
#' its precision:
#' * below -8, `qgamma(pnorm(y), shape)`, as the fixed chain; so too where
#'   the quantile of a node would fall below the smallest normal double
#'   (small shapes at low `y`, for instance below -3.1 at shape 0.01), so
#'   that a gamma value is 0 exactly where R's is;
#' * above 4, `qgamma(pnorm(y, lower.tail = FALSE), shape, lower.tail =
#'   FALSE)`. The fixed chain's `qgamma(pnorm(y), shape)` gets `pnorm(y)`
#'   to the absolute precision of a double only: from about `y = 5` the
#'   small probability `1 - pnorm(y)` it depends on has lost digits, the
#'   gamma value becomes a staircase in `y`, and once `pnorm(y)` rounds to
#'   1 (near `y = 8.3`) it is infinite. The upper tail keeps full precision
#'   up to about `y = 37`, and is the same function as the table's (whose
#'   nodes above 0 use it too), so the table's transform is one smooth
#'   curve, within a few 1e-13 of the true one (3e-14 from shape 1 up).
#' @param y Correlated values, a numeric vector (or array; its attributes
#'   are kept).
#' @param shape The gamma shape, one number.
#' @param method `"table"` or `"exact"`.
#' @return The gamma values, with the attributes of `y`.
#' @seealso [bq_run()], whose `transform` argument selects the table.
#' @examples
#' y <- seq(-8, 4, by = 0.001)
#' exact <- bq_transform(y, 2.5, "exact")
#' identical(exact, qgamma(pnorm(y), 2.5))
#' max(abs(bq_transform(y, 2.5) / exact - 1))
#' # Beyond the table's range, the upper tail keeps its precision:
#' bq_transform(9, 2.5)
#' bq_transform(9, 2.5, "exact")
#' @export
bq_transform <- function(y, shape, method = c("table", "exact")) {
  method <- bq_match_choice(method, c("table", "exact"), "method")
  if (!is.numeric(y)) bq_abort("y", "must be numeric, not ", bq_describe(y), ".")
  if (!is.numeric(shape) || length(shape) != 1L) {
    bq_abort("shape", "must be one number, not ", bq_describe(shape), ".")
  }
  values <- .Call("bq_gamma_values", as.double(y), as.double(shape),
                  identical(method, "table"), PACKAGE = "Brannoquil")
  attributes(values) <- attributes(y)
  values
}

# d log G / dy as the table's interpolant gives it (the slope the Langevin
# moves use), NA outside the table.
bq_transform_slope <- function(y, shape) {
  .Call("bq_gamma_log_slopes", as.double(y), as.double(shape), PACKAGE = "Brannoquil")
}

bq_transform_choices <- c("auto", "table", "exact")

# Values of the transform's entry in the compiled configuration.
bq_transform_codes <- c(exact = 0, table = 1)

# Elements (populations x alleles) from which "auto" takes the table.  A
# table costs 769 quantiles, built once per call and once for each shape a
# move proposes or accepts (up to two per iteration when the shape is
# updated), against two transforms per element and iteration, each about
# 50 times cheaper by the table.  Measured in bench/transform.md with the
# shape updated: the two break even near 300 elements, and from 1,000 the
# table makes whole iterations more than twice as fast (the bundled
# example, 492 elements, keeps R's calls).
bq_table_threshold <- 1000

# "table" or "exact", as the run will use it.
bq_resolve_transform <- function(transform, sampler, data) {
  transform <- bq_match_choice(transform, bq_transform_choices, "transform")
  if (identical(sampler, "fixed")) {
    if (identical(transform, "table")) {
      bq_abort("transform", 'must be "auto" or "exact" with sampler = "fixed": ',
               "the fixed chain makes R's calls, bit for bit.")
    }
    return("exact")
  }
  if (!identical(transform, "auto")) return(transform)
  if (bq_transform_elements(data) >= bq_table_threshold) "table" else "exact"
}

bq_transform_elements <- function(data) as.double(data$npop) * sum(data$nal)

# The first choice when `value` is the whole default vector, else one of
# `choices`.
bq_match_choice <- function(value, choices, arg) {
  if (identical(value, choices)) return(choices[[1]])
  if (!is.character(value) || length(value) != 1L || !value %in% choices) {
    bq_abort(arg, "must be ", paste0('"', choices, '"', collapse = ", "), ", not ",
             bq_describe(value), ".")
  }
  value
}
