# A run is a sequence of compiled calls over chunks of iterations. Chunks
# start at multiples of `thin`, so each call saves at the same iterations as
# one call over the whole run would; the random stream and every array
# (work arrays included) go from one call to the next.

# Runs `nit` more iterations of the chain held by `acc`. Every function in
# `on_chunk` is called with `acc` after each committed step; the option
# `Brannoquil.on_chunk` adds more (a function or a list of them). An
# interrupt keeps every step already committed.
bq_run_chunks <- function(acc, nit, chunk, threads = 1L, progress = FALSE,
                          on_chunk = list()) {
  start <- acc$state$iter
  end <- start + nit
  hooks <- c(on_chunk, bq_option_hooks())
  faults_before <- acc$state$diagnostics
  bar <- bq_progress_start(progress, nit)
  on.exit(bq_progress_done(bar), add = TRUE)
  interrupted <- FALSE
  tryCatch(
    repeat {
      step <- bq_next_step(acc$state, end, chunk)
      if (is.null(step)) break
      bq_acc_step(acc, step, threads)
      bq_progress_set(bar, acc$state$iter - start)
      for (hook in hooks) hook(acc)
    },
    interrupt = function(cnd) interrupted <<- TRUE)
  chain <- bq_chain_build(acc, interrupted)
  if (interrupted) {
    bq_warn(sprintf(paste(
      "The run was interrupted after %s of %s iterations; the result holds",
      "the %d samples made so far and can be continued with `bq_continue()`."),
      format(acc$state$iter - start), format(nit), acc$state$nsaved),
      class = "bq_interrupted")
  }
  bq_warn_faults(faults_before, acc$state$diagnostics)
  # A run of no iterations (a finished checkpoint, a continuation by 0)
  # adds nothing to judge.
  if (!interrupted && nit > 0) bq_warn_convergence(chain)
  chain
}

# The next step from `state` towards iteration `end`, or NULL when done.
# A state between two save points (a run whose length is not a multiple of
# `thin`) first runs up to the iteration before the next save point, saves
# that iteration's sample itself and runs the iteration; from there on the
# chunks are aligned again.
bq_next_step <- function(state, end, chunk) {
  run <- function(n) list(kind = "run", n = as.integer(n))
  at <- state$iter
  thin <- state$args$thin
  if (at >= end) {
    # Even a run of no iterations builds the starting state.
    return(if (isTRUE(state$initialised)) NULL else run(0))
  }
  lag <- at %% thin
  if (lag == 0) return(run(min(chunk, end - at)))
  next_save <- at + thin - lag
  if (next_save > end) return(run(end - at))
  if (next_save - 1 > at) return(run(next_save - 1 - at))
  if (state$nsaved < next_save %/% thin) return(list(kind = "save"))
  run(1)
}

# Iterations per call: whole multiples of `thin`, sized so that a call does
# a bounded amount of work (a few hundred thousand element updates) whatever
# the length of the run, which bounds the memory each call copies and keeps
# progress and interrupts responsive.
bq_default_chunk <- function(thin, nslot) {
  target <- min(500, max(1, round(5e4 / nslot)))
  as.integer(thin * max(1, round(target / thin)))
}

# Number of samples saved by iterations start + 1 .. start + nit.
bq_saves_between <- function(start, nit, thin) {
  (start + nit) %/% thin - start %/% thin
}

bq_option_hooks <- function() {
  hooks <- getOption("Brannoquil.on_chunk")
  if (is.function(hooks)) list(hooks) else as.list(hooks)
}
