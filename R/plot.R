# Pictures of one chain or several. Every type draws on one page, so that a
# single-file device (png("f.png"), a pdf of one page) keeps every panel.

#' Plots of chains
#'
#' Draws, from the samples after the warm-up, one of three pictures on one
#' page:
#' * `"trace"`: the trace and the density of each parameter in `pars`, one
#'   row per parameter, one colour per chain.
#' * `"correlation"`: for each distance the model uses, the correlation of
#'   the latent field between two populations against their distance (the
#'   other distance held at 0), `(1 - nugget) * exp(-(d / scale)^power)`,
#'   as its posterior median (line) and 90 per cent band, from 0 to the
#'   largest distance. The points are the pairs of populations, at their
#'   observed similarity `1 - Fst` (Hudson's Fst of their sample
#'   frequencies), on the same axis. They are not on the scale of the
#'   latent correlation (sampling and the link from the latent field to
#'   frequencies lie between them), so compare how both fall with distance
#'   rather than their levels.
#' * `"pairs"`: the joint posterior of the parameters in `pars`, every pair
#'   of them in a scatter plot ([graphics::pairs()]), one colour per chain.
#'
#' Titles and axis labels use the names of the distances (see `names` in
#' [bq_run()]). All panels are on one page, so `png("f.png"); plot(fit);
#' dev.off()` keeps them all.
#'
#' @param x A `bq_chain` ([bq_run()]) or `bq_chains` ([bq_chains()]).
#' @param type `"trace"` (the default), `"correlation"` or `"pairs"`.
#' @param pars Parameters to draw for `"trace"` and `"pairs"`; by default
#'   those the chains update.
#' @param warmup `TRUE` to draw the samples of the warm-up too (a trace then
#'   marks its end by a dashed line), `FALSE` (the default) to leave them out.
#' @param which Former name of `pars`, still accepted with a warning.
#' @param burnin Number of iterations at the start of every chain left out,
#'   in addition to the warm-up.
#' @param ... For `"pairs"`, passed to [graphics::pairs()]; otherwise unused.
#' @return Invisibly, a list describing what was drawn: `type`, `pars`,
#'   `labels` (the printed label of each parameter) and `titles` (of the
#'   panels); for `"correlation"` also `curves` (one row per distance and
#'   grid point: `distance`, `d`, and the `lower`, `median` and `upper`
#'   correlation) and `points` (one row per distance and pair of
#'   populations: `distance`, `pop1`, `pop2`, `d`, `similarity`), and the
#'   axis labels `xlab` and `ylab`. A chain with no sample after its warm-up
#'   draws no trace.
#' @seealso [bq_effects()] for the numbers behind the correlation curve.
#' @examples
#' set.seed(3)
#' fit <- bq_run(bq_example$counts, bq_example$dist1, bq_example$dist2,
#'               nit = 200, names = c("geography", "environment"),
#'               progress = FALSE)
#' plot(fit)
#' plot(fit, pars = c("scale1", "scale2"), warmup = TRUE)
#' plot(fit, type = "correlation")
#' plot(fit, type = "pairs")
#' fits <- bq_chains(bq_example$counts, bq_example$dist1, bq_example$dist2,
#'                   chains = 2, nit = 100, seed = 1)
#' plot(fits)
#' plot(fits, type = "pairs", pars = c("scale1", "power", "nugget"))
#' @export
plot.bq_chain <- function(x, type = c("trace", "correlation", "pairs"),
                          pars = NULL, warmup = FALSE, which = NULL, ...) {
  if (!is.null(which)) {
    bq_warn("`which` is deprecated: use `pars` to choose the parameters to plot.",
            class = "bq_deprecated")
    if (is.null(pars)) pars <- which
  }
  bq_plot(x, type, pars, bq_updated(x), warmup, burnin = 0, ...)
}

#' @rdname plot.bq_chain
#' @export
plot.bq_chains <- function(x, type = c("trace", "correlation", "pairs"),
                           pars = NULL, warmup = FALSE, burnin = 0, ...) {
  bq_plot(x, type, pars, x$updated, warmup, burnin, ...)
}

bq_plot <- function(x, type, pars, updated, warmup, burnin, ...) {
  type <- bq_match_plot_type(type)
  warmup <- bq_check_flag(warmup, "warmup")
  pars <- bq_check_pars(pars, updated, bq_fit_chains(x)[[1L]])
  labels <- bq_parameter_labels(x, pars)
  if (type == "trace") {
    if (!any(unlist(lapply(bq_fit_chains(x), bq_kept, warmup = warmup)))) {
      return(invisible(list(type = type, pars = pars, labels = labels,
                            titles = character(0))))
    }
  } else {
    bq_need_draws(x, warmup)
  }
  d <- bq_parameter_draws(x, warmup, burnin)
  out <- switch(type,
    trace = bq_draw_traces(d, pars, labels,
                           end = if (warmup) bq_warmup_length(bq_fit_chains(x)[[1L]])),
    correlation = bq_draw_correlation(x, d$draws),
    pairs = bq_draw_pairs(d, pars, labels, ...))
  invisible(c(list(type = type, pars = pars, labels = labels), out))
}

bq_match_plot_type <- function(type) {
  choices <- c("trace", "correlation", "pairs")
  if (identical(type, choices)) return("trace")
  if (!is.character(type) || length(type) != 1L || !type %in% choices) {
    hint <- if (is.character(type) && all(grepl("^(shape|scale|power|nugget)", type))) {
      " To choose the parameters, use `pars`."
    } else ""
    bq_abort("type", 'must be "trace", "correlation" or "pairs", not ',
             bq_describe(type), ".", hint)
  }
  type
}

# `pars` as columns of the chain's trace: its names, or the parameters'
# codes.
bq_check_pars <- function(pars, updated, chain) {
  if (is.null(pars)) return(updated)
  columns <- colnames(chain$trace)
  codes <- bq_chain_codes(chain)[bq_shown_parameters(chain$settings)]
  matched <- if (is.character(pars)) {
    ifelse(pars %in% columns, pars, columns[match(pars, codes)])
  }
  if (!is.character(pars) || !length(pars) || anyNA(matched)) {
    bq_abort("pars", "must name some of the parameters ",
             paste(columns, collapse = ", "), ", not ",
             if (is.character(pars)) bq_quote_some(pars[is.na(matched)])
             else bq_describe(pars), ".")
  }
  unique(matched)
}

# A picture of the posterior needs posterior samples.
bq_need_draws <- function(x, warmup) {
  chains <- bq_fit_chains(x)
  if (any(unlist(lapply(chains, bq_kept, warmup = warmup)))) return(invisible())
  if (!any(unlist(lapply(chains, bq_kept, warmup = TRUE)))) {
    bq_fail("The chain saved no samples: run it for at least `thin` iterations.")
  }
  bq_abort("warmup", "is FALSE, and every sample was saved in the warm-up: run ",
           "the chain longer, or set `warmup = TRUE` to use the warm-up samples.")
}

bq_chain_colours <- function(n) {
  if (n == 1L) "black" else grDevices::hcl.colors(n, "Dark 3")
}

# One row per parameter: its trace and its density, each chain in its colour.
bq_draw_traces <- function(d, pars, labels, end = NULL) {
  old <- graphics::par(mfrow = c(length(pars), 2L), mar = c(3.5, 3.5, 2, 1),
                       mgp = c(2, 0.7, 0))
  on.exit(graphics::par(old), add = TRUE)
  chains <- unique(d$chain)
  cols <- bq_chain_colours(length(chains))
  titles <- character(0)
  for (p in pars) {
    v <- d$draws[, p]
    lab <- labels[[p]]
    titles <- c(titles, paste("Trace of", lab), paste("Density of", lab))
    graphics::plot(range(d$iter), range(v), type = "n", xlab = "iteration",
                   ylab = lab, main = paste("Trace of", lab))
    for (k in chains) graphics::lines(d$iter[d$chain == k], v[d$chain == k], col = cols[k])
    # Where the steps stop changing, so the eye can tell warm-up from chain.
    if (!is.null(end) && end > 0L) graphics::abline(v = end, lty = 2L)
    moving <- chains[vapply(chains, function(k) length(unique(v[d$chain == k])) > 1L,
                            logical(1))]
    if (!length(moving)) {
      graphics::plot.new()
      graphics::title(main = paste("Density of", lab))
      graphics::text(0.5, 0.5, if (length(unique(v)) == 1L)
        paste("constant at", format(signif(v[1L], 4))) else "too few distinct values")
      next
    }
    dens <- lapply(moving, function(k) stats::density(v[d$chain == k]))
    graphics::plot(range(unlist(lapply(dens, `[[`, "x"))),
                   c(0, max(unlist(lapply(dens, `[[`, "y")))), type = "n",
                   xlab = lab, ylab = "density", main = paste("Density of", lab))
    for (j in seq_along(dens)) graphics::lines(dens[[j]], col = cols[moving[j]])
    if (length(chains) > 1L && p == pars[1L]) {
      graphics::legend("topright", legend = paste("chain", chains), col = cols,
                       lty = 1L, bty = "n", cex = 0.8)
    }
  }
  list(titles = titles)
}

bq_draw_pairs <- function(d, pars, labels, ...) {
  if (length(pars) < 2L) {
    bq_abort("pars", "must name at least two parameters for type = \"pairs\", not ",
             bq_quote_some(pars), ".")
  }
  title <- "Joint posterior of the parameters"
  cols <- bq_chain_colours(length(unique(d$chain)))
  args <- utils::modifyList(
    list(x = d$draws[, pars, drop = FALSE], labels = unname(labels[pars]),
         col = cols[d$chain], pch = 20, cex = 0.5, main = title),
    list(...))
  do.call(graphics::pairs, args)
  list(titles = title)
}

# The fitted correlation against each distance, with the observed
# similarity of every pair of populations.
bq_draw_correlation <- function(x, draws) {
  codes <- bq_fit_distances(x)
  if (!length(codes)) {
    bq_abort("type", "is \"correlation\", but the model has no distance: the ",
             "populations are independent.")
  }
  names <- bq_distance_names(x)
  args <- bq_fit_chains(x)[[1L]]$state$args
  similarity <- 1 - bq_pairwise_fst(bq_sample_frequencies(args$z, args$nal))
  pops <- bq_fit_chains(x)[[1L]]$layout$pops
  up <- which(upper.tri(similarity), arr.ind = TRUE)
  ylab <- "correlation (line) / 1 - Fst (points)"
  curves <- points <- list()
  titles <- subtitles <- character(0)
  for (code in codes) {
    dist <- bq_fit_matrix(x, code)
    # The reference distances of bq_effects() are on the grid, so that the
    # curve passes through the values it reports.
    grid <- sort(unique(c(seq(0, max(dist), length.out = 101L),
                          bq_reference_distances(dist))))
    q <- apply(bq_correlation_draws(draws, bq_scale_column(x, code), grid), 2L, stats::quantile,
               c(0.05, 0.5, 0.95), names = FALSE)
    curves[[code]] <- data.frame(distance = names[[code]], d = grid, lower = q[1L, ],
                                 median = q[2L, ], upper = q[3L, ])
    points[[code]] <- data.frame(distance = names[[code]], pop1 = pops[up[, 1L]],
                                 pop2 = pops[up[, 2L]], d = dist[up],
                                 similarity = similarity[up])
    held <- if (length(codes) >= 2L) {
      sprintf("%s held at 0", paste(setdiff(names[codes], names[[code]]), collapse = ", "))
    }
    titles <- c(titles, paste0("Correlation against ", names[[code]],
                               if (length(held)) sprintf(" (%s)", held)))
    subtitles <- c(subtitles, if (length(held)) held else "")
  }
  old <- graphics::par(mfrow = c(1L, length(codes)))
  on.exit(graphics::par(old), add = TRUE)
  for (j in seq_along(codes)) {
    cv <- curves[[j]]
    pt <- points[[j]]
    graphics::plot(range(cv$d), range(0, 1, pt$similarity, na.rm = TRUE), type = "n",
                   xlab = cv$distance[1L], ylab = ylab,
                   main = paste("Correlation against", cv$distance[1L]))
    graphics::mtext(subtitles[j], side = 3L, line = 0.4, cex = 0.8)
    graphics::polygon(c(cv$d, rev(cv$d)), c(cv$lower, rev(cv$upper)),
                      col = grDevices::adjustcolor("steelblue", 0.3), border = NA)
    graphics::lines(cv$d, cv$median, col = "steelblue4", lwd = 2)
    graphics::points(pt$d, pt$similarity, pch = 20, col = "grey30")
  }
  list(titles = titles, xlab = unname(names[codes]), ylab = ylab,
       curves = do.call(rbind, unname(curves)), points = do.call(rbind, unname(points)))
}
