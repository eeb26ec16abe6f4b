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
#'   slots that are `NA` in every population; any other `NA` is an error.
#'   A slot that holds 0 in every population is an allele that exists but
#'   was not seen (see Alleles without a copy below);
#' * a list with one populations x alleles matrix per locus (loci may have
#'   different numbers of alleles). Rows are matched by row name when every
#'   matrix has row names, by position when none has; row names at some loci
#'   only are an error;
#' * a long data frame with columns `population`, `locus`, `allele` and
#'   `count` (or exactly four columns in that order). Combinations that do not
#'   appear count zero; an allele exists at a locus when some row names it.
#'   Factors keep their level order, numbers their numeric order and text the
#'   order of first appearance;
#' * an adegenet `genpop` object, or a `genind` object with populations set,
#'   which is pooled by population (adegenet must be installed);
#' * genotypes of a VCF file or `vcfR` object, pooled by population through
#'   [bq_vcf_counts()], and SNP panels of one allele's counts through
#'   [bq_snp_counts()].
#'
#' Counts must be whole numbers >= 0, of at least two populations. Names of
#' populations, loci and alleles come from dimnames, list names, column
#' names or labels; absent names become "1", "2", ...
#'
#' @section Distances:
#' Each distance may be
#' * a square, symmetric, finite, non-negative numeric matrix with a zero
#'   diagonal, or a square numeric data frame (what
#'   `read.csv(file, row.names = 1)` gives for a matrix written with
#'   `write.csv()`; column names that `read.csv()` made syntactic, such as
#'   `X1` for `1`, are read as the row names). The sampler reads the upper
#'   triangle only: the two triangles may differ by rounding (up to `1e-8`
#'   times the largest distance, as a round trip through a text file
#'   leaves), and the lower one is then replaced by the mirror of the upper
#'   one; a larger difference is an error that names the pair of elements
#'   that differ the most;
#' * a `dist` object;
#' * a `bq_distances` object of one distance (see [bq_environment()]);
#' * coordinates, one row per population: a two-column numeric matrix or
#'   data frame whose columns are named as coordinates, in any order and
#'   any case. Columns `x` and `y` are planar; `lon`/`long`/`longitude`/
#'   `lng` with `lat`/`latitude` are degrees and give great-circle
#'   kilometres (see [bq_distance()]);
#' * an sf object of points, when the sf package is installed: great-circle
#'   kilometres for a geographic CRS, planar distances in the units of the
#'   CRS otherwise.
#'
#' Names decide, never shape alone: a two-column table whose columns are
#' not named as coordinates, and which is not a square distance matrix, is
#' refused, as it could as well hold two covariates; so is a data frame of
#' more columns that is not square. Compute distances from such coordinates
#' with [bq_distance()], and from per-population covariates with
#' [bq_environment()]. With two populations a 2 x 2 matrix or data frame
#' could be either a distance matrix or coordinates, so the population
#' names as both row and column names make it a distance matrix, columns
#' named as coordinates make it coordinates, and anything else is refused.
#' Coordinates that name a population in more than one row are refused too:
#' average coordinates of individuals with the `pop` argument of
#' [bq_distance()]. A distance that is zero between every pair of
#' populations is refused, as it cannot explain any difference between
#' them.
#'
#' @section Matching populations:
#' The counts and each distance either name their populations or do not
#' (row names of a matrix, data frame or coordinates, `Labels` of a `dist`
#' object). Named pieces are matched by name: the counts and every named
#' distance must name the same populations, in any order, and the
#' distances are reordered to the counts. Counts without names take the
#' names of the first named distance, in its order. A distance without names
#' is matched by position, row `i` to the `i`-th population, and a message
#' (class `bq_position_message`) says so when the populations have names.
#'
#' @section Alleles without a copy:
#' An allele with no copy in any population carries nothing the counts can
#' inform, yet fitting it changes the model: every frequency of its locus
#' shares the weight with it. Usually it is a slot of the array that holds 0
#' where `NA` was meant (an array in which every locus has as many alleles
#' as the largest). With `unobserved = "drop"` (the default of [bq_run()],
#' [bq_chains()] and [bq_compare()]) such alleles are dropped, with a
#' warning of class `bq_unobserved_warning` that lists them (its field
#' `alleles` holds them as a data frame of `locus` and `allele`); with
#' `unobserved = "keep"` they are fitted as alleles that exist but were not
#' seen, without a warning. A locus with no copy at all keeps its alleles
#' whatever `unobserved` says: the chain then samples its frequencies from
#' the prior, and a warning (class `bq_empty_locus_warning`) says it carries
#' no information. A locus left with a single allele is warned about too
#' (class `bq_single_allele_warning`): its frequency is 1 everywhere, so it
#' carries no information about frequencies. Both classes also have the
#' class `bq_uninformative_warning`.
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
#' @param dist1,dist2 Distance matrices, `dist` objects, `bq_distances` of
#'   one distance, coordinates named as such or sf points; `dist2` may be
#'   `NULL`.
#' @param distances Instead of `dist1` and `dist2`: a named list of any
#'   number of them (a `bq_distances` object of [bq_environment()] is one).
#' @param unobserved `"drop"` or `"keep"` the alleles no population has a
#'   copy of.
#' @return An object of class `bq_data`; `distances` holds the distance
#'   matrices in their order, named by their codes (`dist1`, `dist2`, ...),
#'   `distance_names` the names of a `distances` list (else `NULL`), and
#'   `dist1`, `dist2` the first two; `unobserved` holds the alleles
#'   without a copy (a data frame of `locus` and `allele`) and `dropped`
#'   whether they were dropped.
#' @keywords internal
#' @noRd
bq_prepare_data <- function(counts, dist1, dist2 = NULL, unobserved = "drop",
                            distances = NULL) {
  if (missing(counts)) bq_abort("counts", "is missing; give the allele counts.")
  if (is.null(distances) && missing(dist1)) {
    bq_abort("dist1", "is missing; give a distance matrix or coordinates (or `distances`, ",
             "a named list of them).")
  }
  bq_force_arguments(c("counts", "distances"))
  if (is.null(distances)) bq_force_arguments(c("dist1", "dist2"))
  unobserved <- bq_match_unobserved(unobserved)
  parsed <- bq_parse_counts(counts)
  npop <- length(parsed$pops)
  if (npop < 2L) {
    bq_abort("counts", "has a single population; the model explains how ",
             "populations differ, so it needs at least two.")
  }

  given <- if (is.null(distances)) {
    if (!is.null(dist2)) list(dist1 = dist1, dist2 = dist2) else list(dist1 = dist1)
  } else {
    if (!missing(dist1) || !is.null(dist2)) {
      bq_abort("distances", "cannot be given with `dist1` or `dist2`; put every distance ",
               "in the list.")
    }
    bq_check_distance_list(distances)
  }
  args <- if (is.null(distances)) names(given) else bq_distance_list_labels(given)
  dmats <- Map(function(d, arg) bq_as_distance(d, arg, npop), given, args)
  Map(bq_check_informative_distance, dmats, args)
  names(dmats) <- args
  sites <- lapply(dmats, attr, "bq_site")
  dmats <- lapply(dmats, bq_with_site, site = NULL)
  populations <- bq_match_populations(parsed, dmats)
  pops <- populations$pops
  dmats <- lapply(dmats, bq_order_distance, populations = populations)
  names(dmats) <- names(sites) <- bq_distance_codes(length(dmats))
  sites <- lapply(Filter(Negate(is.null), sites), bq_order_site, pops = pops)
  alleles <- bq_settle_alleles(parsed, unobserved)
  mats <- alleles$mats

  nal <- vapply(mats, ncol, integer(1))
  nloc <- length(nal)
  nalmax <- max(nal)
  cells <- as.double(npop) * nloc * nalmax
  bq_check_size("counts", c(cells, as.double(npop) * npop),
                8 * (10 * cells + 2 * as.double(npop) * npop), "a model state")
  z <- array(0L, c(npop, nloc, nalmax))
  for (l in seq_len(nloc)) z[, l, seq_len(nal[l])] <- mats[[l]]

  structure(
    list(z = z, nal = nal, npop = npop, nloc = as.integer(nloc),
         nalmax = as.integer(nalmax), distances = dmats, dist1 = dmats[["dist1"]],
         dist2 = if (length(dmats) >= 2L) dmats[["dist2"]], pops = pops,
         distance_names = if (!is.null(distances)) stats::setNames(names(given), names(dmats)),
         loci = parsed$loci,
         alleles = lapply(mats, function(m) colnames(m)),
         unobserved = alleles$unobserved, dropped = alleles$dropped,
         sites = if (length(sites)) sites),
    class = "bq_data"
  )
}

bq_warn_uninformative <- function(loci, before, after, class) {
  bq_warn(paste0(before, bq_plural(length(loci), "locus ", "loci "),
                 bq_quote_some(loci, 5L), after),
          class = c(class, "bq_uninformative_warning", "bq_input_warning"),
          loci = loci)
}

bq_match_unobserved <- function(unobserved) {
  choices <- c("drop", "keep")
  if (identical(unobserved, choices)) return("drop")
  if (!is.character(unobserved) || length(unobserved) != 1L ||
      !unobserved %in% choices) {
    bq_abort("unobserved", 'must be "drop" or "keep", not ', bq_describe(unobserved), ".")
  }
  unobserved
}

# The alleles the chain is fitted on. An allele no population has a copy of
# is dropped or kept as asked, and said so; a locus without any copy keeps
# its alleles (dropping them would leave it none), so that a chain on such
# data samples the prior.
bq_settle_alleles <- function(parsed, unobserved) {
  mats <- parsed$mats
  loci <- parsed$loci
  totals <- lapply(mats, colSums)
  empty <- vapply(totals, function(t) all(t == 0), logical(1))
  unseen <- lapply(seq_along(mats), function(l) {
    if (empty[l]) character(0) else colnames(mats[[l]])[totals[[l]] == 0]
  })
  found <- data.frame(locus = rep(loci, lengths(unseen)),
                      allele = as.character(unlist(unseen)), stringsAsFactors = FALSE)
  dropped <- unobserved == "drop" && nrow(found) > 0L
  if (dropped) {
    mats <- lapply(seq_along(mats), function(l) {
      mats[[l]][, !colnames(mats[[l]]) %in% unseen[[l]], drop = FALSE]
    })
    with_unseen <- loci[lengths(unseen) > 0L]
    per_locus <- vapply(with_unseen, function(l) {
      sprintf("locus '%s': %s", l, bq_quote_some(unseen[[match(l, loci)]], 5L))
    }, character(1))
    bq_warn(paste0(
      "Dropped ", nrow(found), " ", bq_plural(nrow(found), "allele", "alleles"),
      " that no population has a copy of (",
      paste(utils::head(per_locus, 5L), collapse = "; "),
      if (length(per_locus) > 5L) sprintf("; and %d more loci", length(per_locus) - 5L),
      "). If they are slots of the array that the locus does not have, mark ",
      "them NA in every population rather than 0; to fit them as alleles ",
      "that exist but were not seen, use unobserved = \"keep\"."),
      class = c("bq_unobserved_warning", "bq_input_warning"), alleles = found)
  }
  if (any(empty)) {
    bq_warn_uninformative(
      loci[empty], "No population has a copy of any allele at ",
      paste(": such a locus carries no information, and the chain samples its",
            "frequencies from the prior alone."),
      "bq_empty_locus_warning")
  }
  single <- !empty & vapply(mats, ncol, integer(1)) == 1L
  if (any(single)) {
    bq_warn_uninformative(
      loci[single], paste0("Only one allele ", if (dropped) "is left" else "is given", " at "),
      paste(": a locus of one allele has frequency 1 in every population, so it",
            "carries no information about frequencies."),
      "bq_single_allele_warning")
  }
  list(mats = mats, unobserved = found, dropped = dropped)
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
bq_check_size <- function(arg, elements, bytes, what, ways_out = NULL) {
  if (any(elements > .Machine$integer.max)) {
    bq_abort(arg, sprintf(
      "gives %s of %.4g elements, more than the %d one array can hold.",
      what, max(elements), .Machine$integer.max))
  }
  if (bytes > bq_max_memory()) {
    bq_abort(arg, sprintf(
      paste0("gives %s needing about %.3g GB, more than the %.3g GB allowed ",
             "by options(Brannoquil.max_memory).%s"),
      what, bytes / 1e9, bq_max_memory() / 1e9,
      if (length(ways_out)) paste0(" To make it fit, ", paste(ways_out, collapse = "; or "), ".")
      else ""))
  }
  invisible(TRUE)
}

# Names of the populations the chain runs on.  Counts without population
# names take those of a named distance; every named distance must then
# describe the same populations, in any order, and is matched by name.  A
# distance without names can only be matched by position, which is said
# when the populations have names, as a file read in another order would
# pair its rows with the wrong populations.
bq_match_populations <- function(parsed, dists) {
  dists <- Filter(Negate(is.null), dists)
  has_names <- vapply(dists, function(d) !is.null(rownames(d)), logical(1))
  named <- dists[has_names]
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
  for (arg in names(dists)[!has_names]) {
    bq_inform(sprintf(paste(
      "`%s` does not name its populations, so its rows and columns are taken",
      "to be the populations of %s in their order (%s). Give it the population",
      "names as row and column names to match them by name."),
      arg, source, bq_quote_some(pops)),
      class = c("bq_position_message", "bq_input_message"))
  }
  list(pops = pops, by_name = TRUE)
}

# Coordinates in the order of the populations: by name where they name
# them all, else by position, as their distance matrix was matched.
bq_order_site <- function(site, pops) {
  xy <- site$xy
  named <- !is.null(rownames(xy)) && all(pops %in% rownames(xy))
  site$xy <- if (named) xy[pops, , drop = FALSE] else `rownames<-`(xy, pops)
  site
}

bq_order_distance <- function(d, populations) {
  pops <- populations$pops
  if (populations$by_name && !is.null(rownames(d))) d <- d[pops, pops, drop = FALSE]
  dimnames(d) <- list(pops, pops)
  d
}

bq_plural <- function(n, one, many) if (n == 1L) one else many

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
  nm <- if (is.null(x$distance_names)) bq_distance_codes(length(x$distances)) else x$distance_names
  cat(sprintf("distances: %s\n", paste(nm, collapse = ", ")))
  if (NROW(x$unobserved)) {
    cat(sprintf("alleles without a copy: %d, %s\n", nrow(x$unobserved),
                if (isTRUE(x$dropped)) "dropped" else "kept"))
  }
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
    bq_abort("x_start", "must be \"data\", a number or a numeric populations x loci x ",
             "alleles array, not ",
             bq_describe(x_start), ".")
  }
  if (!identical(as.integer(dim(x_start)), extents)) {
    bq_abort("x_start", sprintf("must have dimensions %s like the counts, not %s.",
                                paste(extents, collapse = " x "),
                                paste(dim(x_start), collapse = " x ")))
  }
  used <- bq_used_slots(data$nal, data$npop, data$nalmax)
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

# A `distances` argument: a non-empty list (a bq_distances object is one)
# whose elements are all named, differently.
bq_check_distance_list <- function(distances) {
  if (!is.list(distances) || is.data.frame(distances) || length(distances) == 0L) {
    bq_abort("distances", "must be a named list of distance matrices, `dist` objects or ",
             "coordinates (one per distance), not ", bq_describe(distances), ".")
  }
  nm <- names(distances)
  if (is.null(nm) || anyNA(nm) || any(!nzchar(trimws(nm)))) {
    bq_abort("distances", "must name every distance, as in list(geography = xy, ",
             "temperature = tmp); the names label the results.")
  }
  if (anyDuplicated(nm)) {
    bq_abort("distances", sprintf("names '%s' more than once.", nm[anyDuplicated(nm)]))
  }
  out <- stats::setNames(as.list(distances), nm)
  sites <- attr(distances, "sites")
  for (name in intersect(names(sites), nm)) out[[name]] <- bq_with_site(out[[name]], sites[[name]])
  out
}

# How messages name an element of a `distances` list.
bq_distance_list_labels <- function(given) {
  nm <- names(given)
  ifelse(make.names(nm) == nm, paste0("distances$", nm), sprintf("distances[[\"%s\"]]", nm))
}
