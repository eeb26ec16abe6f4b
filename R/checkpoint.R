# Checkpoints: the whole run (chain state, samples so far, settings and the
# random state at the end of the last finished chunk) written to one file
# after every chunk, so that a run killed at any moment loses at most the
# chunk in progress.  A file is replaced only by a complete new one: each
# write goes to a temporary file in the same directory (so the rename stays
# within one file system) and is renamed over the old file.

bq_checkpoint_format <- "Brannoquil checkpoint"
bq_checkpoint_version <- 2L

#' Resume a run from its checkpoint
#'
#' Continues a run started with `bq_run(..., checkpoint = path)` (or
#' `bq_continue(..., checkpoint = path)`) that was stopped before it ended:
#' killed, crashed with its machine or interrupted. The run goes on from the
#' last chunk written to the checkpoint up to the length planned when it was
#' started, and the result is exactly the chain an uninterrupted run would
#' have given, samples and final state included. A checkpoint of a run that
#' had finished gives that run's chain at once.
#'
#' The resumed run keeps writing the checkpoint (set `checkpoint = NULL` to
#' stop that), and like the run it resumes it leaves R's random state where
#' the chain ended.
#'
#' @param path Path of the checkpoint file.
#' @param progress Show a progress bar (see [bq_run()]).
#' @param threads Number of threads; by default those of the run.
#' @param checkpoint Where the resumed run writes its checkpoints: by default
#'   the same file, or `NULL` for none.
#' @return A `bq_chain`, as [bq_run()] returns.
#' @seealso [bq_run()] for how checkpoints are written.
#' @examples
#' path <- tempfile(fileext = ".rds")
#' set.seed(4)
#' fit <- bq_run(bq_example$counts, bq_example$dist1, nit = 40, chunk = 10,
#'               checkpoint = path, progress = FALSE)
#' # Had the run been killed, this would finish it; here it is complete.
#' again <- bq_resume(path, progress = FALSE)
#' identical(again$trace, fit$trace)
#' unlink(path)
#' @export
bq_resume <- function(path, progress = getOption("Brannoquil.progress", interactive()),
                      threads = NULL, checkpoint = path) {
  saved <- bq_checkpoint_read(path)
  progress <- bq_check_flag(progress, "progress")
  info <- saved$info
  if (!is.null(threads)) info$settings$threads <- bq_check_threads(threads)
  checkpoint <- bq_check_checkpoint_path(checkpoint)
  state <- saved$state
  remaining <- info$settings$nit - state$iter
  acc <- bq_acc_new(state, info,
                    capacity = bq_saves_between(state$iter, remaining, state$args$thin),
                    old = saved$stores)
  chain <- bq_run_chunks(acc, remaining, info$settings$chunk, info$settings$threads,
                         progress, on_chunk = bq_checkpoint_start(acc, checkpoint))
  # A finished run runs no chunk, so set the random state it ended with.
  bq_put_seed(chain$seed$end)
  chain
}

bq_check_checkpoint_path <- function(path, arg = "checkpoint") {
  if (is.null(path)) return(NULL)
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path)) {
    bq_abort(arg, "must be NULL or the path of a file, as one character string.")
  }
  if (!dir.exists(dirname(path))) {
    bq_abort(arg, sprintf("is in the directory '%s', which does not exist.", dirname(path)))
  }
  if (dir.exists(path)) bq_abort(arg, sprintf("'%s' is a directory; give a file path.", path))
  # Absolute, so that a change of working directory during the run does not
  # move the checkpoint.
  normalizePath(path, mustWork = FALSE)
}

# The hooks that keep the checkpoint at `path` up to date while `acc` runs;
# the first write happens now, so that an unwritable path fails before the
# run rather than hours into it, and a run killed in its first chunk can
# still be resumed.
bq_checkpoint_start <- function(acc, path) {
  if (is.null(path)) return(list())
  # A process killed while writing leaves its temporary file behind.
  unlink(Sys.glob(file.path(dirname(path), paste0(bq_checkpoint_temp_prefix(path), "*.tmp"))))
  bq_checkpoint_write(acc, path)
  warned <- FALSE
  list(function(acc) {
    # A failed write must not cost the run itself: warn once and go on.
    tryCatch(bq_checkpoint_write(acc, path), bq_checkpoint_error = function(e) {
      if (!warned) bq_warn(paste(conditionMessage(e), "The run goes on without it."),
                           class = "bq_checkpoint_warning")
      warned <<- TRUE
    })
  })
}

bq_checkpoint_write <- function(acc, path) {
  n <- acc$state$nsaved
  keep <- seq_len(n)
  stores <- list(trace = acc$trace[, keep, drop = FALSE],
                 latent_trace = acc$latent_trace[, keep, drop = FALSE])
  if (!is.null(acc$freq)) {
    stores$freq <- acc$freq[keep, , drop = FALSE]
    stores$latent <- acc$latent[keep, , drop = FALSE]
  }
  content <- list(format = bq_checkpoint_format, version = bq_checkpoint_version,
                  package = as.character(utils::packageVersion("Brannoquil")),
                  written = Sys.time(), iterations = acc$state$iter,
                  planned = acc$info$settings$nit, seed = acc$state$seed,
                  state = acc$state, info = acc$info, stores = stores)
  tmp <- tempfile(bq_checkpoint_temp_prefix(path), tmpdir = dirname(path), fileext = ".tmp")
  on.exit(unlink(tmp), add = TRUE)
  ok <- tryCatch({
    # Uncompressed: samples of a chain hardly compress, and the write
    # happens after every chunk.
    saveRDS(content, tmp, compress = FALSE)
    file.rename(tmp, path)
  }, error = function(e) FALSE, warning = function(w) FALSE)
  if (!isTRUE(ok)) {
    bq_fail(sprintf("Could not write the checkpoint '%s'.", path),
            class = "bq_checkpoint_error")
  }
  invisible(path)
}

# Temporary files of a checkpoint are hidden files named after it.
bq_checkpoint_temp_prefix <- function(path) paste0(".", basename(path), "-")

# Reads and checks a checkpoint; anything that is not a complete checkpoint
# of this format is a `bq_checkpoint_error`, and nothing of it reaches the
# compiled code unchecked.
bq_checkpoint_read <- function(path) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path)) {
    bq_abort("path", "must be the path of a checkpoint file, as one character string.")
  }
  if (!file.exists(path) || dir.exists(path)) {
    bq_abort("path", sprintf("'%s' is not an existing file.", path))
  }
  damaged <- function(why) {
    bq_fail(sprintf("'%s' is not a usable Brannoquil checkpoint: %s.", path, why),
            class = "bq_checkpoint_error")
  }
  content <- tryCatch(suppressWarnings(readRDS(path)), error = function(e) {
    damaged(sprintf("it cannot be read as an R data file (%s); it may be truncated",
                    conditionMessage(e)))
  })
  if (!is.list(content) || !identical(content$format, bq_checkpoint_format)) {
    damaged(sprintf("it holds %s, not a checkpoint written by bq_run()",
                    bq_describe(content)))
  }
  version <- content$version
  if (!is.integer(version) || length(version) != 1L || is.na(version)) {
    damaged("its format version is missing")
  }
  if (version > bq_checkpoint_version) {
    damaged(sprintf("it has format version %d, newer than the %d this version of the package reads",
                    version, bq_checkpoint_version))
  }
  why <- bq_checkpoint_fault(content)
  if (!is.null(why)) damaged(why)
  content
}

# The arguments of the compiled run as the state keeps them, in the order
# in which they are passed.
bq_state_arg_names <- c(
  "npop", "nloc", "nal", "nalmax", "z", "dist1", "dist2", "partrace", "par", "parprop",
  "nit", "thin", "f", "fprop", "gam", "gamprop", "y", "yprop", "x", "xprop", "chol",
  "cholprop", "spare", "shapemax", "scale1max", "scale2max", "powermax", "nuggetmax",
  "xtrace", "fsamp", "updpar", "xsamp", "modtype")

# What is inconsistent in a checkpoint's content, or NULL.
bq_checkpoint_fault <- function(content) {
  state <- content$state
  info <- content$info
  if (!is.list(info) || !is.list(content$stores)) return("parts of it are missing")
  why <- bq_state_fault(state, info$settings)
  if (!is.null(why)) return(why)
  n <- state$nsaved
  width <- bq_data_slots(state)
  st <- content$stores
  dims_ok <- function(m, d) is.double(m) && identical(dim(m), as.integer(d))
  if (!dims_ok(st$trace, c(5, n)) || !dims_ok(st$latent_trace, c(5, n))) {
    return("its parameter traces do not match its number of samples")
  }
  store <- info$settings$store
  ok_store <- if (identical(store, "samples")) {
    dims_ok(st$freq, c(n, width)) && dims_ok(st$latent, c(n, width))
  } else if (identical(store, "means")) {
    all(vapply(list(state$moments$freq$mean, state$moments$freq$m2,
                    state$moments$latent$mean, state$moments$latent$m2),
               function(v) is.double(v) && length(v) == width, logical(1)))
  } else FALSE
  if (!ok_store) return("its samples do not match its number of samples")
  NULL
}

# What is inconsistent in a chain state and its run settings, or NULL: a
# state read from a file (or altered by hand) is about to be handed to the
# compiled chain, which takes its arguments by position and indexes them
# with the extents they carry, so each must have exactly its type and length.
bq_state_fault <- function(state, settings) {
  if (!is.list(state) || !is.list(state$args) || !is.list(settings)) {
    return("parts of it are missing")
  }
  a <- state$args
  if (!identical(names(a), bq_state_arg_names)) return("its chain state is incomplete")
  for (s in c("npop", "nloc", "nalmax", "thin", "modtype")) {
    v <- a[[s]]
    if (!is.integer(v) || length(v) != 1L || is.na(v) || v < 1L) {
      return(sprintf("its chain state has no valid `%s`", s))
    }
  }
  nslot <- as.numeric(a$npop) * a$nloc * a$nalmax
  square <- as.numeric(a$npop)^2
  allele_arrays <- c("f", "fprop", "gam", "gamprop", "y", "yprop", "x", "xprop")
  lengths <- c(nal = a$nloc, z = nslot, nit = 1, updpar = 5, par = 5, parprop = 5,
               spare = 1, shapemax = 1, scale1max = 1, scale2max = 1, powermax = 1,
               nuggetmax = 1, dist1 = square, dist2 = square, chol = square,
               cholprop = square, partrace = 0, xtrace = 0, fsamp = 0, xsamp = 0,
               stats::setNames(rep(nslot, length(allele_arrays)), allele_arrays))
  for (s in names(lengths)) {
    type <- if (s %in% c("nal", "z", "nit", "updpar")) "integer" else "double"
    if (typeof(a[[s]]) != type || length(a[[s]]) != lengths[[s]]) {
      return(sprintf("its chain state has no valid `%s`", s))
    }
  }
  if (anyNA(a$nal) || any(a$nal < 1L | a$nal > a$nalmax) || !a$modtype %in% 1:3 ||
      !is.integer(state$nalmax) || length(state$nalmax) != 1L ||
      !isTRUE(state$nalmax <= a$nalmax && state$nalmax >= max(a$nal))) {
    return("its chain state has invalid extents")
  }
  count <- function(v) is.numeric(v) && length(v) == 1L && is.finite(v) && v >= 0
  iter <- state$iter
  n <- state$nsaved
  # A sample is saved just before the iteration that makes it is run, so a
  # state may hold one sample more than its iterations have completed.
  if (!count(iter) || !count(n) || !n %in% c(iter %/% a$thin, (iter + 1) %/% a$thin) ||
      !count(settings$nit) || settings$nit < iter || !is.integer(state$seed)) {
    return("its iteration counts or random state are invalid")
  }
  sampler <- if (is.null(state$sampler)) "fixed" else state$sampler
  if (!identical(sampler, "fixed") && !identical(sampler, "adaptive")) {
    return("its sampler is unknown")
  }
  if (identical(sampler, "adaptive")) {
    state$config <- bq_upgrade_config(state$config)
    # The compiled sampler indexes both by position, per move and locus.
    if (!is.double(state$config) || length(state$config) != length(bq_config_names) ||
        anyNA(state$config) || !is.double(state$adapt) ||
        length(state$adapt) != bq_adapt_length(a$nloc) || anyNA(state$adapt)) {
      return("its sampler state is invalid")
    }
  }
  chunk <- settings$chunk
  threads <- settings$threads
  if (!is.integer(chunk) || length(chunk) != 1L || is.na(chunk) || chunk < 1L ||
      chunk %% a$thin != 0L || !is.integer(threads) || length(threads) != 1L ||
      is.na(threads) || threads < 1L) {
    return("its run settings are invalid")
  }
  NULL
}
