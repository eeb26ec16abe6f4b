# Convergence measures of the kept samples, shared by the summaries of one
# chain and of several, and the warning given at the end of an adaptive run.

# Below this many samples split R-hat and the effective sizes are not
# defined (posterior returns NA, or fails on fewer than two).
bq_min_samples <- 4L

# The one set of thresholds the package judges convergence by, in the
# summaries, the warning at the end of a run and the comparison alike: a
# split R-hat of at most 1.01 and an effective sample size (over all the
# chains) of at least 400, the levels of Vehtari et al. (2021).
bq_ess_min <- 400
bq_rhat_max <- 1.01

# Split R-hat, bulk and tail effective sample size of one chain's trace of
# one parameter; NA when there are too few samples or they never change.
bq_convergence_measures <- function(v) {
  v <- as.numeric(v)
  if (length(v) < bq_min_samples) {
    return(c(rhat = NA_real_, ess_bulk = NA_real_, ess_tail = NA_real_))
  }
  bq_uncapped(c(rhat = posterior::rhat(v), ess_bulk = posterior::ess_bulk(v),
                ess_tail = posterior::ess_tail(v)))
}

# posterior warns when it caps an effective size of a short, strongly
# anticorrelated trace; the cap is part of the estimate and the flags judge
# a short run already, so a summary need not warn for every parameter.
bq_uncapped <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("ESS has been capped", conditionMessage(w), fixed = TRUE)) {
      invokeRestart("muffleWarning")
    }
  })
}

# "fixed" for parameters the chains do not update, otherwise what failed;
# a measure that could not be computed counts as failed. `ess_min` is the
# total over the chains.
bq_convergence_status <- function(fixed, rhat, ess_bulk, ess_tail, rhat_max,
                                  ess_min) {
  bad_rhat <- !fixed & (is.na(rhat) | rhat > rhat_max)
  low_ess <- !fixed & (is.na(ess_bulk) | is.na(ess_tail) |
                         pmin(ess_bulk, ess_tail) < ess_min)
  ifelse(fixed, "fixed",
         ifelse(bad_rhat & low_ess, "rhat, ess",
                ifelse(bad_rhat, "rhat",
                       ifelse(low_ess, "ess", "ok"))))
}

#' Warn when an adaptive run is too short to trust
#'
#' Looks at the samples an adaptive chain kept after its warm-up and warns,
#' once, when there are fewer than four of them or when an updated
#' parameter has a bulk effective sample size below 400 or a split R-hat
#' above 1.01 (the thresholds of every convergence judgement). Chains of the fixed sampler and interrupted runs are left
#' alone: the first has its own warning, the second is not finished.
#' The option `Brannoquil.warn_convergence = FALSE` silences it.
#' @param chain A `bq_chain`.
#' @return `NULL`, invisibly.
#' @noRd
bq_warn_convergence <- function(chain) {
  if (!isTRUE(getOption("Brannoquil.warn_convergence", TRUE)) ||
      !identical(chain$sampler, "adaptive") ||
      isTRUE(chain$diagnostics$interrupted)) {
    return(invisible())
  }
  upd <- bq_updated(chain)
  if (!length(upd)) return(invisible())
  trace <- unclass(bq_kept_trace(chain))
  n <- nrow(trace)
  advice <- paste0(
    "Run the chain longer with `bq_continue()`, run several chains with ",
    "`bq_chains()` and check their `summary()`, or thin less so that more ",
    "samples are kept (options(Brannoquil.warn_convergence = FALSE) ",
    "silences this).")
  warmup <- bq_warmup_length(chain)
  if (n < bq_min_samples) {
    bq_warn(sprintf(paste(
      "Only %d samples were kept after the warm-up of %d iterations, too few",
      "to judge whether the chain has converged. %s"), n, warmup, advice),
      class = "bq_convergence_warning")
    return(invisible())
  }
  found <- vapply(upd, function(p) bq_convergence_measures(trace[, p]),
                  numeric(3))
  rhat <- found["rhat", ]
  ess <- found["ess_bulk", ]
  bad <- !(bq_ess_ok(ess) & bq_rhat_ok(rhat))
  if (!any(bad)) return(invisible())
  still <- vapply(upd, function(p) length(unique(trace[, p])) == 1L, logical(1))
  what <- ifelse(still[bad], "did not move",
                 sprintf("bulk ESS %.0f, R-hat %.3f", ess[bad], rhat[bad]))
  bq_warn(sprintf(paste(
    "The %d samples kept after the warm-up of %d iterations are too few or",
    "too correlated to trust, with a bulk ESS below %s or a split R-hat",
    "above %s for %s. %s"), n, warmup, format(bq_ess_min),
    format(bq_rhat_max),
    paste(sprintf("%s (%s)", upd[bad], what), collapse = ", "), advice),
    class = "bq_convergence_warning")
  invisible()
}

# Split R-hat and bulk effective size over several chains (the samples
# after their warm-up, as many from each as the shortest has), the worst
# over the parameters they update.
bq_chains_convergence <- function(runs) {
  upd <- bq_updated(runs[[1L]])
  if (!length(upd)) return(c(rhat = NA_real_, ess = NA_real_))
  traces <- lapply(runs, function(r) unclass(bq_kept_trace(r))[, upd, drop = FALSE])
  n <- min(vapply(traces, nrow, integer(1)))
  if (n < bq_min_samples) return(c(rhat = NA_real_, ess = NA_real_))
  m <- vapply(upd, function(p) {
    draws <- vapply(traces, function(tr) tr[seq_len(n), p], numeric(n))
    bq_uncapped(c(rhat = posterior::rhat(draws), ess = posterior::ess_bulk(draws)))
  }, numeric(2))
  worst <- function(v, f) if (anyNA(v)) NA_real_ else f(v)
  c(rhat = worst(m["rhat", ], max), ess = worst(m["ess", ], min))
}

# The thresholds, element by element; a measure that could not be
# computed fails.
bq_rhat_ok <- function(rhat) !is.na(rhat) & rhat <= bq_rhat_max
bq_ess_ok <- function(ess) !is.na(ess) & ess >= bq_ess_min

bq_is_converged <- function(conv) {
  bq_rhat_ok(conv[["rhat"]]) && bq_ess_ok(conv[["ess"]])
}

# Chains that have run `first` iterations after their warm-up, continued
# (by `continue(runs, more)`) until they converge or reach `budget`
# iterations after it (see bq_more_iterations()). The lengths depend only on
# the chains, never on the time they took, so the same seed grows the same
# chains on any machine. Returns the chains and their worst R-hat, least
# bulk ESS and length after the warm-up.
bq_grow_chains <- function(runs, first, budget, thin, continue) {
  length_now <- first
  repeat {
    conv <- bq_chains_convergence(runs)
    if (bq_is_converged(conv) || length_now >= budget) break
    more <- bq_more_iterations(conv, length_now, budget, thin)
    if (more < thin) break
    runs <- continue(runs, more)
    length_now <- length_now + more
  }
  list(runs = runs, convergence = c(conv, nit = length_now))
}

# How much longer chains of `length_now` iterations after their warm-up
# should run. While the chains disagree (R-hat above the threshold) their
# effective size says little: double the length. Once they agree, the
# effective size grows about in proportion to the length, so aim at the
# threshold with a margin of a fifth, taking at least a quarter and at most
# the length again. Whole multiples of `thin`, within the budget.
bq_more_iterations <- function(conv, length_now, budget, thin) {
  rhat <- conv[["rhat"]]
  ess <- conv[["ess"]]
  factor <- if (is.na(rhat) || rhat > bq_rhat_max || is.na(ess) || ess <= 0) {
    1
  } else {
    min(1, max(0.25, bq_growth_margin * bq_ess_min / ess - 1))
  }
  more <- min(ceiling(factor * length_now), budget - length_now)
  more - more %% thin
}

bq_growth_margin <- 1.2
