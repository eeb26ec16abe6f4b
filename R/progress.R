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

# Progress of several tasks (chains, or fits of a comparison), reported
# once per finished task from whichever worker ran it, and for chains also
# by the iterations of every chunk while they run.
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

# Lines on stderr: one per finished task, with how many are done, the time
# since the tasks were handed out, and which task it was; and, where the
# tasks count their iterations, one every `Brannoquil.progress_seconds`
# (10 by default) at most while they run, with the iterations done over
# every task and those of the task that reported. A job's log thus shows
# how far a long run is without a line per chunk of every chain.
bq_handler_lines <- function(..., file = stderr()) {
  started <- last <- NULL
  finished <- 0L
  iterations <- 0
  reporter <- list(
    initiate = function(...) started <<- last <<- Sys.time(),
    update = function(config, state, progression, ...) {
      now <- Sys.time()
      elapsed <- bq_format_seconds(as.numeric(difftime(now, started, units = "secs")))
      if (isTRUE(progression$task_done)) {
        finished <<- finished + 1L
        line <- sprintf("[%d/%d, %s] %s", finished, progression$tasks, elapsed,
                        state$message)
      } else if (!isTRUE(progression$amount > 0)) {
        return(invisible())
      } else if (!is.null(progression$iteration)) {
        iterations <<- iterations + progression$amount
        wait <- getOption("Brannoquil.progress_seconds", 10)
        if (as.numeric(difftime(now, last, units = "secs")) < wait) return(invisible())
        line <- sprintf("[%s/%s iterations, %s] %s at iteration %s of %s",
                        bq_format_count(iterations), bq_format_count(progression$total),
                        elapsed, state$message, bq_format_count(progression$iteration),
                        bq_format_count(progression$of))
      } else {
        line <- sprintf("[%d/%d, %s] %s", state$step, config$max_steps, elapsed,
                        state$message)
      }
      last <<- now
      cli::cat_line(line, file = file)
    }
  )
  progressr::make_progression_handler("brannoquil_lines", reporter,
                                      target = "terminal", ...)
}

bq_format_count <- function(n) format(n, big.mark = ",", scientific = FALSE)

# Progress of the runs inside a task of bq_map_tasks(): the task sets the
# option named here to a function of the iterations its run has done, which
# bq_run_chunks() calls after every chunk (bq_chunk_reporter()). A chunk is
# about a second of work, so the report costs nothing beside it, and the
# iteration loop itself never reports.
bq_chunk_progress_name <- ".Brannoquil.chunk_progress"

# The option that ticks `tick` (a progressor) by the iterations each chunk
# of task `what`, of `nit` iterations among `tasks` of `total` in all,
# added.
bq_chunk_progress_option <- function(tick, what, nit, tasks, total) {
  counted <- 0
  report <- function(done) {
    if (done <= counted) return(invisible())
    tick(what, amount = done - counted, iteration = done, of = nit, tasks = tasks,
         total = total)
    counted <<- done
    invisible()
  }
  stats::setNames(list(report), bq_chunk_progress_name)
}

bq_chunk_reporter <- function() {
  report <- getOption(bq_chunk_progress_name)
  if (is.function(report)) report else function(done) invisible()
}

bq_format_seconds <- function(s) {
  s <- as.integer(round(s))
  if (s < 60L) return(sprintf("%ds", s))
  if (s < 3600L) return(sprintf("%dm%02ds", s %/% 60L, s %% 60L))
  sprintf("%dh%02dm", s %/% 3600L, (s %% 3600L) %/% 60L)
}
