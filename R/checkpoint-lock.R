# One run per checkpoint path. Two runs writing the same file would each
# replace the other's state, and the survivor would be whichever wrote last.
# The lock is an operating-system lock on a file beside the checkpoint
# (filelock), so it dies with the process that holds it: a run that was
# killed leaves a lock file that the next run can take at once. A run that
# ends removes it.

bq_lock_path <- function(path) paste0(path, ".lock")

# Takes the lock of `path` for this run, or refuses the path. Returns what
# bq_checkpoint_unlock() releases.
bq_checkpoint_lock <- function(path) {
  if (is.null(path)) return(NULL)
  lock <- tryCatch(filelock::lock(bq_lock_path(path), exclusive = TRUE, timeout = 0),
                   error = function(e) {
    bq_abort("checkpoint", sprintf("cannot be locked (%s): %s.", bq_lock_path(path),
                                   conditionMessage(e)))
  })
  if (is.null(lock)) {
    bq_abort("checkpoint", sprintf(paste(
      "'%s' is in use by another run, which holds its lock '%s'. Give this run",
      "its own checkpoint file, or wait for the other to finish."), path,
      bq_lock_path(path)), class = "bq_checkpoint_error")
  }
  list(lock = lock, path = bq_lock_path(path))
}

# The lock file goes first, while the lock is still held: a run that opens
# the path meanwhile makes a new file and takes its lock, and this run,
# being done, no longer writes.
bq_checkpoint_unlock <- function(held) {
  if (is.null(held)) return(invisible())
  unlink(held$path)
  filelock::unlock(held$lock)
  invisible()
}
