# Progress of a run, drawn by cli and updated once per compiled call; below,
# the progress of the tasks of bq_chains() and bq_compare().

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

# Progress of several tasks (chains, or fits of a comparison), reported once
# per finished task from whichever worker ran it.
#
# progressr shows nothing outside an interactive session unless it is told
# to (its handlers are built disabled there, even when registered with
# handlers(global = TRUE)), so a batch job stayed silent whatever the user
# set. With `show`, the tasks therefore run inside with_progress(enable =
# TRUE), with the handlers the user chose if any. Inside a with_progress() of
# the user's, theirs already listen: a second one would take the updates
# from them.
bq_with_task_progress <- function(show, expr) {
  if (!show || bq_in_with_progress()) return(expr)
  progressr::with_progress(expr, handlers = bq_task_handlers(), enable = TRUE)
}

bq_in_with_progress <- function() {
  frames <- seq_len(sys.nframe())
  any(vapply(frames, function(i) identical(sys.function(i), progressr::with_progress),
             logical(1)))
}

# The user's handlers when they chose some; otherwise a bar at the console,
# and one line per task elsewhere, where a bar redrawn with carriage returns
# would only garble a job's log.
bq_task_handlers <- function() {
  chosen <- !is.null(getOption("progressr.handlers")) ||
    isTRUE(progressr::handlers(global = NA))
  if (chosen) return(progressr::handlers())
  # Factories, not handlers: with_progress() builds them once it has
  # enabled progress, and a handler built before would stay disabled.
  if (interactive()) return(list(progressr::handler_cli))
  list(bq_handler_lines)
}

# One line on stderr per finished task: how many are done, the time since
# the tasks were handed out, and which task it was.
bq_handler_lines <- function(..., file = stderr()) {
  started <- NULL
  reporter <- list(
    initiate = function(...) started <<- Sys.time(),
    update = function(config, state, progression, ...) {
      if (!isTRUE(progression$amount > 0)) return(invisible())
      elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
      cli::cat_line(sprintf("[%d/%d, %s] %s", state$step, config$max_steps,
                            bq_format_seconds(elapsed), state$message),
                    file = file)
    }
  )
  progressr::make_progression_handler("brannoquil_lines", reporter,
                                      target = "terminal", ...)
}

bq_format_seconds <- function(s) {
  s <- as.integer(round(s))
  if (s < 60L) return(sprintf("%ds", s))
  if (s < 3600L) return(sprintf("%dm%02ds", s %/% 60L, s %% 60L))
  sprintf("%dh%02dm", s %/% 3600L, (s %% 3600L) %/% 60L)
}
