#' Methods for chains
#'
#' `print()` gives a short description of a chain and its posterior means,
#' `summary()` the posterior summaries of its parameters: mean, standard
#' deviation, quantiles, effective sample size ([coda::effectiveSize()]),
#' how often each parameter moved (the fraction of consecutive saved samples
#' in which it changed), the split R-hat and the bulk and tail effective
#' sample sizes of Vehtari et al. (2021) ([posterior::rhat()],
#' [posterior::ess_bulk()], [posterior::ess_tail()]), together with the
#' scales and acceptance rates of the adaptive sampler's moves and the
#' numerical faults met by the chain; `as.mcmc()` returns the parameter
#' trace as a [coda::mcmc] object. For `plot()`, see [plot.bq_chain()].
#'
#' @section Warm-up:
#' The chain keeps every sample it saved in `$trace`, `$latent_trace`,
#' `$freq` and `$latent`, those of the warm-up too (`time(fit$trace)` gives
#' the iteration of each sample; those up to `fit$warmup` belong to the
#' warm-up). During the warm-up the adaptive sampler is still tuning its
#' steps and the chain is still on its way from its starting values, so
#' these methods leave the warm-up samples out unless `warmup = TRUE`.
#'
#' @section Reading the flags:
#' `status` is `"ok"` when the split R-hat is at most `rhat_max` (1.01) and
#' the bulk and tail effective sample sizes are at least `ess_min` (400),
#' the thresholds the package uses wherever it judges convergence; otherwise it
#' names what failed (`"rhat"`, `"ess"` or `"rhat, ess"`); a measure that
#' cannot be computed (too few samples, or a parameter that never moved)
#' fails. Parameters the chain does not update are `"fixed"`. One chain
#' cannot show that other starting values lead to the same place: for that,
#' run several with [bq_chains()].
#'
#' The R-hat the status goes by is the larger of the split R-hat and
#' `rhat_segments`, the R-hat of the kept samples cut into four consecutive
#' segments compared as four chains: a chain that stays for long stretches
#' in one region of the posterior (one of two modes, say) and then in
#' another fails it as several chains would, even when its two halves
#' agree.
#'
#' @section What the data cannot tell:
#' `bound` is `"upper"` (or `"lower"`) for an updated parameter more than
#' 10% of whose samples after the warm-up lie in the top (bottom) 5% of its
#' prior range `[0, bound]`: its posterior is set there by the prior bound,
#' not by the data. Upper bounds are checked for every parameter, lower
#' ones for the power (near 0 the correlation no longer depends on
#' distance) and the nugget (near 0 its interval is one-sided), not for the
#' shape and the scales, whose small values are ordinary estimates. A scale
#' at its upper bound means no detectable effect of its distance: see
#' [bq_effects()]. Under `prior = "rate"` a scale has no upper bound; it is
#' flagged `"upper"` when its rate (one over it) does not move clear of 0:
#' the rate's 5% quantile is below 0.15 of its median, as with a density
#' that is flat or falling at 0, so the data do not exclude no effect. With two or more distances the print also gives their
#' correlation over the pairs of populations, and says when it is above
#' 0.7 in absolute value, where their effects cannot be separated well.
#'
#' @section Numerical faults:
#' A proposal or a state whose covariance matrix does not factorise, or whose
#' frequencies cannot be formed, is a numerical fault; `print()` and
#' `summary()` list the faults by kind, with what they mean for the model
#' and what usually cures them. A chain whose faults number more than half
#' its iterations met them in most iterations: its moves mostly failed, so
#' its samples do not describe the posterior, and both `print()` and
#' `summary()` flag it as unusable, right under the header. The counts by
#' kind, under their internal names, are in `$diagnostics$labels`.
#'
#' @param x,object A `bq_chain` (or, for `print()`, its summary).
#' @param probs Probabilities of the quantiles.
#' @param warmup `TRUE` to include the samples saved during the warm-up,
#'   `FALSE` (the default) to leave them out.
#' @param rhat_max Split R-hat above which a parameter is flagged.
#' @param ess_min Smallest acceptable bulk and tail effective sample size.
#' @param ... Unused.
#' @return `summary()` returns an object of class `summary.bq_chain`: a list
#'   with the parameter table `statistics` (one row per parameter, columns
#'   `updated`, `mean`, `sd`, the quantiles, `ess`, `moved`, `rhat`,
#'   `ess_bulk`, `ess_tail`, `rhat_segments`, `bound` and `status`), the
#'   table `adaptation` of the
#'   adaptive sampler's moves (`NULL` for the fixed sampler), the warm-up
#'   length `warmup`, whether its samples were `included`, the number of
#'   samples `kept`, the `diagnostics` of the chain, its number of
#'   `iterations`, whether it is `unusable` (see Numerical faults) and
#'   `tell`, the prior upper bounds and the correlations between the
#'   distances (`NULL` with fewer than two).
#'   `print()` returns
#'   its argument invisibly; `as.mcmc()` returns the trace of the samples
#'   used, with their iterations as its time.
#' @references Vehtari, A., Gelman, A., Simpson, D., Carpenter, B. and
#'   Bürkner, P.-C. (2021). Rank-normalization, folding, and localization: an
#'   improved R-hat for assessing convergence of MCMC. Bayesian Analysis 16,
#'   667-718.
#' @examples
#' set.seed(3)
#' fit <- bq_run(bq_example$counts, bq_example$dist1, bq_example$dist2,
#'               nit = 200, progress = FALSE)
#' print(fit)
#' s <- summary(fit)
#' s
#' s$statistics[, c("mean", "rhat", "ess_bulk", "status")]
#' s$adaptation
#' coda::effectiveSize(as.mcmc(fit))
#' nrow(as.mcmc(fit, warmup = TRUE))
#' @name bq_chain-methods
NULL

#' @rdname bq_chain-methods
#' @export
print.bq_chain <- function(x, warmup = FALSE, ...) {
  cat(bq_chain_header(x), sep = "\n")
  bq_print_unusable(x$diagnostics, x$iterations)
  upd <- bq_updated(x)
  trace <- as.matrix(bq_kept_trace(x, warmup))
  if (nrow(trace) > 0L && length(upd)) {
    cat(sprintf("Posterior means (%s):\n", bq_kept_phrase(x, warmup, nrow(trace))))
    means <- colMeans(trace[, upd, drop = FALSE])
    names(means) <- bq_parameter_labels(x, upd)
    print(means, digits = 4)
    bq_print_bound_flags(x, bq_parameter_labels(x, colnames(x$trace)))
  }
  bq_print_faults(x$diagnostics)
  invisible(x)
}

#' @rdname bq_chain-methods
#' @export
summary.bq_chain <- function(object, probs = c(0.025, 0.25, 0.5, 0.75, 0.975),
                             warmup = FALSE, rhat_max = bq_rhat_max, ess_min = bq_ess_min,
                             ...) {
  trace <- as.matrix(bq_kept_trace(object, warmup))
  stats <- t(vapply(colnames(trace), function(p) {
    c(bq_param_stats(trace[, p], probs), bq_convergence_measures(trace[, p]))
  }, numeric(7 + length(probs))))
  stats <- data.frame(updated = colnames(trace) %in% bq_updated(object), stats,
                      check.names = FALSE)
  stats <- bq_summary_tell(stats, trace, object)
  stats$status <- bq_convergence_status(!stats$updated, bq_summary_rhat(stats),
                                        stats$ess_bulk, stats$ess_tail,
                                        rhat_max, ess_min)
  structure(list(statistics = stats, header = bq_chain_header(object),
                 labels = bq_parameter_labels(object, rownames(stats)),
                 adaptation = object$adaptation,
                 warmup = bq_warmup_length(object), included = warmup,
                 kept = nrow(trace), rhat_max = rhat_max, ess_min = ess_min,
                 diagnostics = object$diagnostics,
                 iterations = object$iterations, tell = bq_summary_tell_info(object),
                 unusable = bq_unusable(object$diagnostics, object$iterations)),
            class = "summary.bq_chain")
}

#' @rdname bq_chain-methods
#' @export
print.summary.bq_chain <- function(x, ...) {
  cat(x$header, sep = "\n")
  bq_print_unusable(x$diagnostics, x$iterations)
  if (x$warmup > 0L) {
    cat(sprintf("%d warm-up iterations %s; %d samples used\n", x$warmup,
                if (isTRUE(x$included)) "included" else "left out", x$kept))
  }
  st <- x$statistics
  if (!is.null(x$labels)) rownames(st) <- x$labels[rownames(st)]
  quantiles <- grep("%$", names(st), value = TRUE)
  cat("\nParameters:\n")
  print(st[c("updated", "mean", "sd", quantiles,
             if (any(nzchar(st$bound))) "bound")], digits = 4)
  cat("\nConvergence:\n")
  print(st[c("ess", "moved", "rhat", "rhat_segments", "ess_bulk", "ess_tail",
             "status")], digits = 3)
  flagged <- rownames(st)[!st$status %in% c("ok", "fixed")]
  if (length(flagged)) {
    cat(sprintf("Not converged (R-hat above %s or ESS below %s): %s\n",
                format(x$rhat_max), format(x$ess_min),
                paste(flagged, collapse = ", ")))
  }
  cat(bq_summary_tell_lines(x), sep = "\n")
  if (!is.null(x$adaptation) && nrow(x$adaptation)) {
    cat("\nMoves (scales tuned in the warm-up, acceptance after and during it):\n")
    print(bq_adaptation_display(x$adaptation, labels = x$labels), row.names = FALSE)
  }
  bq_print_faults(x$diagnostics, none = TRUE)
  invisible(x)
}

#' @rdname bq_chain-methods
#' @method as.mcmc bq_chain
#' @export
as.mcmc.bq_chain <- function(x, warmup = FALSE, ...) {
  bq_kept_trace(x, warmup)
}

#' @importFrom coda as.mcmc
#' @export
coda::as.mcmc

bq_updated <- function(chain) {
  bq_trace_columns(chain, bq_chain_codes(chain)[chain$state$args$updpar == 1L])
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
  sampler <- if (is.null(chain$sampler)) "fixed" else chain$sampler
  w <- bq_warmup_length(chain)
  c(sprintf("Brannoquil chain: model %s, %d populations, %d loci",
            bq_model_phrase(chain), lay$npop, lay$nloc),
    sprintf("%s iterations, thin %d, %d samples%s%s", format(chain$iterations),
            chain$state$args$thin, chain$samples,
            switch(chain$settings$store %||% "samples",
                   means = " (frequencies kept as means)",
                   bounded = sprintf(" (frequencies kept as means and %d samples)",
                                     bq_samples_count(.subset2(chain, "freq"))),
                   file = " (frequencies kept as means, samples in the checkpoint's data file)",
                   ""),
            if (isTRUE(chain$diagnostics$interrupted)) ", interrupted" else ""),
    sprintf("%s sampler, %s", if (sampler == "adaptive") "Adaptive" else "Fixed",
            if (w > 0L) sprintf("%d warm-up iterations", w) else "no warm-up"))
}

# Which samples a printed statistic rests on.
bq_kept_phrase <- function(chain, warmup, n) {
  if (bq_warmup_length(chain) == 0L) return(sprintf("%d samples", n))
  sprintf("%d samples, warm-up %s", n, if (warmup) "included" else "left out")
}

# The adaptation table as printed: every parameter move, and the latent
# moves one per locus when there are few loci, otherwise in one line with
# the median and range of their scales and acceptance rates.
bq_adaptation_display <- function(tab, max_latent = 10L, labels = NULL) {
  num <- function(v) ifelse(is.na(v), "-", as.character(signif(v, 3)))
  spread <- function(v) {
    v <- v[!is.na(v)]
    if (!length(v)) return("-")
    sprintf("%s (%s-%s)", num(stats::median(v)), num(min(v)), num(max(v)))
  }
  latent <- tab$move == "latent"
  target <- tab$target
  named <- !latent & target %in% names(labels)
  target[named] <- labels[target[named]]
  out <- data.frame(move = tab$move, target = target, scale = num(tab$scale),
                    acceptance = num(tab$acceptance),
                    "warm-up acceptance" = num(tab$warmup_acceptance),
                    check.names = FALSE, stringsAsFactors = FALSE)
  if (sum(latent) > max_latent) {
    lat <- tab[latent, , drop = FALSE]
    one <- data.frame(move = "latent", target = sprintf("%d loci", nrow(lat)),
                      scale = spread(lat$scale), acceptance = spread(lat$acceptance),
                      "warm-up acceptance" = spread(lat$warmup_acceptance),
                      check.names = FALSE, stringsAsFactors = FALSE)
    out <- rbind(out[!latent, , drop = FALSE], one)
  }
  out
}

bq_print_unusable <- function(diag, iterations) {
  if (bq_unusable(diag, iterations)) {
    cat(strwrap(bq_unusable_line(diag, iterations)), sep = "\n")
  }
}

bq_print_faults <- function(diag, none = FALSE) {
  if (bq_diagnostics_any(diag)) {
    lines <- unlist(lapply(bq_diagnostics_lines(diag), strwrap, indent = 2, exdent = 4))
    cat("Numerical faults:", lines, sep = "\n")
  } else if (none) {
    cat("No numerical faults.\n")
  }
}
