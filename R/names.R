# Names of the two distances, chosen once by the user and carried by every
# result, so that prints, tables and plots speak of "geography" and
# "environment" rather than of dist1 and dist2. The codes themselves (the
# `model` column of a comparison, the variables scale1 and scale2) never
# change, so scripts can rely on them.

bq_default_distance_names <- c(dist1 = "dist1", dist2 = "dist2")

# `names` as given to bq_run(), bq_chains() or bq_compare(): NULL for the
# codes, or one name per distance given (a name for dist2 alone is
# meaningless without dist2, so its count must match).
bq_check_distance_names <- function(names, has_dist2) {
  if (is.null(names)) return(bq_default_distance_names)
  wanted <- if (has_dist2) 2L else 1L
  if (!is.character(names) || anyNA(names) || any(!nzchar(trimws(names))) ||
      !length(names) %in% c(wanted, 2L)) {
    bq_abort("names", sprintf(paste0(
      "must be %s non-empty character string%s naming the distance%s, not %s."),
      if (has_dist2) "two" else "one", if (has_dist2) "s" else "",
      if (has_dist2) "s in the order dist1, dist2" else "", bq_describe(names)))
  }
  if (length(names) == 2L && anyDuplicated(names)) {
    bq_abort("names", "must name the two distances differently, not both \"",
             names[1], "\".")
  }
  out <- bq_default_distance_names
  out[seq_along(names)] <- names
  out
}

# The distance names of a chain, several chains or a comparison; results
# made before names existed fall back on the codes.
bq_distance_names <- function(x) {
  nm <- if (inherits(x, "bq_chain")) x$layout$distances
        else if (inherits(x, "bq_chains")) x$chains[[1L]]$layout$distances
        else attr(x, "distances")
  if (is.null(nm)) bq_default_distance_names else nm
}

# Printed labels of the five parameters: a scale carries the name of its
# distance when the user chose one.
bq_parameter_labels <- function(x, pars = bq_parameter_names) {
  nm <- bq_distance_names(x)
  lab <- stats::setNames(pars, pars)
  for (s in c("scale1", "scale2")) {
    d <- nm[[sub("scale", "dist", s)]]
    if (s %in% pars && d != sub("scale", "dist", s)) {
      lab[[s]] <- sprintf("%s (%s)", s, d)
    }
  }
  lab
}

# Printed labels of the distance models, in the order of `models`.
bq_model_labels <- function(models, names = bq_default_distance_names) {
  vapply(models, function(m) switch(m,
    both = paste(names[["dist1"]], "+", names[["dist2"]]),
    dist1 = paste(names[["dist1"]], "only"),
    dist2 = paste(names[["dist2"]], "only"),
    none = "no distance (shared correlation)", independent = "independent populations", m),
    character(1), USE.NAMES = FALSE)
}

# The model of a chain as printed: its code, and in words when the user
# named the distances.
bq_model_phrase <- function(chain) {
  model <- chain$settings$model
  nm <- bq_distance_names(chain)
  if (identical(nm, bq_default_distance_names) && !model %in% bq_models_without_distance) {
    return(model)
  }
  sprintf("%s (%s)", model, bq_model_labels(model, nm))
}
