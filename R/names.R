# Names of the two distances, chosen once by the user and carried by every
# result, so that prints, tables and plots speak of "geography" and
# "environment" rather than of dist1 and dist2. The codes themselves (the
# `model` column of a comparison, the variables scale1 and scale2) never
# change, so scripts can rely on them.

bq_default_distance_names <- c(dist1 = "dist1", dist2 = "dist2")

# `names` as given to bq_run(), bq_chains() or bq_compare(): NULL for the
# codes, or one name per distance given (a name for dist2 alone is
# meaningless without dist2, so its count must match). Names of a
# `distances` list come with the data and leave `names` nothing to say.
bq_check_distance_names <- function(names, data) {
  k <- length(data$distances)
  if (!is.null(data$distance_names)) {
    if (!is.null(names)) {
      bq_abort("names", "cannot be given with `distances`, whose names name the distances.")
    }
    return(data$distance_names)
  }
  if (is.null(names)) return(bq_default_distance_names)
  has_dist2 <- k >= 2L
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

# Printed labels of parameters: a scale's code carries the name of its
# distance when the user chose one; names are their own labels.
bq_parameter_labels <- function(x, pars = bq_parameter_names) {
  stats::setNames(bq_parameter_display(pars, bq_distance_names(x)), pars)
}

# Printed labels of the distance models, in the order of `models`: the
# codes of the two-distance models, "all", or codes of distances joined by
# "+" (a model of some of three or more distances).
bq_model_labels <- function(models, names = bq_default_distance_names) {
  name_of <- function(code) if (code %in% names(names)) names[[code]] else code
  vapply(models, function(m) switch(m,
    both = paste(name_of("dist1"), "+", name_of("dist2")),
    none = "no distance (shared correlation)", independent = "independent populations",
    all = paste(vapply(names(names), name_of, character(1)), collapse = " + "),
    {
      parts <- strsplit(m, "+", fixed = TRUE)[[1]]
      if (length(parts) == 1L) paste(name_of(parts), "only")
      else paste(vapply(parts, name_of, character(1)), collapse = " + ")
    }),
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
