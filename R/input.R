# Turning what users have (allele counts in one of several forms, distance
# matrices or coordinates) into the one validated shape the sampler needs.
#
# Checks go from types to shapes to values, so that a malformed argument is
# reported for what is wrong with it at the coarsest level, and nothing is
# allocated at a size taken from the input before that size has been checked.

#' Allele counts and distances: the forms Brannoquil accepts
#'
#' @description
#' Allele counts may come as
#' * a populations x loci x alleles numeric array. A locus with fewer alleles
#'   than the third extent marks the alleles it lacks by trailing allele
#'   slots that are `NA` in every population; any other `NA` is an error;
#' * a list with one populations x alleles matrix per locus (loci may have
#'   different numbers of alleles). Rows are matched by row name when every
#'   matrix has row names, by position otherwise;
#' * a long data frame with columns `population`, `locus`, `allele` and
#'   `count` (or exactly four columns in that order). Combinations that do not
#'   appear count zero; an allele exists at a locus when some row names it.
#'   Factors keep their level order, numbers their numeric order and text the
#'   order of first appearance;
#' * an adegenet `genpop` object, or a `genind` object with populations set,
#'   which is pooled by population (adegenet must be installed).
#'
#' Counts must be whole numbers >= 0. Names of populations, loci and alleles
#' come from dimnames, list names, column names or labels; absent names
#' become "1", "2", ...
#'
#' Each distance may be a square, symmetric, finite, non-negative matrix with
#' a zero diagonal, a `dist` object, or coordinates: a two-column data frame,
#' a two-column matrix that is not square, or a 2 x 2 matrix with columns
#' named `x`, `y` or `lon`, `lat`. Coordinates with columns named
#' `lon`/`long`/`longitude`/`lng` and `lat`/`latitude` are read as degrees
#' and give great-circle kilometres; others are planar (see [bq_distance()]).
#' When both the counts and a distance matrix name their populations they
#' must name the same ones, and the matrix is reordered to the counts; when
#' only the matrix does, the counts take its names in its order.
#'
#' Every malformed argument stops with an error of class `bq_input_error`
#' whose message starts with the argument's name, before compiled code runs.
#' @name bq_input
NULL

#' Validate and assemble the data of a chain
#'
#' @param counts Allele counts: a populations x loci x alleles array, a list
#'   of populations x alleles matrices (one per locus), a long data frame
#'   (population, locus, allele, count), or an adegenet `genpop` / `genind`.
#' @param dist1,dist2 Distance matrices, `dist` objects or two-column
#'   coordinates; `dist2` may be `NULL`.
#' @return An object of class `bq_data`.
#' @keywords internal
#' @noRd
bq_prepare_data <- function(counts, dist1, dist2 = NULL) {
  if (missing(counts)) bq_abort("counts", "is missing; give the allele counts.")
  if (missing(dist1)) bq_abort("dist1", "is missing; give a distance matrix or coordinates.")
  bq_force_arguments(c("counts", "dist1", "dist2"))
  parsed <- bq_parse_counts(counts)
  npop <- length(parsed$pops)

  d1 <- bq_as_distance(dist1, "dist1", npop)
  d2 <- if (!is.null(dist2)) bq_as_distance(dist2, "dist2", npop)
  populations <- bq_match_populations(parsed, list(dist1 = d1, dist2 = d2))
  pops <- populations$pops
  d1 <- bq_order_distance(d1, populations)
  d2 <- if (!is.null(d2)) bq_order_distance(d2, populations)

  nal <- vapply(parsed$mats, ncol, integer(1))
  nloc <- length(nal)
  nalmax <- max(nal)
  cells <- as.double(npop) * nloc * nalmax
  bq_check_size("counts", c(cells, as.double(npop) * npop),
                8 * (10 * cells + 2 * as.double(npop) * npop), "a model state")
  z <- array(0L, c(npop, nloc, nalmax))
  for (l in seq_len(nloc)) z[, l, seq_len(nal[l])] <- parsed$mats[[l]]

  structure(
    list(z = z, nal = nal, npop = npop, nloc = as.integer(nloc),
         nalmax = as.integer(nalmax), dist1 = d1, dist2 = d2, pops = pops,
         loci = parsed$loci,
         alleles = lapply(parsed$mats, function(m) colnames(m))),
    class = "bq_data"
  )
}

# Memory a chain may claim before it is refused, in bytes; the sampler's
# arrays are allocated in full before the first iteration.
bq_max_memory <- function() {
  limit <- getOption("Brannoquil.max_memory", 4e9)
  if (!is.numeric(limit) || length(limit) != 1L || is.na(limit) || limit <= 0) {
    bq_abort("options(Brannoquil.max_memory)", "must be a positive number of bytes.")
  }
  limit
}

# Refuse sizes that cannot be allocated or handed to compiled code: a single
# array passed by .C cannot exceed the 32-bit length limit.  Callers multiply
# extents in double precision: an integer product beyond that limit is NA.
bq_check_size <- function(arg, elements, bytes, what) {
  if (any(elements > .Machine$integer.max)) {
    bq_abort(arg, sprintf(
      "gives %s of %.4g elements, more than the %d one array can hold.",
      what, max(elements), .Machine$integer.max))
  }
  if (bytes > bq_max_memory()) {
    bq_abort(arg, sprintf(
      paste0("gives %s needing about %.3g GB, more than the %.3g GB allowed ",
             "by options(Brannoquil.max_memory)."),
      what, bytes / 1e9, bq_max_memory() / 1e9))
  }
  invisible(TRUE)
}

# Names of the populations the chain runs on.  Counts without population
# names take those of a named distance matrix; every named matrix must then
# describe the same populations, in any order, and is matched by name.
bq_match_populations <- function(parsed, dists) {
  named <- Filter(function(d) !is.null(d) && !is.null(rownames(d)), dists)
  if (!parsed$named && length(named) == 0L) {
    return(list(pops = parsed$pops, by_name = FALSE))
  }
  pops <- if (parsed$named) parsed$pops else rownames(named[[1]])
  source <- if (parsed$named) "the counts" else sprintf("`%s`", names(named)[1])
  for (arg in names(named)) {
    absent <- setdiff(pops, rownames(named[[arg]]))
    if (length(absent) > 0L) {
      bq_abort(arg, sprintf("is named by population but lacks %s, which %s name.",
                            bq_quote_some(absent), source))
    }
  }
  list(pops = pops, by_name = TRUE)
}

bq_order_distance <- function(d, populations) {
  pops <- populations$pops
  if (populations$by_name && !is.null(rownames(d))) d <- d[pops, pops, drop = FALSE]
  dimnames(d) <- list(pops, pops)
  d
}

# "'a', 'b', 'c' and 2 more": names in messages without flooding them.
bq_quote_some <- function(x, n = 3L) {
  shown <- paste0("'", utils::head(x, n), "'", collapse = ", ")
  if (length(x) > n) shown <- sprintf("%s and %d more", shown, length(x) - n)
  shown
}

#' @export
print.bq_data <- function(x, ...) {
  cat(sprintf("<bq_data> %d populations, %d loci (%d to %d alleles), %d allele copies\n",
              x$npop, x$nloc, min(x$nal), max(x$nal), sum(x$z)))
  cat(sprintf("distances: %s\n", if (is.null(x$dist2)) "dist1" else "dist1, dist2"))
  invisible(x)
}

#' Validate a starting latent field
#'
#' @param x_start `NULL`, or a numeric populations x loci x alleles array of
#'   the extents of `data$z` (for example the `x` of a simulation). Values in
#'   allele slots a locus does not have are ignored and may be `NA`.
#' @param data A `bq_data` object.
#' @return `NULL`, or a double array of the extents of `data$z` whose unused
#'   slots hold 0.
#' @keywords internal
#' @noRd
bq_prepare_latent <- function(x_start, data) {
  bq_force_arguments("x_start")
  if (is.null(x_start)) return(NULL)
  extents <- c(data$npop, data$nloc, data$nalmax)
  if (!is.numeric(x_start) || !is.array(x_start)) {
    bq_abort("x_start", "must be a numeric populations x loci x alleles array, not ",
             bq_describe(x_start), ".")
  }
  if (!identical(as.integer(dim(x_start)), extents)) {
    bq_abort("x_start", sprintf("must have dimensions %s like the counts, not %s.",
                                paste(extents, collapse = " x "),
                                paste(dim(x_start), collapse = " x ")))
  }
  used <- slice.index(array(0L, extents), 3) <= data$nal[slice.index(array(0L, extents), 2)]
  if (!all(is.finite(x_start[used]))) {
    at <- which(used & !is.finite(x_start), arr.ind = TRUE)[1, ]
    bq_abort("x_start", sprintf(
      "must be finite at every allele of the counts; it is %s at population '%s', locus '%s', allele '%s'.",
      format(x_start[at[1], at[2], at[3]]), data$pops[at[1]], data$loci[at[2]],
      data$alleles[[at[2]]][at[3]]))
  }
  x <- array(0, extents)
  x[used] <- x_start[used]
  x
}
