# Turning what users have (allele counts in one of several forms, distance
# matrices or coordinates) into the one validated shape the sampler needs.
#
# Checks go from types to shapes to values, so that a malformed argument is
# reported for what is wrong with it at the coarsest level, and nothing is
# allocated at a size taken from the input before that size has been checked.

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
  parsed <- bq_parse_counts(counts)
  npop <- length(parsed$pops)

  d1 <- bq_as_distance(dist1, "dist1", npop)
  d2 <- if (!is.null(dist2)) bq_as_distance(dist2, "dist2", npop)
  pops <- bq_match_populations(parsed, list(dist1 = d1, dist2 = d2))
  d1 <- bq_order_distance(d1, pops, parsed$named)
  d2 <- if (!is.null(d2)) bq_order_distance(d2, pops, parsed$named)

  nal <- vapply(parsed$mats, ncol, integer(1))
  nloc <- length(nal)
  nalmax <- max(nal)
  bq_check_size("counts", c(as.numeric(npop) * nloc * nalmax, as.numeric(npop) * npop),
                8 * (10 * npop * nloc * nalmax + 2 * npop * npop),
                "a model state")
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
# names take those of a named distance matrix; when both are named they must
# describe the same populations, in any order.
bq_match_populations <- function(parsed, dists) {
  pops <- parsed$pops
  named <- Filter(function(d) !is.null(d) && !is.null(rownames(d)), dists)
  if (!parsed$named) {
    if (length(named) > 0L) pops <- rownames(named[[1]])
    return(pops)
  }
  for (arg in names(named)) {
    labels <- rownames(named[[arg]])
    missing_pops <- setdiff(pops, labels)
    if (length(missing_pops) > 0L) {
      bq_abort(arg, sprintf(
        "is named by population but lacks %s that the counts have.",
        bq_quote_some(missing_pops)))
    }
  }
  pops
}

bq_order_distance <- function(d, pops, by_name) {
  if (by_name && !is.null(rownames(d))) d <- d[pops, pops, drop = FALSE]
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
