# Progress of a run, drawn by cli and updated once per compiled call.

bq_progress_start <- function(show, total) {
  if (!isTRUE(show) || total <= 0) return(NULL)
  env <- new.env(parent = baseenv())
  id <- cli::cli_progress_bar("Running chain", total = total, clear = TRUE,
                              .envir = env)
  list(id = id, env = env)
}

bq_progress_set <- function(bar, done) {
  if (!is.null(bar)) cli::cli_progress_update(id = bar$id, set = done, .envir = bar$env)
}

bq_progress_done <- function(bar) {
  if (!is.null(bar)) cli::cli_progress_done(id = bar$id, .envir = bar$env)
}
