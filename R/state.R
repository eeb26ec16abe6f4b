# The chain state is the argument list of the compiled run, kept between
# calls. Everything the chain needs to go on lives here (the work arrays
# too: `fprop` keeps stale values where a gamma sum is zero, and the next
# call must see them), so a state can be saved, reloaded and continued.

# A state holds
# - args: the 33 arguments of the run, in the order the routine takes them
#   (the trace and sample arrays are sized per call, so they are empty here);
# - nalmax: the data's number of allele slots (args may be padded);
# - iter, nsaved: iterations run and samples saved since the chain began;
# - initialised: whether the compiled run has built the starting state;
# - diagnostics: the numerical faults met so far;
# - moments: running means and variances when samples are not kept;
# - seed: R's random state the next call draws from.
bq_state_new <- function(data, settings, x_start = NULL, store = "samples",
                         seed = NULL) {
  npop <- as.integer(data$npop)
  nloc <- as.integer(data$nloc)
  # The latent trace reads x at linear positions 1 + (0:4) * npop, so the
  # allele arrays need nloc * nalmax >= 5; padding slots take no part in the
  # model and are trimmed from every result.
  nalmax <- max(as.integer(data$nalmax), as.integer(ceiling(5 / nloc)))
  dims <- c(npop, nloc, nalmax)
  nal <- as.integer(data$nal)
  used <- bq_used_slots(nal, npop, nalmax)
  z <- array(0L, dims)
  z[seq_along(data$z)] <- as.integer(data$z)
  x <- bq_latent_start(x_start, data, dims)
  # Frequencies start uniform so that a population whose gamma values all
  # vanish at the start holds a usable frequency rather than zeros.
  uniform <- array(0, dims)
  uniform[used] <- (1 / nal[bq_slot_locus(dims)])[used]
  square <- matrix(0, npop, npop)
  dist2 <- if (is.null(data$dist2)) square else data$dist2
  bounds <- settings$bounds
  args <- list(
    npop = npop, nloc = nloc, nal = nal, nalmax = nalmax, z = z,
    dist1 = bq_double_matrix(data$dist1), dist2 = bq_double_matrix(dist2),
    partrace = double(0), par = unname(as.double(settings$par)),
    parprop = double(5), nit = 0L, thin = as.integer(settings$thin),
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
  nd <- npop * nloc * as.integer(data$nalmax)
  sampler <- if (is.null(settings$sampler)) "fixed" else settings$sampler
  adaptive <- identical(sampler, "adaptive")
  transform <- if (is.null(settings$transform)) "exact" else settings$transform
  structure(list(args = args, nalmax = as.integer(data$nalmax), iter = 0,
                 nsaved = 0, initialised = FALSE,
                 diagnostics = bq_diagnostics_new(),
                 moments = if (store == "means") bq_moments_new(nd),
                 seed = seed, sampler = sampler,
                 config = if (adaptive) bq_adaptive_config(settings$warmup,
                                                           getOption("Brannoquil.tuning"),
                                                           transform),
                 adapt = if (adaptive) bq_adapt_new(nloc)),
            class = "bq_state")
}

bq_double_matrix <- function(m) {
  m <- unname(as.matrix(m))
  storage.mode(m) <- "double"
  m
}

# Locus index of every slot of an allele array.
bq_slot_locus <- function(dims) {
  rep(rep(seq_len(dims[2]), each = dims[1]), times = dims[3])
}

# TRUE for the slots (i, l, k) with k <= nal[l], the ones the model uses.
bq_used_slots <- function(nal, npop, nalmax) {
  dims <- c(npop, length(nal), nalmax)
  allele <- rep(seq_len(nalmax), each = npop * length(nal))
  allele <= nal[bq_slot_locus(dims)]
}

# One number stands for the same starting value at every allele.
bq_latent_start <- function(x_start, data, dims) {
  if (is.numeric(x_start) && length(x_start) == 1L && is.null(dim(x_start))) {
    x_start <- array(x_start, c(data$npop, data$nloc, data$nalmax))
  }
  given <- bq_prepare_latent(x_start, data)
  x <- array(0, dims)
  # Allele is the slowest index, so the data's slots come first even when
  # the array is padded.
  if (!is.null(given)) x[seq_along(given)] <- given
  x
}

# One call of the compiled run over `nit` iterations from `state`. Returns
# the state it leaves, the samples it saved (one row per sample, allele
# padding trimmed) and the lines the library printed.
bq_tangle <- function(state, nit, threads = 1L) {
  a <- state$args
  nsave <- nit %/% a$thin
  nslot <- length(a$x)
  a$nit <- as.integer(nit)
  a[c("partrace", "xtrace")] <- list(double(5 * nsave))
  a[c("fsamp", "xsamp")] <- list(double(nsave * nslot))
  adaptive <- bq_is_adaptive(state)
  if (adaptive) state$config <- bq_upgrade_config(state$config)
  threaded <- threads > 1L
  call <- if (adaptive) {
    c(list("bq_sample_"), a,
      list(nthreads = as.integer(threads), config = state$config, adapt = state$adapt))
  } else {
    c(list(if (threaded) "tangle_threads_" else "tangle_"), a,
      if (threaded) list(nthreads = as.integer(threads)))
  }
  call <- c(call, list(NAOK = TRUE, PACKAGE = "Brannoquil"))
  lines <- utils::capture.output(out <- do.call(.C, call))
  nd <- bq_data_slots(state)
  res <- list(
    trace = matrix(out$partrace, 5L),
    latent_trace = matrix(out$xtrace, 5L),
    freq = bq_sample_rows(out$fsamp, nsave, nslot, nd),
    latent = bq_sample_rows(out$xsamp, nsave, nslot, nd),
    lines = lines,
    nit = nit)
  after <- out[names(state$args)]
  adapt <- out$adapt
  rm(out)
  after[c("partrace", "xtrace", "fsamp", "xsamp")] <- list(double(0))
  after$nit <- 0L
  if (adaptive) {
    # The general sampler keeps y and gam current and counts its faults.
    res$faults <- bq_adapt_faults(adapt) - bq_adapt_faults(state$adapt)
    state$adapt <- stats::setNames(adapt, names(state$adapt))
  } else if (isTRUE(state$initialised)) {
    # y and gam describe the state a call starts from; a chain keeps those
    # of its very first call, as one uninterrupted run would.
    after[c("y", "gam")] <- state$args[c("y", "gam")]
  }
  state$args <- after
  state$iter <- state$iter + nit
  state$initialised <- TRUE
  res$state <- state
  res
}

bq_is_adaptive <- function(state) identical(state$sampler, "adaptive")

# Samples as rows, without the allele padding; reshaped in place unless the
# arrays are padded, since these are the largest arrays of a call.
bq_sample_rows <- function(v, nsave, nslot, nd) {
  dim(v) <- c(nsave, nslot)
  if (nd < nslot) v[, seq_len(nd), drop = FALSE] else v
}

# The sample the run would save at the start of the next iteration, taken
# from the state itself: it lets a chain whose length is not a multiple of
# `thin` go on saving at the same iterations as one uninterrupted run.
bq_sample_now <- function(state) {
  a <- state$args
  nd <- bq_data_slots(state)
  list(trace = matrix(a$par, 5L),
       latent_trace = matrix(a$x[1 + (0:4) * a$npop], 5L),
       freq = matrix(a$f[seq_len(nd)], 1L),
       latent = matrix(a$x[seq_len(nd)], 1L),
       lines = character(0), nit = 0, state = state)
}

# Number of allele-array slots that belong to the data (padding excluded).
bq_data_slots <- function(state) {
  state$args$npop * state$args$nloc * state$nalmax
}

# Whether the covariance of the current parameters fails to factorise, which
# the compiled run reports again each time it rebuilds its starting state.
bq_start_fails <- function(state) {
  a <- state$args
  cov <- .C("buildcov_", cov = matrix(0, a$npop, a$npop), a$dist1, a$dist2,
            a$npop, a$par, a$modtype, NAOK = TRUE, PACKAGE = "Brannoquil")$cov
  .Call("bq_dpofa", cov, PACKAGE = "Brannoquil")$info != 0L
}
