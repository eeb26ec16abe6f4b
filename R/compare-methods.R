# The comparison table and its methods.

# One row per model, best (highest mean fold score) first. Differences are
# paired, because the models of one fold share their training and held-out
# counts. Standard errors come from the population-locus `cells` (cells x
# models, each averaged over the folds) when given, from the folds
# otherwise; those of the folds are kept beside them. `rhat` and `ess` are
# the folds x models convergence measures of the fits, if known.
bq_comparison_table <- function(scores, cells = NULL, rhat = NULL, ess = NULL,
                                distances = bq_default_distance_names, ...) {
  se_mean <- function(v) stats::sd(v) / sqrt(length(v))
  se_sum <- function(v) stats::sd(v) * sqrt(length(v))
  elpd <- colMeans(scores)
  best <- which.max(elpd)
  diffs <- scores - scores[, best]
  se_folds <- apply(scores, 2L, se_mean)
  se_diff_folds <- apply(diffs, 2L, se_mean)
  se <- se_folds
  se_diff <- se_diff_folds
  if (!is.null(cells)) {
    se <- apply(cells, 2L, se_sum)
    se_diff <- apply(cells - cells[, best], 2L, se_sum)
  }
  tab <- data.frame(model = colnames(scores),
                    label = bq_model_labels(colnames(scores), distances),
                    elpd = elpd, se = se, elpd_diff = colMeans(diffs),
                    se_diff = se_diff, se_folds = se_folds,
                    se_diff_folds = se_diff_folds,
                    row.names = NULL, stringsAsFactors = FALSE)
  if (!is.null(rhat)) {
    worst <- function(m, f) apply(m, 2L, function(v) if (anyNA(v)) NA_real_ else f(v))
    tab$rhat <- worst(rhat, max)
    tab$ess <- worst(ess, min)
    tab$converged <- !is.na(tab$rhat) & tab$rhat <= bq_warn_rhat_max &
      !is.na(tab$ess) & tab$ess >= bq_warn_ess_min
  }
  tab <- tab[order(-tab$elpd), , drop = FALSE]
  rownames(tab) <- NULL
  structure(tab, class = c("bq_comparison", "data.frame"), folds = scores,
            cells = cells, rhat = rhat, ess = ess, distances = distances, ...)
}

# Models within two paired standard errors of the best are not told apart
# from it by these folds.
bq_comparison_ties <- function(x) {
  x$elpd_diff < 0 & x$elpd_diff >= -2 * x$se_diff
}

# The reading of the table in one sentence, or two when some fits did not
# converge.
bq_comparison_verdict <- function(x) {
  lab <- x$label
  if (is.null(lab)) lab <- x$model
  tied <- bq_comparison_ties(x)
  others <- if (nrow(x) == 1L) "" else if (any(tied)) {
    sprintf("; %s %s within two paired standard errors of it, so the data do not tell %s apart",
            bq_and(sprintf("%s (%.1f, se %.1f)", lab[tied], x$elpd_diff[tied],
                           x$se_diff[tied])),
            if (sum(tied) == 1L) "is" else "are",
            if (sum(tied) == 1L) "the two" else "them")
  } else {
    sprintf("; %s clearly worse (by more than two paired standard errors)",
            if (nrow(x) == 2L) "the other predicts" else "every other model predicts")
  }
  verdict <- sprintf("Verdict: %s predicts the held-out copies best%s.", lab[1L], others)
  if (!is.null(x$converged) && !all(x$converged)) {
    verdict <- c(verdict, sprintf(paste(
      "The fits of %s have not converged (R-hat above %s or bulk ESS below %s",
      "in some fold): lengthen the chains (`nit`) before trusting this."),
      bq_and(lab[!x$converged]), format(bq_warn_rhat_max), format(bq_warn_ess_min)))
  }
  verdict
}

bq_and <- function(v) {
  if (length(v) <= 1L) return(v)
  paste(paste(v[-length(v)], collapse = ", "), "and", v[length(v)])
}

bq_warn_unconverged_fits <- function(x) {
  if (is.null(x$converged) || all(x$converged) ||
      !isTRUE(getOption("Brannoquil.warn_convergence", TRUE))) {
    return(invisible())
  }
  bad <- which(!x$converged)
  bq_warn(sprintf(paste(
    "Some fits of the comparison have not converged: %s. Their scores may",
    "still change with the chain length; lengthen the chains (`nit`) until",
    "every model's R-hat is at most %s and its bulk ESS at least %s."),
    paste(sprintf("%s (R-hat %.3f, bulk ESS %.0f)", x$label[bad], x$rhat[bad],
                  x$ess[bad]), collapse = ", "),
    format(bq_warn_rhat_max), format(bq_warn_ess_min)),
    class = "bq_convergence_warning")
}

#' Print or plot a comparison of distance models
#'
#' `print()` shows the table of [bq_compare()], best model first, with the
#' models named after the distances, and ends with a verdict in words: which
#' model predicts best, and which others are within two paired standard
#' errors of it (not told apart by the data); `plot()`
#' draws each model's difference to the best with an interval of two
#' standard errors of the difference, so that a model whose interval stays
#' clear of zero predicts worse than the best.
#'
#' @param x A `bq_comparison` object.
#' @param digits Significant digits to print.
#' @param ... Passed to [graphics::plot()] by `plot()`; unused by `print()`.
#' @return `x`, invisibly.
#' @examples
#' cmp <- bq_compare(bq_example$counts, bq_example$dist1, bq_example$dist2,
#'                   folds = 2, nit = 60, seed = 1)
#' print(cmp)
#' plot(cmp)
#' @export
print.bq_comparison <- function(x, digits = 3, ...) {
  w <- attr(x, "warmup")
  cat(sprintf(paste0("Distance models compared by cross-validation\n",
                     "%d folds, %s of the copies held out, chains of %d ",
                     "iterations (%s%d burn-in)\n"),
              nrow(attr(x, "folds")), format(attr(x, "holdout")),
              attr(x, "nit"),
              if (is.null(w) || w == 0L) "" else sprintf("%d warm-up, ", w),
              attr(x, "burnin")))
  cat("elpd: log predictive density of the held-out copies (higher is better)\n")
  tab <- as.data.frame(unclass(x))
  if (!is.null(tab$label)) tab$model <- tab$label
  cols <- intersect(c("model", "elpd", "se", "elpd_diff", "se_diff", "rhat", "ess"),
                    names(tab))
  shown <- format(tab[cols], digits = digits)
  if (!is.null(tab$converged)) shown$converged <- ifelse(tab$converged, "yes", "NO")
  print(shown, row.names = FALSE)
  cat(strwrap(bq_comparison_verdict(x)), sep = "\n")
  invisible(x)
}

#' @rdname print.bq_comparison
#' @export
plot.bq_comparison <- function(x, ...) {
  n <- nrow(x)
  lo <- x$elpd_diff - 2 * x$se_diff
  hi <- x$elpd_diff + 2 * x$se_diff
  rng <- range(c(0, lo, hi), na.rm = TRUE)
  graphics::plot(x$elpd_diff, seq_len(n), xlim = rng, ylim = c(n + 0.5, 0.5),
                 yaxt = "n", pch = 19, ylab = "",
                 xlab = "elpd difference to the best model (+/- 2 SE)", ...)
  graphics::axis(2L, at = seq_len(n),
                 labels = if (is.null(x$label)) x$model else x$label, las = 1L)
  graphics::abline(v = 0, lty = 2L)
  ok <- is.finite(lo) & is.finite(hi) & hi > lo
  if (any(ok)) {
    graphics::segments(lo[ok], seq_len(n)[ok], hi[ok], seq_len(n)[ok])
  }
  invisible(x)
}
