#' Methods for chains
#'
#' `print()` gives a short description of a chain, `summary()` the posterior
#' summaries of its parameters: mean, standard deviation, quantiles,
#' effective sample size ([coda::effectiveSize()]) and how often each
#' parameter moved (the fraction of consecutive saved samples in which it
#' changed), together with the numerical faults met by the chain.
#' `plot()` draws the trace and the density of each updated parameter;
#' `as.mcmc()` returns the parameter trace as a [coda::mcmc] object.
#'
#' @param x,object A `bq_chain` (or, for `print()`, its summary).
#' @param probs Probabilities of the quantiles.
#' @param which Parameters to plot; by default the updated ones.
#' @param ... Unused.
#' @return `summary()` returns an object of class `summary.bq_chain`: a list
#'   with the parameter table `statistics` (one row per parameter), the
#'   `diagnostics` of the chain and its size. `print()` and `plot()` return
#'   their argument invisibly.
#' @examples
#' set.seed(3)
#' fit <- bq_run(bq_example$counts, bq_example$dist1, bq_example$dist2,
#'               nit = 100, progress = FALSE)
#' print(fit)
#' s <- summary(fit)
#' s$statistics
#' plot(fit)
#' coda::effectiveSize(as.mcmc(fit))
#' @name bq_chain-methods
NULL

#' @rdname bq_chain-methods
#' @export
print.bq_chain <- function(x, ...) {
  cat(bq_chain_header(x), sep = "\n")
  upd <- bq_updated(x)
  if (x$samples > 0L && length(upd)) {
    cat("Posterior means:\n")
    print(colMeans(as.matrix(x$trace)[, upd, drop = FALSE]), digits = 4)
  }
  bq_print_faults(x$diagnostics)
  invisible(x)
}

#' @rdname bq_chain-methods
#' @export
summary.bq_chain <- function(object, probs = c(0.025, 0.25, 0.5, 0.75, 0.975), ...) {
  trace <- as.matrix(object$trace)
  stats <- t(vapply(colnames(trace), function(p) {
    bq_param_stats(trace[, p], probs)
  }, numeric(4 + length(probs))))
  stats <- data.frame(updated = colnames(trace) %in% bq_updated(object), stats,
                      check.names = FALSE)
  structure(list(statistics = stats, header = bq_chain_header(object),
                 diagnostics = object$diagnostics),
            class = "summary.bq_chain")
}

#' @rdname bq_chain-methods
#' @export
print.summary.bq_chain <- function(x, ...) {
  cat(x$header, sep = "\n")
  cat("\nParameters:\n")
  print(x$statistics, digits = 4)
  bq_print_faults(x$diagnostics, none = TRUE)
  invisible(x)
}

#' @rdname bq_chain-methods
#' @export
plot.bq_chain <- function(x, which = bq_updated(x), ...) {
  which <- intersect(which, bq_parameter_names)
  if (!length(which) || x$samples == 0L) return(invisible(x))
  trace <- as.matrix(x$trace)
  iter <- x$state$args$thin * seq_len(x$samples)
  old <- graphics::par(mfrow = c(length(which), 2L), mar = c(4, 4, 2, 1))
  on.exit(graphics::par(old), add = TRUE)
  for (p in which) {
    v <- trace[, p]
    graphics::plot(iter, v, type = "l", xlab = "iteration", ylab = p,
                   main = paste("Trace of", p))
    if (length(unique(v)) > 1L) {
      graphics::plot(stats::density(v), main = paste("Density of", p), xlab = p)
    } else {
      graphics::plot.new()
      graphics::title(main = paste("Density of", p))
      graphics::text(0.5, 0.5, "too few distinct values")
    }
  }
  invisible(x)
}

#' @rdname bq_chain-methods
#' @method as.mcmc bq_chain
#' @export
as.mcmc.bq_chain <- function(x, ...) {
  x$trace
}

#' @importFrom coda as.mcmc
#' @export
coda::as.mcmc

bq_updated <- function(chain) {
  bq_parameter_names[chain$state$args$updpar == 1L]
}

# Mean, sd, quantiles, effective size and fraction of moves of one trace.
bq_param_stats <- function(v, probs) {
  n <- length(v)
  q <- if (n) stats::quantile(v, probs, names = FALSE) else rep(NA_real_, length(probs))
  moved <- if (n > 1L) mean(diff(v) != 0) else NA_real_
  ess <- if (n > 1L && isTRUE(moved > 0)) unname(coda::effectiveSize(v)) else NA_real_
  stats::setNames(c(if (n) mean(v) else NA_real_, if (n > 1L) stats::sd(v) else NA_real_,
                    q, ess, moved),
                  c("mean", "sd", paste0(100 * probs, "%"),
                    "ess", "moved"))
}

bq_chain_header <- function(chain) {
  lay <- chain$layout
  c(sprintf("Brannoquil chain: model %s, %d populations, %d loci",
            chain$settings$model, lay$npop, lay$nloc),
    sprintf("%s iterations, thin %d, %d samples%s%s", format(chain$iterations),
            chain$state$args$thin, chain$samples,
            if (identical(chain$settings$store, "means")) " (frequencies kept as means)" else "",
            if (isTRUE(chain$diagnostics$interrupted)) ", interrupted" else ""))
}

bq_print_faults <- function(diag, none = FALSE) {
  if (bq_diagnostics_any(diag)) {
    cat("Numerical faults:\n", paste0("  ", bq_diagnostics_lines(diag), "\n"), sep = "")
  } else if (none) {
    cat("No numerical faults.\n")
  }
}
