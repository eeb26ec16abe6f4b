# ggplot2 pictures of one chain or several: traces, densities, the joint
# posterior, isolation by distance and the map. Densities and the joint
# posterior use the samples after the warm-up only; a trace may show the
# warm-up, shaded, so that the eye can tell where the chain was still
# finding its way.

#' @importFrom ggplot2 autoplot .data
#' @export
ggplot2::autoplot

#' Pictures of chains
#'
#' `autoplot()` builds a ggplot2 picture of one chain ([bq_run()]) or of
#' several ([bq_chains()]) and returns it; `plot()` draws the same picture
#' and returns it invisibly, so that `p <- plot(fit)` can be changed and
#' drawn again, or saved with [ggplot2::ggsave()].
#'
#' * `"trace"`: each parameter against the iteration number, one colour
#'   per chain. With `warmup = TRUE` the warm-up is drawn too, on a shaded
#'   background.
#' * `"density"`: the posterior density of each parameter, per chain, from
#'   the samples after the warm-up. The densities are kernel estimates
#'   reflected at the bounds of the prior, so they neither spill past a
#'   bound (a nugget below 0, a power above 2) nor fall towards one where
#'   the samples pile against it.
#' * `"pairs"`: every pair of parameters in a scatter plot, after the
#'   warm-up.
#' * `"isolation"`: what isolation-by-distance studies read, observed
#'   pairwise Fst (or `Fst / (1 - Fst)`) against each distance, with the
#'   median and 90 per cent band of the same quantity for each pair under
#'   the fitted model, from counts replicated by [bq_ppc()] (see
#'   [autoplot.bq_ppc()]). `"correlation"`, its former name, is still
#'   accepted with a warning.
#' * `"map"`: the populations at their coordinates, when the distances were
#'   computed from coordinates, with the pairs flagged by `check` drawn as
#'   segments.
#'
#' Prior bounds close enough to the samples to matter (within half their
#' range, or 5 per cent of the prior's width) are drawn as dashed lines on
#' traces and densities, so that a posterior piled against a bound does
#' not pass for an ordinary peak. Parameters and axes are labelled with the
#' names of the distances (see `names` in [bq_run()]) and their units.
#'
#' @param object,x A `bq_chain` ([bq_run()]) or `bq_chains` ([bq_chains()]).
#' @param type `"trace"` (the default), `"density"`, `"pairs"`,
#'   `"isolation"` or `"map"`.
#' @param pars Parameters to draw for `"trace"`, `"density"` and
#'   `"pairs"`, by code or name; by default those the chains update.
#' @param warmup `TRUE` to draw the warm-up on the traces, `FALSE` (the
#'   default) to leave it out. Densities and pairs never use it.
#' @param units The unit of the distances for the labels: `NULL` (the
#'   default) for the units known from coordinates (`"km"` for great-circle
#'   distances the package computed from longitudes and latitudes), one
#'   string for every distance, or strings named by the distances' names or
#'   codes, such as `c(geography = "km")`.
#' @param burnin Number of iterations at the start of every chain left out,
#'   in addition to the warm-up.
#' @param statistic For `"isolation"`: `"fst"` or `"linear"`, the
#'   linearised `Fst / (1 - Fst)` of Rousset (1997).
#' @param check For `"isolation"` and `"map"`: a [bq_ppc()] of the fit to
#'   use. `"isolation"` otherwise replicates 200 draws with seed 1, leaving
#'   the caller's random state as it was; `"map"` without it draws no pair.
#' @param which Former name of `pars`, still accepted with a warning.
#' @param ... Not used.
#' @return A ggplot object; `plot()` returns it invisibly after drawing it.
#'   A chain with no sample draws an empty picture that says so.
#' @seealso [autoplot.bq_ppc()], [autoplot.bq_effects()],
#'   [autoplot.bq_comparison()].
#' @examples
#' set.seed(3)
#' fit <- bq_run(bq_example$counts, bq_example$dist1, bq_example$dist2,
#'               nit = 200, names = c("geography", "environment"),
#'               progress = FALSE)
#' autoplot(fit)
#' autoplot(fit, type = "density", units = c(geography = "km"))
#' plot(fit, pars = c("scale1", "scale2"), warmup = TRUE)
#' fits <- bq_chains(bq_example$counts, bq_example$dist1, bq_example$dist2,
#'                   chains = 2, nit = 100, seed = 1)
#' plot(fits, type = "pairs", pars = c("scale1", "power", "nugget"))
#' @method autoplot bq_chain
#' @export
autoplot.bq_chain <- function(object, type = c("trace", "density", "pairs", "isolation", "map"),
                              pars = NULL, warmup = FALSE, units = NULL,
                              statistic = c("fst", "linear"), check = NULL, which = NULL, ...) {
  if (!is.null(which)) {
    bq_warn("`which` is deprecated: use `pars` to choose the parameters to plot.",
            class = "bq_deprecated")
    if (is.null(pars)) pars <- which
  }
  bq_autoplot_fit(object, type, pars, bq_updated(object), warmup, 0, units, statistic, check)
}

#' @rdname autoplot.bq_chain
#' @method autoplot bq_chains
#' @export
autoplot.bq_chains <- function(object, type = c("trace", "density", "pairs", "isolation", "map"),
                               pars = NULL, warmup = FALSE, units = NULL, burnin = 0,
                               statistic = c("fst", "linear"), check = NULL, ...) {
  bq_autoplot_fit(object, type, pars, object$updated, warmup, burnin, units, statistic, check)
}

#' @rdname autoplot.bq_chain
#' @export
plot.bq_chain <- function(x, type = c("trace", "density", "pairs", "isolation", "map"),
                          pars = NULL, warmup = FALSE, units = NULL, which = NULL, ...) {
  bq_draw(autoplot.bq_chain(x, type = type, pars = pars, warmup = warmup, units = units,
                            which = which, ...))
}

#' @rdname autoplot.bq_chain
#' @export
plot.bq_chains <- function(x, type = c("trace", "density", "pairs", "isolation", "map"),
                           pars = NULL, warmup = FALSE, units = NULL, burnin = 0, ...) {
  bq_draw(autoplot.bq_chains(x, type = type, pars = pars, warmup = warmup, units = units,
                             burnin = burnin, ...))
}

# plot(): the picture drawn, and returned for more changes.
bq_draw <- function(p) {
  print(p)
  invisible(p)
}

bq_autoplot_fit <- function(x, type, pars, updated, warmup, burnin, units, statistic, check) {
  type <- bq_match_plot_type(type)
  warmup <- bq_check_flag(warmup, "warmup")
  if (type == "isolation" || type == "map") {
    check <- bq_check_check(check, x, type)
    return(autoplot.bq_ppc(check, type = if (type == "map") "map" else "distance",
                           statistic = statistic, units = units))
  }
  units <- bq_check_units(units, bq_fit_units(x), bq_distance_names(x))
  pars <- bq_check_pars(pars, updated, bq_fit_chains(x)[[1L]])
  if (type == "pairs" && length(pars) < 2L) {
    bq_abort("pars", "must name at least two parameters for type = \"pairs\", not ",
             bq_quote_some(pars), ".")
  }
  labels <- bq_parameter_axis_labels(x, pars, units)
  chains <- bq_fit_chains(x)
  if (!any(unlist(lapply(chains, bq_kept, warmup = TRUE)))) {
    return(bq_empty_picture("The chain saved no samples: run it for at least `thin` iterations."))
  }
  if (type == "trace") {
    if (!any(unlist(lapply(chains, bq_kept, warmup = warmup)))) {
      return(bq_empty_picture(paste("Every sample was saved in the warm-up: run the",
                                    "chain longer, or set `warmup = TRUE`.")))
    }
    return(bq_trace_picture(x, pars, labels, warmup, burnin))
  }
  bq_need_draws(x, FALSE)
  shown <- bq_displayed(x, bq_parameter_draws(x, FALSE, burnin), pars, labels)
  if (type == "density") bq_density_picture(shown, pars) else bq_pairs_picture(shown$d, pars, shown$labels)
}

# The draws as drawn, with their labels and prior bounds. A scale whose
# draws span more than `bq_log_span` times (one the rate prior lets run
# towards infinity, where its distance has no effect) is drawn as the
# log10 of the scale, so that both its bulk and its tail can be read.
bq_log_span <- 100

bq_displayed <- function(x, d, pars, labels) {
  chain <- bq_fit_chains(x)[[1L]]
  codes <- bq_chain_codes(chain)
  scales <- bq_column_names(chain, codes[grepl("^scale", codes)])
  wide <- vapply(pars, function(p) {
    v <- d$draws[, p]
    p %in% scales && all(v > 0) && max(v) > bq_log_span * min(v)
  }, logical(1))
  logged <- pars[wide]
  bounds <- bq_prior_bounds(x, pars)
  if (length(logged)) {
    d$draws[, logged] <- log10(d$draws[, logged])
    labels[logged] <- paste("log10", labels[logged])
    at <- bounds$par %in% logged
    bounds$value[at] <- suppressWarnings(log10(bounds$value[at]))
    bounds <- bounds[is.finite(bounds$value), , drop = FALSE]
  }
  list(d = d, labels = labels, bounds = bounds, logged = logged)
}

bq_plot_types <- c("trace", "density", "pairs", "isolation", "map")

bq_match_plot_type <- function(type) {
  if (identical(type, bq_plot_types)) return("trace")
  if (identical(type, "correlation")) {
    bq_warn(paste('type = "correlation" is now type = "isolation": observed pairwise',
                  "Fst against each distance, with the fitted model's predictive band."),
            class = "bq_deprecated")
    return("isolation")
  }
  if (!is.character(type) || length(type) != 1L || !type %in% bq_plot_types) {
    hint <- if (is.character(type) && all(grepl("^(shape|scale|power|nugget)", type))) {
      " To choose the parameters, use `pars`."
    } else ""
    bq_abort("type", "must be ", paste0('"', bq_plot_types, '"', collapse = ", "), ", not ",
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
  bq_fail(paste("Every sample was saved in the warm-up, and densities and pairs use",
                "the samples after it only: run the chain longer with bq_continue()."))
}

bq_empty_picture <- function(text) {
  ggplot2::ggplot() +
    ggplot2::annotate("text", x = 0, y = 0, label = paste(strwrap(text, 50), collapse = "\n")) +
    ggplot2::theme_void()
}

bq_chain_colours <- function(n) {
  if (n == 1L) "black" else grDevices::hcl.colors(n, "Dark 3")
}

# One legend for the whole figure, under it, with keys wide enough to read.
bq_chain_scale <- function(n, aesthetic = "colour") {
  list(ggplot2::scale_colour_manual(values = bq_chain_colours(n), aesthetics = aesthetic,
                                    name = "chain", guide = if (n > 1L) "legend" else "none"),
       ggplot2::guides(colour = ggplot2::guide_legend(
         override.aes = list(linewidth = 1.5, size = 3, alpha = 1))))
}

bq_picture_theme <- function() {
  list(ggplot2::theme_bw(base_size = 12),
       ggplot2::theme(legend.position = "bottom", strip.background = ggplot2::element_rect(fill = "grey95"),
                      plot.title.position = "plot"))
}

# Long table of draws: parameter (a factor of the labels, in the order of
# `pars`), chain, iteration, value.
bq_long_draws <- function(d, pars, labels) {
  data.frame(parameter = factor(rep(unname(labels[pars]), each = nrow(d$draws)),
                                levels = unname(labels[pars])),
             chain = factor(rep(d$chain, length(pars))),
             iteration = rep(d$iter, length(pars)),
             value = as.vector(d$draws[, pars, drop = FALSE]))
}

# The prior bounds of the parameters in `pars` (trace columns): a table of
# parameter, side and value, finite bounds only.
# The lower bound 0 of the shape and of a scale under the flat prior is
# left out, as bq_bound_sides says why: draws near it are ordinary.
bq_prior_bounds <- function(x, pars) {
  chain <- bq_fit_chains(x)[[1L]]
  support <- bq_settings_support(chain$settings)
  codes <- names(support$lower)
  at <- match(pars, bq_column_names(chain, codes))
  out <- data.frame(par = rep(pars, 2L), side = rep(c("lower", "upper"), each = length(pars)),
                    value = c(unname(support$lower)[at], unname(support$upper)[at]))
  code <- rep(codes[at], 2L)
  ordinary <- out$side == "lower" & out$value == 0 & grepl("^(shape|scale)", code)
  out[is.finite(out$value) & !ordinary, , drop = FALSE]
}

# The trace column of each parameter code: its name with the distance's,
# or the code in a chain made before traces were named.
bq_column_names <- function(chain, codes) {
  named <- bq_parameter_display(codes, bq_distance_names(chain))
  ifelse(named %in% colnames(chain$trace), named, codes)
}

# Bounds close enough to the draws to matter: within half the draws' range,
# or the bound zone of the prior's width, of the nearest draw. A bound far
# from every draw would only squash the panel.
bq_bounds_in_reach <- function(bounds, d) {
  keep <- vapply(seq_len(nrow(bounds)), function(i) {
    v <- d$draws[, bounds$par[i]]
    width <- diff(range(bounds$value[bounds$par == bounds$par[i]], 0))
    gap <- min(abs(v - bounds$value[i]))
    gap <= max(diff(range(v)) / 2, bq_bound_zone * width)
  }, logical(1))
  bounds[keep, , drop = FALSE]
}

bq_bound_layer_data <- function(shown, pars) {
  b <- bq_bounds_in_reach(shown$bounds, shown$d)
  b$parameter <- factor(unname(shown$labels[b$par]), levels = unname(shown$labels[pars]))
  b
}

bq_trace_picture <- function(x, pars, labels, warmup, burnin) {
  shown <- bq_displayed(x, bq_parameter_draws(x, warmup, burnin), pars, labels)
  d <- shown$d
  long <- bq_long_draws(d, pars, shown$labels)
  end <- bq_warmup_length(bq_fit_chains(x)[[1L]])
  n <- length(unique(d$chain))
  p <- ggplot2::ggplot(long, ggplot2::aes(.data$iteration, .data$value))
  if (warmup && end > 0L && min(d$iter) <= end) {
    shade <- data.frame(xmin = 0, xmax = end, ymin = -Inf, ymax = Inf)
    p <- p + ggplot2::geom_rect(data = shade, inherit.aes = FALSE, fill = "grey85",
                                ggplot2::aes(xmin = .data$xmin, xmax = .data$xmax,
                                             ymin = .data$ymin, ymax = .data$ymax))
  }
  p <- p + ggplot2::geom_line(ggplot2::aes(colour = .data$chain), linewidth = 0.4, alpha = 0.8)
  bounds <- bq_bound_layer_data(shown, pars)
  if (nrow(bounds)) {
    p <- p + ggplot2::geom_hline(data = bounds, ggplot2::aes(yintercept = .data$value),
                                 linetype = "dashed", colour = "firebrick")
  }
  p + ggplot2::facet_wrap(ggplot2::vars(.data$parameter), ncol = 1L, scales = "free_y") +
    bq_chain_scale(n) + bq_picture_theme() +
    ggplot2::labs(x = "iteration", y = NULL, title = "Traces of the parameters",
                  caption = bq_bounds_caption(nrow(bounds) > 0L,
                                              if (warmup && end > 0L) "shaded: the warm-up, left out of densities and summaries"))
}

bq_bounds_caption <- function(bounds, more = NULL) {
  parts <- c(if (bounds) "dashed: prior bounds", more)
  if (length(parts)) paste(parts, collapse = "; ")
}

bq_density_picture <- function(shown, pars) {
  d <- shown$d
  labels <- shown$labels
  chains <- sort(unique(d$chain))
  bounds <- shown$bounds
  rows <- list()
  for (p in pars) {
    lower <- bounds$value[bounds$par == p & bounds$side == "lower"]
    upper <- bounds$value[bounds$par == p & bounds$side == "upper"]
    for (k in chains) {
      dens <- bq_bounded_density(d$draws[d$chain == k, p],
                                 if (length(lower)) lower else -Inf,
                                 if (length(upper)) upper else Inf)
      if (!is.null(dens)) {
        rows[[length(rows) + 1L]] <- data.frame(parameter = unname(labels[[p]]),
                                                chain = k, value = dens$x, density = dens$y)
      }
    }
  }
  if (!length(rows)) return(bq_empty_picture("The parameters did not move: no density to draw."))
  curves <- do.call(rbind, rows)
  curves$parameter <- factor(curves$parameter, levels = unname(labels[pars]))
  curves$chain <- factor(curves$chain, levels = chains)
  marks <- bq_bound_layer_data(shown, pars)
  p <- ggplot2::ggplot(curves, ggplot2::aes(.data$value, .data$density, colour = .data$chain)) +
    ggplot2::geom_line(linewidth = 0.7)
  if (nrow(marks)) {
    p <- p + ggplot2::geom_vline(data = marks, ggplot2::aes(xintercept = .data$value),
                                 linetype = "dashed", colour = "firebrick")
  }
  p + ggplot2::facet_wrap(ggplot2::vars(.data$parameter), scales = "free",
                          ncol = min(3L, length(pars)), strip.position = "bottom") +
    bq_chain_scale(length(chains)) + bq_picture_theme() +
    ggplot2::theme(strip.placement = "outside") +
    ggplot2::labs(x = NULL, y = "posterior density",
                  title = "Posterior densities after the warm-up",
                  caption = bq_bounds_caption(nrow(marks) > 0L,
                                              "densities reflected at the prior bounds"))
}

# Kernel density of `v` reflected at the finite bounds `lower` and `upper`:
# the mass a plain kernel would put past a bound is folded back inside, so
# the estimate integrates to 1 over [lower, upper] and never leaves it.
# NULL for fewer than two distinct values.
bq_bounded_density <- function(v, lower = -Inf, upper = Inf, n = 512L) {
  v <- v[is.finite(v)]
  if (length(unique(v)) < 2L) return(NULL)
  bw <- stats::bw.nrd0(v)
  from <- max(lower, min(v) - 3 * bw)
  to <- min(upper, max(v) + 3 * bw)
  mirrored <- c(v, if (is.finite(lower)) 2 * lower - v, if (is.finite(upper)) 2 * upper - v)
  dens <- stats::density(mirrored, bw = bw, from = from, to = to, n = n)
  list(x = dens$x, y = dens$y * length(mirrored) / length(v))
}

bq_pairs_picture <- function(d, pars, labels) {
  pairs <- utils::combn(length(pars), 2L)
  rows <- lapply(seq_len(ncol(pairs)), function(j) {
    a <- pars[pairs[1L, j]]
    b <- pars[pairs[2L, j]]
    data.frame(xpar = unname(labels[[a]]), ypar = unname(labels[[b]]),
               x = d$draws[, a], y = d$draws[, b], chain = d$chain)
  })
  long <- do.call(rbind, rows)
  long$xpar <- factor(long$xpar, levels = unname(labels[pars]))
  long$ypar <- factor(long$ypar, levels = unname(labels[pars]))
  n <- length(unique(d$chain))
  long$chain <- factor(long$chain)
  ggplot2::ggplot(long, ggplot2::aes(.data$x, .data$y, colour = .data$chain)) +
    ggplot2::geom_point(size = 0.7, alpha = 0.5) +
    ggplot2::facet_grid(ggplot2::vars(.data$ypar), ggplot2::vars(.data$xpar),
                        scales = "free", switch = "both") +
    bq_chain_scale(n) + bq_picture_theme() +
    ggplot2::theme(strip.placement = "outside") +
    ggplot2::labs(x = NULL, y = NULL, title = "Joint posterior of the parameters",
                  subtitle = "samples after the warm-up, every pair of parameters")
}

# The predictive check behind "isolation" and "map": the one given, or one
# replicated here without touching the caller's random state.
bq_check_check <- function(check, x, type) {
  if (is.null(check)) {
    if (type == "map") {
      return(bq_site_check(x))
    }
    return(bq_ppc(x, draws = 200, seed = 1))
  }
  if (!inherits(check, "bq_ppc")) {
    bq_abort("check", "must be a bq_ppc() of the fit, not ", bq_describe(check), ".")
  }
  check
}

# For a map without a check: the populations and where they are, no pair
# flagged.
bq_site_check <- function(x) {
  chain <- bq_fit_chains(x)[[1L]]
  structure(list(pairs = NULL, settings = list(sites = chain$layout$sites,
                                               distances = bq_distance_names(x),
                                               pops = chain$layout$pops)),
            class = "bq_ppc")
}
