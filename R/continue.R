#' Continue a chain, or several
#'
#' Runs a chain further from its final state. Continuing a chain of `n`
#' iterations for `nit` more gives exactly the chain of one run of
#' `n + nit` iterations, samples at the same iterations included, whatever
#' the user drew from R's random stream in between: the chain draws from its
#' own stream, stored in `chain$seed$end`.
#'
#' The continuation leaves R's random stream as it found it (the chain's
#' stream is set only while the chain runs, then the user's is put back), so
#' continuing the same chain twice gives the same result.
#'
#' @section Several chains:
#' Given the result of [bq_chains()], every chain is continued, each from
#' its own final state and random stream, as a task of the `future`
#' framework: wherever the current [future::plan()] points, as
#' [bq_chains()] runs them (see [bq-parallel]). The result is the
#' `bq_chains` of one longer run of [bq_chains()] with the same seed and
#' settings, bit for bit, on any plan: every trace, sample, running mean,
#' acceptance count and tuned scale.
#'
#' A continuation keeps the warm-up of the chains it continues: the
#' adaptive sampler's schedule (when its scales are tuned, when its
#' centred and joint moves begin) is fixed by the warm-up when a chain
#' starts, and is part of its state. Continuing chains of `n` iterations
#' with warm-up `w` by `m` thus gives those of one run of `n + m` iterations
#' with warm-up `w`, not with the default warm-up of that run (half of
#' `n + m`): give `warmup` when the chains are started if they are to be
#' continued. A warm-up is at most the first run, so it never spans the
#' end of that run; a run interrupted or killed inside its warm-up goes on
#' inside it ([bq_resume()]).
#'
#' With progress, the iterations of every chain are reported while they
#' run, as in [bq_chains()].
#'
#' @param chain A `bq_chain` from [bq_run()] or [bq_continue()], or a
#'   `bq_chains` from [bq_chains()], possibly read back with [readRDS()].
#' @param nit Number of further iterations (of every chain).
#' @param progress Show a progress bar (see [bq_run()]), or with several
#'   chains report their iterations (see Progress in [bq_chains()]).
#' @param threads Number of threads; by default those of the chain (of each
#'   chain).
#' @param chunk Iterations per compiled call, a positive multiple of the
#'   chain's `thin`; by default that of the chain (by default about a second
#'   of work each).
#' @param checkpoint `NULL`, or the path of a checkpoint file kept up to
#'   date during the continuation, as in [bq_run()]; for several chains, the
#'   path of a directory, as in [bq_chains()]. A chain run with
#'   `store = "file"` goes on in its own checkpoint (`NULL` or its path; for
#'   several chains, `NULL` or their directory), whose data file the
#'   continuation appends to: it must be the latest chain of that file.
#' @return The continued `bq_chain`: the samples of `chain` followed by the
#'   new ones. The samples of `chain` are not copied: the result shares
#'   them, and adds the new ones as a block of their own (see [bq_samples]).
#'   For a `bq_chains`, the `bq_chains` of the continued chains.
#' @seealso [update()][update.bq_chain] to run the chains again with other
#'   settings.
#' @examples
#' set.seed(2)
#' fit <- bq_run(bq_example$counts, bq_example$dist1, bq_example$dist2,
#'               nit = 50, progress = FALSE)
#' fit <- bq_continue(fit, 50, progress = FALSE)
#' fit$iterations
#'
#' # Several chains: the same as one run of 100 iterations with warm-up 40.
#' fits <- bq_chains(bq_example$counts, bq_example$dist1, chains = 2,
#'                   nit = 50, warmup = 40, seed = 3)
#' longer <- bq_continue(fits, 50, progress = FALSE)
#' longer$nit
#' @export
bq_continue <- function(chain, nit,
                        progress = getOption("Brannoquil.progress", interactive()),
                        threads = chain$settings$threads,
                        chunk = chain$settings$chunk, checkpoint = NULL) {
  if (inherits(chain, "bq_chains")) {
    return(bq_continue_chains(chain, nit, progress,
                              threads = if (!missing(threads)) threads,
                              chunk = if (!missing(chunk)) chunk, checkpoint = checkpoint))
  }
  if (!inherits(chain, "bq_chain")) {
    bq_abort("chain", "must be a `bq_chain` made by `bq_run()` or a `bq_chains` made by `bq_chains()`.")
  }
  damage <- bq_state_fault(chain$state, chain$settings)
  if (is.null(damage)) damage <- bq_state_values_fault(chain$state, chain$settings)
  if (!is.null(damage)) bq_abort("chain", sprintf("cannot be continued: %s.", damage))
  nit <- bq_whole_number(nit, "nit", lower = 0)
  progress <- bq_check_flag(progress, "progress")
  threads <- bq_check_threads(threads)
  checkpoint <- bq_check_checkpoint_path(checkpoint)
  state <- chain$state
  chunk <- bq_check_chunk(chunk, state$args$thin)
  a <- state$args
  capacity <- bq_saves_between(state$iter, nit, a$thin)
  # The chain's own samples stay alive beside the new ones (the result
  # shares them), so they count towards the peak too.
  bq_check_size("nit", 5 * capacity,
                bq_run_bytes(a$npop, a$nloc, a$nalmax, a$nal, capacity,
                             chain$settings$store, states = 2, npar = length(a$par)) +
                  bq_held_sample_bytes(chain),
                sprintf("a continuation of %.0f saved samples", capacity),
                ways_out = c("continue by fewer iterations",
                             "raise the limit with options(Brannoquil.max_memory = ) if the machine has the memory"))
  user_seed <- bq_current_seed()
  on.exit(bq_put_seed(user_seed), add = TRUE)
  info <- list(settings = chain$settings, layout = chain$layout,
               seed_start = chain$seed$start, call = chain$call)
  info$settings$nit <- state$iter + nit
  info$settings$threads <- threads
  info$settings$chunk <- chunk
  # The chain's samples stay where they are, shared; its state is copied
  # before the engine writes it, so that `chain` is left as it was.
  keep_values <- identical(chain$settings$store, "samples")
  # A bounded store goes on from the chain's samples, at its spacing.
  bounded <- if (bq_is_bounded(chain)) {
    list(freq = .subset2(chain, "freq"), latent = .subset2(chain, "latent"))
  }
  # A file store appends to its own checkpoint's data file.
  resumed <- NULL
  if (bq_is_file_store(chain$settings$store)) {
    own <- bq_file_continuation(chain, checkpoint)
    checkpoint <- own$path
    resumed <- own$resumed
  }
  acc <- bq_acc_new(bq_state_upgrade(state, chain$layout), info, capacity = capacity,
                    old = bq_acc_old(chain, keep_values), copy = TRUE, bounded = bounded)
  bq_run_chunks(acc, nit, chunk, threads, progress,
                on_chunk = bq_checkpoint_start(acc, checkpoint, resumed))
}

# Continues every chain of `fits` by `nit` iterations on the future plan;
# `threads` and `chunk` NULL keep each chain's own.
bq_continue_chains <- function(fits, nit, progress, threads = NULL, chunk = NULL,
                               checkpoint = NULL) {
  nit <- bq_whole_number(nit, "nit", lower = 0)
  progress <- bq_check_flag(progress, "progress")
  if (!is.null(threads)) threads <- bq_check_threads(threads)
  dir <- bq_check_chains_checkpoint(checkpoint)
  n <- length(fits$chains)
  # Chains with store = "file" go on in their own checkpoints, whose
  # directory must not be started anew: it holds their samples.
  own <- bq_file_chains_dir(fits, dir)
  tasks <- lapply(seq_len(n), function(k) {
    list(chain = fits$chains[[k]],
         checkpoint = if (!is.null(dir) && is.null(own)) bq_chain_checkpoint_file(dir, k))
  })
  if (!is.null(own)) {
    if (!is.null(dir)) {
      bq_chains_index_write(dir, c(bq_chains_about(fits),
                                   list(nit = fits$nit + nit, run_args = NULL)))
    }
  } else if (!is.null(dir)) {
    # A chain to continue has no start of its own: one that had not begun
    # its continuation when the run stopped cannot be resumed (it is said
    # so), and the index needs nothing to start one from.
    bq_chains_checkpoint_begin(dir, n, c(bq_chains_about(fits),
                                         list(nit = fits$nit + nit, run_args = NULL)))
  }
  seed <- if (is.numeric(fits$seed) && !is.na(fits$seed)) fits$seed else 1L
  runs <- bq_map_tasks(tasks, bq_chain_continuer(nit, threads, chunk),
                       bq_streams(seed, n), label = "chain",
                       details = sprintf("continued by %d iterations", nit),
                       progress = progress, iterations = rep(nit, n))
  bq_chains_result(runs, bq_chains_about(fits))
}

# What a bq_chains records of its chains besides the chains themselves.
bq_chains_about <- function(fits) {
  unclass(fits)[c("start", "updated", "seed", "thin", "sampler", "warmup", "call",
                  "inputs")]
}

# The task that continues one chain by `nit`; made apart from the caller's
# frame, so that a worker is sent its own chain and not every chain.
bq_chain_continuer <- function(nit, threads = NULL, chunk = NULL) {
  force(nit)
  force(threads)
  force(chunk)
  function(task) {
    chain <- task$chain
    bq_quietly(bq_continue(chain, nit, progress = FALSE,
                           threads = if (is.null(threads)) chain$settings$threads else threads,
                           chunk = if (is.null(chunk)) chain$settings$chunk else chunk,
                           checkpoint = task$checkpoint))
  }
}
