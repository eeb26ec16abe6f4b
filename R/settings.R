# Run settings: run length, distance model, starting values, prior bounds
# and the parameters the chain updates.
#
# The sampler rejects any proposal with a parameter outside its prior
# support, fixed parameters included, so a start outside its bounds would
# freeze the chain for good: such a start is refused here.


# Parameters that each distance model uses; the others stay fixed.
bq_model_parameters <- list(
  both = c("shape", "scale1", "scale2", "power", "nugget"),
  dist1 = c("shape", "scale1", "power", "nugget"),
  dist2 = c("shape", "scale2", "power", "nugget"),
  none = c("shape", "nugget"),
  independent = "shape"
)

# The compiled chain's distance model of each model. "none" is the first
# distance's model run on a distance of zero between every pair: every
# correlation is then exp(0) = 1, whatever the scale and the power, so the
# covariance is 1 - nugget off the diagonal and 1 on it. Populations share
# one correlation, as under a distance model, but it does not depend on how
# far apart they are. "independent" is the first distance's model with the
# nugget fixed at its bound of 1: every term off the diagonal is then
# multiplied by 1 - 1 = 0, so the covariance is the identity.
bq_model_types <- c(both = 1L, dist1 = 2L, dist2 = 3L, none = 2L, independent = 2L)

# Models whose covariance does not read the distances the data carry.
bq_models_without_distance <- c("none", "independent")

# The distance matrices the chain of `model` reads: for "none", zero
# between every pair (see bq_model_types).
bq_model_distances <- function(data, model) {
  npop <- as.integer(data$npop)
  square <- matrix(0, npop, npop)
  dist1 <- if (identical(model, "none")) square else data$dist1
  dist2 <- if (is.null(data$dist2)) square else data$dist2
  list(dist1 = bq_double_matrix(dist1), dist2 = bq_double_matrix(dist2))
}

# Half-width of the sampler's random-walk step: 0.01 in single precision.
bq_step <- 0.009999999776482582

#' Default starting values and prior bounds
#'
#' * shape: start 1 (frequencies uniform on the simplex a priori), bound 10
#'   (beyond that frequencies hardly differ from equal).
#' * scale1, scale2: start at the median positive distance of their matrix, a
#'   correlation length inside the range the data can inform; bound 3 times
#'   the largest distance, where even the farthest pair keeps a correlation
#'   of exp(-1/3), about 0.72, under the exponential; longer scales are
#'   hardly told apart from no decay at all.
#'   A matrix with no positive distance (or an unused model term without a
#'   matrix) gets start 1 and bound 10.
#' * power: start 1 (exponential), bound 2, the largest power for which the
#'   powered exponential is a valid covariance.
#' * nugget: start 0.1, which keeps the covariance well conditioned when
#'   populations are close together; bound 1, the whole variance.
#' @noRd
bq_default_parameters <- function(dist1, dist2 = NULL) {
  scale <- function(d) {
    pos <- if (is.null(d)) numeric(0) else d[upper.tri(d) & d > 0]
    if (length(pos) == 0L) c(start = 1, bound = 10)
    else c(start = stats::median(pos), bound = 3 * max(pos))
  }
  s1 <- scale(dist1)
  s2 <- scale(dist2)
  list(
    start = c(shape = 1, scale1 = s1[["start"]], scale2 = s2[["start"]], power = 1,
              nugget = 0.1),
    bounds = c(shape = 10, scale1 = s1[["bound"]], scale2 = s2[["bound"]], power = 2,
               nugget = 1)
  )
}

#' Validate and complete the settings of a chain
#'
#' @param data A `bq_data` object.
#' @param nit Number of iterations (whole number >= 0).
#' @param thin Thinning interval (whole number >= 1).
#' @param model `NULL`, `"both"`, `"dist1"` or `"dist2"`.
#' @param start,bounds Named numeric vectors of starting values and upper
#'   bounds for some of shape, scale1, scale2, power and nugget.
#' @param store `"samples"` or `"means"`; the latter keeps no sample arrays,
#'   so only the state and the traces count against the memory limit.
#' @param update Names of the parameters to update; default all the model
#'   uses.
#' @param transform `"auto"`, `"table"` or `"exact"`, resolved for the
#'   sampler and the size of the data.
#' @param size_arg The argument a run too large for memory is blamed on; by
#'   default `thin` when it is above 1, else `nit`.
#' @return A list with `nit`, `thin`, `modtype`, `model`, `par`, `bounds`,
#'   `updpar`, `sampler`, `warmup` and `transform` (`"table"` or `"exact"`).
#' @keywords internal
#' @noRd
bq_prepare_settings <- function(data, nit, thin = 1, model = NULL, start = NULL,
                                bounds = NULL, update = NULL, store = "samples",
                                sampler = "adaptive", warmup = NULL,
                                transform = "auto", size_arg = NULL) {
  if (missing(nit)) bq_abort("nit", "is missing; give the number of iterations.")
  bq_force_arguments(c("nit", "thin", "model", "start", "bounds", "update", "warmup"))
  nit <- bq_whole_number(nit, "nit", lower = 0)
  thin <- bq_whole_number(thin, "thin", lower = 1)
  warmup <- bq_check_warmup(warmup, nit, sampler)
  transform <- bq_resolve_transform(transform, sampler, data)
  model <- bq_resolve_model(model, data)
  modtype <- bq_model_types[[model]]
  start <- bq_named_parameters(start, "start")
  bounds <- bq_named_parameters(bounds, "bounds")
  if (model == "independent") {
    bq_check_independent(start, bounds)
    start[["nugget"]] <- 1
    bounds[["nugget"]] <- 1
  }
  used <- bq_model_parameters[[model]]
  if (is.null(update)) update <- used
  update <- bq_check_update(update, used, model)

  # Without distance the scales and the power take no part in the model:
  # they keep the defaults of a matrix without positive distances.
  defaults <- if (model %in% bq_models_without_distance) {
    bq_default_parameters(NULL, NULL)
  } else {
    bq_default_parameters(data$dist1, data$dist2)
  }
  upper <- defaults$bounds
  upper[names(bounds)] <- bounds
  bq_check_bounds(upper)
  par <- defaults$start
  # A default start must never be what puts the chain outside a bound the
  # user chose.
  over <- par > upper
  par[over] <- upper[over] / 2
  par[names(start)] <- start
  bq_check_start(par, upper)

  nsave <- as.double(nit %/% thin)
  if (is.null(size_arg)) size_arg <- if (thin > 1) "thin" else "nit"
  bq_check_size(size_arg, 5 * nsave,
                bq_run_bytes(data$npop, data$nloc, data$nalmax, data$nal, nsave, store),
                sprintf("a chain of %.0f saved samples", nsave))

  updpar <- as.integer(bq_parameter_names %in% update)
  settings <- list(nit = nit, thin = thin, modtype = as.integer(modtype), model = model,
                   par = par, bounds = upper, updpar = updpar, sampler = sampler,
                   warmup = warmup, transform = transform)
  if (identical(sampler, "fixed")) bq_warn_slow_mixing(settings)
  settings
}

# Warm-up iterations: half the run by default for the adaptive sampler, none
# for the fixed one (whose steps never change); at most the whole run.
bq_check_warmup <- function(warmup, nit, sampler) {
  if (is.null(warmup)) return(if (identical(sampler, "adaptive")) nit %/% 2L else 0L)
  warmup <- bq_whole_number(warmup, "warmup", lower = 0)
  if (warmup > nit) {
    bq_abort("warmup", sprintf("must be at most `nit` (%d), not %d.", nit, warmup))
  }
  warmup
}

bq_whole_number <- function(x, arg, lower) {
  if (!is.numeric(x) || length(x) != 1L || is.object(x)) {
    bq_abort(arg, "must be a single number, not ", bq_describe(x), ".")
  }
  if (is.na(x) || !is.finite(x) || x != round(x)) {
    bq_abort(arg, sprintf("must be a whole number, not %s.", format(x)))
  }
  if (x < lower) bq_abort(arg, sprintf("must be at least %d, not %s.", lower, format(x)))
  if (x > .Machine$integer.max) {
    bq_abort(arg, sprintf("must be at most %d, not %s.", .Machine$integer.max, format(x)))
  }
  as.integer(x)
}

bq_resolve_model <- function(model, data) {
  if (is.null(model)) return(if (is.null(data$dist2)) "dist1" else "both")
  if (!is.character(model) || length(model) != 1L || is.na(model) ||
      !model %in% names(bq_model_parameters)) {
    bq_abort("model", paste0("must be one of \"both\", \"dist1\", \"dist2\", ",
                             "\"none\" or \"independent\"."))
  }
  if (model %in% c("both", "dist2") && is.null(data$dist2)) {
    bq_abort("model", sprintf("\"%s\" needs a second distance matrix, but `dist2` is NULL.",
                              model))
  }
  model
}

# Parameter values given by name; a list of single numbers is accepted too.
bq_named_parameters <- function(x, arg) {
  if (is.null(x)) return(stats::setNames(numeric(0), character(0)))
  if (is.list(x) && !is.object(x) &&
      all(vapply(x, function(v) is.numeric(v) && length(v) == 1L, logical(1)))) {
    x <- unlist(x)
  }
  if (!is.numeric(x) || is.object(x) || !is.null(dim(x))) {
    bq_abort(arg, "must be a named numeric vector, not ", bq_describe(x), ".")
  }
  nm <- names(x)
  if (length(x) > 0L && (is.null(nm) || anyNA(nm) || any(nm == ""))) {
    bq_abort(arg, "must name every value (shape, scale1, scale2, power, nugget).")
  }
  unknown <- setdiff(nm, bq_parameter_names)
  if (length(unknown) > 0L) {
    bq_abort(arg, sprintf("has unknown parameter %s; known are %s.", bq_quote_some(unknown),
                          paste(bq_parameter_names, collapse = ", ")))
  }
  if (anyDuplicated(nm)) {
    bq_abort(arg, sprintf("names '%s' more than once.", nm[anyDuplicated(nm)]))
  }
  storage.mode(x) <- "double"
  x
}

# The model of independent populations is defined by a nugget of 1; any
# other start or bound of the nugget would make it another model.
bq_check_independent <- function(start, bounds) {
  given <- list(start = start, bounds = bounds)
  for (arg in names(given)) {
    v <- given[[arg]]["nugget"]
    if (!is.na(v) && v != 1) {
      bq_abort(arg, sprintf(paste0("must leave the nugget at 1 for model ",
                                   "\"independent\", not %s."),
                            format(v)))
    }
  }
}

bq_check_update <- function(update, used, model) {
  if (!is.character(update) || anyNA(update)) {
    bq_abort("update", "must be a character vector of parameter names, not ",
             bq_describe(update), ".")
  }
  unknown <- setdiff(update, bq_parameter_names)
  if (length(unknown) > 0L) {
    bq_abort("update", sprintf("has unknown parameter %s; known are %s.",
                               bq_quote_some(unknown),
                               paste(bq_parameter_names, collapse = ", ")))
  }
  unused <- setdiff(update, used)
  if (length(unused) > 0L) {
    bq_abort("update", sprintf("names %s, which model \"%s\" does not use.",
                               bq_quote_some(unused), model))
  }
  unique(update)
}

bq_check_bounds <- function(upper) {
  for (p in bq_parameter_names) {
    b <- upper[[p]]
    lowest <- if (p == "nugget") 0 else .Machine$double.xmin
    if (is.na(b) || !is.finite(b) || b < lowest) {
      bq_abort("bounds", sprintf("%s must be a finite number %s, not %s.", p,
                                 if (p == "nugget") ">= 0" else "> 0", format(b)))
    }
  }
  if (upper[["power"]] > 2) {
    bq_abort("bounds", sprintf(paste0(
      "power must be at most 2, not %s: beyond 2 the powered exponential is not a ",
      "valid covariance."), format(upper[["power"]])))
  }
  if (upper[["nugget"]] > 1) {
    bq_abort("bounds", sprintf("nugget must be at most 1 (the whole variance), not %s.",
                               format(upper[["nugget"]])))
  }
}

# The prior support the sampler enforces: (0, bound] for all but the nugget,
# [0, bound] for the nugget.
bq_check_start <- function(par, upper, arg = "start") {
  for (p in bq_parameter_names) {
    v <- par[[p]]
    ok <- is.finite(v) && v <= upper[[p]] && (if (p == "nugget") v >= 0 else v > 0)
    if (!ok) {
      bq_abort(arg, sprintf("%s is %s, outside the allowed range %s0, %s].", p, format(v),
                                if (p == "nugget") "[" else "(", format(upper[[p]])))
    }
  }
}

# Each updated parameter is chosen on about nit / nupd iterations and then
# moves by less than 0.01.  Even a walk that always stepped the same way
# would cover less than 0.01 * nit / nupd; when that is shorter than the
# prior range, the requested run cannot cross it and the chain cannot
# explore the posterior whatever the data say.
bq_warn_slow_mixing <- function(settings) {
  nupd <- sum(settings$updpar == 1L)
  if (nupd == 0L || settings$nit == 0L ||
      !isTRUE(getOption("Brannoquil.warn_mixing", TRUE))) return(invisible())
  reach <- bq_step * settings$nit / nupd
  updated <- bq_parameter_names[settings$updpar == 1L]
  slow <- updated[reach < settings$bounds[updated]]
  if (length(slow) == 0L) return(invisible())
  bq_warn(sprintf(paste0(
    "With steps of at most 0.01, %d iterations can move each of the %d updated ",
    "parameters by at most %.3g, less than the prior range of %s. Run longer, ",
    "narrow `bounds`, or rescale the distances ",
    "(options(Brannoquil.warn_mixing = FALSE) silences this)."),
    settings$nit, nupd, reach,
    paste(sprintf("%s (%s)", slow, signif(settings$bounds[slow], 3)),
          collapse = ", ")),
    class = "bq_mixing_warning")
}

# A run of some iterations but fewer than `thin` ends without a sample, so
# nothing of it can be summarised; a run of none was asked for as such.
bq_warn_no_samples <- function(settings) {
  if (settings$nit == 0L || settings$nit >= settings$thin) return(invisible())
  bq_warn(sprintf(paste(
    "`nit` (%d) is less than `thin` (%d), so the run saves no sample.",
    "Run at least `thin` iterations, or save more often."),
    settings$nit, settings$thin),
    class = c("bq_no_samples_warning", "bq_input_warning"))
}

# Memory a run holds at its peak, in bytes, and so its result: the chain
# state (eight allele arrays of doubles, the integer counts, four square
# matrices; `states` of them when a continuation copies the chain's), the
# compiled chains' work arrays (three allele arrays and three values per
# element at most: the general sampler takes three allele arrays and one
# value per element, the threaded fixed chain two values per element),
# and per saved sample the two traces and, with `store = "samples"`, the
# packed frequencies and latent values. Samples are written where the
# result keeps them, so nothing else is added but what checking and
# arranging the counts leaves for R to collect (measured at about one
# double per slot for counts given as an array of doubles, less for
# integers; two allowed) and the result's small parts.
bq_run_bytes <- function(npop, nloc, nalmax, nal, nsave, store, states = 1) {
  cells <- as.double(npop) * nloc * nalmax
  elements <- bq_elements(nal, npop)
  state <- 8 * 8 * cells + 4 * cells + 4 * 8 * as.double(npop)^2
  work <- 3 * 8 * cells + 3 * 8 * elements
  input <- 2 * 8 * cells
  per_sample <- 8 * (10 + if (identical(store, "means")) 0 else 2 * elements)
  # Names, random states, the adaptation table: small, and bounded per locus.
  small <- 1e6 + 500 * as.double(nloc)
  states * state + work + input + nsave * per_sample + small
}
