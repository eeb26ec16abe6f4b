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
#' * Under the rate prior a scale's bound is its smallest value: a tenth of
#'   the median positive distance, at which populations a median distance
#'   apart are all but uncorrelated; the rate runs from there down to 0.
#'
#' The defaults of a layout's parameters `codes`, its scales' distances
#' taken from `distances` by their numbers (NULL where there is none).
#' @noRd
bq_layout_defaults <- function(distances, codes, prior = "scale") {
  scale <- function(d) {
    pos <- if (is.null(d)) numeric(0) else d[upper.tri(d) & d > 0]
    if (length(pos) == 0L) return(c(start = 1, bound = if (prior == "rate") 0.1 else 10))
    bound <- if (prior == "rate") stats::median(pos) / 10 else 3 * max(pos)
    c(start = stats::median(pos), bound = bound)
  }
  k <- bq_code_distance(codes)
  scales <- lapply(k[!is.na(k)], function(j) scale(if (j <= length(distances)) distances[[j]]))
  start <- c(shape = 1, power = 1, nugget = 0.1)
  bound <- c(shape = 10, power = 2, nugget = 1)
  s_start <- vapply(scales, function(v) v[["start"]], numeric(1))
  s_bound <- vapply(scales, function(v) v[["bound"]], numeric(1))
  pick <- function(fixed, scaled) {
    out <- stats::setNames(numeric(length(codes)), codes)
    out[!is.na(k)] <- scaled
    out[is.na(k)] <- fixed[codes[is.na(k)]]
    out
  }
  list(start = pick(start, s_start), bounds = pick(bound, s_bound))
}

# The layout of the chain of `model` on `data`: `two`, whether it runs in
# the two-distance layout; `distances`, the numbers of the data's
# distances its scales belong to; `codes`, its parameters; `used`, those
# the model uses (the others stay fixed); `modtype`, the compiled model.
bq_model_layout <- function(model, data) {
  if (model %in% names(bq_model_parameters)) {
    return(list(two = TRUE, distances = 1:2, codes = bq_parameter_names,
                used = bq_model_parameters[[model]], modtype = bq_model_types[[model]]))
  }
  k <- length(data$distances)
  used <- if (identical(model, "all")) seq_len(k)
          else as.integer(sub("^dist", "", strsplit(model, "+", fixed = TRUE)[[1]]))
  codes <- bq_layout_codes(used)
  list(two = FALSE, distances = used, codes = codes, used = codes,
       modtype = bq_model_types[["both"]])
}

#' Validate and complete the settings of a chain
#'
#' @param data A `bq_data` object.
#' @param nit Number of iterations (whole number >= 0).
#' @param thin Thinning interval (whole number >= 1).
#' @param model `NULL`, `"both"`, `"dist1"` or `"dist2"`.
#' @param start,bounds Named numeric vectors of starting values and upper
#'   bounds for some of shape, scale1, scale2, power and nugget.
#' @param store `"samples"`, `"means"` or `"bounded"` (see [bq_run()]), or
#'   `NULL` when the user did not choose: `"samples"` where they fit in
#'   memory, `"bounded"` (said once) where they do not.
#' @param longest The most iterations the chain may grow to (by
#'   continuations that the caller makes), which the memory check counts.
#' @param held How many such chains the caller holds at once.
#' @param update Names of the parameters to update; default all the model
#'   uses.
#' @param transform `"auto"`, `"table"` or `"exact"`, resolved for the
#'   sampler and the size of the data.
#' @param size_arg The argument a run too large for memory is blamed on; by
#'   default `thin` when it is above 1, else `nit`.
#' @return A list with `nit`, `thin`, `modtype`, `model`, `par`, `bounds`,
#'   `updpar`, `sampler`, `warmup`, `transform` (`"table"` or `"exact"`)
#'   and `store`.
#' @keywords internal
#' @noRd
bq_prepare_settings <- function(data, nit, thin = 1, model = NULL, start = NULL,
                                bounds = NULL, update = NULL, store = "samples",
                                sampler = "adaptive", warmup = NULL,
                                transform = "auto", size_arg = NULL, prior = NULL,
                                longest = nit, held = 1, means_ok = TRUE) {
  if (missing(nit)) bq_abort("nit", "is missing; give the number of iterations.")
  bq_force_arguments(c("nit", "thin", "model", "start", "bounds", "update", "warmup"))
  nit <- bq_whole_number(nit, "nit", lower = 0)
  thin <- bq_whole_number(thin, "thin", lower = 1)
  warmup <- bq_check_warmup(warmup, nit, sampler)
  transform <- bq_resolve_transform(transform, sampler, data)
  prior <- bq_match_prior(prior, sampler)
  model <- bq_resolve_model(model, data)
  lay <- bq_model_layout(model, data)
  if (!lay$two && identical(sampler, "fixed")) {
    bq_abort("sampler", sprintf(paste(
      "\"fixed\" runs the chain of one or two distances; model \"%s\" has %d.",
      "Use sampler = \"adaptive\"."), model, length(lay$distances)))
  }
  names_of <- bq_distance_names_of(data)
  start <- bq_named_parameters(start, "start", lay$codes, names_of)
  bounds <- bq_named_parameters(bounds, "bounds", lay$codes, names_of)
  if (model == "independent") {
    bq_check_independent(start, bounds)
    start[["nugget"]] <- 1
    bounds[["nugget"]] <- 1
  }
  used <- lay$used
  update <- if (is.null(update)) used else bq_check_update(update, used, model, lay$codes,
                                                            names_of)

  # Without distance the scales and the power take no part in the model:
  # they keep the defaults of a matrix without positive distances.
  defaults <- if (model %in% bq_models_without_distance) {
    bq_layout_defaults(list(), lay$codes, prior)
  } else {
    bq_layout_defaults(data$distances, lay$codes, prior)
  }
  upper <- defaults$bounds
  upper[names(bounds)] <- bounds
  bq_check_bounds(upper)
  support <- bq_prior_support(upper, prior)
  par <- defaults$start
  # A default start must never be what puts the chain outside a bound the
  # user chose.
  over <- par > support$upper
  par[over] <- support$upper[over] / 2
  under <- par <= support$lower & grepl("^scale", names(par))
  par[under] <- 2 * support$lower[under]
  par[names(start)] <- start
  bq_check_start(par, support$upper, lower = support$lower)
  bq_check_populations(data, used)

  nsave <- as.double(longest %/% thin)
  if (is.null(size_arg)) size_arg <- if (thin > 1) "thin" else "nit"
  bytes_of <- function(n, store) {
    held * bq_run_bytes(data$npop, data$nloc, data$nalmax, data$nal, n, store,
                        npar = length(lay$codes))
  }
  if (is.null(store)) store <- bq_default_store(nsave, bytes_of, held, means_ok)
  bq_check_size(size_arg, length(lay$codes) * nsave, bytes_of(nsave, store),
                sprintf("%s of %.0f saved samples%s",
                        if (held > 1) sprintf("%g chains", held) else "a chain", nsave,
                        if (store == "bounded") sprintf(
                          " (%d of them of the frequencies)", bq_bounded_size()) else ""),
                ways_out = bq_memory_ways_out(longest, thin, store, bytes_of))

  updpar <- as.integer(lay$codes %in% update)
  settings <- list(nit = nit, thin = thin, modtype = as.integer(lay$modtype), model = model,
                   par = par, bounds = upper, updpar = updpar, sampler = sampler,
                   warmup = warmup, transform = transform,
                   distances = if (!lay$two) lay$distances, prior = prior,
                   support = support, store = store)
  if (identical(sampler, "fixed")) bq_warn_slow_mixing(settings)
  settings
}

# The store of a run whose user did not choose one: every sample where
# they fit in memory; where they do not, running means and a bounded
# number of samples, enough for the predictive check and the comparison's
# scores, said once. Where not even those fit (a genome-scale panel's
# two hundred samples alone can take gigabytes), running means alone where
# the caller can do without samples (`means_ok`), said once too; else the
# samples are asked for, and their refusal names the ways out.
bq_default_store <- function(nsave, bytes_of, held = 1, means_ok = TRUE) {
  limit <- bq_max_memory()
  full <- bytes_of(nsave, "samples")
  if (full <= limit) return("samples")
  if (bytes_of(nsave, "bounded") > limit) {
    if (!means_ok || bytes_of(nsave, "means") > limit) return("samples")
    bq_inform(cli::format_inline(
      "Every saved sample of the frequencies would need about {signif(full / 1e9, 3)} GB, ",
      "and even {bq_bounded_size()} of them more than the {signif(limit / 1e9, 3)} GB of ",
      "options(Brannoquil.max_memory), so {if (held > 1) 'each chain keeps' else 'the chain keeps'} ",
      "the parameter draws and running means and variances of the frequencies and latent ",
      "values only (store = \"means\"): no frequency samples for bq_ppc(). Set ",
      "options(Brannoquil.bounded_samples = ) lower, or raise the limit, for some."),
      class = c("bq_store_message", "bq_message"))
    return("means")
  }
  bq_inform(cli::format_inline(
    "Every saved sample of the frequencies would need about {signif(full / 1e9, 3)} GB, ",
    "more than the {signif(limit / 1e9, 3)} GB of options(Brannoquil.max_memory), ",
    "so {if (held > 1) 'each chain keeps' else 'the chain keeps'} the parameter ",
    "draws, running means and variances of the frequencies and latent values, ",
    "and up to {bq_bounded_size()} evenly spaced samples of them after the warm-up ",
    "(store = \"bounded\"). Set options(Brannoquil.bounded_samples = ) for more ",
    "or fewer, store = \"means\" for none, or raise the limit for all of them."),
    class = c("bq_store_message", "bq_message"))
  "bounded"
}

# What would make a run that does not fit in memory fit: running means
# (and a bounded number of samples) instead of samples, the smallest
# thinning that fits, or a higher limit.
bq_memory_ways_out <- function(nit, thin, store, bytes_of) {
  limit <- bq_max_memory()
  ways <- character(0)
  if (identical(store, "samples") && bytes_of(0, "bounded") <= limit) {
    ways <- c(ways, sprintf(paste(
      "keep running means and up to %d evenly spaced samples of the frequencies",
      "(store = \"bounded\")"), bq_bounded_size()))
  }
  if (store %in% c("samples", "bounded") && bytes_of(0, "means") <= limit) {
    ways <- c(ways, "keep running means of the frequencies instead of their samples (store = \"means\")")
  }
  if (identical(store, "samples") && bytes_of(0, "means") <= limit) {
    fits <- function(t) bytes_of(as.double(nit %/% t), "samples") <= limit
    if (nit > 0 && fits(nit)) {
      # The fewer samples, the less memory: the smallest thin that fits.
      lo <- thin
      hi <- nit
      while (hi - lo > 1) {
        mid <- (lo + hi) %/% 2
        if (fits(mid)) hi <- mid else lo <- mid
      }
      ways <- c(ways, sprintf("save fewer samples (thin = %d or more)", hi))
    }
  }
  c(ways, "raise the limit with options(Brannoquil.max_memory = ) if the machine has the memory")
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
  k <- length(data$distances)
  if (is.null(model)) return(if (k == 1L) "dist1" else if (k == 2L) "both" else "all")
  if (identical(model, "all") && k <= 2L) return(if (k == 1L) "dist1" else "both")
  if (is.character(model) && length(model) == 1L && !is.na(model) &&
      model %in% c(names(bq_model_parameters), "all")) {
    if (model %in% c("both", "dist2") && k < 2L) {
      bq_abort("model", sprintf("\"%s\" needs a second distance matrix, but `dist2` is NULL.",
                                model))
    }
    return(model)
  }
  # Distances by name or code, in a vector or joined by "+": the model of
  # those distances.
  if (is.character(model) && length(model) == 1L && !is.na(model) &&
      grepl("+", model, fixed = TRUE)) {
    model <- strsplit(model, "+", fixed = TRUE)[[1]]
  }
  codes <- bq_distance_codes(k)
  nm <- bq_distance_names_of(data)
  if (is.character(model) && length(model) >= 1L && !anyNA(model)) {
    k_of <- ifelse(is.na(match(model, codes)), match(model, nm[codes]), match(model, codes))
    if (!anyNA(k_of) && !anyDuplicated(k_of)) {
      k_of <- sort(k_of)
      if (length(k_of) == k) return(if (k == 2L) "both" else "all")
      if (k <= 2L) return(codes[k_of])
      return(paste(codes[k_of], collapse = "+"))
    }
  }
  bq_abort("model", paste0("must be one of \"both\", \"dist1\", \"dist2\", ",
                           "\"all\", \"none\" or \"independent\", or the names of the ",
                           "distances to fit (",
                           paste0("\"", unique(c(nm[codes], codes)), "\"", collapse = ", "),
                           "), not ", if (is.character(model)) bq_quote_some(model)
                                      else bq_describe(model), "."))
}

# The data's distance names by code: those of a `distances` list, or the
# codes themselves.
bq_distance_names_of <- function(data) {
  if (!is.null(data$distance_names)) return(data$distance_names)
  codes <- bq_distance_codes(length(data$distances))
  stats::setNames(codes, codes)
}

# A distance model of two populations has a single distance to go on, which
# can no more tell a scale from a power than one point can tell a curve.
bq_check_populations <- function(data, used) {
  if (data$npop >= 3L || !any(grepl("^scale", used))) return(invisible())
  bq_abort("counts", paste(
    "has two populations: one distance between them cannot identify a scale and a",
    "power (any decay passes through one point). Add populations, or fit",
    "model = \"none\", which needs no distance."))
}

# Parameter values given by name; a list of single numbers is accepted too.
bq_named_parameters <- function(x, arg, codes = bq_parameter_names,
                                distance_names = bq_default_distance_names) {
  if (is.null(x)) return(stats::setNames(numeric(0), character(0)))
  if (is.list(x) && !is.object(x) &&
      all(vapply(x, function(v) is.numeric(v) && length(v) == 1L, logical(1)))) {
    x <- unlist(x)
  }
  if (!is.numeric(x) || is.object(x) || !is.null(dim(x))) {
    bq_abort(arg, "must be a named numeric vector, not ", bq_describe(x), ".")
  }
  nm <- names(x)
  known <- bq_parameter_display(codes, distance_names)
  if (length(x) > 0L && (is.null(nm) || anyNA(nm) || any(nm == ""))) {
    bq_abort(arg, sprintf("must name every value (%s).", paste(known, collapse = ", ")))
  }
  matched <- bq_match_parameters(nm, codes, distance_names)
  if (anyNA(matched)) {
    bq_abort(arg, sprintf("has unknown parameter %s; known are %s.",
                          bq_quote_some(nm[is.na(matched)]), paste(known, collapse = ", ")))
  }
  if (anyDuplicated(matched)) {
    bq_abort(arg, sprintf("names '%s' more than once.", nm[anyDuplicated(matched)]))
  }
  names(x) <- matched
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

bq_check_update <- function(update, used, model, codes = bq_parameter_names,
                            distance_names = bq_default_distance_names) {
  if (!is.character(update) || anyNA(update)) {
    bq_abort("update", "must be a character vector of parameter names, not ",
             bq_describe(update), ".")
  }
  matched <- bq_match_parameters(update, codes, distance_names)
  known <- bq_parameter_display(codes, distance_names)
  if (anyNA(matched)) {
    bq_abort("update", sprintf("has unknown parameter %s; known are %s.",
                               bq_quote_some(update[is.na(matched)]),
                               paste(known, collapse = ", ")))
  }
  unused <- setdiff(matched, used)
  if (length(unused) > 0L) {
    bq_abort("update", sprintf("names %s, which model \"%s\" does not use.",
                               bq_quote_some(update[matched %in% unused]), model))
  }
  unique(matched)
}

bq_check_bounds <- function(upper) {
  for (p in names(upper)) {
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
bq_check_start <- function(par, upper, arg = "start", lower = NULL) {
  for (p in names(par)) {
    v <- par[[p]]
    low <- if (is.null(lower)) 0 else lower[[p]]
    ok <- is.finite(v) && v <= upper[[p]] && (if (p == "nugget") v >= low else v > low)
    if (!ok) {
      bq_abort(arg, sprintf("%s is %s, outside the allowed range %s%s, %s%s", p, format(v),
                            if (p == "nugget") "[" else "(", format(low), format(upper[[p]]),
                            if (is.finite(upper[[p]])) "]." else ")."))
    }
  }
}

# The priors of the scales: "scale", flat on each scale up to its bound
# (the prior chains have always had); "rate", flat on each rate (one over
# the scale) from 0 up to one over its bound, so that a rate of 0 (a
# distance without effect) lies inside the prior and the bound is the
# shortest scale allowed.
bq_prior_kinds <- c("scale", "rate")

bq_match_prior <- function(prior, sampler = "adaptive") {
  # By default the rate prior for the adaptive sampler, the flat prior of
  # the scales for the fixed chain (whose prior is part of its definition).
  if (is.null(prior) || identical(prior, c("rate", "scale"))) {
    prior <- if (identical(sampler, "fixed")) "scale" else "rate"
  }
  if (!is.character(prior) || length(prior) != 1L || !prior %in% bq_prior_kinds) {
    bq_abort("prior", sprintf("must be %s, not %s.",
                              paste0("\"", bq_prior_kinds, "\"", collapse = " or "),
                              bq_describe(prior)))
  }
  if (prior != "scale" && identical(sampler, "fixed")) {
    bq_abort("prior", "must be \"scale\" for the fixed sampler, the chain of flat priors.")
  }
  prior
}

# Every parameter's prior as the sampler takes it: support above `lower`
# (the nugget: at least), at most `upper`, log density `power` times the
# log of the parameter. Under the rate prior a scale s has density
# proportional to 1 / s^2 above its bound, the flat density of 1 / s.
bq_prior_support <- function(bounds, prior) {
  rate <- prior == "rate" & grepl("^scale", names(bounds))
  zero <- stats::setNames(double(length(bounds)), names(bounds))
  named <- function(v) stats::setNames(as.double(v), names(bounds))
  list(lower = named(ifelse(rate, bounds, zero)), upper = named(ifelse(rate, Inf, bounds)),
       power = named(ifelse(rate, -2, zero)))
}

# The support of settings' priors; settings stored before the support was
# kept had the flat prior of the scales.
bq_settings_support <- function(settings) {
  if (is.null(settings$support)) bq_prior_support(settings$bounds, "scale") else settings$support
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
  updated <- names(settings$par)[settings$updpar == 1L]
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
# packed frequencies and latent values; with `store = "means"` or
# `"bounded"` the four moment vectors instead, and with `"bounded"` its
# samples (see bq_bounded_bytes()); with `"file"` the moments and one
# chunk's samples (see bq_file_buffer_samples()). Samples are written where the
# result keeps them, so nothing else is added but what checking and
# arranging the counts leaves for R to collect (measured at about one
# double per slot for counts given as an array of doubles, less for
# integers; two allowed) and the result's small parts.
bq_run_bytes <- function(npop, nloc, nalmax, nal, nsave, store, states = 1,
                         npar = length(bq_parameter_names)) {
  cells <- as.double(npop) * nloc * nalmax
  elements <- bq_elements(nal, npop)
  # Chains made before there was a choice kept every sample.
  samples <- is.null(store) || identical(store, "samples")
  state <- 8 * 8 * cells + 4 * cells + 4 * 8 * as.double(npop)^2 +
    if (samples) 0 else 4 * 8 * elements
  work <- 3 * 8 * cells + 3 * 8 * elements
  input <- 2 * 8 * cells
  if (identical(store, "bounded")) input <- input + bq_bounded_bytes(elements, npar)
  # A file store holds one chunk's samples, and their traces per sample.
  if (identical(store, "file")) input <- input + 16 * elements * bq_file_buffer_samples(elements, nsave)
  per_sample <- 8 * (10 + if (samples) 2 * elements else 0)
  # Names, random states, the adaptation table: small, and bounded per locus.
  small <- 1e6 + 500 * as.double(nloc)
  states * state + work + input + nsave * per_sample + small
}
