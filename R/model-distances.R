# The distances a fit's model reads and the parameter that scales each.
# Everything that asks what the data can tell about a distance (bound flags,
# the correlation between distances) goes through these few functions, so
# that how a chain lays its distances out (matrices in its compiled state,
# one scale per distance among its parameters) is known in one place only.

# Named list of the distance matrices the model uses, named by the
# distances' names, in the model's order; empty for a model without
# distance. `fit` is a chain or several (which share their distances).
bq_chain_distances <- function(fit) {
  chain <- bq_fit_chains(fit)[[1L]]
  codes <- bq_fit_distances(chain)
  mats <- stats::setNames(lapply(codes, function(code) chain$state$args[[code]]),
                          unname(bq_distance_names(chain)[codes]))
  Filter(Negate(is.null), mats)
}

# The parameter that scales the distance named `d` (one of the names of
# bq_chain_distances()).
bq_scale_parameter <- function(fit, d) {
  nm <- bq_distance_names(bq_fit_chains(fit)[[1L]])
  code <- names(nm)[match(d, nm)]
  if (is.na(code)) stop("internal: no distance named ", d, call. = FALSE)
  bq_scale_of(code)
}

# The scale parameters of the distances the model uses, named by distance.
bq_scale_parameters <- function(fit) {
  d <- names(bq_chain_distances(fit))
  stats::setNames(vapply(d, function(x) bq_scale_parameter(fit, x), character(1)), d)
}

# Upper bounds of the flat priors (the lower bound is 0 for every
# parameter), named by parameter.
bq_prior_upper <- function(fit) bq_fit_chains(fit)[[1L]]$settings$bounds

# The parameters the chains update.
bq_fit_updated <- function(fit) bq_updated(bq_fit_chains(fit)[[1L]])
