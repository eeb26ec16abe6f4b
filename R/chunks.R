# A run is a sequence of compiled calls over chunks of iterations, each
# going on from the state the last one left in the engine. Chunks end at
# multiples of `thin`, and samples fall on the chain's own multiples of
# `thin` whatever the chunks, so a run is one chain however it is cut.

# Runs `nit` more iterations of the chain held by `acc`, in chunks of
# `chunk` iterations, or of about `Brannoquil.chunk_seconds` (default 1)
# of work each when `chunk` is NULL. Every function in `on_chunk` is
# called with `acc` after each chunk (and its attribute "finish", if any,
# once at the end); the option `Brannoquil.on_chunk` adds more (a function
# or a list of them). An interrupt keeps every chunk already committed.
bq_run_chunks <- function(acc, nit, chunk, threads = 1L, progress = FALSE,
                          on_chunk = list()) {
  start <- acc$state$iter
  end <- start + nit
  # A checkpointed run holds its file's lock from its first write (made
  # when the hooks are taken) to its end, however it ends.
  on.exit(bq_checkpoint_unlock(acc$lock), add = TRUE)
  hooks <- c(on_chunk, bq_option_hooks())
  faults_before <- acc$state$diagnostics
  sizes <- bq_chunk_sizes(chunk, acc$state$args$thin)
  bar <- bq_progress_start(progress, nit)
  on.exit(bq_progress_done(bar), add = TRUE)
  report <- bq_chunk_reporter()
  # Hooks may leave work going on between chunks (a checkpoint being
  # written): it must be done before the run ends, however it ends.
  finish <- function() {
    for (hook in hooks) if (is.function(attr(hook, "finish"))) attr(hook, "finish")(acc)
  }
  on.exit(finish(), add = TRUE)
  interrupted <- FALSE
  tryCatch(
    repeat {
      n <- bq_next_chunk(acc$state, end, sizes$next_size(), bq_chunk_stop(acc))
      if (is.null(n)) break
      began <- proc.time()[["elapsed"]]
      bq_acc_step(acc, n, threads)
      if (!is.null(acc$bounded)) bq_bounded_take(acc)
      sizes$took(n, proc.time()[["elapsed"]] - began)
      bq_progress_set(bar, acc$state$iter - start)
      report(acc$state$iter - start)
      for (hook in hooks) hook(acc)
    },
    interrupt = function(cnd) interrupted <<- TRUE)
  finish()
  chain <- bq_chain_build(acc, interrupted, final = TRUE)
  if (interrupted) {
    bq_warn(sprintf(paste(
      "The run was interrupted after %s of %s iterations; the result holds",
      "the %d samples made so far and can be continued with `bq_continue()`."),
      format(chain$iterations - start), format(nit), chain$samples),
      class = "bq_interrupted")
  }
  bq_warn_faults(faults_before, chain$diagnostics[names(faults_before)])
  # A run of no iterations (a finished checkpoint, a continuation by 0)
  # adds nothing to judge.
  if (!interrupted && nit > 0) bq_warn_convergence(chain)
  chain
}

# Iterations of the next chunk from `state` towards iteration `end`, at
# most `size` and ending on a multiple of `thin` (or at `end`, or at
# `stop`); NULL when done. Even a run of no iterations builds the starting
# state.
bq_next_chunk <- function(state, end, size, stop = Inf) {
  at <- state$iter
  if (at >= end) return(if (isTRUE(state$initialised)) NULL else 0L)
  as.integer(min(size - at %% state$args$thin, end - at, stop - at))
}

# The iteration at which the run of `acc` must pause next: where a bounded
# store takes a sample, or where a file store's chunk is full.
bq_chunk_stop <- function(acc) {
  if (is.null(acc$bounded)) return(bq_file_stop(acc))
  bq_bounded_next(acc$bounded, acc$state$iter, acc$info$settings$warmup %||% 0)
}

# Chunk sizes: `chunk` when given; otherwise whole multiples of `thin`
# worth about `Brannoquil.chunk_seconds` of work at the pace measured so
# far, starting from one save interval. Chunks change nothing in the chain,
# only how often the progress bar, hooks and checkpoints run; a second of
# work keeps those responsive at a negligible cost per chunk.
bq_chunk_sizes <- function(chunk, thin) {
  if (!is.null(chunk)) {
    return(list(next_size = function() chunk, took = function(n, seconds) NULL))
  }
  seconds <- getOption("Brannoquil.chunk_seconds", 1)
  size <- thin
  list(
    next_size = function() size,
    took = function(n, spent) {
      if (n <= 0) return(invisible())
      # A chunk timed at zero grows the size tenfold, never more.
      want <- if (seconds <= 0) 0 else if (spent > 0) seconds * n / spent else Inf
      size <<- thin * max(1, min(round(want / thin), 10 * size / thin, 1e7 %/% thin))
      invisible()
    })
}

# Number of samples saved by iterations start + 1 .. start + nit.
bq_saves_between <- function(start, nit, thin) {
  (start + nit) %/% thin - start %/% thin
}

bq_option_hooks <- function() {
  hooks <- getOption("Brannoquil.on_chunk")
  if (is.function(hooks)) list(hooks) else as.list(hooks)
}
