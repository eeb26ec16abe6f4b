# The comparison table and its methods.

# One row per model, best (highest mean fold score) first. The standard
# error of a difference comes from the per-fold differences, because the
# models of one fold share their training and held-out counts.
bq_comparison_table <- function(scores, ...) {
  nfold <- nrow(scores)
  se_mean <- function(v) stats::sd(v) / sqrt(nfold)
  elpd <- colMeans(scores)
  best <- which.max(elpd)
  diffs <- scores - scores[, best]
  tab <- data.frame(model = colnames(scores), elpd = elpd,
                    se = apply(scores, 2L, se_mean),
                    elpd_diff = colMeans(diffs),
                    se_diff = apply(diffs, 2L, se_mean),
                    row.names = NULL, stringsAsFactors = FALSE)
  tab <- tab[order(-tab$elpd), , drop = FALSE]
  rownames(tab) <- NULL
  structure(tab, class = c("bq_comparison", "data.frame"), folds = scores,
            ...)
}

#' Print or plot a comparison of distance models
#'
#' `print()` shows the table of [bq_compare()], best model first; `plot()`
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
  print(format(as.data.frame(unclass(x))[c("model", "elpd", "se", "elpd_diff",
                                            "se_diff")], digits = digits),
        row.names = FALSE)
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
  graphics::axis(2L, at = seq_len(n), labels = x$model, las = 1L)
  graphics::abline(v = 0, lty = 2L)
  ok <- is.finite(lo) & is.finite(hi) & hi > lo
  if (any(ok)) {
    graphics::segments(lo[ok], seq_len(n)[ok], hi[ok], seq_len(n)[ok])
  }
  invisible(x)
}
