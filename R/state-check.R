# Whether the values of a chain state can be what a chain made. The
# structure of a state is checked where it is read; this looks at what a
# damaged or edited file could change without changing its structure.

# Tolerance of a sum of frequencies, relative: they are normalised sums of a
# few dozen gamma values, so a correct state is within a few roundings of 1.
bq_frequency_sum_tolerance <- 1e-8

#' The first inconsistency of a chain state's values, or NULL
#'
#' @param state A chain state whose structure has been checked.
#' @param settings The run's settings (`par`, the starting values; `updpar`).
#' @param trace The parameter samples so far, one row per sample, or NULL.
#' @return `NULL`, or a phrase saying what is wrong.
#' @noRd
bq_state_values_fault <- function(state, settings, trace = NULL) {
  a <- state$args
  prior <- bq_state_support(state)
  par <- a$par
  codes <- if (is.null(names(settings$par))) bq_parameter_names else names(settings$par)
  npar <- length(par)
  lower_ok <- c(par[-npar] > prior$lower[-npar], par[npar] >= prior$lower[npar])
  if (anyNA(par) || !all(lower_ok) || any(par > prior$upper)) {
    bad <- codes[is.na(par) | !lower_ok | par > prior$upper][1]
    return(sprintf("its parameter %s is outside its prior interval", bad))
  }
  fixed <- a$updpar != 1L
  start <- unname(as.double(settings$par))
  if (length(start) == npar && any(fixed & par != start)) {
    return(sprintf("its fixed parameter %s has moved", codes[fixed & par != start][1]))
  }
  if (!is.null(trace) && nrow(trace)) {
    moved <- fixed & apply(trace, 2L, function(v) any(v != v[1L]))
    if (any(moved)) {
      return(sprintf("the samples of its fixed parameter %s change", codes[moved][1]))
    }
  }
  bq_frequency_fault(a, state$diagnostics)
}

# Frequencies in [0, 1] summing to 1 over the alleles of every population
# and locus. A chain whose frequencies became non-finite says so in its
# diagnostics; only then may they be.
bq_frequency_fault <- function(a, diagnostics) {
  dims <- c(a$npop, a$nloc, a$nalmax)
  f <- array(a$f, dims)
  used <- bq_used_slots(a$nal, a$npop, a$nalmax)
  v <- f[used]
  if (any(!is.finite(v))) {
    if (isTRUE(diagnostics$nonfinite)) return(NULL)
    return("its frequencies are not all finite")
  }
  if (any(v < 0 | v > 1)) return("its frequencies are not all between 0 and 1")
  f[!used] <- 0
  # One sum per population and locus, over the alleles: the array's last
  # dimension, so the columns of its npop * nloc rows.
  sums <- rowSums(matrix(f, a$npop * a$nloc, a$nalmax))
  if (any(abs(sums - 1) > bq_frequency_sum_tolerance)) {
    return("its frequencies do not sum to 1 at every population and locus")
  }
  NULL
}

# The prior support of a state's parameters: from its model part, or the
# two-distance layout's (0, bound] (the nugget [0, bound]).
bq_state_support <- function(state) {
  if (!is.null(state$model)) return(state$model[c("lower", "upper")])
  a <- state$args
  list(lower = double(length(bq_parameter_names)),
       upper = c(a$shapemax, a$scale1max, a$scale2max, a$powermax, a$nuggetmax))
}
