# The engine of a run in progress: the chain's state, its sample stores and
# its running moments, held behind an external pointer that only the
# compiled entry points can look into. Every chunk runs in place on them,
# so a run copies neither its state nor its samples from chunk to chunk;
# and since no R object shares them, R's copy semantics hold: what R gets
# out during the run is a copy, and at the end the engine hands its vectors
# over and is empty.

# An engine over `state` and `stores`. With `copy`, the arrays the chain
# writes are copied first (the state belongs to someone else, such as the
# chain a user continues); without, the caller hands them over and must not
# use them again.
bq_engine_create <- function(state, stores, copy) {
  parts <- list(args = state$args, config = state$config, adapt = state$adapt,
                stores = stores, moments = bq_moments_flat(state$moments),
                model = state$model)
  .Call("bq_engine_new", parts, copy, PACKAGE = "Brannoquil")
}

# Runs `nit` iterations of the engine's chain after the `done` it has run,
# saving into store columns from `column` (0-based). Returns the column
# after the last sample saved and whether a frequency became non-finite.
bq_engine_step <- function(engine, nit, threads, done, column, initialise, warmup) {
  out <- .Call("bq_engine_run", engine, as.integer(nit), as.integer(threads), done,
               column, initialise, warmup, PACKAGE = "Brannoquil")
  list(column = out[1], nonfinite = out[2] != 0)
}

# The engine's parts: copies (`how = "copy"`), or its own vectors, after
# which the engine is empty (`"release"`); the stores cut to their first
# `columns` samples either way.
bq_engine_take <- function(engine, how, columns = 0) {
  code <- match(how, c("copy", "release")) - 1L
  out <- .Call("bq_engine_parts", engine, code, columns, PACKAGE = "Brannoquil")
  names(out) <- c("args", "config", "adapt", "stores", "moments", "model")
  out$moments <- bq_moments_nested(out$moments)
  out
}

# What a checkpoint keeps of the engine's chain state: the arrays the
# chain writes, allele arrays packed, but those named in `omit`; the
# adaptation state; the moments. Copied into `buffers` (the last call's
# result, which must be the caller's alone) so that checkpoints after
# every chunk allocate nothing.
bq_checkpoint_snapshot <- function(engine, buffers = NULL, omit = character(0)) {
  out <- .Call("bq_engine_snapshot", engine, buffers, bq_written_args %in% omit,
               PACKAGE = "Brannoquil")
  names(out) <- c("args", "adapt", "moments")
  out
}

# The engine's stores for `capacity` more samples: parameter and latent
# traces of `rows` rows, and with `values` the packed frequencies and latent values. NA
# until saved; filled on `threads`, since a run's stores can hold
# gigabytes.
bq_stores_new <- function(capacity, elements, values, rows, threads = 1L) {
  na <- function(rows) .Call("bq_store_new", rows, capacity, threads, PACKAGE = "Brannoquil")
  list(trace = na(rows), latent_trace = na(rows),
       freq = if (values) na(elements), latent = if (values) na(elements))
}

# Moments as the compiled code takes them, and back.
bq_moments_flat <- function(mom) {
  if (is.null(mom)) return(NULL)
  list(n = as.double(mom$n), freq_mean = mom$freq$mean, freq_m2 = mom$freq$m2,
       latent_mean = mom$latent$mean, latent_m2 = mom$latent$m2)
}

bq_moments_nested <- function(flat) {
  if (is.null(flat)) return(NULL)
  list(n = flat[[1]], freq = list(mean = flat[[2]], m2 = flat[[3]]),
       latent = list(mean = flat[[4]], m2 = flat[[5]]))
}
