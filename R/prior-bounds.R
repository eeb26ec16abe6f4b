# Posteriors that pile against a bound of their flat prior. Such a
# posterior is shaped by where the bound was put, not only by the data: its
# quantiles, and every quantity computed from it, move when the bound moves.
# An upper bound is a choice (the default scale bound is three times the
# largest distance), so a scale piled against it says that the data see no
# decay of correlation with that distance within the range allowed.

# The rule: a parameter is flagged when more than `bq_bound_pile` of its
# draws after the warm-up lie within `bq_bound_zone` of the width of its
# prior range [0, upper] from a bound, and the bound is within reach of
# the posterior (below). A posterior equal to the flat prior
# puts 5% of its draws in each zone; one that rises towards a bound puts
# more, and twice the flat share is where the bound starts to decide the
# upper quantiles.
bq_bound_zone <- 0.05
bq_bound_pile <- 0.10
# A narrow posterior can lie wholly within a zone and yet be closed by the
# data: on large data the nugget is estimated to a few thousandths, well
# away from 0, inside the 5% zone of its range [0, 1]. A posterior whose
# mean lies more than this many of its standard deviations from the bound
# is not set by it.
bq_bound_clear_sds <- 4

# Which bounds are checked for each kind of parameter. The upper bounds are
# all checked. The lower bound 0 is checked only where a posterior piled
# against it is itself a reason to doubt what the others say:
# * power near 0 makes t^power about 1 for every pair apart, so the
#   correlation no longer depends on distance and the scales lose meaning;
# * nugget near 0 leaves an interval that is only one-sided ("at most ..."),
#   cut by the prior rather than closed by the data.
# It is not checked for the shape, whose values near 0 (below half the
# default bound of 10) are ordinary strong differentiation between
# populations, nor for a scale, whose bottom 5% (up to 0.15 times the
# largest distance by default) is a short but resolvable correlation length,
# bounded by the shortest distance in the data rather than by 0: flagging
# either would cry wolf on data that do tell.
bq_bound_sides <- list(scale = "upper", shape = "upper",
                       power = c("lower", "upper"), nugget = c("lower", "upper"))

# "upper", "lower" or "" for the draws `v` of one parameter whose prior is
# flat on [0, upper], checking the bounds in `sides`.
bq_bound_flag <- function(v, upper, sides = c("lower", "upper")) {
  v <- v[!is.na(v)]
  if (!length(v) || !is.finite(upper) || upper <= 0) return("")
  zone <- bq_bound_zone * upper
  reach <- bq_bound_clear_sds * stats::sd(v)
  near <- function(bound) is.na(reach) || abs(mean(v) - bound) <= reach
  piled <- c(lower = "lower" %in% sides && mean(v <= zone) > bq_bound_pile && near(0),
             upper = "upper" %in% sides && mean(v >= upper - zone) > bq_bound_pile &&
               near(upper))
  paste(names(piled)[piled], collapse = ", ")
}

# One flag per column of the draws matrix `draws` (parameters as columns),
# "" for a parameter the chains do not update: a fixed one sits wherever it
# was put, the bound included, and tells nothing about the data.
bq_bound_flags <- function(draws, fit) {
  upper <- bq_prior_upper(fit)
  scales <- bq_scale_parameters(fit)
  pars <- colnames(draws)
  upd <- bq_fit_updated(fit)
  flags <- vapply(pars, function(p) {
    if (!p %in% upd || !p %in% names(upper)) return("")
    kind <- if (p %in% scales) "scale" else p
    if (kind == "scale" && !is.finite(upper[[p]])) {
      return(bq_rate_flag(draws[, p]))
    }
    sides <- bq_bound_sides[[kind]]
    bq_bound_flag(draws[, p], upper[[p]], if (is.null(sides)) "upper" else sides)
  }, character(1))
  stats::setNames(flags, pars)
}

# Under the rate prior a scale has no upper bound: its rate, one over it,
# is flat from 0 up to one over the scale's smallest value, a range so wide
# beside any posterior that a zone of it says nothing. What matters is
# whether the data exclude a rate of 0 (no decay with the distance): a
# posterior whose density does not vanish at 0 (flat or falling there)
# puts its 5% quantile at a tenth of its median or below, while one
# that rises from 0 puts it higher (a gamma posterior of shape 2 at 0.21
# of its median). A rate whose 5% quantile is below `bq_rate_zero_share`
# of its median is flagged "upper", as a scale piled at its bound is: its
# upper quantiles are the prior's.
bq_rate_zero_share <- 0.15
bq_rate_flag <- function(v) {
  rate <- 1 / v[!is.na(v)]
  if (length(rate) < 2L) return("")
  q <- stats::quantile(rate, c(0.05, 0.5), names = FALSE)
  if (q[1] < bq_rate_zero_share * q[2]) "upper" else ""
}

# "scale1 (geography) at its upper bound 1107, power at its lower bound 0":
# the flagged parameters of `flags`, labelled by `labels`.
bq_bound_phrase <- function(flags, upper, labels = NULL) {
  flagged <- names(flags)[nzchar(flags)]
  lab <- if (is.null(labels)) flagged else labels[flagged]
  vapply(seq_along(flagged), function(k) {
    sides <- strsplit(flags[[flagged[k]]], ", ", fixed = TRUE)[[1L]]
    at <- vapply(sides, function(s) {
      if (s == "upper" && !is.finite(upper[[flagged[k]]])) {
        return("a rate (one over it) against 0, with no upper bound")
      }
      sprintf("its %s bound %s", s,
              if (s == "lower") "0" else format(signif(upper[[flagged[k]]], 4)))
    }, character(1))
    sprintf("%s at %s", lab[[k]], paste(at, collapse = " and "))
  }, character(1))
}

# The line the summaries print under their table when a parameter is
# flagged, or nothing.
bq_bound_lines <- function(flags, upper, labels = NULL) {
  if (!any(nzchar(flags))) return(character(0))
  flagged <- names(flags)[nzchar(flags)]
  rates <- any(!is.finite(unlist(upper[flagged])))
  strwrap(sprintf(paste(
    "Against a prior bound (more than %s%% of the draws within %s%% of the",
    "range from it%s): %s. The bound, not the data, sets these posteriors",
    "there; see bq_effects() for what it means for the distances."),
    100 * bq_bound_pile, 100 * bq_bound_zone,
    if (rates) sprintf("; for a rate, a 5%% quantile below %s of its median",
                       format(bq_rate_zero_share)) else "",
    paste(bq_bound_phrase(flags, upper, labels), collapse = "; ")))
}
