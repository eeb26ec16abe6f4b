# Conditions signalled by the package.
#
# The compiled routines trust every argument they get, so the R layer rejects
# bad input before any of it reaches them.  Every such rejection is a
# `bq_input_error` that records which argument was at fault, so callers (and
# tests) can react to the argument rather than parse the message.

#' Signal an input error naming the offending argument
#'
#' @param arg Name of the argument at fault; the message starts with it.
#' @param ... Pieces of the message, pasted together without separator.
#' @param class Extra classes, placed before `bq_input_error`.
#' @param call The call to report, if any.
#' @noRd
bq_abort <- function(arg, ..., class = NULL, call = NULL) {
  message <- paste0("`", arg, "` ", paste0(..., collapse = ""))
  stop(structure(
    class = c(class, "bq_input_error", "bq_error", "error", "condition"),
    list(message = message, call = call, argument = arg)
  ))
}

#' Signal a package error that is not about one argument
#'
#' @param msg The message.
#' @param class Extra classes, placed before `bq_error`.
#' @noRd
bq_fail <- function(msg, class = NULL, call = NULL) {
  stop(structure(
    class = c(class, "bq_error", "error", "condition"),
    list(message = msg, call = call)
  ))
}

#' Signal a package warning
#' @param ... Fields the condition carries besides its message.
#' @noRd
bq_warn <- function(msg, class = NULL, call = NULL, ...) {
  warning(structure(
    class = c(class, "bq_warning", "warning", "condition"),
    list(message = msg, call = call, ...)
  ))
}

#' Signal a package message
#' @noRd
bq_inform <- function(msg, class = NULL, call = NULL) {
  message(structure(
    class = c(class, "bq_message", "message", "condition"),
    list(message = paste0(msg, "\n"), call = call)
  ))
}

# Evaluate the named arguments of the calling function now, so that an
# argument whose expression fails is reported under its own name rather than
# as an error from somewhere inside the checks.
bq_force_arguments <- function(names, env = parent.frame()) {
  for (name in names) {
    tryCatch(get(name, envir = env, inherits = FALSE),
             bq_input_error = function(e) stop(e),
             error = function(e) {
               bq_abort(name, "could not be evaluated: ", conditionMessage(e))
             })
  }
  invisible()
}

# Short description of what a value is, for messages.
bq_describe <- function(x) {
  if (is.null(x)) return("NULL")
  cls <- class(x)[1]
  if (is.atomic(x) && is.null(dim(x))) {
    return(sprintf("a %s vector of length %d", typeof(x), length(x)))
  }
  if (is.array(x)) {
    return(sprintf("a %s %s of dimensions %s", typeof(x),
                   if (length(dim(x)) == 2L) "matrix" else "array",
                   paste(dim(x), collapse = " x ")))
  }
  sprintf("an object of class '%s'", cls)
}
