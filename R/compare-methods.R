# The comparison table, its verdict in words, and its methods.

# A fit whose largest split R-hat is above bq_rhat_max, or whose smallest
# bulk effective sample size (over its chains) is below bq_ess_min, in any
# fold, has not converged (the package's one set of thresholds, in
# convergence.R).

# A model predicts clearly better than another when it leads by more than
# this many paired standard errors; within it, the data do not tell the two
# apart.
bq_clear_se <- 2

# The threshold in words, as the verdict and the help state it.
bq_clear_se_words <- function() {
  n <- c("one", "two", "three", "four")[bq_clear_se]
  paste(if (is.na(n)) format(bq_clear_se) else n, "paired standard errors")
}

# How many parameters' worth of structure a model adds, for choosing the
# simplest of the models the data do not tell apart: independent
# populations, then a correlation shared by all, then one distance, then two.
bq_model_complexity <- c(independent = 0, none = 1, dist1 = 2, dist2 = 2, both = 3)

# The complexity of any model: that of a model named above, else one more
# than the number of its distances ("all" counts as many as there are).
bq_complexity_of <- function(models, ndist = 2L) {
  vapply(models, function(m) {
    if (m %in% names(bq_model_complexity)) return(bq_model_complexity[[m]])
    if (identical(m, "all")) return(1 + ndist)
    1 + length(strsplit(m, "+", fixed = TRUE)[[1]])
  }, numeric(1), USE.NAMES = FALSE)
}

bq_comparison_columns <- c("model", "label", "elpd", "se", "elpd_diff", "se_diff",
                           "mcse_diff", "se_folds", "se_diff_folds", "weight",
                           "nit", "rhat", "ess", "converged")

# One row per model, best (highest total score of the held-out cells)
# first. `cells` are the population-locus cells by models, each cell's log
# predictive density; `cells_mcse` their Monte Carlo standard errors. The
# units of the standard errors are the cells, as those of leave-one-out
# comparisons are the observations; differences are paired because every
# model predicts the same held-out cells. `folds_of` gives the fold that
# held each cell out; without it, a folds x models matrix of fold scores may
# come as `folds` in `...`, each fold then being a repetition of the split
# of the whole data. `rhat`, `ess` and `nit` are folds x models.
bq_comparison_table <- function(cells, cells_mcse = NULL, folds_of = NULL,
                                rhat = NULL, ess = NULL, nit = NULL,
                                distances = bq_default_distance_names, ...) {
  bq_check_cells(cells, cells_mcse, folds_of)
  dots <- list(...)
  models <- colnames(cells)
  elpd <- colSums(cells)
  best <- which.max(elpd)
  paired <- vapply(models, function(m) {
    bq_paired_se(cells, cells_mcse, m, models[best])
  }, numeric(2))
  fold_se <- bq_fold_se(cells, folds_of, dots[["folds"]], best)
  tab <- data.frame(model = models, label = bq_model_labels(models, distances),
                    elpd = elpd, se = sqrt(nrow(cells)) * apply(cells, 2L, stats::sd),
                    elpd_diff = elpd - elpd[best], se_diff = paired["se", ],
                    mcse_diff = paired["mcse", ], se_folds = fold_se$se,
                    se_diff_folds = fold_se$se_diff,
                    weight = bq_stacking_weights(cells),
                    nit = bq_over_folds(nit, models, max),
                    rhat = bq_over_folds(rhat, models, max),
                    ess = bq_over_folds(ess, models, min),
                    row.names = NULL, stringsAsFactors = FALSE)
  tab$converged <- bq_converged(tab$rhat, tab$ess, is.null(rhat), is.null(ess))
  tab <- tab[order(-tab$elpd), , drop = FALSE]
  rownames(tab) <- NULL
  attrs <- list(cells = cells, cells_mcse = cells_mcse, folds_of = folds_of,
                rhat = rhat, ess = ess, nit = nit, distances = distances)
  attrs[names(dots)] <- dots
  attributes(tab) <- c(attributes(tab), attrs[!vapply(attrs, is.null, TRUE)])
  class(tab) <- c("bq_comparison", "data.frame")
  tab
}

bq_check_cells <- function(cells, cells_mcse, folds_of) {
  if (!is.matrix(cells) || !is.numeric(cells) || is.null(colnames(cells)) ||
      !nrow(cells) || anyNA(cells)) {
    bq_abort("cells", "must be a numeric matrix of cells by models, named by ",
             "model and without NA, not ", bq_describe(cells), ".")
  }
  if (!is.null(cells_mcse) && (!is.numeric(cells_mcse) ||
                               !identical(dim(cells_mcse), dim(cells)))) {
    bq_abort("cells_mcse", "must be NULL or a numeric matrix of the shape of ",
             "`cells`, not ", bq_describe(cells_mcse), ".")
  }
  if (!is.null(folds_of) && (length(folds_of) != nrow(cells) || anyNA(folds_of))) {
    # `folds = <fold scores>` matches `folds_of` partially unless that is named.
    bq_abort("folds_of", "must be NULL or give the fold of each of the ",
             nrow(cells), " cells, not ", bq_describe(folds_of),
             if (is.matrix(folds_of)) " (pass fold scores as `folds` after `folds_of = NULL`)",
             ".")
  }
  invisible()
}

# Standard error of the difference of the scores of models `a` and `b`,
# paired over the cells, widened by the Monte Carlo error of the two fits'
# scores (independent chains, so their variances add); and that Monte Carlo
# part alone.
bq_paired_se <- function(cells, cells_mcse, a, b) {
  d <- cells[, a] - cells[, b]
  mc2 <- if (a == b || is.null(cells_mcse)) 0 else
    sum(cells_mcse[, a]^2 + cells_mcse[, b]^2)
  c(se = sqrt(length(d) * stats::var(d) + mc2), mcse = sqrt(mc2))
}

# The standard errors given by the folds. When each cell is held out in one
# fold, the total is the sum of the K fold totals, so sqrt(K) * sd of them
# (the folds as the units). When every fold splits the whole data anew, the
# scores are the mean of K repetitions, so sd / sqrt(K): this says only how
# much the table would change with another random split.
bq_fold_se <- function(cells, folds_of, folds, best) {
  none <- rep(NA_real_, ncol(cells))
  spread <- function(s, scale) {
    if (nrow(s) < 2L) return(none)
    unname(apply(s, 2L, stats::sd) * scale(nrow(s)))
  }
  if (!is.null(folds_of)) {
    s <- rowsum(cells, folds_of, reorder = FALSE)
    scale <- sqrt
  } else if (!is.null(folds)) {
    s <- folds[, colnames(cells), drop = FALSE]
    scale <- function(k) 1 / sqrt(k)
  } else {
    return(list(se = none, se_diff = none))
  }
  list(se = spread(s, scale), se_diff = spread(s - s[, best], scale))
}

bq_has_loo <- function() requireNamespace("loo", quietly = TRUE)

# Stacking weights of the models from the pointwise scores; NA without the
# loo package, or when a score is not finite (stacking needs densities).
bq_stacking_weights <- function(cells) {
  if (ncol(cells) == 1L) return(1)
  if (!bq_has_loo() || !all(is.finite(cells))) return(rep(NA_real_, ncol(cells)))
  as.numeric(loo::stacking_weights(unname(cells)))
}

# The worst of a folds x models measure for each model: NA when a fold's is
# not known.
bq_over_folds <- function(m, models, f) {
  if (is.null(m)) return(rep(NA_real_, length(models)))
  vapply(models, function(k) {
    v <- m[, k]
    if (anyNA(v)) NA_real_ else as.numeric(f(v))
  }, numeric(1), USE.NAMES = FALSE)
}

# Converged in every fold; a measure that could not be computed fails, one
# that was not given does not count, and NA if neither was given.
bq_converged <- function(rhat, ess, no_rhat, no_ess) {
  if (no_rhat && no_ess) return(rep(NA, length(rhat)))
  (no_rhat | bq_rhat_ok(rhat)) & (no_ess | bq_ess_ok(ess))
}

bq_labels_of <- function(x) if (is.null(x$label)) x$model else x$label

bq_held_out_phrase <- function(x) {
  if (identical(attr(x, "split"), "copies")) "the held-out copies" else "the held-out cells"
}

# The reading of the table in words: no verdict while some fit has not
# converged; otherwise whether a distance predicts better than none, which
# model predicts best and which are within two paired standard errors of
# it, and the simplest of those.
bq_comparison_verdict <- function(x) {
  if (any(x$converged %in% FALSE)) return(bq_verdict_unconverged(x))
  c(bq_verdict_distance(x), bq_verdict_best(x), bq_verdict_simplest(x))
}

bq_verdict_unconverged <- function(x) {
  bad <- which(x$converged %in% FALSE)
  sprintf(paste(
    "No verdict: the fits of %s have not converged (split R-hat at most %s",
    "and bulk ESS at least %s are needed in every fold), so their scores may",
    "still change with the chain length. Compare again with a larger",
    "`budget` (longer chains) or more `chains`."),
    bq_and(sprintf("%s (R-hat %s, ESS %s)", bq_labels_of(x)[bad],
                   bq_num(x$rhat[bad], "%.3f"), bq_num(x$ess[bad], "%.0f"))),
    format(bq_rhat_max), format(bq_ess_min))
}

bq_num <- function(v, fmt) ifelse(is.na(v), "unknown", sprintf(fmt, v))

# Does any distance predict better than the model without it (or, lacking
# that, than independent populations)?
bq_verdict_distance <- function(x) {
  ref <- intersect(c("none", "independent"), x$model)[1L]
  dist <- x$model[!x$model %in% bq_models_without_distance]
  cells <- attr(x, "cells")
  if (is.na(ref) || !length(dist) || is.null(cells)) return(character())
  ref_phrase <- if (ref == "none") "the model without distance" else
    "the model of independent populations"
  lab <- stats::setNames(bq_labels_of(x), x$model)
  elpd <- stats::setNames(x$elpd, x$model)
  gain <- elpd[dist] - elpd[[ref]]
  se <- vapply(dist, function(m) {
    bq_paired_se(cells, attr(x, "cells_mcse"), m, ref)[["se"]]
  }, numeric(1))
  clear <- gain > bq_clear_se * se
  if (any(clear)) {
    m <- dist[clear][1L]
    return(sprintf(paste("Distance matters: %s predicts %s better than %s by",
                         "%.1f (paired se %.1f)."),
                   lab[[m]], bq_held_out_phrase(x), ref_phrase, gain[[m]], se[[m]]))
  }
  m <- dist[1L]
  sprintf(paste("No distance predicts clearly better than %s (by more than",
                "%s): the best distance model, %s, differs from it by %.1f",
                "(paired se %.1f)."),
          ref_phrase, bq_clear_se_words(), lab[[m]], gain[[m]], se[[m]])
}

# The models other than the best whose difference to it is within two
# paired standard errors.
bq_comparison_ties <- function(x) {
  seq_len(nrow(x)) > 1L & -x$elpd_diff <= bq_clear_se * x$se_diff
}

bq_verdict_best <- function(x) {
  lab <- bq_labels_of(x)
  best <- sprintf("%s predicts %s best", lab[1L], bq_held_out_phrase(x))
  tied <- bq_comparison_ties(x)
  if (nrow(x) == 1L) return(paste0(best, "; it is the only model compared."))
  if (!any(tied)) {
    return(sprintf("%s; %s clearly worse (by more than %s).",
                   best, if (nrow(x) == 2L) "the other predicts"
                         else "every other model predicts", bq_clear_se_words()))
  }
  sprintf("%s; %s %s within %s of it.", best,
          bq_and(sprintf("%s (%.1f, paired se %.1f)", lab[tied],
                         x$elpd_diff[tied], x$se_diff[tied])),
          if (sum(tied) == 1L) "is" else "are", bq_clear_se_words())
}

# Among the best and the models within two paired standard errors of it,
# the simplest, the higher score first among equally simple ones (the rows
# are in order of score already).
bq_simplest_supported <- function(x) {
  within <- which(seq_len(nrow(x)) == 1L | bq_comparison_ties(x))
  rank <- bq_complexity_of(x$model[within], length(bq_distance_names(x)))
  within[order(rank)][1L]
}

bq_verdict_simplest <- function(x) {
  if (nrow(x) == 1L) return(character())
  k <- bq_simplest_supported(x)
  lab <- bq_labels_of(x)
  if (k == 1L) {
    return(sprintf("The data support %s: no simpler model comes within %s of it.",
                   lab[1L], bq_clear_se_words()))
  }
  sprintf("The data support %s, the simplest model within %s of the best.",
          lab[k], bq_clear_se_words())
}

bq_and <- function(v) {
  if (length(v) <= 1L) return(v)
  paste(paste(v[-length(v)], collapse = ", "), "and", v[length(v)])
}

bq_warn_unconverged_fits <- function(x) {
  if (!any(x$converged %in% FALSE) ||
      !isTRUE(getOption("Brannoquil.warn_convergence", TRUE))) {
    return(invisible())
  }
  bad <- which(x$converged %in% FALSE)
  bq_warn(sprintf(paste(
    "Some fits of the comparison have not converged: %s. Their scores may",
    "still change with the chain length, so the comparison gives no verdict;",
    "give a larger `budget` (longer chains) or more `chains`, until every",
    "model's R-hat is at most %s and its bulk ESS at least %s."),
    paste(sprintf("%s (R-hat %s, bulk ESS %s)", bq_labels_of(x)[bad],
                  bq_num(x$rhat[bad], "%.3f"), bq_num(x$ess[bad], "%.0f")),
          collapse = ", "),
    format(bq_rhat_max), format(bq_ess_min)),
    class = "bq_convergence_warning")
}

# The number of folds of a comparison, from whichever of its attributes
# tells; NULL when none does.
bq_comparison_folds <- function(x) {
  a <- attributes(x)
  if (!is.null(a$folds_of)) length(unique(a$folds_of))
  else if (is.matrix(a$folds)) nrow(a$folds)
  else if (is.matrix(a$rhat)) nrow(a$rhat)
}

# How the comparison was made, from whichever settings it carries.
bq_comparison_header <- function(x) {
  a <- attributes(x)
  nfolds <- bq_comparison_folds(x)
  split <- if (identical(a$split, "cells")) {
    "every population-locus cell held out in one fold"
  } else if (identical(a$split, "copies")) {
    paste0("allele copies held out",
           if (!is.null(a$holdout)) sprintf(" with probability %s", format(a$holdout)))
  }
  parts <- c(if (!is.null(nfolds)) sprintf("%d folds", nfolds), split,
             if (!is.null(a$chains)) sprintf("%d chains per fit", as.integer(a$chains)),
             if (identical(a$length, "auto")) {
               sprintf("grown until they converge, to at most %s iterations after the warm-up",
                       format(a$budget, big.mark = ","))
             } else if (!is.null(a$length)) {
               sprintf("%s iterations per chain after the warm-up", format(a$length))
             },
             if (!is.null(a$seed)) sprintf("seed %s", format(a$seed)))
  c("Distance models compared by cross-validation",
    if (length(parts)) strwrap(paste(parts, collapse = ", ")),
    sprintf("elpd: log predictive density of %s (higher is better)",
            bq_held_out_phrase(x)))
}

#' Print or plot a comparison of distance models
#'
#' `print()` shows the table of [bq_compare()], best model first, with the
#' models named after the distances, and ends with a verdict in words;
#' `plot()` draws each model's difference to the best with an interval of
#' `r bq_clear_se_words()` of the difference, so that a model whose
#' interval stays clear of zero predicts worse than the best (the ggplot2
#' picture of [autoplot.bq_comparison()], returned invisibly).
#'
#' @section The table:
#' Each row is a model. `elpd` is the sum of the log predictive densities
#' of the held-out population-locus cells (higher is better) and `se` its
#' standard error, `sqrt(n)` times the standard deviation of the `n` cell
#' scores. `elpd_diff` is the difference to the best model and `se_diff`
#' its paired standard error, from the differences of the two models'
#' scores cell by cell, widened by `mcse_diff`, the Monte Carlo error of
#' those scores that comes from the finite length of the chains.
#' `se_folds` and `se_diff_folds` are the same standard errors from the fold
#' totals instead of the cells. `weight` is the models' stacking weight
#' (from [loo::stacking_weights()], `NA` without the loo package). `nit` is
#' the longest chain of the model's fits (iterations per chain after the
#' warm-up), `rhat` their largest split R-hat and `ess` their smallest bulk
#' effective sample size over the folds, and `converged` whether every fold's
#' fit has an R-hat of at most `r format(bq_rhat_max)` and a bulk ESS of at
#' least `r format(bq_ess_min)`.
#'
#' @section The verdict:
#' If a fit has not converged (R-hat above `r format(bq_rhat_max)` or bulk
#' ESS below `r format(bq_ess_min)` in some fold), there is no verdict: the
#' print names those fits and asks for a larger `budget` (longer chains) or
#' more `chains`. Otherwise it says, in this order, whether any distance
#' predicts better than the model without distance (or, without it, than
#' independent populations) by more than `r bq_clear_se_words()`; which
#' model predicts best and which are within `r bq_clear_se_words()` of it
#' (not told apart by the data); and the simplest of those, as the one the data support, from
#' independent populations to no distance to one distance to both.
#'
#' @param x A `bq_comparison` object.
#' @param digits Significant digits to print.
#' @param ... Not used.
#' @return `print()` returns `x` invisibly, `plot()` the ggplot object.
#' @seealso [bq_loo()] for the loo package's form of the comparison.
#' @examples
#' cmp <- bq_compare(bq_example$counts, bq_example$dist1, bq_example$dist2,
#'                   folds = 2, chains = 2, nit = 100, warmup = 100, thin = 2,
#'                   seed = 1)
#' print(cmp)
#' plot(cmp)
#' @export
print.bq_comparison <- function(x, digits = 3, ...) {
  cat(bq_comparison_header(x), sep = "\n")
  tab <- as.data.frame(x)
  tab$model <- tab$label
  cols <- c("model", "elpd", "se", "elpd_diff", "se_diff", "weight", "nit",
            "rhat", "ess")
  shown <- format(tab[cols], digits = digits)
  fixed <- function(v, fmt) ifelse(is.na(v), "NA", sprintf(fmt, v))
  shown$weight <- fixed(tab$weight, "%.3f")
  shown$rhat <- fixed(tab$rhat, "%.3f")
  shown$ess <- fixed(tab$ess, "%.0f")
  shown$converged <- ifelse(is.na(tab$converged), "?",
                            ifelse(tab$converged, "yes", "NO"))
  print(shown, row.names = FALSE)
  cat(strwrap(bq_comparison_verdict(x)), sep = "\n")
  invisible(x)
}

#' @rdname print.bq_comparison
#' @export
plot.bq_comparison <- function(x, ...) bq_draw(autoplot.bq_comparison(x))

#' @rdname bq_comparison-tables
#' @export
as.data.frame.bq_comparison <- function(x, row.names = NULL, optional = FALSE, ...) {
  tab <- as.data.frame(unclass(x)[intersect(bq_comparison_columns, names(x))],
                       stringsAsFactors = FALSE)
  for (col in setdiff(bq_comparison_columns, names(tab))) tab[[col]] <- NA
  tab <- tab[bq_comparison_columns]
  if (!is.null(row.names)) rownames(tab) <- row.names
  tab
}

#' The comparison in the form of the loo package
#'
#' Turns the pointwise scores of a comparison into one object per model of
#' the kind [loo::loo_compare()] takes, so that the loo package's tools can
#' read it: each is [loo::elpd()] of the model's log predictive densities of
#' the held-out population-locus cells, as a one-row matrix (one "draw" per
#' cell, so that its pointwise elpd is the cell's score). `loo_compare()` on
#' them gives the table's `elpd_diff`, and, when the chains' Monte Carlo
#' error is negligible, its `se_diff`; the table's `se_diff` adds that
#' error. The stacking weights are `loo::stacking_weights(attr(x, "cells"))`.
#'
#' @param x A `bq_comparison` object made by [bq_compare()].
#' @return A list of `elpd_generic` objects of the loo package, named by the
#'   model codes, best model first.
#' @seealso [print.bq_comparison()] for the table itself.
#' @examples
#' # A comparison of two models on three cells, made up for the example
#' cells <- cbind(both = c(-3.1, -2.0, -4.2), none = c(-3.9, -2.6, -4.4))
#' cmp <- Brannoquil:::bq_comparison_table(cells)
#' if (requireNamespace("loo", quietly = TRUE)) {
#'   loo::loo_compare(bq_loo(cmp))
#'   loo::stacking_weights(attr(cmp, "cells"))
#' }
#' @export
bq_loo <- function(x) {
  cells <- attr(x, "cells")
  if (!inherits(x, "bq_comparison") || !is.matrix(cells)) {
    bq_abort("x", "must be a comparison made by bq_compare(), with the ",
             "scores of its cells, not ", bq_describe(x), ".")
  }
  if (!bq_has_loo()) {
    bq_fail(paste("bq_loo() needs the loo package; install it with",
                  "install.packages(\"loo\")."), class = "bq_missing_package")
  }
  out <- lapply(x$model, function(m) loo::elpd(matrix(cells[, m], nrow = 1L)))
  stats::setNames(out, x$model)
}
