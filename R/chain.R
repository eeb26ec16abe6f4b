# A run in progress is an environment: the committed chain state (one list,
# replaced whole after every call so that an interrupt leaves either the old
# or the new one) and sample stores allocated once for the whole run.

bq_acc_new <- function(state, info, capacity, old = NULL) {
  acc <- new.env(parent = baseenv())
  acc$info <- info
  nd <- bq_data_slots(state)
  have <- state$nsaved
  acc$trace <- bq_grow(old$trace, 5L, have + capacity, by_row = FALSE)
  acc$latent_trace <- bq_grow(old$latent_trace, 5L, have + capacity, by_row = FALSE)
  if (info$settings$store == "samples") {
    acc$freq <- bq_grow(old$freq, nd, have + capacity, by_row = TRUE)
    acc$latent <- bq_grow(old$latent, nd, have + capacity, by_row = TRUE)
  }
  acc$state <- state
  acc
}

# A store with room for `size` samples holding the `old` ones first; samples
# are columns of the traces and rows of the frequency and latent stores.
bq_grow <- function(old, width, size, by_row) {
  store <- if (by_row) matrix(NA_real_, size, width) else matrix(NA_real_, width, size)
  n <- if (is.null(old)) 0L else if (by_row) nrow(old) else ncol(old)
  if (n > 0L) {
    if (by_row) store[seq_len(n), ] <- old else store[, seq_len(n)] <- old
  }
  store
}

# Applies one step (a compiled call or a save from the state) and commits.
bq_acc_step <- function(acc, step, threads) {
  before <- acc$state
  # The chain draws from its own stream, whatever was drawn since its last
  # call (by a hook, or by the user before a continuation).
  bq_put_seed(before$seed)
  res <- if (step$kind == "save") bq_sample_now(before) else
    bq_tangle(before, step$n, threads)
  idx <- before$nsaved + seq_len(ncol(res$trace))
  # Slots past the committed count: an interrupt before the commit below
  # leaves them unused.
  bq_store_put(acc, "trace", idx, res$trace)
  bq_store_put(acc, "latent_trace", idx, res$latent_trace)
  if (!is.null(acc$freq)) {
    bq_store_put(acc, "freq", idx, res$freq)
    bq_store_put(acc, "latent", idx, res$latent)
  }
  after <- res$state
  after$nsaved <- before$nsaved + length(idx)
  after$diagnostics <- bq_diagnostics_add(before$diagnostics, res, before)
  if (!is.null(before$moments)) {
    # Running means, like every summary, leave the warm-up out: sample j is
    # saved at iteration j * thin.
    warmup <- acc$info$settings$warmup
    late <- idx * before$args$thin > if (is.null(warmup)) 0 else warmup
    if (!all(late)) {
      res$freq <- res$freq[late, , drop = FALSE]
      res$latent <- res$latent[late, , drop = FALSE]
    }
    after$moments <- bq_moments_add(before$moments, res)
  }
  after$seed <- bq_current_seed()
  acc$state <- after
  invisible(acc)
}

# Writes samples into a store in place. `acc$store[i, ] <- v` would copy
# the whole store at every call, and the store must never be unbound (an
# interrupt would lose it), so the assignment is evaluated inside `acc`.
bq_store_put <- function(acc, name, idx, value) {
  if (!length(idx)) return(invisible())
  acc$.idx <- idx
  acc$.value <- value
  on.exit(rm(list = c(".idx", ".value"), envir = acc), add = TRUE)
  store <- as.name(name)
  expr <- if (name %in% c("trace", "latent_trace")) {
    bquote(.(store)[, .idx] <- .value)
  } else {
    bquote(.(store)[.idx, ] <- .value)
  }
  eval(expr, acc)
  invisible()
}

# The samples of a chain as the internal stores, for a continuation.
bq_chain_stores <- function(chain) {
  n <- chain$samples
  list(trace = t(unclass(chain$trace))[, seq_len(n), drop = FALSE],
       latent_trace = t(unclass(chain$latent_trace))[, seq_len(n), drop = FALSE],
       freq = if (!is.null(chain$freq)) matrix(chain$freq, n),
       latent = if (!is.null(chain$latent)) matrix(chain$latent, n))
}

# The user's view of a run: labelled traces and arrays, the state to go on
# from, the settings and what went wrong numerically.
bq_chain_build <- function(acc, interrupted = FALSE) {
  state <- acc$state
  info <- acc$info
  layout <- info$layout
  thin <- state$args$thin
  n <- state$nsaved
  keep <- seq_len(n)
  trace <- t(acc$trace[, keep, drop = FALSE])
  colnames(trace) <- bq_parameter_names
  latent_trace <- t(acc$latent_trace[, keep, drop = FALSE])
  colnames(latent_trace) <- bq_latent_trace_names(layout)
  freq <- latent <- means <- NULL
  if (!is.null(acc$freq)) {
    freq <- bq_label_samples(acc$freq[keep, , drop = FALSE], layout)
    latent <- bq_label_samples(acc$latent[keep, , drop = FALSE], layout)
  }
  if (!is.null(state$moments)) means <- bq_moments_result(state$moments, layout)
  settings <- info$settings
  settings$nit <- state$iter
  if (is.null(settings$sampler)) settings$sampler <- "fixed"
  if (is.null(settings$warmup)) settings$warmup <- 0L
  adaptation <- if (bq_is_adaptive(state)) {
    bq_adaptation_table(state$adapt, layout)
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
  list(pops = as.character(data$pops), loci = as.character(data$loci),
       alleles = data$alleles, nal = as.integer(data$nal),
       npop = as.integer(data$npop), nloc = as.integer(data$nloc),
       nalmax = as.integer(data$nalmax))
}

bq_slot_dimnames <- function(layout) {
  list(population = layout$pops, locus = layout$loci,
       allele = as.character(seq_len(layout$nalmax)))
}

# Population x locus x allele array; slots beyond a locus' alleles are NA.
bq_label_slots <- function(values, layout) {
  values[!bq_used_slots(layout$nal, layout$npop, layout$nalmax)] <- NA_real_
  array(values, c(layout$npop, layout$nloc, layout$nalmax),
        dimnames = bq_slot_dimnames(layout))
}

# Sample x population x locus x allele array from one row per sample.
bq_label_samples <- function(rows, layout) {
  n <- nrow(rows)
  unused <- !bq_used_slots(layout$nal, layout$npop, layout$nalmax)
  rows[, unused] <- NA_real_
  dim(rows) <- c(n, layout$npop, layout$nloc, layout$nalmax)
  dimnames(rows) <- c(list(sample = as.character(seq_len(n))),
                      bq_slot_dimnames(layout))
  rows
}

# The latent trace follows x at linear positions 1 + (j - 1) * npop: the
# first population at loci 1..5, wrapping to later alleles when there are
# fewer than five loci.
bq_latent_trace_names <- function(layout) {
  pos <- (0:4) * layout$npop
  locus <- (pos %/% layout$npop) %% layout$nloc + 1L
  allele <- pos %/% (layout$npop * layout$nloc) + 1L
  sprintf("x[%s,%s,%d]", layout$pops[1], layout$loci[locus], allele)
}
