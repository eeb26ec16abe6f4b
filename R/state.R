# The chain state is the argument list of the compiled run, kept between
# chunks. Everything the chain needs to go on lives here (the work arrays
# too: `fprop` keeps stale values where a gamma sum is zero, and the next
# chunk must see them), so a state can be saved, reloaded and continued.

# A state holds
# - args: the 33 arguments of the run, in the order the routine takes them
#   (the trace and sample arrays are sized per call, so they are empty here);
# - nalmax: the data's number of allele slots (args may be padded);
# - iter, nsaved: iterations run and samples saved since the chain began;
# - initialised: whether the compiled run has built the starting state;
# - diagnostics: the numerical faults met so far;
# - moments: running means and variances of the model's elements when
#   samples are not kept;
# - seed: R's random state the next call draws from.
bq_state_new <- function(data, settings, x_start = NULL, store = "samples",
                         seed = NULL) {
  npop <- as.integer(data$npop)
  nloc <- as.integer(data$nloc)
  # The latent trace reads x at linear positions 1 + (0:(npar - 1)) * npop,
  # so the allele arrays need nloc * nalmax >= npar; padding slots take no
  # part in the model and are trimmed from every result.
  npar <- length(settings$par)
  nalmax <- max(as.integer(data$nalmax), as.integer(ceiling(npar / nloc)))
  dims <- c(npop, nloc, nalmax)
  nal <- as.integer(data$nal)
  z <- bq_padded_counts(data$z, dims)
  from_data <- identical(x_start, "data")
  x <- if (from_data) array(0, dims) else bq_latent_start(x_start, data, dims)
  # Frequencies start uniform so that a population whose gamma values all
  # vanish at the start holds a usable frequency rather than zeros. Made
  # from the loci x alleles shares, as an index over every slot would cost
  # arrays of the state's size while the data's are still held.
  uniform <- rep(outer(nal, seq_len(nalmax), ">=") / nal, each = npop)
  dim(uniform) <- dims
  square <- matrix(0, npop, npop)
  model <- bq_state_model(data, settings)
  distances <- if (is.null(model)) bq_model_distances(data, settings$model)
               else list(dist1 = model$distances[[1]],
                         dist2 = model$distances[[min(2L, length(model$distances))]])
  # The arguments' five bounds are those of the two-distance layout; a
  # state with a model part of its own takes its bounds from there.
  bounds <- bq_two_distance_bounds(settings$bounds)
  args <- list(
    npop = npop, nloc = nloc, nal = nal, nalmax = nalmax, z = z,
    dist1 = distances$dist1, dist2 = distances$dist2,
    partrace = double(0), par = unname(as.double(settings$par)),
    parprop = double(npar), nit = 0L, thin = as.integer(settings$thin),
    f = uniform, fprop = uniform, gam = array(0, dims), gamprop = array(0, dims),
    y = array(0, dims), yprop = array(0, dims), x = x, xprop = array(0, dims),
    chol = square, cholprop = square, spare = double(1),
    shapemax = as.double(bounds[["shape"]]),
    scale1max = as.double(bounds[["scale1"]]),
    scale2max = as.double(bounds[["scale2"]]),
    powermax = as.double(bounds[["power"]]),
    nuggetmax = as.double(bounds[["nugget"]]),
    xtrace = double(0), fsamp = double(0), updpar = as.integer(settings$updpar),
    xsamp = double(0), modtype = as.integer(settings$modtype))
  if (from_data) {
    covariance_of <- function(par) bq_state_covariance(list(args = args, model = model), par)
    args$x <- bq_data_field(data, settings$par, covariance_of, dims)
  }
  sampler <- if (is.null(settings$sampler)) "fixed" else settings$sampler
  adaptive <- identical(sampler, "adaptive")
  transform <- if (is.null(settings$transform)) "exact" else settings$transform
  config <- if (adaptive) bq_adaptive_config(settings$warmup, getOption("Brannoquil.tuning"),
                                             transform)
  structure(list(args = args, model = model, nalmax = as.integer(data$nalmax), iter = 0,
                 nsaved = 0, initialised = FALSE,
                 diagnostics = bq_diagnostics_new(),
                 moments = if (bq_store_keeps_moments(store)) bq_moments_new(bq_elements(nal, npop)),
                 seed = seed, sampler = sampler,
                 config = config,
                 adapt = if (adaptive) bq_adapt_new(nloc, config = config, npar = npar)),
            class = "bq_state")
}

# The data's counts as the chain takes them. The chain only reads them, so
# the run shares the data's array unless it must be padded: a copy would
# hold another allele array for the whole run.
bq_padded_counts <- function(z, dims) {
  if (is.integer(z) && identical(dim(z), as.integer(dims))) return(z)
  padded <- array(0L, dims)
  padded[seq_along(z)] <- as.integer(z)
  padded
}

bq_double_matrix <- function(m) {
  m <- unname(as.matrix(m))
  storage.mode(m) <- "double"
  m
}

# TRUE for the slots (i, l, k) with k <= nal[l], the ones the model uses;
# made from the loci x alleles table, as indices of every slot would cost
# several vectors of the array's size.
bq_used_slots <- function(nal, npop, nalmax) {
  rep(outer(nal, seq_len(nalmax), ">="), each = npop)
}

# One number stands for the same starting value at every allele.
bq_latent_start <- function(x_start, data, dims) {
  if (is.numeric(x_start) && length(x_start) == 1L && is.null(dim(x_start))) {
    x_start <- array(x_start, c(data$npop, data$nloc, data$nalmax))
  }
  given <- bq_prepare_latent(x_start, data)
  if (identical(dim(given), as.integer(dims))) return(given)
  x <- array(0, dims)
  # Allele is the slowest index, so the data's slots come first even when
  # the array is padded.
  if (!is.null(given)) x[seq_along(given)] <- given
  x
}

# The arguments the compiled chain writes: the state and its work arrays.
# During a run they live in the engine (R/engine.R), out of R's reach.
bq_written_args <- c("par", "parprop", "f", "fprop", "gam", "gamprop", "y", "yprop",
                     "x", "xprop", "chol", "cholprop")

# The allele arrays among them, which a checkpoint keeps packed.
bq_allele_args <- c("f", "fprop", "gam", "gamprop", "y", "yprop", "x", "xprop")

# Work arrays of the fixed chain that every iteration writes in full (at
# the model's elements) before it reads them: a chain resumed from a state
# without them, and run on, ends as the chain with them.
bq_rebuilt_args <- c("gamprop", "yprop", "xprop")

bq_is_adaptive <- function(state) identical(state$sampler, "adaptive")

# Number of the model's elements (population, allele of a locus): the
# values of one saved sample.
bq_elements <- function(nal, npop) as.numeric(npop) * sum(nal)

# Whether the covariance of the current parameters fails to factorise.
bq_start_fails <- function(state) {
  .Call("bq_dpofa", bq_state_covariance(state, state$args$par),
        PACKAGE = "Brannoquil")$info != 0L
}

# The covariance a state's chain builds for parameters `par` (diagonal and
# upper triangle).
bq_state_covariance <- function(state, par) {
  a <- state$args
  distances <- if (is.null(state$model)) list(a$dist1, a$dist2) else state$model$distances
  .Call("bq_covariance", distances, as.double(par), a$modtype, PACKAGE = "Brannoquil")
}

# The model part of a new state (see the engine): NULL for a chain in the
# two-distance layout with flat priors, which its arguments describe
# whole; otherwise its distances, in the order of its scales, and each
# parameter's prior: support above 0 (the nugget: from 0) up to its bound,
# flat.
bq_state_model <- function(data, settings) {
  flat <- is.null(settings$prior) || identical(settings$prior, "scale")
  if (is.null(settings$distances) && flat) return(NULL)
  distances <- if (is.null(settings$distances)) {
    unname(bq_model_distances(data, settings$model))
  } else {
    lapply(unname(data$distances[settings$distances]), bq_double_matrix)
  }
  support <- bq_settings_support(settings)
  list(distances = distances, lower = unname(as.double(support$lower)),
       upper = unname(as.double(support$upper)),
       prior_power = unname(as.double(support$power)))
}

# The five bounds of the two-distance layout from a layout's bounds: those
# of its first two scales (1 where it has fewer), so that the arguments
# stay well formed whatever the layout.
bq_two_distance_bounds <- function(bounds) {
  scales <- unname(bounds[grepl("^scale", names(bounds))])
  scales <- c(scales, 1, 1)[1:2]
  c(shape = bounds[["shape"]], scale1 = scales[1], scale2 = scales[2],
    power = bounds[["power"]], nugget = bounds[["nugget"]])
}

# A state made by an earlier version kept its running moments over every
# slot of the data's allele arrays; this version keeps the model's elements.
bq_state_upgrade <- function(state, layout) {
  mom <- state$moments
  if (is.null(mom) || length(mom$freq$mean) == bq_elements(layout$nal, layout$npop)) {
    return(state)
  }
  used <- bq_used_slots(layout$nal, layout$npop, layout$nalmax)
  pick <- function(part) list(mean = part$mean[used], m2 = part$m2[used])
  state$moments <- list(n = mom$n, freq = pick(mom$freq), latent = pick(mom$latent))
  state
}
