#' Continue a chain
#'
#' Runs a chain further from its final state. Continuing a chain of `n`
#' iterations for `nit` more gives exactly the chain of one run of
#' `n + nit` iterations, samples at the same iterations included, whatever
#' the user drew from R's random stream in between: the chain draws from its
#' own stream, stored in `chain$seed$end`.
#'
#' The continuation leaves R's random stream as it found it (the chain's
#' stream is set only while the chain runs, then the user's is put back), so
#' continuing the same chain twice gives the same result. `update()` on a
#' `bq_chain` is the same function.
#'
#' @param chain A `bq_chain` from [bq_run()] or [bq_continue()], possibly
#'   read back with [readRDS()].
#' @param nit Number of further iterations.
#' @param progress Show a progress bar (see [bq_run()]).
#' @param threads Number of threads; by default those of the chain.
#' @param chunk Iterations per compiled call, a positive multiple of the
#'   chain's `thin`; by default that of the chain (by default about a second
#'   of work each).
#' @param checkpoint `NULL`, or the path of a checkpoint file kept up to
#'   date during the continuation, as in [bq_run()].
#' @return The continued `bq_chain`: the samples of `chain` followed by the
#'   new ones. The samples of `chain` are not copied: the result shares
#'   them, and adds the new ones as a block of their own (see [bq_samples]).
#' @examples
#' set.seed(2)
#' fit <- bq_run(bq_example$counts, bq_example$dist1, bq_example$dist2,
#'               nit = 50, progress = FALSE)
#' fit <- bq_continue(fit, 50, progress = FALSE)
#' fit$iterations
#' @export
bq_continue <- function(chain, nit,
                        progress = getOption("Brannoquil.progress", interactive()),
                        threads = chain$settings$threads,
                        chunk = chain$settings$chunk, checkpoint = NULL) {
  if (!inherits(chain, "bq_chain")) {
    bq_abort("chain", "must be a `bq_chain` made by `bq_run()`.")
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
  acc <- bq_acc_new(bq_state_upgrade(state, chain$layout), info, capacity = capacity,
                    old = bq_acc_old(chain, keep_values), copy = TRUE, bounded = bounded)
  bq_run_chunks(acc, nit, chunk, threads, progress,
                on_chunk = bq_checkpoint_start(acc, checkpoint))
}

#' @rdname bq_continue
#' @param object A `bq_chain`.
#' @param ... Further arguments passed to `bq_continue()`.
#' @export
update.bq_chain <- function(object, nit, ...) {
  bq_continue(object, nit, ...)
}
