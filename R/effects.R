# What the covariance parameters mean in the units of the distances: the
# correlation they imply at distances the data actually contain, the
# distance at which it halves, and how the two distances trade off. The
# parameters themselves are hard to read (a scale means little without its
# power, and a nugget shifts every correlation), so each quantity is computed
# per posterior draw and only then summarised.

#' Effects of the distances on the correlation between populations
#'
#' Translates every posterior draw of the covariance parameters into
#' quantities in the units of the distances, and summarises them. The
#' correlation of the latent field between two populations is
#' `(1 - nugget) * exp(-t^power)` with `t = dist1 / scale1 + dist2 / scale2`
#' (one of the two terms for a model with one distance).
#'
#' @section Quantities:
#' One row per distance the model uses and per quantity (`quantity` column):
#' * `"correlation"`: the correlation between two populations `at` a
#'   distance `d` apart in this distance and 0 apart in the other,
#'   `(1 - nugget) * exp(-(d / scale)^power)`. By default at the 10, 50 and
#'   90 per cent quantiles of the positive distances between the
#'   populations, so at distances the data contain.
#' * `"half_distance"`: the distance at which that correlation falls to half
#'   its value next to distance 0, `scale * log(2)^(1 / power)` (the
#'   nugget lowers every correlation by the same factor, so it does not
#'   move this distance).
#' * `"weight"` (two distances; `distance` is `NA`): `scale1 / scale2`. One
#'   unit of `dist1` adds `1 / scale1` to `t` and one unit of `dist2` adds
#'   `1 / scale2`, so one unit of `dist2` weighs as much as
#'   `scale1 / scale2` units of `dist1`. It depends on the units of both.
#'   With more distances, one row per distance after the first (named in
#'   `distance`): its weight against the first.
#' * `"rate"` (with `prior = "rate"`): one over the scale, per unit of the
#'   distance. A distance without effect has a rate of 0, which lies
#'   inside that prior, so the upper quantile says how strong an effect the
#'   data still allow.
#' * `"share"` (two distances or more): the share of each distance in `t`,
#'   `(d_k / scale_k) / t`, averaged over the pairs of populations with
#'   `t > 0`. Free of units; the shares add to 1 in every draw.
#'
#' A model without distance (`"none"` or `"independent"`) gives an empty
#' table.
#'
#' @section What the data cannot tell:
#' A quantity computed from a parameter whose posterior piles against a
#' bound of its prior (see [summary.bq_chain()]) is set by that bound, not
#' by the data; its row is marked in the print, and the attribute `bound`
#' names the flagged parameters it rests on. A scale at its upper bound is
#' stated as no detectable effect of its distance within the prior range,
#' and, with two or more distances, as an upper limit on its weight
#' relative to each other distance: the 95 per cent quantile of
#' `scale_other / scale_this`, the units of the other distance that one
#' unit of this one weighs as much as. The print also gives the
#' correlation between the distances over the pairs of populations, and
#' says when it is above 0.7 in absolute value: their effects then cannot
#' be separated well.
#'
#' @param fit A [bq_run()] chain or [bq_chains()] chains; the samples after
#'   the warm-up are used, pooled over the chains.
#' @param probs Probabilities of the quantiles.
#' @param at Distances at which to give the correlation: a numeric vector
#'   when the model uses one distance, or a list with one numeric vector per
#'   distance, unnamed (in the order `dist1`, `dist2` of the distances the
#'   model uses) or named by the distances' names or codes (a distance left
#'   out keeps its default).
#' @return A data frame of class `bq_effects` with columns `distance` (the
#'   name of the distance, see `names` in [bq_run()]; `NA` for a row about
#'   both), `quantity`, `at` (the distance of a `"correlation"` row, else
#'   `NA`), `mean`, `sd` and one column per quantile, with the attributes
#'   `bound` (per row, the flagged parameters it rests on, or `""`), `notes`
#'   (what those flags mean, in sentences) and `distance_correlation` (the
#'   matrix of correlations between the distances, `NULL` with fewer than
#'   two). Its print states each quantity in words before the table.
#' @examples
#' set.seed(1)
#' fit <- bq_run(bq_example$counts, bq_example$dist1, bq_example$dist2,
#'               nit = 200, names = c("geography", "environment"),
#'               progress = FALSE)
#' bq_effects(fit)
#' e <- bq_effects(fit, at = list(geography = c(0.5, 1)))
#' e[e$quantity == "correlation", c("distance", "at", "50%")]
#' @export
bq_effects <- function(fit, probs = c(0.05, 0.5, 0.95), at = NULL) {
  if (!inherits(fit, c("bq_chain", "bq_chains"))) {
    bq_abort("fit", "must be a result of bq_run() or bq_chains(), not ",
             bq_describe(fit), ".")
  }
  if (!is.numeric(probs) || !length(probs) || anyNA(probs) ||
      any(probs < 0 | probs > 1)) {
    bq_abort("probs", "must be probabilities between 0 and 1, not ",
             bq_describe(probs), ".")
  }
  codes <- bq_fit_distances(fit)
  names <- bq_distance_names(fit)
  at <- bq_check_at(at, fit, codes)
  if (!any(unlist(lapply(bq_fit_chains(fit), bq_kept)))) {
    bq_fail(paste("The chain saved no samples after its warm-up: run it longer",
                  "with bq_continue()."))
  }
  draws <- bq_parameter_draws(fit)$draws
  row <- function(code, quantity, value, at = NA_real_) {
    data.frame(distance = if (is.na(code)) NA_character_ else names[[code]],
               quantity = quantity, at = at,
               t(bq_draw_stats(value, probs)), check.names = FALSE)
  }
  rows <- list()
  for (code in codes) {
    corr <- bq_correlation_draws(draws, bq_scale_column(fit, code), at[[code]])
    for (j in seq_along(at[[code]])) {
      rows[[length(rows) + 1L]] <- row(code, "correlation", corr[, j], at[[code]][j])
    }
  }
  for (code in codes) {
    scale <- draws[, bq_scale_column(fit, code)]
    rows[[length(rows) + 1L]] <- row(code, "half_distance",
                                     scale * log(2)^(1 / draws[, "power"]))
  }
  # Under the rate prior a distance without effect has a rate of 0, inside
  # the prior: the rate's upper quantile is how strong an effect the data
  # allow.
  if (identical(bq_fit_chains(fit)[[1L]]$settings$prior, "rate")) {
    for (code in codes) {
      rows[[length(rows) + 1L]] <- row(code, "rate", 1 / draws[, bq_scale_column(fit, code)])
    }
  }
  if (length(codes) >= 2L) {
    first <- draws[, bq_scale_column(fit, codes[1])]
    # With two distances the weight is the model's one trade-off; with
    # more, each distance weighs against the first.
    for (code in codes[-1]) {
      rows[[length(rows) + 1L]] <- row(if (length(codes) == 2L) NA else code, "weight",
                                       first / draws[, bq_scale_column(fit, code)])
    }
    scales <- draws[, vapply(codes, function(code) bq_scale_column(fit, code), character(1)),
                    drop = FALSE]
    share <- bq_share_draws(scales, lapply(codes, function(code) bq_fit_matrix(fit, code)))
    for (j in seq_along(codes)) rows[[length(rows) + 1L]] <- row(codes[j], "share", share[, j])
  }
  tab <- if (length(rows)) do.call(rbind, rows) else row(NA, "", NA_real_)[0L, ]
  rownames(tab) <- NULL
  tell <- bq_effects_tell(tab, draws, fit)
  structure(tab, class = c("bq_effects", "data.frame"), probs = probs,
            bound = tell$bound, notes = tell$notes,
            distance_correlation = tell$distance_correlation,
            model = bq_fit_model(fit), distances = names, units = bq_fit_units(fit),
            draws = nrow(draws),
            chains = if (inherits(fit, "bq_chains")) length(fit$chains) else 1L)
}

#' @rdname bq_effects
#' @param x A `bq_effects` table.
#' @param digits Significant digits of the numbers printed.
#' @param ... Not used.
#' @export
print.bq_effects <- function(x, digits = 3, ...) {
  names <- attr(x, "distances")
  model <- attr(x, "model")
  # A subset of the table has lost what the sentences need: it is a table.
  if (is.null(model)) {
    print(as.data.frame(unclass(x), check.names = FALSE), digits = digits)
    return(invisible(x))
  }
  if (!nrow(x)) {
    cat("No distance is in the model (model \"", model, "\"): the populations ",
        "are independent, so there is no effect of distance to report.\n", sep = "")
    return(invisible(x))
  }
  nchain <- attr(x, "chains")
  cat(sprintf("Effects of distance, model %s (%d draws after the warm-up%s):\n",
              bq_model_labels(model, names), attr(x, "draws"),
              if (nchain > 1L) sprintf(", %d chains pooled", nchain) else ""))
  cat(paste0(bq_effects_sentences(x, digits), "\n"), sep = "")
  cat(paste0(bq_effects_tell_lines(x), "\n"), sep = "")
  cat("\n")
  tab <- bq_effects_display(as.data.frame(unclass(x), check.names = FALSE), x)
  print(format(tab, digits = digits), right = TRUE, row.names = FALSE)
  invisible(x)
}

# One sentence per row: the median (or the mean when no median was asked
# for) with the widest interval of the quantiles.
bq_effects_sentences <- function(x, digits) {
  probs <- attr(x, "probs")
  names <- attr(x, "distances")
  model_distances <- unique(stats::na.omit(x$distance))
  two <- length(model_distances) > 1L
  num <- function(v, percent = FALSE) {
    v <- if (percent) 100 * v else v
    paste0(format(signif(v, digits)), if (percent) "%" else "")
  }
  qcol <- function(p) paste0(100 * p, "%")
  centre <- if (0.5 %in% probs) x[[qcol(0.5)]] else x$mean
  lo <- min(probs)
  hi <- max(probs)
  value <- function(i, percent = FALSE) {
    if (hi <= lo) return(num(centre[i], percent))
    what <- if (isTRUE(all.equal(lo + hi, 1))) sprintf("%s%% interval", 100 * (hi - lo))
            else sprintf("%s-%s quantiles", qcol(lo), qcol(hi))
    sprintf("%s (%s %s-%s)", num(centre[i], percent), what,
            num(x[[qcol(lo)]][i], percent), num(x[[qcol(hi)]][i], percent))
  }
  other <- function(d) paste(setdiff(model_distances, d), collapse = ", ")
  lines <- vapply(seq_len(nrow(x)), function(i) {
    d <- x$distance[i]
    switch(x$quantity[i],
      correlation = sprintf("  %s apart in %s%s: %s", num(x$at[i]), d,
                            if (two) sprintf(" (0 in %s)", other(d)) else "", value(i)),
      half_distance = sprintf("Correlation falls to half at a distance of %s in %s",
                              value(i), d),
      rate = sprintf("The rate of %s (one over its scale; 0 is no effect) is %s per unit",
                     d, value(i)),
      weight = sprintf("One unit of %s weighs as much as %s units of %s",
                       if (is.na(d)) model_distances[2L] else d, value(i),
                       model_distances[1L]),
      share = sprintf(paste("%s accounts for %s of the scaled distance between",
                            "populations on average"), d, value(i, percent = TRUE)))
  }, character(1))
  lines <- bq_effects_mark(lines, x)
  first <- match("correlation", x$quantity)
  if (is.na(first)) return(lines)
  append(lines, "Correlation of the latent field between two populations", first - 1L)
}

# Mean, sd and quantiles of one quantity over the draws.
bq_draw_stats <- function(v, probs) {
  ok <- v[!is.na(v)]
  q <- if (length(ok)) stats::quantile(ok, probs, names = FALSE) else rep(NA_real_, length(probs))
  stats::setNames(c(if (length(ok)) mean(ok) else NA_real_,
                    if (length(ok) > 1L) stats::sd(ok) else NA_real_, q),
                  c("mean", "sd", paste0(100 * probs, "%")))
}

# Draws x distances matrix of the correlation between two populations `d`
# apart in the distance whose scale is column `scale` and 0 apart in the
# others. A vector of one value per draw recycles down the columns, that is
# along the draws.
bq_correlation_draws <- function(draws, scale, d) {
  t <- outer(1 / draws[, scale], d)
  (1 - draws[, "nugget"]) * exp(-t^draws[, "power"])
}

# Share of each distance in t per draw, (d_k / s_k) / t averaged over the
# pairs of populations with t > 0: a draws x distances matrix, from the
# draws' scales (a column per distance) and the distance matrices.
bq_share_draws <- function(scales, distances) {
  up <- upper.tri(distances[[1]])
  d <- vapply(distances, function(m) m[up], numeric(sum(up)))
  if (!is.matrix(d)) d <- matrix(d, ncol = length(distances))
  apart <- rowSums(d > 0) > 0
  if (!any(apart)) return(matrix(NA_real_, nrow(scales), length(distances)))
  d <- d[apart, , drop = FALSE]
  t(vapply(seq_len(nrow(scales)), function(s) {
    q <- sweep(d, 2L, scales[s, ], "/")
    colMeans(q / rowSums(q))
  }, numeric(length(distances))))
}

# The 10, 50 and 90 per cent quantiles of the positive distances between
# the populations: distances the data contain, short, typical and long.
bq_reference_distances <- function(d) {
  v <- d[upper.tri(d)]
  v <- v[v > 0]
  if (!length(v)) return(numeric(0))
  # A distance of few values (a 0/1 mismatch) has the same quantiles: one
  # row each.
  unique(stats::quantile(v, c(0.1, 0.5, 0.9), names = FALSE))
}

# `at` as one vector of distances per distance code of the model.
bq_check_at <- function(at, fit, codes) {
  out <- lapply(stats::setNames(codes, codes), function(code) {
    bq_reference_distances(bq_fit_matrix(fit, code))
  })
  if (is.null(at)) return(out)
  if (!length(codes)) {
    bq_abort("at", "gives distances, but the model has no distance.")
  }
  names <- bq_distance_names(fit)[codes]
  expected <- if (length(codes) == 1L) {
    sprintf("a numeric vector of distances (%s)", names)
  } else {
    sprintf("a list of numeric vectors of distances, named among %s",
            paste(c(names, codes), collapse = ", "))
  }
  if (is.numeric(at) && !is.list(at)) {
    if (length(codes) != 1L) bq_abort("at", "must be ", expected, ", not a numeric vector.")
    at <- list(at)
  }
  if (!is.list(at) || is.object(at)) {
    bq_abort("at", "must be ", expected, ", not ", bq_describe(at), ".")
  }
  key <- names(at)
  if (is.null(key)) {
    if (length(at) != length(codes)) {
      bq_abort("at", sprintf("must have %d element%s, one per distance of the model (%s), not %d.",
                             length(codes), if (length(codes) > 1L) "s" else "",
                             paste(names, collapse = ", "), length(at)))
    }
    key <- codes
  } else {
    known <- c(stats::setNames(codes, names), stats::setNames(codes, codes))
    unknown <- setdiff(key, names(known))
    if (length(unknown)) {
      bq_abort("at", sprintf("names %s, which is not a distance of the model; known are %s.",
                             bq_quote_some(unknown), paste(unique(names(known)), collapse = ", ")))
    }
    key <- unname(known[key])
    if (anyDuplicated(key)) {
      bq_abort("at", "gives the distances of ", names[[key[anyDuplicated(key)]]], " twice.")
    }
  }
  for (k in seq_along(at)) {
    v <- at[[k]]
    if (!is.numeric(v) || is.object(v) || !length(v) || any(!is.finite(v)) || any(v < 0)) {
      bq_abort("at", sprintf("must give finite distances of at least 0 for %s, not %s.",
                             names[[key[k]]], bq_describe(v)))
    }
    out[[key[k]]] <- as.numeric(v)
  }
  out
}

# The chains of a fit, and the distance model they share and the
# distances it uses.
bq_fit_chains <- function(fit) {
  if (inherits(fit, "bq_chains")) fit$chains else list(fit)
}

bq_fit_model <- function(fit) bq_fit_chains(fit)[[1L]]$settings$model

bq_fit_distances <- function(fit) {
  chain <- bq_fit_chains(fit)[[1L]]
  used <- chain$settings$distances
  if (!is.null(used)) return(paste0("dist", used))
  switch(bq_fit_model(fit), both = c("dist1", "dist2"), dist1 = "dist1",
         dist2 = "dist2", character(0))
}

# The matrix of distance `code` as the fit's chains read it.
bq_fit_matrix <- function(fit, code) {
  chain <- bq_fit_chains(fit)[[1L]]
  used <- chain$settings$distances
  if (is.null(used)) return(chain$state$args[[code]])
  d <- chain$state$model$distances[[match(as.integer(sub("dist", "", code)), used)]]
  matrix(d, chain$layout$npop)
}

# The draws' column of the scale of distance `code`.
bq_scale_column <- function(fit, code) {
  bq_trace_columns(bq_fit_chains(fit)[[1L]], bq_scale_code(as.integer(sub("dist", "", code))))
}

# Parameter draws of one chain or of several, pooled: a draws x parameters
# matrix with the chain and iteration of each draw.
bq_parameter_draws <- function(fit, warmup = FALSE, burnin = 0) {
  traces <- if (inherits(fit, "bq_chains")) bq_chain_traces(fit, burnin, warmup)
            else list(bq_kept_trace(fit, warmup))
  draws <- do.call(rbind, lapply(traces, function(tr) {
    m <- unclass(tr)
    attr(m, "mcpar") <- NULL
    m
  }))
  list(draws = draws,
       chain = rep(seq_along(traces), vapply(traces, nrow, integer(1))),
       iter = unlist(lapply(traces, bq_sample_times)))
}
