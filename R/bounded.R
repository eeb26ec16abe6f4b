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
# frequency samples).
bq_bounded_new <- function(elements, npar, size, every, old = NULL, latent_old = NULL) {
  b <- list(freq = matrix(NA_real_, elements, size), latent = matrix(NA_real_, elements, size),
            par = matrix(NA_real_, npar, size), iterations = double(size), n = 0L,
            every = as.integer(every), buffers = NULL)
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
# iteration.
bq_bounded_take <- function(acc) {
  # Held by `b` alone while it changes, so that its matrices are written in
  # place rather than copied at every take.
  b <- acc$bounded
  acc$bounded <- NULL
  on.exit(acc$bounded <- b)
  t <- acc$state$iter
  warmup <- acc$info$settings$warmup %||% 0
  if (t <= warmup || t %% b$every != 0 ||
      (b$n > 0L && b$iterations[b$n] >= t)) return(invisible())
  if (b$n == ncol(b$freq)) {
    # Full: keep the samples at multiples of twice the spacing.
    keep <- which(b$iterations[seq_len(b$n)] %% (2 * b$every) == 0)
    for (part in c("freq", "latent", "par")) {
      b[[part]][, seq_along(keep)] <- b[[part]][, keep, drop = FALSE]
    }
    b$iterations[seq_along(keep)] <- b$iterations[keep]
    b$n <- length(keep)
    b$every <- 2L * b$every
    if (t %% b$every != 0) return(invisible())
  }
  omit <- setdiff(bq_written_args, c("par", "f", "x"))
  snap <- bq_checkpoint_snapshot(acc$engine, b$buffers, omit)
  j <- b$n + 1L
  b$freq[, j] <- snap$args$f
  b$latent[, j] <- snap$args$x
  b$par[, j] <- snap$args$par
  b$iterations[j] <- t
  b$n <- j
  b$buffers <- snap
  invisible()
}

# The bounded store as the chain keeps it: packed samples of the
# frequencies and latent values, which carry their iterations, the
# parameters at them and the spacing.
bq_bounded_result <- function(b, layout) {
  used <- seq_len(b$n)
  one <- function(part) {
    s <- bq_samples_new(list(b[[part]][, used, drop = FALSE]), layout)
    s$iterations <- b$iterations[used]
    s$par <- b$par[, used, drop = FALSE]
    s$every <- b$every
    s
  }
  list(freq = one("freq"), latent = one("latent"))
}

# Memory a bounded store holds: its samples and parameters, and the
# engine's values copied out at each take.
bq_bounded_bytes <- function(elements, npar, size = bq_bounded_size()) {
  8 * (as.double(size) * (2 * elements + npar + 1) + 2 * elements + npar)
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
