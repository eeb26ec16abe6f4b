# Checkpoints: what a run needs to be finished if its process dies, kept up
# to date after every chunk at the cost of what the chunk added.
#
# - `path` is a small R data file: the chain state but its large arrays,
#   the run's settings, the random state at the end of the last finished
#   chunk, and where in the data file the large arrays are. It is replaced
#   whole after each chunk: written to a temporary file in the same
#   directory (so the rename stays within one file system) and renamed
#   over the old one.
# - `path.data` (src/engine/data_file.cpp) holds two slots for the large
#   arrays of the state (allele arrays and counts packed to the model's
#   elements, running moments), rewritten in place in turn, and the saved
#   samples, one record with a checksum per sample, appended after each
#   chunk and never rewritten.
#
# After a chunk its samples are appended, the state's arrays written into
# the slot the state file does not name, and only then is the state file
# replaced: whenever the process dies, the state file names a complete
# slot, and the data file holds at least the samples it counts. Records
# beyond them (a run killed before it replaced the state file) are cut off
# by a run resumed into the same checkpoint. A token written into both
# files ties them to the run that wrote them.

bq_checkpoint_format <- "Brannoquil checkpoint"
bq_checkpoint_version <- 3L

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
#' The checkpoint is the file `path` and the data file beside it, `path`
#' followed by `.data` (see the `checkpoint` argument of [bq_run()]);
#' samples that a run killed at the wrong moment appended after its last
#' complete checkpoint are dropped (and cut off the file when the resumed
#' run goes on writing it). Checkpoints written by versions of the package
#' before the data file (format version 2) cannot be resumed: such a run
#' must be started again.
#'
#' The resumed run keeps writing the checkpoint (set `checkpoint = NULL` to
#' stop that), and like the run it resumes it leaves R's random state where
#' the chain ended.
#'
#' @section Several chains:
#' Given the directory that `bq_chains(checkpoint = dir)` or
#' `bq_continue(fits, checkpoint = dir)` writes, every chain is finished as
#' a task of the `future` framework (on the current [future::plan()], as
#' [bq_chains()] runs them), each into its own checkpoint: a chain killed
#' part-way goes on from its checkpoint, one that had finished is read
#' back, and one that had not begun when the run stopped is started as
#' [bq_chains()] would have started it. The result is the `bq_chains` the
#' uninterrupted run would have given, bit for bit. Given the paths of
#' several checkpoint files instead (chains run with [bq_run()] on the same
#' data and model), each is resumed the same way, and the result is a
#' `bq_chains` of them whose `seed` is `NA`. R's random state is left as
#' it was.
#'
#' @param path Path of the checkpoint file; or, for several chains, the
#'   directory written by [bq_chains()], or the paths of several checkpoint
#'   files (see Several chains).
#' @param progress Show a progress bar (see [bq_run()]); with several chains,
#'   report their iterations (see Progress in [bq_chains()]).
#' @param threads Number of threads; by default those of the run.
#' @param checkpoint Where the resumed run writes its checkpoints: by default
#'   the same file, or `NULL` for none; a run with `store = "file"`, whose
#'   samples are in that file, goes on in it. Several chains always go on writing
#'   their own checkpoints.
#' @return A `bq_chain`, as [bq_run()] returns; for several chains, a
#'   `bq_chains`, as [bq_chains()] returns.
#' @seealso [bq_run()] for how checkpoints are written.
#' @examples
#' path <- tempfile(fileext = ".rds")
#' set.seed(4)
#' fit <- bq_run(bq_example$counts, bq_example$dist1, nit = 40, chunk = 10,
#'               checkpoint = path, progress = FALSE)
#' # Had the run been killed, this would finish it; here it is complete.
#' again <- bq_resume(path, progress = FALSE)
#' identical(again$trace, fit$trace)
#' unlink(c(path, paste0(path, ".data")))
#' @export
bq_resume <- function(path, progress = getOption("Brannoquil.progress", interactive()),
                      threads = NULL, checkpoint = path) {
  several <- is.character(path) && (length(path) > 1L ||
                                      (length(path) == 1L && !is.na(path) && dir.exists(path)))
  if (several) {
    progress <- bq_check_flag(progress, "progress")
    if (!is.null(threads)) threads <- bq_check_threads(threads)
    if (length(path) > 1L) return(bq_resume_files(path, progress, threads))
    return(bq_resume_chains(normalizePath(path), progress, threads))
  }
  saved <- bq_checkpoint_read(path)
  progress <- bq_check_flag(progress, "progress")
  info <- saved$info
  if (!is.null(threads)) info$settings$threads <- bq_check_threads(threads)
  checkpoint <- bq_check_checkpoint_path(checkpoint)
  state <- saved$state
  remaining <- info$settings$nit - state$iter
  same <- !is.null(checkpoint) && identical(checkpoint, normalizePath(path, mustWork = FALSE))
  # The samples read from the file are the run's stores, with room for the
  # rest of the run: nothing is copied. A file store's stay in its file,
  # which the run goes on writing.
  if (bq_is_file_store(info$settings$store)) {
    if (!same) {
      bq_abort("checkpoint", "must be the run's own checkpoint (the default): a run with ",
               "store = \"file\" keeps its samples in that checkpoint's data file.")
    }
    acc <- bq_acc_new(state, info, capacity = saved$capacity - state$nsaved, old = saved$old)
  } else {
    acc <- bq_acc_new(state, info, stores = saved$stores, filled = state$nsaved)
  }
  if (!is.null(acc$bounded)) {
    bq_bounded_replay(acc$bounded, bq_bounded_read(bq_bounded_file(path), state$iter))
  }
  chain <- bq_run_chunks(acc, remaining, info$settings$chunk, info$settings$threads,
                         progress, on_chunk = bq_checkpoint_start(
                           acc, checkpoint, if (same) saved$data))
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

bq_data_file <- function(path) paste0(path, ".data")

# The hooks that keep the checkpoint at `path` up to date while `acc` runs.
# The first write happens now, so that an unwritable path fails before the
# run rather than hours into it, and a run killed in its first chunk can
# still be resumed. A run resumed into its own checkpoint (`resumed`: what
# was read of it) goes on with its data file; any other run writes a new
# one with the samples so far.
bq_checkpoint_start <- function(acc, path, resumed = NULL) {
  if (is.null(path)) return(list())
  acc$lock <- bq_checkpoint_lock(path)
  # A process killed while writing leaves its temporary files behind.
  unlink(Sys.glob(file.path(dirname(path), paste0(bq_checkpoint_temp_prefix(path), "*.tmp"))))
  bq_checkpoint_guard(path, {
    if (is.null(resumed)) {
      bq_checkpoint_new_data(acc, path)
    } else {
      bq_truncate_file(bq_data_file(path), resumed$size, resumed$used)
      acc$checkpoint <- list(token = resumed$token, records = acc$state$nsaved,
                             slot = resumed$slot, sequence = resumed$sequence)
    }
    a <- acc$state$args
    acc$checkpoint$z <- .Call("bq_pack_slots", a$z, a$nal, c(a$npop, a$nloc, a$nalmax),
                              PACKAGE = "Brannoquil")
    acc$checkpoint$package <- as.character(utils::packageVersion("Brannoquil"))
    # A chain whose samples are in the file says where, and which run's.
    if (bq_is_file_store(acc$info$settings$store)) {
      acc$info$settings$file <- list(path = path, token = acc$checkpoint$token)
    }
    bq_bounded_log_start(acc, path, resumed = !is.null(resumed))
    bq_checkpoint_write(acc, path, wait = TRUE)
  })
  warned <- FALSE
  # A failed write must not cost the run itself: warn once and go on; but
  # a run whose samples go to the file alone cannot go on without them.
  quietly <- function(expr) {
    if (bq_is_file_store(acc$info$settings$store)) return(bq_checkpoint_guard(path, expr))
    tryCatch(bq_checkpoint_guard(path, expr), bq_checkpoint_error = function(e) {
      if (!warned) bq_warn(paste(conditionMessage(e), "The run goes on without it."),
                           class = "bq_checkpoint_warning")
      warned <<- TRUE
    })
  }
  # The write goes on while the next chunk runs, unless hooks of the option
  # follow, which may read the checkpoint of the chunk.
  hook <- function(acc) {
    quietly(bq_checkpoint_write(acc, path, wait = length(bq_option_hooks()) > 0))
  }
  attr(hook, "finish") <- function(acc) quietly(bq_checkpoint_wait(acc))
  list(hook)
}

# Evaluates `expr`, turning any failure of it into a bq_checkpoint_error.
bq_checkpoint_guard <- function(path, expr) {
  ok <- tryCatch({
    expr
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  if (!ok) {
    bq_fail(sprintf("Could not write the checkpoint '%s'.", path),
            class = "bq_checkpoint_error")
  }
  invisible(path)
}

# A new data file holding every sample of the run so far, under a new
# token: written next to its place and renamed into it.
bq_checkpoint_new_data <- function(acc, path) {
  token <- bq_checkpoint_token()
  elements <- bq_checkpoint_elements(acc)
  tmp <- tempfile(bq_checkpoint_temp_prefix(path), tmpdir = dirname(path), fileext = ".tmp")
  on.exit(unlink(tmp), add = TRUE)
  .Call("bq_data_file_create", tmp, token, elements, bq_checkpoint_slot_bytes(acc),
        bq_parameter_count(acc$state), PACKAGE = "Brannoquil")
  old <- acc$old
  written <- 0
  append <- function(stores, n) {
    .Call("bq_data_file_append", tmp, stores, 0, n, written, written,
          PACKAGE = "Brannoquil")
    written <<- written + n
  }
  for (b in if (elements > 0) seq_along(old$freq)) {
    n <- ncol(old$freq[[b]])
    cols <- written + seq_len(n)
    append(list(old$trace[, cols, drop = FALSE], old$latent_trace[, cols, drop = FALSE],
                old$freq[[b]], old$latent[[b]]), n)
  }
  if (elements == 0 && ncol(old$trace) > 0) {
    append(list(old$trace, old$latent_trace, NULL, NULL), ncol(old$trace))
  }
  n <- acc$state$nsaved - acc$base
  .Call("bq_engine_append", acc$engine, tmp, 0, n, written, written, PACKAGE = "Brannoquil")
  if (!file.rename(tmp, bq_data_file(path))) stop("cannot rename")
  # The first state goes to slot 0.
  acc$checkpoint <- list(token = token, records = acc$state$nsaved, slot = 1L, sequence = 0)
}

# Packed values per sample in the data file: none with running means.
bq_checkpoint_elements <- function(acc) {
  if (!bq_store_records_values(acc$info$settings$store)) return(0)
  bq_elements(acc$state$args$nal, acc$state$args$npop)
}

# The largest a state slot needs: the allele arrays, the counts and, with
# running means, the four moment vectors.
bq_checkpoint_slot_bytes <- function(acc) {
  elements <- bq_elements(acc$state$args$nal, acc$state$args$npop)
  means <- acc$info$settings$store != "samples"
  elements * (8 * length(bq_allele_args) + 4 + if (means) 8 * 4 else 0)
}

# Identifies the files of one run; drawn without R's random stream, which
# belongs to the chain.
bq_checkpoint_token <- function() {
  substr(sprintf("%s-%d-%s", format(Sys.time(), "%Y%m%d%H%M%OS6"), Sys.getpid(),
                 basename(tempfile(""))), 1L, 24L)
}

# Cuts `path` from `size` bytes down to `used`.
bq_truncate_file <- function(path, size, used) {
  if (size <= used) return(invisible())
  con <- file(path, "r+b")
  on.exit(close(con))
  seek(con, used, rw = "write")
  truncate(con)
  invisible()
}

# Starts the checkpoint of the chunk just run: its samples appended to the
# data file, the state's large arrays written into the slot the state file
# does not name, then a new state file that names it; in that order, on a
# thread of its own while the run goes on (src/engine/writer.cpp). Waits
# first for the last write, whose snapshot buffers this one reuses.
bq_checkpoint_write <- function(acc, path, wait = FALSE) {
  bq_checkpoint_wait(acc)
  st <- acc$state
  cp <- acc$checkpoint
  # The fixed chain's first iteration rewrites these before it reads them,
  # so only a finished run's checkpoint needs them.
  omit <- if (!bq_is_adaptive(st) && st$iter < acc$info$settings$nit) bq_rebuilt_args
  snap <- bq_checkpoint_snapshot(acc$engine, cp$buffers, omit)
  acc$checkpoint$buffers <- snap
  moments <- snap$moments
  large <- c(snap$args[setdiff(bq_allele_args, omit)], list(z = cp$z),
             if (!is.null(moments)) moments[-1])
  slot <- 1L - cp$slot
  sequence <- cp$sequence + 1
  small <- snap$args[setdiff(bq_written_args, bq_allele_args)]
  if (!is.null(moments)) moments[-1] <- list(NULL)
  state <- bq_state_merge(acc, list(args = small, adapt = snap$adapt,
                                    moments = bq_moments_nested(moments)))
  state$args[c(bq_allele_args, "z")] <- list(NULL)
  state$packed <- as.character(omit)
  content <- list(format = bq_checkpoint_format, version = bq_checkpoint_version,
                  package = cp$package, written = Sys.time(), iterations = state$iter,
                  planned = acc$info$settings$nit, seed = state$seed,
                  state = state, info = acc$info,
                  data = list(token = cp$token, records = state$nsaved,
                              elements = bq_checkpoint_elements(acc), slot = slot,
                              sequence = sequence, parts = names(large),
                              types = vapply(large, typeof, character(1), USE.NAMES = FALSE),
                              lengths = as.numeric(lengths(large, use.names = FALSE))))
  content$checksum <- bq_content_checksum(content)
  tmp <- tempfile(bq_checkpoint_temp_prefix(path), tmpdir = dirname(path), fileext = ".tmp")
  # Native byte order, uncompressed: readRDS() reads it like any R data file.
  job <- .Call("bq_write_start", acc$engine, bq_data_file(path), cp$token,
               cp$records - acc$base, st$nsaved - acc$base, cp$records, cp$records,
               slot, sequence, unname(large), serialize(content, NULL, xdr = FALSE), tmp, path,
               PACKAGE = "Brannoquil")
  acc$checkpoint$pending <- list(job = job, records = st$nsaved, slot = slot,
                                 sequence = sequence, tmp = tmp)
  if (wait) bq_checkpoint_wait(acc)
  invisible(path)
}

# Waits for the checkpoint write in progress, if any, and counts what it
# wrote; fails if it did not complete.
bq_checkpoint_wait <- function(acc) {
  pending <- acc$checkpoint$pending
  if (is.null(pending)) return(invisible())
  acc$checkpoint$pending <- NULL
  why <- .Call("bq_write_wait", pending$job, PACKAGE = "Brannoquil")
  if (!is.null(why)) {
    unlink(pending$tmp)
    stop(why)
  }
  acc$checkpoint[c("records", "slot", "sequence")] <- pending[c("records", "slot", "sequence")]
  invisible()
}

# The checksum of a state file's contents, over their serialisation without
# its header (which names the R version that wrote it), so that another
# version of R reads the same checksum.
bq_content_checksum <- function(content) {
  bytes <- serialize(content, NULL, xdr = FALSE, version = 2L)
  .Call("bq_checksum_bytes", bytes[-seq_len(14L)], PACKAGE = "Brannoquil")
}

# Temporary files of a checkpoint are hidden files named after it.
bq_checkpoint_temp_prefix <- function(path) paste0(".", basename(path), "-")

# The contents of the state file of a checkpoint, checked against their
# checksum, with where its data are; anything else is a
# `bq_checkpoint_error`, and a `path` that is no file an error naming `arg`.
bq_checkpoint_content <- function(path, arg = "path") {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path)) {
    bq_abort(arg, "must be the path of a checkpoint file, as one character string.")
  }
  if (!file.exists(path) || dir.exists(path)) {
    bq_abort(arg, sprintf("'%s' is not an existing file.", path))
  }
  damaged <- bq_checkpoint_damaged(path)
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
  if (version < bq_checkpoint_version) {
    damaged(sprintf(paste("it has format version %d, written by an earlier version of the",
                          "package, which this version cannot resume; the run must be",
                          "started again"), version))
  }
  claimed <- content$checksum
  content$checksum <- NULL
  if (!identical(claimed, bq_content_checksum(content))) {
    damaged("its contents do not match their checksum: the file has been changed or damaged")
  }
  data <- content$data
  why <- bq_checkpoint_data_fault(data)
  if (!is.null(why)) damaged(why)
  content
}

bq_checkpoint_damaged <- function(path) {
  function(why) {
    bq_fail(sprintf("'%s' is not a usable Brannoquil checkpoint: %s.", path, why),
            class = "bq_checkpoint_error")
  }
}

# Reads and checks a checkpoint and its samples; anything that is not a
# complete checkpoint of this format is a `bq_checkpoint_error`, and nothing
# of it reaches the compiled code unchecked. Returns the state, the run's
# settings, stores holding the samples with room for the rest of the run,
# and what the sample file holds beyond them.
bq_checkpoint_read <- function(path) {
  content <- bq_checkpoint_content(path)
  damaged <- bq_checkpoint_damaged(path)
  data <- content$data
  file <- bq_data_file(path)
  large <- tryCatch(
    .Call("bq_state_slot_read", file, data$token, data$slot, data$sequence, data$types,
          data$lengths, PACKAGE = "Brannoquil"),
    error = function(e) damaged(sprintf("its chain state cannot be read (%s)", conditionMessage(e))))
  names(large) <- data$parts
  unpacked <- bq_checkpoint_unpack(content$state, large)
  if (!is.null(unpacked$why)) damaged(unpacked$why)
  content$state <- unpacked$state
  why <- bq_checkpoint_fault(content)
  if (is.null(why)) why <- bq_state_values_fault(content$state, content$info$settings)
  if (!is.null(why)) damaged(why)
  state <- content$state
  capacity <- state$nsaved + bq_saves_between(state$iter, content$info$settings$nit - state$iter,
                                              state$args$thin)
  # The run goes on with the store it began with, and must fit here too.
  a <- state$args
  bq_check_size("path", 5 * capacity,
                bq_run_bytes(a$npop, a$nloc, a$nalmax, a$nal, capacity,
                             content$info$settings$store, npar = length(a$par)),
                sprintf("a resumed run of %.0f saved samples", capacity),
                ways_out = "raise the limit with options(Brannoquil.max_memory = ) if the machine has the memory")
  # A file store's samples stay in the file: only their traces are read.
  file_store <- bq_is_file_store(content$info$settings$store)
  read <- tryCatch(
    if (file_store) {
      .Call("bq_data_file_traces", file, data$token, data$elements, state$nsaved, TRUE,
            PACKAGE = "Brannoquil")
    } else {
      .Call("bq_data_file_read", file, data$token, data$elements, state$nsaved, capacity,
            PACKAGE = "Brannoquil")
    },
    error = function(e) damaged(sprintf("its samples cannot be read (%s)", conditionMessage(e))))
  list(state = state, info = content$info,
       stores = if (!file_store) read[c("trace", "latent_trace", "freq", "latent")],
       old = if (file_store) c(read[c("trace", "latent_trace")], list(freq = list(), latent = list())),
       capacity = capacity,
       data = list(token = data$token, size = read$size, used = read$used, slot = data$slot,
                   sequence = data$sequence))
}

# What is wrong with where a checkpoint says its data are, or NULL.
bq_checkpoint_data_fault <- function(data) {
  text <- function(v) is.character(v) && length(v) == 1L && !is.na(v) && nzchar(v)
  count <- function(v) is.numeric(v) && length(v) == 1L && is.finite(v) && v >= 0
  n <- length(data$parts)
  ok <- is.list(data) && text(data$token) && count(data$records) && count(data$elements) &&
    isTRUE(data$slot %in% 0:1) && count(data$sequence) && is.character(data$parts) &&
    is.character(data$types) && all(data$types %in% c("double", "integer")) &&
    is.numeric(data$lengths) && all(is.finite(data$lengths) & data$lengths >= 0) &&
    length(data$types) == n && length(data$lengths) == n
  if (!ok) "where its data are is missing or invalid"
}

# The state of a checkpoint with its large arrays from `large` (allele
# arrays and counts unpacked, arrays a fixed chain rebuilds as zeros), or
# why that cannot be done.
bq_checkpoint_unpack <- function(state, large) {
  a <- if (is.list(state)) state$args
  if (!is.list(a) || !identical(names(a), bq_state_arg_names)) {
    return(list(why = "its chain state is incomplete"))
  }
  extent <- function(v) is.integer(v) && length(v) == 1L && !is.na(v) && v >= 1L
  if (!all(vapply(a[c("npop", "nloc", "nalmax")], extent, logical(1))) ||
      !is.integer(a$nal) || length(a$nal) != a$nloc || anyNA(a$nal) ||
      any(a$nal < 1L | a$nal > a$nalmax)) {
    return(list(why = "its chain state has invalid extents"))
  }
  dims <- c(a$npop, a$nloc, a$nalmax)
  elements <- bq_elements(a$nal, a$npop)
  omitted <- state$packed
  if (!is.character(omitted) || !all(omitted %in% bq_rebuilt_args)) {
    return(list(why = "its chain state is incomplete"))
  }
  for (s in omitted) a[s] <- list(array(0, dims))
  for (s in c(setdiff(bq_allele_args, omitted), "z")) {
    v <- large[[s]]
    type <- if (s == "z") "integer" else "double"
    if (typeof(v) != type || length(v) != elements) {
      return(list(why = sprintf("its chain state has no valid `%s`", s)))
    }
    a[[s]] <- array(.Call("bq_unpack_slots", v, a$nal, dims, PACKAGE = "Brannoquil"), dims)
  }
  state$args <- a
  if (!is.null(state$moments)) {
    for (part in c("freq", "latent")) {
      state$moments[[part]] <- list(mean = large[[paste0(part, "_mean")]],
                                    m2 = large[[paste0(part, "_m2")]])
    }
  }
  state$packed <- NULL
  list(state = state)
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
  if (!is.list(info)) return("parts of it are missing")
  why <- bq_state_fault(state, info$settings)
  if (!is.null(why)) return(why)
  store <- info$settings$store
  a <- state$args
  elements <- bq_elements(a$nal, a$npop)
  data <- content$data
  if (!identical(as.numeric(data$records), as.numeric(state$nsaved)) ||
      !identical(as.numeric(data$elements),
                 if (bq_store_records_values(store)) elements else 0)) {
    return("its samples do not match its number of samples")
  }
  ok_store <- identical(store, "samples") || bq_store_keeps_moments(store) &&
    all(vapply(list(state$moments$freq$mean, state$moments$freq$m2,
                    state$moments$latent$mean, state$moments$latent$m2),
               function(v) is.double(v) && length(v) == elements, logical(1))) &&
    is.double(state$moments$n) && length(state$moments$n) == 1L
  if (!ok_store) return("its running means do not match its chain state")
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
  npar <- length(settings$par)
  if (!npar %in% c(length(bq_parameter_names), length(bq_layout_codes(settings$distances)))) {
    return("its run settings are invalid")
  }
  lengths <- c(nal = a$nloc, z = nslot, nit = 1, updpar = npar, par = npar, parprop = npar,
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
        length(state$adapt) != bq_adapt_length(a$nloc, state$config, npar) ||
        anyNA(state$adapt)) {
      return("its sampler state is invalid")
    }
  }
  why <- bq_state_model_fault(state$model, npar, square, sampler)
  if (!is.null(why)) return(why)
  chunk <- settings$chunk
  threads <- settings$threads
  chunk_ok <- is.null(chunk) || is.integer(chunk) && length(chunk) == 1L && !is.na(chunk) &&
    chunk >= 1L && chunk %% a$thin == 0L
  if (!chunk_ok || !is.integer(threads) || length(threads) != 1L ||
      is.na(threads) || threads < 1L) {
    return("its run settings are invalid")
  }
  NULL
}

# What is inconsistent in a state's model part (see bq_state_model()), or
# NULL: a chain of the two-distance layout may have none.
bq_state_model_fault <- function(model, npar, square, sampler) {
  if (is.null(model)) {
    if (npar == length(bq_parameter_names)) return(NULL)
    return("its chain state has no model of its distances")
  }
  priors <- c("lower", "upper", "prior_power")
  ok <- is.list(model) && identical(names(model), c("distances", priors)) &&
    is.list(model$distances) && length(model$distances) >= 1L &&
    length(bq_layout_codes(seq_along(model$distances))) == npar &&
    all(vapply(model$distances, function(d) is.double(d) && length(d) == square,
               logical(1))) &&
    all(vapply(model[priors], function(v) is.double(v) && length(v) == npar && !anyNA(v),
               logical(1))) &&
    identical(sampler, "adaptive")
  if (!ok) "its chain state has an invalid model of its distances" else NULL
}
