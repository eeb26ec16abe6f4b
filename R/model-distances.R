# The distances a fit's model reads and the parameter that scales each.
# Everything that asks what the data can tell about a distance (bound flags,
# the correlation between distances) goes through these few functions, so
# that how a chain lays its distances out (matrices in its compiled state,
# one scale per distance among its parameters) is known in one place only.

# Named list of the distance matrices the model uses, named by the
# distances' names, in the model's order; empty for a model without
# distance. `fit` is a chain or several (which share their distances).
bq_chain_distances <- function(fit) {
  labels <- bq_model_distance_names(fit)
  stats::setNames(lapply(names(labels), function(code) bq_fit_matrix(fit, code)),
                  unname(labels))
}

# The names of the distances the model uses, named by their codes.
bq_model_distance_names <- function(fit) {
  codes <- bq_fit_distances(fit)
  nm <- bq_distance_names(bq_fit_chains(fit)[[1L]])
  stats::setNames(vapply(codes, function(code) if (code %in% names(nm)) nm[[code]] else code,
                         character(1), USE.NAMES = FALSE), codes)
}

# The parameter that scales the distance named `d` (one of the names of
# bq_chain_distances()), as the draws name it.
bq_scale_parameter <- function(fit, d) {
  labels <- bq_model_distance_names(fit)
  code <- names(labels)[match(d, labels)]
  if (is.na(code)) stop("internal: no distance named ", d, call. = FALSE)
  bq_scale_column(fit, code)
}

# The scale parameters of the distances the model uses, named by distance.
bq_scale_parameters <- function(fit) {
  d <- unname(bq_model_distance_names(fit))
  stats::setNames(vapply(d, function(x) bq_scale_parameter(fit, x), character(1)), d)
}

# Upper bounds of the flat priors (the lower bound is 0 for every
# parameter), named by parameter as the draws name them.
bq_prior_upper <- function(fit) {
  chain <- bq_fit_chains(fit)[[1L]]
  bounds <- chain$settings$bounds
  # Under the rate prior a scale has no upper bound.
  if (!is.null(chain$settings$support)) bounds <- chain$settings$support$upper
  stats::setNames(bounds, bq_trace_columns(chain, names(bounds)))
}

# The parameters the chains update.
bq_fit_updated <- function(fit) bq_updated(bq_fit_chains(fit)[[1L]])
