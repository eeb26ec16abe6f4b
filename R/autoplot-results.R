# ggplot2 pictures of what is computed from fits: the predictive check (as
# isolation by distance, observed against replicated, and a map), the
# effects of the distances and the comparison of distance models.

#' Pictures of a posterior predictive check
#'
#' * `"distance"` (the default): isolation by distance as such studies
#'   draw it, one panel per distance of the data, the pairs of populations
#'   at their distance and their observed pairwise Fst (points), with the
#'   median (short bar) and the 90 per cent band (line) of the same
#'   quantity in counts replicated from the fitted model. Pairs whose
#'   observed value lies outside their band are coloured. A distance the
#'   data carry but the model leaves out is marked "not in the model".
#' * `"observed"`: observed against replicated median, with the 1:1 line.
#' * `"map"`: the populations at their coordinates (when the distances were
#'   computed from coordinates) with their names, and a segment for every
#'   pair whose observed Fst lies outside its band, coloured by whether the
#'   pair is more or less differentiated than the model predicts.
#'
#' `plot()` draws the same picture and returns it invisibly.
#'
#' @param object,x A `bq_ppc` from [bq_ppc()].
#' @param type `"distance"`, `"observed"` or `"map"`.
#' @param statistic `"fst"` for Hudson's pairwise Fst, or `"linear"` for
#'   `Fst / (1 - Fst)`, which grows linearly with distance (or its
#'   logarithm) under isolation by distance (Rousset 1997). The median and
#'   band are those of the same quantity, replicate by replicate.
#' @param distance The distances to draw for `"distance"`, by code or
#'   name; by default all of them.
#' @param units Units of the distances, as in [autoplot.bq_chain()].
#' @param ... Not used.
#' @return A ggplot object.
#' @examples
#' set.seed(1)
#' fit <- bq_run(bq_example$counts, bq_example$coords, bq_example$dist2,
#'               nit = 200, thin = 2, progress = FALSE,
#'               names = c("geography", "environment"))
#' chk <- bq_ppc(fit, draws = 50, seed = 1)
#' autoplot(chk)
#' autoplot(chk, statistic = "linear", units = c(geography = "km"))
#' plot(chk, type = "map")
#' @method autoplot bq_ppc
#' @export
autoplot.bq_ppc <- function(object, type = c("distance", "observed", "map"),
                            statistic = c("fst", "linear"), distance = NULL,
                            units = NULL, ...) {
  type <- bq_match_choice(type, c("distance", "observed", "map"), "type")
  statistic <- bq_match_choice(statistic, c("fst", "linear"), "statistic")
  st <- object$settings
  units <- bq_check_units(units, bq_site_units(st$sites, st$distances), st$distances)
  switch(type,
         distance = bq_isolation_picture(object, statistic, bq_ppc_distance(object, distance), units),
         observed = bq_observed_picture(object, statistic),
         map = bq_map_picture(object, units))
}

#' @rdname autoplot.bq_ppc
#' @export
plot.bq_ppc <- function(x, type = c("distance", "observed", "map"),
                        statistic = c("fst", "linear"), distance = NULL, units = NULL, ...) {
  bq_draw(autoplot.bq_ppc(x, type = type, statistic = statistic, distance = distance,
                          units = units))
}

# One of `choices`, the first when the argument was left at its default.
bq_match_choice <- function(value, choices, arg) {
  if (identical(value, choices)) return(choices[1L])
  if (!is.character(value) || length(value) != 1L || !value %in% choices) {
    bq_abort(arg, "must be ", paste0('"', choices, '"', collapse = ", "), ", not ",
             bq_describe(value), ".")
  }
  value
}

bq_statistic_label <- function(statistic) {
  if (statistic == "linear") "Fst / (1 - Fst)" else "pairwise Fst"
}

bq_statistic_of <- function(fst, statistic) {
  if (statistic == "linear") fst / (1 - fst) else fst
}

# Per pair: observed value, replicated median and 90% band of `statistic`,
# and whether the observed one lies above or below the band.
bq_ppc_bands <- function(x, statistic) {
  p <- x$pairs
  rep <- bq_statistic_of(x$replicated, statistic)
  q <- apply(rep, 2L, function(v) {
    if (all(is.na(v))) return(rep(NA_real_, 3L))
    stats::quantile(v, c(0.05, 0.5, 0.95), names = FALSE, na.rm = TRUE)
  })
  side <- ifelse(is.na(p$observed) | is.na(p$q05), "inside",
                 ifelse(p$observed > p$q95, "above", ifelse(p$observed < p$q05, "below", "inside")))
  data.frame(pop1 = p$pop1, pop2 = p$pop2,
             observed = bq_statistic_of(p$observed, statistic),
             lower = q[1L, ], median = q[2L, ], upper = q[3L, ],
             side = factor(side, levels = c("inside", "above", "below")))
}

bq_side_colours <- c(inside = "grey20", above = "firebrick", below = "royalblue3")
bq_side_labels <- c(inside = "inside the 90% band",
                    above = "more differentiated than predicted",
                    below = "less differentiated than predicted")

# `rows`: the legend's rows, two under a square picture.
bq_side_scale <- function(sides = names(bq_side_colours), rows = 1L) {
  ggplot2::scale_colour_manual(values = bq_side_colours, labels = bq_side_labels[sides],
                               breaks = sides, name = NULL, drop = FALSE,
                               guide = ggplot2::guide_legend(nrow = rows))
}

bq_isolation_picture <- function(x, statistic, codes, units) {
  st <- x$settings
  bands <- bq_ppc_bands(x, statistic)
  labels <- bq_distance_axis_labels(st$distances[codes], units)
  model <- bq_model_distance_codes(st$model)
  labels <- ifelse(codes %in% model | is.null(model), labels,
                   paste(labels, "- not in the model"))
  long <- do.call(rbind, lapply(seq_along(codes), function(j) {
    d <- x$pairs[[codes[j]]]
    cbind(distance = labels[[j]], d = d, x = bq_spread_ties(d), bands)
  }))
  long$distance <- factor(long$distance, levels = unname(labels))
  ylab <- bq_statistic_label(statistic)
  ggplot2::ggplot(long, ggplot2::aes(.data$x)) +
    ggplot2::geom_linerange(ggplot2::aes(ymin = .data$lower, ymax = .data$upper),
                            colour = "grey65", linewidth = 0.5) +
    ggplot2::geom_point(ggplot2::aes(y = .data$median), shape = 95, size = 4, colour = "grey40") +
    ggplot2::geom_point(ggplot2::aes(y = .data$observed, colour = .data$side), size = 1.8) +
    ggplot2::facet_wrap(ggplot2::vars(.data$distance), scales = "free_x",
                        strip.position = "bottom") +
    bq_side_scale() + bq_picture_theme() +
    ggplot2::theme(strip.placement = "outside") +
    ggplot2::labs(x = NULL, y = ylab,
                  title = sprintf("Isolation by distance: observed %s and the model's prediction",
                                  ylab),
                  subtitle = paste(strwrap(sprintf(paste(
                    "Points: observed pairs of populations. Grey: median and 90%% band of",
                    "%d replicates of the counts from model %s."), st$draws,
                    bq_model_labels(st$model, st$distances)), 90), collapse = "\n"))
}

# Positions along a distance of few values (a 0/1 mismatch, classes), the
# pairs of each value spread side by side within a fifth of the gap
# between values so that their bands can be told apart; other distances
# as they are.
bq_spread_ties <- function(d, few = 5L) {
  values <- sort(unique(d[is.finite(d)]))
  if (length(values) > few) return(d)
  width <- 0.2 * if (length(values) > 1L) min(diff(values)) else 1
  out <- d
  for (v in values) {
    at <- which(d == v)
    out[at] <- v + width * (seq_along(at) / (length(at) + 1) - 0.5)
  }
  out
}

# The distance codes a model uses, or NULL when it tells none (a model of
# its own layout names them by number).
bq_model_distance_codes <- function(model) {
  switch(model, both = c("dist1", "dist2"), dist1 = "dist1", dist2 = "dist2",
         none = , independent = character(0),
         all = NULL,
         paste0("dist", sub("^dist", "", strsplit(model, "+", fixed = TRUE)[[1]])))
}

bq_observed_picture <- function(x, statistic) {
  bands <- bq_ppc_bands(x, statistic)
  lab <- bq_statistic_label(statistic)
  ggplot2::ggplot(bands, ggplot2::aes(.data$median, .data$observed)) +
    ggplot2::geom_abline(slope = 1, intercept = 0, linetype = "dashed", colour = "grey50") +
    ggplot2::geom_errorbarh(ggplot2::aes(xmin = .data$lower, xmax = .data$upper),
                            colour = "grey65", height = 0) +
    ggplot2::geom_point(ggplot2::aes(colour = .data$side), size = 1.8) +
    ggplot2::coord_equal() +
    bq_side_scale(rows = 2L) + bq_picture_theme() +
    ggplot2::labs(x = sprintf("replicated %s (median, 90%% band)", lab),
                  y = sprintf("observed %s", lab),
                  title = sprintf("Observed against replicated %s, per pair of populations", lab),
                  subtitle = "on the dashed line, the model reproduces the pair")
}

# The first distance computed from coordinates gives the map.
bq_map_picture <- function(x, units) {
  st <- x$settings
  sites <- st$sites
  if (!length(sites)) {
    bq_abort("type", paste(
      "is \"map\", but the fit has no coordinates: give the distances as coordinates",
      "(columns x and y, or lon and lat, or sf points) to bq_run(), bq_chains() or",
      "bq_environment(), and the package keeps them."))
  }
  code <- names(sites)[1L]
  site <- sites[[code]]
  xy <- data.frame(pop = rownames(site$xy), x = site$xy[, 1L], y = site$xy[, 2L])
  lonlat <- identical(site$type, "lonlat")
  unit <- if (lonlat) NA_character_ else units[[code]]
  axes <- if (lonlat) c("longitude (degrees)", "latitude (degrees)")
          else bq_with_unit(c("x", "y"), rep(unit, 2L))
  p <- ggplot2::ggplot(xy, ggplot2::aes(.data$x, .data$y))
  flagged <- 0L
  if (!is.null(x$pairs)) {
    bands <- bq_ppc_bands(x, "fst")
    bands <- bands[bands$side != "inside", , drop = FALSE]
    flagged <- nrow(bands)
    if (flagged) {
      at <- function(pop, k) site$xy[match(pop, rownames(site$xy)), k]
      segs <- data.frame(x = at(bands$pop1, 1L), y = at(bands$pop1, 2L),
                         xend = at(bands$pop2, 1L), yend = at(bands$pop2, 2L),
                         pop1 = bands$pop1, pop2 = bands$pop2, side = bands$side)
      p <- p + ggplot2::geom_segment(data = segs, linewidth = 0.6, alpha = 0.8,
                                     ggplot2::aes(xend = .data$xend, yend = .data$yend,
                                                  colour = .data$side))
    }
  }
  p <- p + ggplot2::geom_point(size = 2.5, shape = 21, fill = "white", colour = "black") +
    ggplot2::geom_text(ggplot2::aes(label = .data$pop), vjust = -0.9, size = 3.2) +
    ggplot2::scale_y_continuous(expand = ggplot2::expansion(mult = c(0.05, 0.1))) +
    bq_side_scale(c("above", "below"), rows = 2L) + bq_picture_theme() +
    (if (lonlat) ggplot2::coord_quickmap() else ggplot2::coord_equal()) +
    ggplot2::labs(x = axes[1L], y = axes[2L],
                  title = "Populations and the pairs the predictive check flags",
                  subtitle = if (is.null(x$pairs)) "no predictive check given: no pair drawn"
                             else sprintf("%d of %d pairs outside their 90%% band drawn as segments",
                                          flagged, nrow(x$pairs)))
  p
}

#' Picture of the effects of the distances
#'
#' Draws each row of a [bq_effects()] table as its median (or mean, when
#' the table has no median) and the interval between its lowest and
#' highest quantiles, one panel per kind of quantity, labelled with the
#' distances' names and units. Rows resting on a parameter piled against a
#' bound of its prior (the `bound` attribute of the table) are coloured:
#' the bound, not the data, sets them.
#'
#' @param object,x A `bq_effects` table.
#' @param units Units of the distances, as in [autoplot.bq_chain()].
#' @param ... Not used.
#' @return A ggplot object; `plot()` draws it and returns it invisibly.
#' @examples
#' set.seed(1)
#' fit <- bq_run(bq_example$counts, bq_example$dist1, bq_example$dist2,
#'               nit = 200, names = c("geography", "environment"),
#'               progress = FALSE)
#' autoplot(bq_effects(fit), units = c(geography = "km"))
#' @method autoplot bq_effects
#' @export
autoplot.bq_effects <- function(object, units = NULL, ...) {
  names <- attr(object, "distances")
  if (is.null(names)) names <- bq_default_distance_names
  known <- attr(object, "units")
  if (is.null(known)) known <- stats::setNames(rep(NA_character_, length(names)), names(names))
  units <- bq_check_units(units, known, names)
  if (!nrow(object)) return(bq_empty_picture("No distance is in the model: no effect to draw."))
  probs <- attr(object, "probs")
  if (is.null(probs)) probs <- as.numeric(sub("%", "", grep("%$", names(object), value = TRUE))) / 100
  q <- function(p) object[[paste0(100 * p, "%")]]
  centre <- if (0.5 %in% probs) q(0.5) else object$mean
  by_name <- stats::setNames(units[names(names)], unname(names))
  unit <- unname(by_name[object$distance])
  what <- c(correlation = "correlation between two populations",
            half_distance = "distance at which the correlation halves",
            rate = "rate (one over the scale), per unit of distance",
            weight = "weight of one distance against the other",
            share = "share of the scaled distance")
  known_unit <- !is.na(unit) & nzchar(unit)
  row <- ifelse(object$quantity == "correlation",
                sprintf("%s%s apart in %s", as.character(signif(object$at, 3)),
                        ifelse(known_unit, paste0(" ", unit), ""), object$distance),
                ifelse(is.na(object$distance), bq_weight_row(object, names),
                       ifelse(object$quantity == "half_distance",
                              bq_with_unit(object$distance, unit),
                              ifelse(object$quantity == "rate",
                                     bq_with_unit(object$distance, ifelse(known_unit, paste("per", unit), NA)),
                                     object$distance))))
  # A row resting on a parameter piled against a prior bound says what the
  # bound allows, not what the data tell (see bq_effects()).
  bound <- attr(object, "bound")
  if (length(bound) != nrow(object)) bound <- rep("", nrow(object))
  source <- factor(ifelse(nzchar(bound), "set by a prior bound", "told by the data"),
                   levels = c("told by the data", "set by a prior bound"))
  tab <- data.frame(quantity = factor(what[object$quantity], levels = unique(what[object$quantity])),
                    row = row, centre = centre, lower = q(min(probs)), upper = q(max(probs)),
                    source = source)
  tab$row <- factor(tab$row, levels = rev(unique(tab$row)))
  ggplot2::ggplot(tab, ggplot2::aes(.data$centre, .data$row, colour = .data$source)) +
    ggplot2::geom_errorbarh(ggplot2::aes(xmin = .data$lower, xmax = .data$upper), height = 0.2) +
    ggplot2::geom_point(size = 2) +
    ggplot2::facet_wrap(ggplot2::vars(.data$quantity), scales = "free", ncol = 1L) +
    ggplot2::scale_colour_manual(values = c("told by the data" = "black",
                                            "set by a prior bound" = "firebrick"),
                                 name = NULL, drop = FALSE) +
    bq_picture_theme() +
    ggplot2::labs(x = NULL, y = NULL, title = sprintf("Effects of distance, model %s",
                                                      bq_model_labels(attr(object, "model"), names)),
                  subtitle = sprintf("%s and %s%%-%s%% interval over the posterior draws",
                                     if (0.5 %in% probs) "median" else "mean",
                                     100 * min(probs), 100 * max(probs)))
}

# A two-distance weight row: the second distance in units of the first.
bq_weight_row <- function(x, names) {
  used <- unique(stats::na.omit(x$distance))
  if (length(used) < 2L) return(NA_character_)
  sprintf("one unit of %s, in units of %s", used[2L], used[1L])
}

#' @rdname autoplot.bq_effects
#' @export
plot.bq_effects <- function(x, units = NULL, ...) bq_draw(autoplot.bq_effects(x, units = units))

#' Picture of a comparison of distance models
#'
#' Each model's difference in elpd to the best model with an interval of
#' two paired standard errors, the models named in full after the
#' distances, best first; a model whose interval stays clear of zero
#' predicts the held-out data worse than the best. `plot()` draws it and
#' returns it invisibly.
#'
#' @param object A `bq_comparison` from [bq_compare()].
#' @param ... Not used.
#' @return A ggplot object.
#' @examples
#' cells <- cbind(both = c(-3.1, -2.0, -4.2), dist1 = c(-3.2, -2.1, -4.3),
#'                none = c(-3.9, -2.6, -4.4))
#' cmp <- Brannoquil:::bq_comparison_table(cells,
#'   distances = c(dist1 = "geography", dist2 = "environment"))
#' autoplot(cmp)
#' @method autoplot bq_comparison
#' @export
autoplot.bq_comparison <- function(object, ...) {
  tab <- as.data.frame(object)
  se <- ifelse(is.na(tab$se_diff), 0, tab$se_diff)
  tab$lower <- tab$elpd_diff - bq_clear_se * se
  tab$upper <- tab$elpd_diff + bq_clear_se * se
  tab$label <- factor(tab$label, levels = rev(unique(tab$label)))
  ggplot2::ggplot(tab, ggplot2::aes(.data$elpd_diff, .data$label)) +
    ggplot2::geom_vline(xintercept = 0, linetype = "dashed", colour = "grey50") +
    ggplot2::geom_errorbarh(ggplot2::aes(xmin = .data$lower, xmax = .data$upper), height = 0.2) +
    ggplot2::geom_point(size = 2.5) +
    bq_picture_theme() +
    ggplot2::theme(axis.text.y = ggplot2::element_text(size = 12, colour = "black")) +
    ggplot2::labs(x = sprintf("elpd difference to the best model (\u00b1 %s paired SE)",
                              format(bq_clear_se)),
                  y = NULL, title = "Which distance model predicts the held-out data best",
                  subtitle = paste(bq_comparison_header(object)[-1L], collapse = "\n"))
}
