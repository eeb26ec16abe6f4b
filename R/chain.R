# A run in progress is an environment: the committed chain state, the
# engine that holds the state's arrays and the stores the run writes
# (R/engine.R), and the samples of the chain before this run, which are
# never copied. The committed state keeps everything but what the engine
# holds; an interrupt falls between chunks, so they always agree.

# `old`: the samples of the chain so far (from bq_acc_old()), or NULL.
# `stores`: stores with room for the run's samples whose first `filled`
# columns are samples already made (a resumed run's), or NULL for new
# empty ones. `copy`: whether the engine must copy the state's arrays.
# `bounded`: with store = "bounded", the chain's bounded samples (its
# frequency and latent samples) to go on from, or NULL.
bq_acc_new <- function(state, info, capacity, old = NULL, stores = NULL, filled = 0,
                       copy = FALSE, bounded = NULL) {
  acc <- new.env(parent = baseenv())
  acc$info <- info
  # Chains stored before the transform was a setting carry one entry less.
  if (!is.null(state$config)) state$config <- bq_upgrade_config(state$config)
  store <- info$settings$store
  keep_values <- store == "samples"
  elements <- bq_elements(state$args$nal, state$args$npop)
  rows <- bq_parameter_count(state)
  # A file store's engine holds one chunk's samples, values included.
  buffer <- if (bq_is_file_store(store)) {
    bq_file_buffer_samples(elements, capacity, info$settings$chunk, state$args$thin)
  }
  if (is.null(stores)) {
    stores <- bq_stores_new(if (is.null(buffer)) capacity else buffer, elements,
                            keep_values || !is.null(buffer), rows = rows,
                            threads = if (is.null(info$settings$threads)) 1L else info$settings$threads)
  }
  acc$old <- if (is.null(old)) bq_acc_old(NULL, keep_values, rows) else old
  acc$base <- state$nsaved - filled
  if (!is.null(buffer)) bq_file_store_new(acc, rows, capacity, buffer)
  acc$engine <- bq_engine_create(state, stores, copy)
  acc$state <- bq_state_light(state)
  acc$faults_start <- if (bq_is_adaptive(state)) bq_adapt_faults(state$adapt)
  if (identical(info$settings$store, "bounded")) {
    s <- info$settings
    acc$bounded <- bq_bounded_new(
      bq_elements(state$args$nal, state$args$npop), bq_parameter_count(state),
      s$bounded %||% bq_bounded_size(), state$args$thin,
      old = bounded$freq, latent_old = bounded$latent)
  }
  acc
}

# The samples of a chain as a run keeps them before its own: traces (a row
# per parameter, a column per sample) and blocks of packed values.
bq_acc_old <- function(chain, keep_values, rows = NULL) {
  if (is.null(chain)) {
    empty <- matrix(0, rows, 0L)
    return(list(trace = empty, latent_trace = empty, freq = list(), latent = list()))
  }
  n <- chain$samples
  blocks <- function(what) {
    # A bounded store's samples go on in a store of their own.
    s <- if (keep_values) bq_chain_samples(chain, what)
    if (is.null(s)) list() else s$blocks
  }
  list(trace = bq_full_trace(chain)[, seq_len(n), drop = FALSE],
       latent_trace = t(unclass(chain$latent_trace))[, seq_len(n), drop = FALSE],
       freq = blocks("freq"), latent = blocks("latent"))
}

# The state without what the engine holds.
bq_state_light <- function(state) {
  state$args[bq_written_args] <- list(NULL)
  state[c("adapt", "moments")] <- list(NULL)
  state
}

# Runs one chunk of `n` iterations and commits it. Interrupts wait until
# both are done: the engine has moved on in place, and the committed state
# must say so.
bq_acc_step <- function(acc, n, threads) {
  suspendInterrupts({
    if (!is.null(acc$file_trace)) bq_file_recycle(acc)
    before <- acc$state
    # The chain draws from its own stream, whatever was drawn since its last
    # chunk (by a hook, or by the user before a continuation).
    bq_put_seed(before$seed)
    res <- bq_tangle(acc, n, threads)
    after <- before
    after$iter <- before$iter + n
    after$nsaved <- acc$base + res$column
    after$initialised <- TRUE
    after$diagnostics <- bq_diagnostics_add(before$diagnostics, res,
                                            bq_is_adaptive(before))
    after$seed <- bq_current_seed()
    acc$state <- after
  })
  invisible(acc)
}

# One compiled call of `nit` iterations on the engine of `acc`; returns the
# store column after its last sample, whether a frequency became
# non-finite, and the lines the library printed.
bq_tangle <- function(acc, nit, threads) {
  st <- acc$state
  warmup <- acc$info$settings$warmup
  lines <- utils::capture.output(
    res <- bq_engine_step(acc$engine, nit, threads, done = st$iter,
                         column = st$nsaved - acc$base,
                         initialise = !isTRUE(st$initialised),
                         warmup = if (is.null(warmup)) 0 else warmup))
  bq_collect_chunk(st$args)
  res$lines <- lines
  res
}

# The compiled chain takes its work arrays from R for the length of a call
# and leaves them to R's collector, which on a large heap may wait many
# chunks before it runs: each chunk would add a set of work arrays to the
# run's peak. Collected at once, while they are among the youngest objects,
# the next chunk reuses their memory. A collection costs about a
# millisecond, which only small chains, whose chunks can take as little,
# would notice; below `bq_collect_slots` slots an allele array (a MiB of
# doubles), their work arrays hardly add to a peak and are left to R.
bq_collect_slots <- 2^17

bq_collect_chunk <- function(args) {
  if (as.double(args$npop) * args$nloc * args$nalmax >= bq_collect_slots) {
    invisible(gc(verbose = FALSE, full = FALSE))
  }
}

# The whole state of the run: the committed state with the engine's parts,
# copied (the run goes on) or handed over (`final`: the run has ended).
bq_acc_state <- function(acc, final = FALSE) {
  state <- acc$state
  parts <- bq_engine_take(acc$engine, if (final) "release" else "copy",
                           columns = state$nsaved - acc$base)
  list(state = bq_state_merge(acc, parts), stores = parts$stores)
}

# The committed state of `acc` with the engine's `parts`; the general
# sampler's faults since the run began are in its adaptation state.
bq_state_merge <- function(acc, parts) {
  state <- acc$state
  state$args[names(parts$args)] <- parts$args
  state[c("adapt", "moments")] <- list(parts$adapt, parts$moments)
  if (bq_is_adaptive(state)) {
    state$diagnostics <- bq_diagnostics_adaptive(
      state$diagnostics, bq_adapt_faults(state$adapt) - acc$faults_start)
  }
  state
}

# The user's view of a run: labelled traces and samples, the state to go
# on from, the settings and what went wrong numerically. Unless `final`,
# everything is a copy and the run can go on.
bq_chain_build <- function(acc, interrupted = FALSE, final = FALSE) {
  whole <- bq_acc_state(acc, final)
  state <- whole$state
  stores <- whole$stores
  info <- acc$info
  layout <- info$layout
  thin <- state$args$thin
  n <- state$nsaved
  settings <- info$settings
  shown <- bq_shown_parameters(settings)
  old <- bq_acc_old_traces(acc)
  trace <- t(cbind(old$trace, stores$trace))[, shown, drop = FALSE]
  colnames(trace) <- bq_parameter_display(names(settings$par)[shown], layout$distances)
  latent_trace <- t(cbind(old$latent_trace, stores$latent_trace))
  colnames(latent_trace) <- bq_latent_trace_names(layout, length(settings$par))
  freq <- latent <- means <- NULL
  if (!is.null(stores$freq) && !bq_is_file_store(settings$store)) {
    freq <- bq_samples_new(c(acc$old$freq, list(stores$freq)), layout)
    latent <- bq_samples_new(c(acc$old$latent, list(stores$latent)), layout)
  } else if (!is.null(acc$bounded)) {
    kept <- bq_bounded_result(acc$bounded, layout, release = final)
    freq <- kept$freq
    latent <- kept$latent
  }
  # The moments are in the state, packed; `$means` labels them on access.
  if (!is.null(state$moments)) means <- structure(list(), class = "bq_means_view")
  settings$nit <- state$iter
  if (is.null(settings$sampler)) settings$sampler <- "fixed"
  if (is.null(settings$warmup)) settings$warmup <- 0L
  adaptation <- if (bq_is_adaptive(state)) {
    bq_adaptation_table(state$adapt, layout,
                        bq_parameter_display(names(settings$par), layout$distances))
  }
  structure(list(
    trace = coda::mcmc(trace, start = thin, thin = thin),
    latent_trace = coda::mcmc(latent_trace, start = thin, thin = thin),
    freq = freq, latent = latent, means = means,
    state = state, settings = settings, layout = layout,
    seed = list(start = info$seed_start, end = state$seed),
    diagnostics = c(state$diagnostics, list(interrupted = interrupted)),
    iterations = state$iter, samples = n, sampler = settings$sampler,
    warmup = settings$warmup, adaptation = adaptation, call = info$call),
    class = "bq_chain")
}

bq_layout <- function(data) {
  # Where the populations are, only when the data said so.
  c(list(pops = as.character(data$pops), loci = as.character(data$loci),
       alleles = data$alleles, nal = as.integer(data$nal),
       npop = as.integer(data$npop), nloc = as.integer(data$nloc),
       nalmax = as.integer(data$nalmax)),
    if (!is.null(data$sites)) list(sites = data$sites))
}

bq_slot_dimnames <- function(layout) {
  list(population = layout$pops, locus = layout$loci,
       allele = as.character(seq_len(layout$nalmax)))
}

# Population x locus x allele array of packed values; slots beyond a
# locus' alleles are NA.
bq_label_packed <- function(values, layout) {
  out <- array(NA_real_, c(layout$npop, layout$nloc, layout$nalmax),
               dimnames = bq_slot_dimnames(layout))
  out[bq_used_slots(layout$nal, layout$npop, layout$nalmax)] <- values
  out
}

# The latent trace follows x at linear positions 1 + (j - 1) * npop, one
# per parameter: the first population at loci 1..npar, wrapping to later
# alleles when there are fewer loci.
bq_latent_trace_names <- function(layout, npar = length(bq_parameter_names)) {
  pos <- (seq_len(npar) - 1L) * layout$npop
  locus <- (pos %/% layout$npop) %% layout$nloc + 1L
  allele <- pos %/% (layout$npop * layout$nloc) + 1L
  sprintf("x[%s,%s,%d]", layout$pops[1], layout$loci[locus], allele)
}

# Positions of the parameters a chain's results show among those of its
# layout: those its model uses. A model of one of two distances, or of
# none, leaves the others fixed at their starts, where they say nothing.
bq_shown_parameters <- function(settings) {
  codes <- names(settings$par)
  if (is.null(settings$distances) && settings$model %in% names(bq_model_parameters)) {
    which(codes %in% bq_model_parameters[[settings$model]])
  } else {
    seq_along(codes)
  }
}

# A chain's trace with a row per parameter of its layout and a column per
# sample, as the compiled chain writes it: the parameters its results
# leave out never moved from the state's values.
bq_full_trace <- function(chain) {
  shown <- t(unclass(chain$trace))
  npar <- length(chain$state$args$par)
  if (nrow(shown) == npar) return(unname(shown))
  full <- matrix(chain$state$args$par, npar, ncol(shown))
  full[bq_shown_parameters(chain$settings), ] <- shown
  full
}
