# Samples kept in the checkpoint's data file (store = "file"): the run
# writes every sample's frequencies and latent values there, as the records
# a checkpoint appends after each chunk, and keeps in memory what
# store = "means" keeps. Its engine's stores hold one chunk's samples: a
# chunk saves at most that many (chunks are cut there, which changes
# nothing in the chain), and before the next chunk writes over them the
# checkpoint write that reads them is waited for and their traces are
# taken out into the run's own trace matrices.

# Bytes of frequency and latent samples that a chunk of a file store holds
# at most: a few samples at genome scale, more of small data.
bq_file_buffer_bytes <- function() {
  bytes <- getOption("Brannoquil.file_buffer", 2^26)
  if (!is.numeric(bytes) || length(bytes) != 1L || !is.finite(bytes) || bytes <= 0) {
    bq_abort("options(Brannoquil.file_buffer)", "must be a positive number of bytes.")
  }
  bytes
}

# Samples a chunk of a file store holds: what `bq_file_buffer_bytes` (or,
# smaller, the chunk asked for) allows, at least one, at most the run's.
bq_file_buffer_samples <- function(elements, saves, chunk = NULL, thin = 1L) {
  most <- floor(bq_file_buffer_bytes() / (16 * max(1, as.double(elements))))
  if (!is.null(chunk)) most <- min(most, chunk %/% thin)
  as.integer(max(1, min(most, saves)))
}

bq_is_file_store <- function(store) identical(store, "file")

# Sets up the file store of `acc` for `capacity` more samples, `buffer` at
# a time in the engine: the traces taken out of it go to matrices of
# `capacity` columns.
bq_file_store_new <- function(acc, rows, capacity, buffer) {
  acc$file_buffer <- buffer
  acc$file_trace <- matrix(NA_real_, rows, capacity)
  acc$file_latent_trace <- matrix(NA_real_, rows, capacity)
  acc$file_n <- 0L
  invisible(acc)
}

# Before a chunk: the samples the engine holds must be in the data file;
# their traces are kept and the engine's stores start again at column 0.
bq_file_recycle <- function(acc) {
  held <- acc$state$nsaved - acc$base
  if (held == 0) return(invisible())
  path <- acc$info$settings$file$path
  why <- tryCatch({
    bq_checkpoint_wait(acc)
    NULL
  }, error = function(e) conditionMessage(e))
  if (is.null(why) && !isTRUE(acc$checkpoint$records == acc$state$nsaved)) {
    why <- "its last write did not complete"
  }
  if (!is.null(why)) {
    bq_fail(sprintf(paste(
      "The samples of the last chunk could not be written to the data file of the",
      "checkpoint '%s' (%s), which keeps every sample of a run with store = \"file\";",
      "the run stops. Resume it with `bq_resume()` once the file can be written."),
      path, why), class = "bq_checkpoint_error")
  }
  traces <- .Call("bq_engine_traces", acc$engine, held, PACKAGE = "Brannoquil")
  cols <- acc$file_n + seq_len(held)
  bq_bounded_write(acc, "file_trace", cols, traces[[1L]])
  bq_bounded_write(acc, "file_latent_trace", cols, traces[[2L]])
  acc$file_n <- acc$file_n + as.integer(held)
  acc$base <- acc$state$nsaved
  invisible()
}

# The traces of `acc` before those its engine holds.
bq_acc_old_traces <- function(acc) {
  old <- acc$old
  if (is.null(acc$file_trace)) return(old[c("trace", "latent_trace")])
  kept <- seq_len(acc$file_n)
  list(trace = cbind(old$trace, acc$file_trace[, kept, drop = FALSE]),
       latent_trace = cbind(old$latent_trace, acc$file_latent_trace[, kept, drop = FALSE]))
}

# The iteration at which a chunk of a file store must stop: when its stores
# are full.
bq_file_stop <- function(acc) {
  if (is.null(acc$file_trace)) return(Inf)
  thin <- acc$state$args$thin
  (acc$state$iter %/% thin + acc$file_buffer) * thin
}

# A run with store = "file" needs the checkpoint whose data file keeps its
# samples.
bq_check_file_checkpoint <- function(store, checkpoint, arg = "checkpoint") {
  if (bq_is_file_store(store) && is.null(checkpoint)) {
    bq_abort(arg, "must be given with store = \"file\", which keeps every sample ",
             "in the checkpoint's data file: give the path of a file.")
  }
  invisible(checkpoint)
}

# The checkpoint a chain with store = "file" is continued into: its own
# (`checkpoint` NULL or the same path), whose data file must hold the
# chain's samples and no later ones. Returns the path and what the
# continuation goes on from, as bq_checkpoint_start() takes it.
bq_file_continuation <- function(chain, checkpoint) {
  own <- chain$settings$file
  if (!is.null(checkpoint) && !identical(checkpoint, own$path)) {
    bq_abort("checkpoint", sprintf(paste(
      "must be NULL or the chain's own checkpoint '%s': a chain with store = \"file\"",
      "keeps its samples in that checkpoint's data file, where the continuation",
      "appends its own."), own$path))
  }
  content <- bq_checkpoint_content(own$path)
  data <- content$data
  if (!identical(data$token, own$token)) {
    bq_abort("chain", sprintf("keeps its samples in '%s', which now holds another run's.",
                              bq_data_file(own$path)))
  }
  if (!identical(as.numeric(data$records), as.numeric(chain$samples))) {
    bq_abort("chain", sprintf(paste(
      "is not the latest chain of its checkpoint '%s', which holds %.0f samples (the",
      "chain %.0f): continue the chain that wrote them, or resume it with `bq_resume()`."),
      own$path, data$records, chain$samples))
  }
  extent <- .Call("bq_data_file_traces", bq_data_file(own$path), data$token, data$elements,
                  data$records, FALSE, PACKAGE = "Brannoquil")
  list(path = own$path,
       resumed = list(token = data$token, size = extent$size, used = extent$used,
                      slot = data$slot, sequence = data$sequence))
}

# The directory of the checkpoints of chains with store = "file", or NULL
# for chains of another store; `dir`, the directory a continuation was
# given, must be it if given.
bq_file_chains_dir <- function(fits, dir) {
  if (!bq_is_file_store(fits$chains[[1L]]$settings$store)) return(NULL)
  paths <- vapply(fits$chains, function(ch) ch$settings$file$path, character(1))
  own <- unique(dirname(paths))
  if (!is.null(dir) && !identical(own, normalizePath(dir))) {
    bq_abort("checkpoint", sprintf(paste(
      "must be NULL or the directory of the chains' own checkpoints ('%s'): chains",
      "with store = \"file\" keep their samples there."), paste(own, collapse = "', '")))
  }
  own
}

#' Samples kept in a checkpoint's data file
#'
#' Reads frequency or latent samples of a run made with `store = "file"`
#' (see [bq_run()]) from its checkpoint's data file, for some populations,
#' loci and samples, without reading the rest: each requested sample's
#' record is found in the file and only the values of the requested
#' populations and loci are read from it. The result is what
#' `fit$freq[samples, populations, loci, , drop = FALSE]` gives for the same
#' chain run with `store = "samples"`, bit for bit: the sample x population
#' x locus x allele array, `NA` beyond a locus' alleles, samples named by
#' their number.
#'
#' Every record read is checked: a record read whole (every population and
#' locus) against its checksum, a part of one by the number it starts with,
#' which a record out of place or cut short does not have. Records that a
#' run killed mid-chunk appended beyond the samples its checkpoint counts
#' are not read. The checkpoint of a run with `store = "samples"` holds its
#' samples too, and can be read the same way.
#'
#' @param fit A `bq_chain` run with `store = "file"`, or the path of a
#'   checkpoint file (with its data file beside it, `path` followed by
#'   `.data`).
#' @param what `"freq"` (the frequencies) or `"latent"` (the latent values).
#' @param populations,loci `NULL` for all, or the names or numbers of some,
#'   each at most once, in the order wanted.
#' @param samples `NULL` for every sample the chain (or the checkpoint)
#'   counts, or the numbers of some.
#' @return A sample x population x locus x allele array.
#' @seealso The `store` and `checkpoint` arguments of [bq_run()];
#'   [bq_samples] for the samples a chain keeps in memory.
#' @examples
#' path <- tempfile(fileext = ".rds")
#' set.seed(5)
#' fit <- bq_run(bq_example$counts, bq_example$dist1, nit = 60, thin = 2,
#'               chunk = 20, store = "file", checkpoint = path, progress = FALSE)
#' fit
#' # Two populations at the first locus, every sample.
#' f <- bq_file_samples(fit, populations = 1:2, loci = 1)
#' dim(f)
#' # The latent values of the last ten samples, read from the checkpoint.
#' x <- bq_file_samples(path, "latent", samples = 21:30)
#' dim(x)
#' unlink(c(path, paste0(path, ".data")))
#' @export
bq_file_samples <- function(fit, what = c("freq", "latent"), populations = NULL,
                            loci = NULL, samples = NULL) {
  what <- match.arg(what)
  source <- bq_file_source(fit)
  layout <- source$layout
  pops <- bq_file_pick(populations, layout$pops, "populations")
  loc <- bq_file_pick(loci, layout$loci, "loci")
  records <- if (is.null(samples)) seq_len(source$records) else bq_file_pick(
    samples, NULL, "samples", source$records)
  # Where each requested slot's value is among a record's packed elements.
  dims <- c(layout$npop, layout$nloc, layout$nalmax)
  slot <- array(bq_packed_position(layout$nal, layout$npop, layout$nalmax), dims)
  packed <- as.vector(slot[pops, loc, , drop = FALSE])
  to <- which(!is.na(packed))
  by <- order(packed[to])
  per <- length(pops) * length(loc) * layout$nalmax
  out <- tryCatch(
    .Call("bq_data_file_slice", bq_data_file(source$path), source$token, source$elements,
          source$records, as.double(records), match(what, c("freq", "latent")) - 1L,
          as.integer(packed[to][by] - 1L), as.integer(to[by] - 1L), per,
          PACKAGE = "Brannoquil"),
    error = function(e) {
      bq_fail(sprintf("The samples of the checkpoint '%s' cannot be read (%s).",
                      source$path, conditionMessage(e)), class = "bq_checkpoint_error")
    })
  dim(out) <- c(length(records), length(pops), length(loc), layout$nalmax)
  dimnames(out) <- list(sample = as.character(records), population = layout$pops[pops],
                        locus = layout$loci[loc],
                        allele = as.character(seq_len(layout$nalmax)))
  out
}

# Where the samples of `fit` (a chain or a checkpoint path) are: the data
# file's checkpoint path, token, elements per sample and the number of
# records that count, and the layout.
bq_file_source <- function(fit) {
  if (inherits(fit, "bq_chain")) {
    own <- fit$settings$file
    if (!bq_is_file_store(fit$settings$store) || is.null(own)) {
      bq_abort("fit", "must be a chain run with store = \"file\" or the path of a ",
               "checkpoint; this chain keeps its samples with store = \"",
               fit$settings$store %||% "samples", "\".")
    }
    lay <- fit$layout
    return(list(path = own$path, token = own$token, records = fit$samples,
                elements = bq_elements(lay$nal, lay$npop), layout = lay))
  }
  if (!is.character(fit) || length(fit) != 1L || is.na(fit)) {
    bq_abort("fit", "must be a chain run with store = \"file\" or the path of a ",
             "checkpoint, not ", bq_describe(fit), ".")
  }
  content <- bq_checkpoint_content(fit, "fit")
  data <- content$data
  if (!isTRUE(data$elements > 0)) {
    bq_abort("fit", sprintf(paste(
      "is the checkpoint of a run with store = \"%s\", whose data file holds no",
      "samples of the frequencies."), content$info$settings$store))
  }
  list(path = normalizePath(fit), token = data$token, records = data$records,
       elements = data$elements, layout = content$info$layout)
}

# Positions among `names` (or 1..n) of `pick`: NULL for all, else names or
# whole numbers, none twice.
bq_file_pick <- function(pick, names, arg, n = length(names)) {
  if (is.null(pick)) return(seq_len(n))
  if (is.character(pick) && !is.null(names)) {
    at <- match(pick, names)
    if (anyNA(at)) {
      bq_abort(arg, sprintf("names %s, which %s not among the %d of the chain.",
                            paste0("'", pick[is.na(at)], "'", collapse = ", "),
                            if (sum(is.na(at)) == 1L) "is" else "are", n))
    }
  } else if (is.numeric(pick) && !is.object(pick) && all(is.finite(pick)) &&
             all(pick == round(pick))) {
    at <- as.integer(pick)
    if (any(at < 1L | at > n)) {
      bq_abort(arg, sprintf("must lie in 1..%d, not %s.", n,
                            paste(pick[at < 1L | at > n], collapse = ", ")))
    }
  } else {
    bq_abort(arg, "must be NULL, ", if (!is.null(names)) "names or ",
             "whole numbers, not ", bq_describe(pick), ".")
  }
  if (anyDuplicated(at)) bq_abort(arg, "must name each at most once.")
  if (!length(at)) bq_abort(arg, "must name at least one.")
  at
}

# Where a chain's samples are when they are not in memory, for messages.
bq_file_hint <- function(chain) {
  if (!bq_is_file_store(.subset2(chain, "settings")$store)) return("")
  "; its samples are in its checkpoint's data file: read them with bq_file_samples()"
}
