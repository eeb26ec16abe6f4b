# Random streams and parallel tasks shared by bq_chains() and bq_compare().
#
# Every task (a chain, or one model fitted on one fold) gets its own
# L'Ecuyer-CMRG stream, derived from one seed by parallel::nextRNGStream().
# A task's numbers then depend only on the seed and the task's position,
# never on the number of workers, the backend or the order in which the
# workers finish.

bq_rng_kind <- c("L'Ecuyer-CMRG", "Inversion", "Rejection")

# Evaluates `expr` and puts the caller's generator kind and state back
# afterwards, including "no state yet" (RNGkind() itself would create one,
# so existence is checked first).
bq_with_rng <- function(expr) {
  old_seed <- bq_current_seed()
  old_kind <- RNGkind()
  on.exit({
    suppressWarnings(RNGkind(old_kind[1], old_kind[2], old_kind[3]))
    bq_put_seed(old_seed)
  }, add = TRUE)
  expr
}

# Makes `stream` the current state of the generator of this R process.
bq_use_stream <- function(stream) {
  RNGkind(bq_rng_kind[1], bq_rng_kind[2], bq_rng_kind[3])
  bq_put_seed(stream)
  invisible(stream)
}

# A missing seed is drawn from the caller's own stream (one draw), so that
# the run is still reproducible from set.seed() and the seed can be stored.
bq_resolve_seed <- function(seed) {
  if (is.null(seed)) return(sample.int(.Machine$integer.max, 1L))
  if (is.numeric(seed) && length(seed) == 1L && !is.na(seed) && seed < 0) {
    return(-bq_whole_number(-seed, "seed", lower = 1))
  }
  bq_whole_number(seed, "seed", lower = 0)
}

# `n` consecutive streams after the state set.seed(seed) gives; the first
# stream is already one step on, as parallel::clusterSetRNGStream() does.
bq_streams <- function(seed, n) {
  bq_with_rng({
    RNGkind(bq_rng_kind[1], bq_rng_kind[2], bq_rng_kind[3])
    set.seed(seed)
    s <- bq_current_seed()
    out <- vector("list", n)
    for (k in seq_len(n)) {
      s <- parallel::nextRNGStream(s)
      out[[k]] <- s
    }
    out
  })
}

# Substream `j` (j >= 1) of a stream: for side draws of a task (starting
# values, a hold-out split) that must not shift the task's main stream.
bq_substream <- function(stream, j = 1L) {
  for (i in seq_len(j)) stream <- parallel::nextRNGSubStream(stream)
  stream
}

# Draws from a given stream without disturbing the caller's generator.
bq_draw_from <- function(stream, expr) {
  bq_with_rng({
    bq_use_stream(stream)
    expr
  })
}

# `fun` must not use `...`: future would ship the caller's dots as the
# dots of future_lapply() and call `fun` with them.
# Runs fun(tasks[[j]]) for every j through future.apply, so the work goes
# wherever the user's future::plan() points. Task j starts from streams[[j]].
# With `progress`, each finished task ticks a progressr progressor with
# "<label> j of n", followed by ": details[j]" when details are given;
# without, no progressor exists, so not even the user's handlers see one.
# With `iterations` (the iterations task j will run, one number per task),
# the progressor counts iterations besides tasks: every chunk of a run
# inside a task ticks it by the chunk's iterations (see
# bq_chunk_progress_option()), from the worker while it runs, and the
# task's end by one.
bq_map_tasks <- function(tasks, fun, streams, label, details = NULL,
                         progress = FALSE, iterations = NULL) {
  n <- length(tasks)
  what <- sprintf("%s %d of %d", label, seq_len(n), n)
  if (!is.null(details)) what <- paste0(what, ": ", details)
  # A worker of another process does not see the caller's options: the
  # package's own go with every task.
  opts <- bq_package_options()
  counted <- !is.null(iterations)
  bq_with_task_progress(progress, {
    tick <- if (!progress) {
      function(...) NULL
    } else if (counted) {
      # A step per iteration and one per finished task, whose tick comes
      # after its last chunk's.
      progressr::progressor(steps = sum(iterations) + n)
    } else {
      progressr::progressor(steps = n)
    }
    bq_with_rng(future.apply::future_lapply(
      seq_along(tasks),
      function(j) {
        reporting <- if (progress && counted) {
          bq_chunk_progress_option(tick, what[[j]], iterations[[j]], n, sum(iterations))
        }
        old <- options(c(opts, reporting))
        on.exit(options(old), add = TRUE)
        bq_use_stream(streams[[j]])
        res <- fun(tasks[[j]])
        if (counted) tick(what[[j]], task_done = TRUE, tasks = n)
        else tick(what[[j]])
        res
      },
      future.seed = streams,
      future.packages = "Brannoquil"
    ))
  })
}

# The options that begin with "Brannoquil.", as set in this session.
bq_package_options <- function() {
  o <- options()
  o[startsWith(names(o), "Brannoquil.")]
}

# Settings and data are checked, and a run too short for the prior ranges
# or data that carry little warned about, once in the calling session; the
# same warning from every chain or fit would only repeat it. Whether several
# chains agree is for their summary to judge, not for each chain alone.
bq_quietly <- function(expr) {
  withCallingHandlers(
    expr,
    bq_mixing_warning = function(w) invokeRestart("muffleWarning"),
    bq_convergence_warning = function(w) invokeRestart("muffleWarning"),
    bq_input_warning = function(w) invokeRestart("muffleWarning"),
    bq_input_message = function(m) invokeRestart("muffleMessage")
  )
}

bq_run_task <- function(...) {
  bq_quietly(bq_run(..., progress = FALSE))
}
