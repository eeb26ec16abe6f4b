# Expectations that see every bit: signed zeros, NaN payloads, NA vs NaN.

bq_same_bits <- function(a, b) {
  identical(a, b, num.eq = FALSE, single.NA = FALSE)
}

bq_hex <- function(v) {
  vapply(v, function(d) paste(rev(writeBin(d, raw())), collapse = ""), "")
}

# Where two values first differ, for the failure message.
bq_first_difference <- function(a, b) {
  if (!identical(attributes(a), attributes(b))) return("attributes differ")
  if (!is.double(a) || !is.double(b) || length(a) != length(b)) {
    return(paste(c(utils::capture.output(utils::str(a)), "vs",
                   utils::capture.output(utils::str(b))), collapse = "\n"))
  }
  for (i in seq_along(a)) {
    if (!bq_same_bits(a[i], b[i])) {
      return(sprintf("first at [%d]: %s (%s) vs %s (%s)", i, format(a[i]),
                     bq_hex(a[i]), format(b[i]), bq_hex(b[i])))
    }
  }
  "unknown"
}

expect_bits <- function(object, expected, label = NULL) {
  if (is.null(label)) label <- deparse1(substitute(object))
  ok <- bq_same_bits(object, expected)
  expect(ok, sprintf("%s differs bitwise from the expected value; %s",
                     label, if (ok) "" else
                       bq_first_difference(object, expected)))
  invisible(object)
}

# Every returned argument, the printed labels and the random state after
# the call agree with the reference.
expect_same_call <- function(lib, ref, what) {
  expect_identical(names(lib$result), names(ref$result))
  for (name in names(ref$result)) {
    expect_bits(lib$result[[name]], ref$result[[name]],
                label = paste0(what, ": ", name))
  }
  expect_identical(lib$labels, ref$labels, label = paste0(what, ": labels"))
  expect_identical(lib$random_seed, ref$random_seed,
                   label = paste0(what, ": .Random.seed"))
}

# .Random.seed after `draw()` from `seed`, to compare with the state a
# compiled call left: the number of underlying uniforms must agree.
bq_seed_after <- function(seed, draw = function() NULL) {
  withr::with_preserve_seed({
    set.seed(seed)
    draw()
    get(".Random.seed", globalenv())
  })
}
