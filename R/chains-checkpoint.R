# Checkpoints of several chains: a directory holding one checkpoint per
# chain (chain1.rds, chain2.rds, ... each with its .data file beside it,
# written by that chain's own run, see R/checkpoint.R) and an index,
# chains.rds, written by the calling session before any chain starts. The
# index holds what starts a chain that never wrote a checkpoint of its own
# (the run's arguments as evaluated, the chain's starting values and the
# seed of the streams) and what the result of several chains records, so
# that chains killed before they began, part-way or after they ended are
# all finished to the chains an uninterrupted run gives.

bq_chains_checkpoint_format <- "Brannoquil chains checkpoint"
bq_chains_checkpoint_version <- 1L
bq_chains_index_file <- "chains.rds"

bq_chain_checkpoint_file <- function(dir, k) file.path(dir, sprintf("chain%d.rds", k))

# The checked directory of a checkpoint of several chains, made if need be
# (its parent must exist), or NULL.
bq_check_chains_checkpoint <- function(path, arg = "checkpoint") {
  if (is.null(path)) return(NULL)
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path)) {
    bq_abort(arg, "must be NULL or the path of a directory, as one character string.")
  }
  if (file.exists(path) && !dir.exists(path)) {
    bq_abort(arg, sprintf("'%s' is a file; give the path of a directory, which holds one checkpoint per chain.", path))
  }
  if (!dir.exists(dirname(path))) {
    bq_abort(arg, sprintf("is in the directory '%s', which does not exist.", dirname(path)))
  }
  if (!dir.exists(path) && !dir.create(path)) {
    bq_fail(sprintf("Could not create the checkpoint directory '%s'.", path),
            class = "bq_checkpoint_error")
  }
  normalizePath(path, mustWork = TRUE)
}

# Starts the checkpoint of `n` chains in `dir`: the index written, and the
# chains' files of an earlier run in the same directory removed, so that a
# chain killed before it wrote its own is not resumed as that run's chain.
bq_chains_checkpoint_begin <- function(dir, n, index) {
  old <- bq_chain_checkpoint_file(dir, seq_len(n))
  unlink(c(old, bq_data_file(old), bq_bounded_file(old)))
  bq_chains_index_write(dir, index)
}

# Writes the index: replaced whole (written beside it and renamed), so that
# it is never read half written.
bq_chains_index_write <- function(dir, index) {
  # The data are in the run's arguments already: written once.
  if (!is.null(index$run_args)) {
    index$inputs <- index$inputs[setdiff(names(index$inputs), bq_data_arguments)]
  }
  index$format <- bq_chains_checkpoint_format
  index$version <- bq_chains_checkpoint_version
  tmp <- tempfile(".chains-", tmpdir = dir, fileext = ".tmp")
  on.exit(unlink(tmp), add = TRUE)
  ok <- tryCatch({
    saveRDS(index, tmp)
    file.rename(tmp, file.path(dir, bq_chains_index_file))
  }, error = function(e) FALSE, warning = function(w) FALSE)
  if (!isTRUE(ok)) {
    bq_fail(sprintf("Could not write the checkpoint '%s'.",
                    file.path(dir, bq_chains_index_file)), class = "bq_checkpoint_error")
  }
  invisible(dir)
}

bq_chains_index_read <- function(dir) {
  file <- file.path(dir, bq_chains_index_file)
  if (!file.exists(file)) {
    bq_abort("path", sprintf(paste(
      "is the directory '%s', which holds no checkpoint of several chains (no %s);",
      "give the directory that `bq_chains(checkpoint = )` wrote, the paths of",
      "checkpoint files, or the path of one."), dir, bq_chains_index_file))
  }
  index <- tryCatch(suppressWarnings(readRDS(file)), error = function(e) NULL)
  if (!is.list(index) || !identical(index$format, bq_chains_checkpoint_format)) {
    bq_fail(sprintf("'%s' is not a usable Brannoquil checkpoint: it cannot be read as the index of several chains.",
                    file), class = "bq_checkpoint_error")
  }
  if (!identical(index$version, bq_chains_checkpoint_version)) {
    bq_fail(sprintf("'%s' is not a usable Brannoquil checkpoint: it has format version %s, not the %d this version of the package reads.",
                    file, format(index$version), bq_chains_checkpoint_version),
            class = "bq_checkpoint_error")
  }
  if (!is.null(index$run_args)) {
    data <- intersect(bq_data_arguments, names(index$run_args))
    index$inputs <- c(index$run_args[data], index$inputs)
  }
  index
}

# The result of several chains from their runs and what the index (or the
# object they continue) records of them.
bq_chains_result <- function(runs, about) {
  structure(list(chains = runs, start = about$start, updated = about$updated,
                 seed = about$seed, nit = runs[[1L]]$iterations, thin = about$thin,
                 sampler = about$sampler, warmup = about$warmup, call = about$call,
                 inputs = about$inputs),
            class = "bq_chains")
}

# Resumes every chain of the checkpoint directory `dir` on the future plan:
# a chain with a checkpoint of its own goes on from it, one without starts
# as bq_chains() would have started it, into its checkpoint.
bq_resume_chains <- function(dir, progress, threads) {
  index <- bq_chains_index_read(dir)
  n <- nrow(index$start)
  paths <- bq_chain_checkpoint_file(dir, seq_len(n))
  remaining <- vapply(paths, function(p) {
    if (!file.exists(p)) return(index$nit)
    saved <- tryCatch(readRDS(p), error = function(e) NULL)
    if (is.list(saved$info$settings) && is.numeric(saved$state$iter)) {
      max(0, saved$info$settings$nit - saved$state$iter)
    } else {
      index$nit # a damaged file: bq_resume() says so
    }
  }, numeric(1), USE.NAMES = FALSE)
  tasks <- lapply(seq_len(n), function(k) {
    list(path = paths[[k]], start = index$start[k, ])
  })
  runs <- bq_map_tasks(tasks, bq_chain_resumer(index$run_args, threads),
                       bq_streams(index$seed, n), label = "chain",
                       details = "resumed", progress = progress,
                       iterations = remaining)
  bq_chains_result(runs, index)
}

# The task that finishes one chain of a checkpoint of several; made apart
# from the caller's frame, so that a worker is sent what the task needs.
bq_chain_resumer <- function(run_args, threads) {
  force(run_args)
  force(threads)
  function(task) {
    if (file.exists(task$path)) {
      bq_quietly(bq_resume(task$path, progress = FALSE, threads = threads))
    } else if (is.null(run_args)) {
      bq_fail(sprintf(paste(
        "The checkpoint '%s' was never written: its chain had not begun the",
        "continuation when the run stopped. Continue the chains again."), task$path),
        class = "bq_checkpoint_error")
    } else {
      args <- c(run_args, list(start = task$start, checkpoint = task$path))
      if (!is.null(threads)) args$threads <- threads
      do.call(bq_run_task, args)
    }
  }
}

# Resumes the chains of several checkpoint files, each a chain of its own
# (written by bq_run(), bq_continue() or bq_chains()), on the future plan.
# Their seed is unknown here: the result records NA.
bq_resume_files <- function(paths, progress, threads) {
  bad <- !file.exists(paths) | dir.exists(paths)
  if (any(bad)) {
    bq_abort("path", sprintf("must name existing checkpoint files; '%s' is not one.",
                             paths[bad][1L]))
  }
  n <- length(paths)
  resume_one <- bq_chain_resumer(NULL, threads)
  runs <- bq_map_tasks(lapply(paths, function(p) list(path = p)), resume_one,
                       bq_streams(1L, n), label = "chain", details = "resumed",
                       progress = progress)
  first <- runs[[1L]]
  same <- vapply(runs, function(r) identical(r$layout, first$layout) &&
                   identical(r$settings$model, first$settings$model), logical(1))
  if (!all(same)) {
    bq_abort("path", "must name checkpoints of chains of one model on the same data.")
  }
  starts <- bq_start_matrix(lapply(runs, function(r) r$settings$par),
                            names(first$settings$par))
  bq_chains_result(runs, list(
    start = starts, updated = bq_updated(first), seed = NA_integer_,
    thin = first$settings$thin, sampler = first$sampler, warmup = first$warmup,
    call = NULL))
}
