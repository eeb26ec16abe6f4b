# What the summaries add to say when the data cannot tell: parameters whose
# posterior rests on a prior bound, distances too correlated to be told
# apart, and (for one chain) segments of the chain that disagree. The
# measures themselves are in prior-bounds.R, distance-correlation.R and
# segments.R; this file puts them into the summaries and their prints.

# What a parameter piled against a bound means for the distances, by kind
# of parameter and bound.
bq_bound_meaning <- list(
  power = c(lower = paste("the correlation hardly changes with distance beyond",
                          "the nearest pairs, so no distance has a clear effect"),
            upper = paste("the correlation falls as steeply as the model allows",
                          "(Gaussian decay)")),
  nugget = c(lower = paste("its interval is one-sided: the correlation next to",
                           "distance 0 is close to 1"),
             upper = paste("the populations are close to independent, so no",
                           "distance has a detectable effect"))
)

# Parameters other than the scales that the correlation at a distance and
# the half distance rest on.
bq_decay_parameters <- list(correlation = c("power", "nugget"), half_distance = "power")

# ---- one chain -------------------------------------------------------------

# The summary table of one chain with R-hat over segments (of the same
# samples as the other measures) and the bound flags (of the samples after
# the warm-up) added.
bq_summary_tell <- function(stats, trace, chain) {
  pars <- rownames(stats)
  stats$rhat_segments <- vapply(pars, function(p) bq_segment_rhat(trace[, p]),
                                numeric(1), USE.NAMES = FALSE)
  stats$bound <- unname(bq_bound_flags(as.matrix(bq_kept_trace(chain)), chain)[pars])
  stats
}

# The R-hat the status of one chain goes by: the larger of the split R-hat
# and R-hat over segments, so that either disagreement fails it.
bq_summary_rhat <- function(stats) {
  pmax(stats$rhat, stats$rhat_segments, na.rm = TRUE)
}

# What the print of a summary of one chain needs besides its table.
bq_summary_tell_info <- function(chain) {
  mats <- bq_chain_distances(chain)
  list(upper = bq_prior_upper(chain),
       distance_correlation = if (length(mats) >= 2L) bq_distance_correlations(mats))
}

# Lines under the convergence table of one chain: segments that disagree
# though the halves agree, parameters against a bound, correlated distances.
bq_summary_tell_lines <- function(x) {
  st <- x$statistics
  labels <- if (is.null(x$labels)) stats::setNames(rownames(st), rownames(st)) else x$labels
  lines <- character(0)
  seg <- st$updated & !is.na(st$rhat_segments) & st$rhat_segments > x$rhat_max &
    !is.na(st$rhat) & st$rhat <= x$rhat_max
  if (any(seg)) {
    lines <- c(lines, strwrap(sprintf(paste(
      "R-hat over %d consecutive segments of the chain is above %s for %s,",
      "though its two halves agree: the chain stays in one region for long",
      "stretches (it may move between modes). Run it longer, or run several",
      "chains with bq_chains() to check."), bq_rhat_segments, format(x$rhat_max),
      paste(labels[rownames(st)[seg]], collapse = ", "))))
  }
  flags <- stats::setNames(st$bound, rownames(st))
  c(lines, bq_bound_lines(flags, x$tell$upper, labels),
    bq_distance_correlation_lines(x$tell$distance_correlation))
}

# The line print() of a chain adds for parameters against a bound.
bq_print_bound_flags <- function(chain, labels) {
  trace <- as.matrix(bq_kept_trace(chain))
  if (!nrow(trace)) return(invisible())
  lines <- bq_bound_lines(bq_bound_flags(trace, chain), bq_prior_upper(chain), labels)
  if (length(lines)) cat(lines, sep = "\n")
  invisible()
}

# ---- several chains --------------------------------------------------------

# The summary table of several chains with the bound flags of their pooled
# draws added, and what its print needs.
bq_chains_tell <- function(tab, draws, chains) {
  pooled <- posterior::as_draws_matrix(draws)
  pooled <- matrix(unclass(pooled), nrow(pooled), dimnames = list(NULL, posterior::variables(draws)))
  tab$bound <- unname(bq_bound_flags(pooled, chains)[tab$variable])
  attr(tab, "tell") <- bq_summary_tell_info(chains)
  tab
}

bq_chains_tell_lines <- function(x, labels) {
  flags <- stats::setNames(x$bound, x$variable)
  if (is.null(labels)) labels <- stats::setNames(x$variable, x$variable)
  tell <- attr(x, "tell")
  c(bq_bound_lines(flags, tell$upper, labels),
    bq_distance_correlation_lines(tell$distance_correlation))
}

# ---- effects ---------------------------------------------------------------

# For the effects table `tab` computed from `draws`: which flagged
# parameters each row rests on ("" for none), the sentences that say what
# the flags mean for the distances, and the correlations between the
# distances.
bq_effects_tell <- function(tab, draws, fit) {
  flags <- bq_bound_flags(draws, fit)
  upper <- bq_prior_upper(fit)
  scales <- bq_scale_parameters(fit)
  rests <- lapply(seq_len(nrow(tab)), function(i) {
    q <- tab$quantity[i]
    d <- tab$distance[i]
    if (q %in% names(bq_decay_parameters)) c(scales[[d]], bq_decay_parameters[[q]])
    # A distance's rate is one over its own scale, whatever the others do.
    else if (identical(q, "rate")) scales[[d]]
    else unname(scales)
  })
  bound <- vapply(rests, function(p) {
    p <- p[p %in% names(flags) & nzchar(flags[p])]
    paste(sprintf("%s %s", p, flags[p]), collapse = "; ")
  }, character(1))
  notes <- character(0)
  for (d in names(scales)) {
    s <- scales[[d]]
    if (!s %in% names(flags) || !grepl("upper", flags[[s]], fixed = TRUE)) next
    against <- if (is.finite(upper[[s]])) {
      sprintf("%s piles against its upper bound %s", s, format(signif(upper[[s]], 4)))
    } else {
      sprintf("the rate of %s (one over it) piles against 0", s)
    }
    notes <- c(notes, sprintf(paste(
      "No detectable effect of %s within the prior range: %s, so the",
      "quantities that rest on it are set by that bound, not by the data."),
      d, against))
    for (o in setdiff(names(scales), d)) {
      x <- stats::quantile(draws[, scales[[o]]] / draws[, s], 0.95, names = FALSE,
                           na.rm = TRUE)
      notes <- c(notes, sprintf(paste(
        "Its weight relative to %s is below %s with 95%% probability: one unit",
        "of %s weighs as much as at most %s units of %s."), o,
        format(signif(x, 3)), d, format(signif(x, 3)), o))
    }
  }
  for (p in intersect(names(bq_bound_meaning), names(flags))) {
    for (side in strsplit(flags[[p]], ", ", fixed = TRUE)[[1L]]) {
      notes <- c(notes, sprintf("%s piles against its %s bound %s: %s.", p, side,
                                if (side == "lower") "0" else format(signif(upper[[p]], 4)),
                                bq_bound_meaning[[p]][[side]]))
    }
  }
  mats <- bq_chain_distances(fit)
  list(bound = bound, notes = notes,
       distance_correlation = if (length(mats) >= 2L) bq_distance_correlations(mats))
}

# The sentences of the effects print, each marked with the flagged
# parameters its row rests on.
bq_effects_mark <- function(lines, x) {
  bound <- attr(x, "bound")
  if (is.null(bound) || length(bound) != length(lines)) return(lines)
  marked <- nzchar(bound)
  lines[marked] <- sprintf("%s [rests on a prior bound: %s]", lines[marked],
                           bound[marked])
  lines
}

# The lines the effects print adds under its sentences.
bq_effects_tell_lines <- function(x) {
  notes <- attr(x, "notes")
  out <- if (length(notes)) {
    c("", "What the data cannot tell:",
      unlist(lapply(notes, strwrap, indent = 2, exdent = 4)))
  }
  cor_lines <- bq_distance_correlation_lines(attr(x, "distance_correlation"))
  c(out, if (length(cor_lines)) c("", cor_lines))
}

# The effects table as printed: with a column of the flags its rows rest
# on, when any does.
bq_effects_display <- function(tab, x) {
  bound <- attr(x, "bound")
  if (!is.null(bound) && length(bound) == nrow(tab) && any(nzchar(bound))) {
    tab$bound <- bound
  }
  tab
}
