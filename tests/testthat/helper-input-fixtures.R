# Three populations, two loci; locus "B" has two alleles, so its third slot
# is padding (NA in the array form).  The zero at P2/A/a2 matters: the long
# form leaves it out and must still give a zero there.
fixture_counts <- function() {
  z <- array(c(5, 0, 2,  1, 4, 4,
               3, 0, 1,  6, 2, 3,
               2, 7, 0,  NA, NA, NA),
             c(3, 2, 3),
             dimnames = list(c("P1", "P2", "P3"), c("A", "B"), c("a1", "a2", "a3")))
  z
}

fixture_list <- function(z = fixture_counts()) {
  list(A = z[, "A", ], B = z[, "B", c("a1", "a2")])
}

fixture_long <- function(z = fixture_counts()) {
  rows <- expand.grid(population = dimnames(z)[[1]], locus = dimnames(z)[[2]],
                      allele = dimnames(z)[[3]], stringsAsFactors = FALSE)
  rows$count <- z[as.matrix(rows)]
  rows <- rows[!is.na(rows$count), ]
  rows <- rows[!(rows$population == "P2" & rows$locus == "A" & rows$allele == "a2"), ]
  # Order of appearance fixes the order of populations, loci and alleles.
  rows[order(rows$allele, rows$locus, rows$population), ]
}

fixture_coords <- function() {
  cbind(x = c(0, 3, 0), y = c(0, 0, 4))
}

fixture_dist <- function() {
  d <- matrix(c(0, 3, 4,  3, 0, 5,  4, 5, 0), 3, 3)
  dimnames(d) <- list(c("P1", "P2", "P3"), c("P1", "P2", "P3"))
  d
}

fixture_data <- function(dist2 = NULL) {
  Brannoquil:::bq_prepare_data(fixture_counts(), fixture_dist(), dist2)
}

# The error must be a bq_input_error naming `argument`, first in its message.
expect_input_error <- function(code, argument, pattern, label) {
  cnd <- tryCatch({
    force(code)
    NULL
  }, error = function(e) e)
  expect(!is.null(cnd), sprintf("%s: no error", label))
  if (is.null(cnd)) return(invisible())
  expect_s3_class(cnd, "bq_input_error")
  expect_identical(cnd$argument, argument, label = label)
  expect_true(startsWith(conditionMessage(cnd), paste0("`", argument, "` ")),
              label = paste(label, conditionMessage(cnd)))
  expect_match(conditionMessage(cnd), pattern, label = label)
}

# The value of `expr` and every warning and message it signalled (muffled),
# or the error that ended it as `error`.
collect_conditions <- function(expr) {
  seen <- list()
  keep <- function(cnd, restart) {
    seen[[length(seen) + 1L]] <<- cnd
    invokeRestart(restart)
  }
  value <- tryCatch(
    withCallingHandlers(expr,
                        warning = function(w) keep(w, "muffleWarning"),
                        message = function(m) keep(m, "muffleMessage")),
    error = function(e) structure(list(e), class = "collected_error"))
  error <- if (inherits(value, "collected_error")) value[[1]]
  list(value = if (is.null(error)) value, conditions = seen, error = error)
}

# How many of the collected conditions have `class`.
count_class <- function(collected, class) {
  sum(vapply(collected$conditions, inherits, logical(1), what = class))
}
