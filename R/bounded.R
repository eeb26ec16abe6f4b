# A bounded number of frequency samples beside the running means
# (store = "bounded"), for data whose every saved sample would not fit in
# memory: the predictive check and the comparison's scores need draws of
# the frequencies, not every one of them.
#
# The chain's frequencies, latent values and parameters are copied out of
# the engine at the end of a chunk, at iterations past the warm-up that are
# multiples of a spacing (`every`), so the chunks are cut there; cutting
# changes nothing in the chain. The spacing starts at `thin`; when the
# samples would exceed the bound, every other one is dropped and the
# spacing doubles, so that however long the chain runs it holds between
# half the bound and the bound, evenly spaced, and which samples it holds
# depends on how far it ran alone: a run continued holds those of one run
# of its whole length. A sample taken at iteration t is the state after t
# iterations.

#' @rdname bq_samples
#' @section Bounded samples:
#' With `store = "bounded"` (see [bq_run()]) a chain keeps, beside the
#' running means, at most `getOption("Brannoquil.bounded_samples", 200)`
#' samples of the frequencies and latent values after the warm-up, evenly
#' spaced over the chain; the sample dimension of `fit$freq` and
#' `fit$latent` is then named by the iteration each sample was taken at;
#' [bq_ppc()], the scores of [bq_compare()] and
#' [posterior::as_draws_array()][as_draws_array.bq_chain] use them.
#' @name bq_samples
NULL

# How many frequency samples a bounded store keeps at most.
bq_bounded_size <- function() {
  n <- getOption("Brannoquil.bounded_samples", 200)
  if (!is.numeric(n) || length(n) != 1L || !is.finite(n) || n < 2 || n != round(n)) {
    bq_abort("options(Brannoquil.bounded_samples)", "must be a whole number of at least 2.")
  }
  as.integer(n)
}

# An empty bounded store, or one that goes on from a chain's (`old`, its
# frequency samples). An environment, whose matrices every take writes in
# place: a list handed from function to function would be copied whole at
# the first write to it.
bq_bounded_new <- function(elements, npar, size, every, old = NULL, latent_old = NULL) {
  b <- new.env(parent = emptyenv())
  b$freq <- matrix(NA_real_, elements, size)
  b$latent <- matrix(NA_real_, elements, size)
  b$par <- matrix(NA_real_, npar, size)
  b$iterations <- double(size)
  b$n <- 0L
  b$every <- as.integer(every)
  b$buffers <- NULL
  if (!is.null(old)) {
    n <- bq_samples_count(old)
    if (n > 0L) {
      b$freq[, seq_len(n)] <- bq_samples_matrix(old)
      b$latent[, seq_len(n)] <- bq_samples_matrix(latent_old)
      b$par[, seq_len(n)] <- old$par
      b$iterations[seq_len(n)] <- old$iterations
    }
    b$n <- n
    b$every <- old$every
  }
  b
}

# The next iteration after `at` at which a sample is due (past `warmup`).
bq_bounded_next <- function(b, at, warmup) {
  from <- max(at, warmup)
  (from %/% b$every + 1) * b$every
}

# Takes the engine's values when the run of `acc` stands at a due
# iteration; with a checkpoint, each change of the store is appended to its
# log as well (see bq_bounded_log_start()).
bq_bounded_take <- function(acc) {
  b <- acc$bounded
  t <- acc$state$iter
  warmup <- acc$info$settings$warmup %||% 0
  if (t <= warmup || t %% b$every != 0 ||
      (b$n > 0L && b$iterations[b$n] >= t)) return(invisible())
  log <- acc$bounded_log
  if (b$n == ncol(b$freq)) {
    bq_bounded_halve(b)
    if (!is.null(log)) bq_bounded_log(log, list(iteration = t, halve = TRUE))
    if (t %% b$every != 0) return(invisible())
  }
  omit <- setdiff(bq_written_args, c("par", "f", "x"))
  snap <- bq_checkpoint_snapshot(acc$engine, b$buffers, omit)
  b$buffers <- snap
  bq_bounded_add(b, t, snap$args$f, snap$args$x, snap$args$par)
  if (!is.null(log)) {
    bq_bounded_log(log, list(iteration = t, freq = snap$args$f, latent = snap$args$x,
                             par = snap$args$par))
  }
  invisible()
}

# Full: keep the samples at multiples of twice the spacing.
bq_bounded_halve <- function(b) {
  keep <- which(b$iterations[seq_len(b$n)] %% (2 * b$every) == 0)
  for (part in c("freq", "latent", "par")) bq_bounded_move(b, part, keep)
  b$iterations[seq_along(keep)] <- b$iterations[keep]
  b$n <- length(keep)
  b$every <- 2L * b$every
  invisible(b)
}

bq_bounded_add <- function(b, t, freq, latent, par) {
  j <- b$n + 1L
  bq_bounded_write(b, "freq", j, freq)
  bq_bounded_write(b, "latent", j, latent)
  bq_bounded_write(b, "par", j, par)
  b$iterations[j] <- t
  b$n <- j
  invisible(b)
}

# Writes columns `j` of matrix `part` of the store in place: taken out of
# the environment first, so that nothing else refers to it while it
# changes (`b$m[, j] <- v` would copy the whole matrix).
bq_bounded_write <- function(b, part, j, value) {
  m <- b[[part]]
  b[[part]] <- NULL
  m[, j] <- value
  b[[part]] <- m
  invisible()
}

# Moves columns `keep` of matrix `part` to its front, in place, one column
# at a time: a copy of the kept half would add half the store to the peak.
bq_bounded_move <- function(b, part, keep) {
  m <- b[[part]]
  b[[part]] <- NULL
  for (i in seq_along(keep)) m[, i] <- m[, keep[i]]
  b[[part]] <- m
  invisible()
}

# ---- the log a checkpoint keeps ---------------------------------------------

# A checkpointed run keeps its bounded store in a file of its own beside
# the checkpoint, `path` followed by `.bounded`: the store as the run began
# (a continued chain's samples), then every change the run made to it, each
# appended as it is made, before the checkpoint of its chunk is written.
# A resumed run replays the changes up to the iteration of its state, so
# it holds the store an uninterrupted run would have held; a change
# written after the last state, or a record cut short by the end of the
# process, is not replayed.
bq_bounded_file <- function(path) paste0(path, ".bounded")

# Starts the log of `acc` at the checkpoint `path`: anew with the store as
# it stands, or (`resumed`) going on with the log of the run it resumes
# (whose store bq_resume() has replayed), cut to the state's iteration.
bq_bounded_log_start <- function(acc, path, resumed) {
  if (is.null(acc$bounded)) return(invisible())
  file <- bq_bounded_file(path)
  if (resumed) {
    events <- bq_bounded_read(file, acc$state$iter)
  } else {
    b <- acc$bounded
    used <- seq_len(b$n)
    events <- list(list(iteration = -1, every = b$every, n = b$n,
                        iterations = b$iterations[used],
                        freq = b$freq[, used, drop = FALSE],
                        latent = b$latent[, used, drop = FALSE],
                        par = b$par[, used, drop = FALSE]))
  }
  # Written next to its place and renamed into it, so that a run killed
  # meanwhile leaves the log it had.
  tmp <- tempfile(bq_checkpoint_temp_prefix(path), tmpdir = dirname(path), fileext = ".tmp")
  on.exit(unlink(tmp), add = TRUE)
  for (e in events) bq_bounded_log(tmp, e)
  if (!file.rename(tmp, file)) stop("cannot rename")
  acc$bounded_log <- file
  invisible()
}

bq_bounded_log <- function(file, event) {
  con <- file(file, "ab")
  on.exit(close(con))
  serialize(event, con, xdr = FALSE)
  invisible()
}

# The events of a log up to iteration `upto`; reading stops at a record cut
# short.
bq_bounded_read <- function(file, upto) {
  if (!file.exists(file)) {
    bq_fail(sprintf("The bounded samples of the checkpoint ('%s') are missing.", file),
            class = "bq_checkpoint_error")
  }
  con <- file(file, "rb")
  on.exit(close(con))
  events <- list()
  repeat {
    e <- tryCatch(unserialize(con), error = function(err) NULL)
    if (!is.list(e) || !is.numeric(e$iteration)) break
    if (e$iteration > upto) break
    events[[length(events) + 1L]] <- e
  }
  if (!length(events) || !identical(events[[1L]]$iteration, -1)) {
    bq_fail(sprintf("The bounded samples of the checkpoint ('%s') are damaged.", file),
            class = "bq_checkpoint_error")
  }
  events
}

bq_bounded_replay <- function(b, events) {
  first <- events[[1L]]
  used <- seq_len(first$n)
  b$freq[, used] <- first$freq
  b$latent[, used] <- first$latent
  b$par[, used] <- first$par
  b$iterations[used] <- first$iterations
  b$n <- first$n
  b$every <- first$every
  for (e in events[-1L]) {
    if (isTRUE(e$halve)) bq_bounded_halve(b)
    else bq_bounded_add(b, e$iteration, e$freq, e$latent, e$par)
  }
  invisible(b)
}

# The bounded store as the chain keeps it: packed samples of the
# frequencies and latent values, which carry their iterations, the
# parameters at them and the spacing.
# With `release` (the run has ended) each matrix leaves the store as its
# samples are copied out, so that the copies add one matrix to the peak.
bq_bounded_result <- function(b, layout, release = FALSE) {
  used <- seq_len(b$n)
  take <- function(part) {
    m <- b[[part]]
    if (release) b[[part]] <- NULL
    if (ncol(m) == b$n) m else m[, used, drop = FALSE]
  }
  one <- function(part) {
    s <- bq_samples_new(list(take(part)), layout)
    s$iterations <- b$iterations[used]
    s$par <- b$par[, used, drop = FALSE]
    s$every <- b$every
    s
  }
  list(freq = one("freq"), latent = one("latent"))
}

# Memory a bounded store holds at its peak: its samples and parameters,
# what the engine copies out at each take (the values, and the four moment
# vectors its snapshot carries), and at the end the result's copy of one
# of its matrices.
bq_bounded_bytes <- function(elements, npar, size = bq_bounded_size()) {
  8 * (as.double(size) * (3 * elements + npar + 1) + 6 * as.double(elements) + npar)
}

# TRUE for the frequency samples kept, in the order of the chain's samples
# of `what`: those past the warm-up (of a bounded store: all of them).
bq_values_kept <- function(chain, warmup = FALSE, what = "freq") {
  s <- .subset2(chain, what)
  if (inherits(s, "bq_samples") && !is.null(s$iterations)) {
    warmup <- bq_check_flag(warmup, "warmup")
    return(warmup | s$iterations > bq_warmup_length(chain))
  }
  bq_kept(chain, warmup)
}

# Iterations of the frequency samples of a chain.
bq_values_times <- function(chain) {
  s <- .subset2(chain, "freq")
  if (inherits(s, "bq_samples") && !is.null(s$iterations)) return(s$iterations)
  bq_sample_times(chain$trace)
}

# Whether a chain keeps a bounded store of samples.
bq_is_bounded <- function(chain) identical(chain$settings$store, "bounded")
