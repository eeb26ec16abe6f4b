# The forms allele counts come in.  Each form is reduced to one intermediate:
# a list with one integer populations x alleles matrix per locus (alleles
# named in the columns), the population and locus names, and whether the
# populations were named by the user (so distances can be matched by name).

bq_parse_counts <- function(counts) {
  parsed <- if (inherits(counts, c("genpop", "genind"))) {
    bq_counts_from_adegenet(counts)
  } else if (inherits(counts, "genlight")) {
    if (!requireNamespace("adegenet", quietly = TRUE)) {
      bq_abort("counts", "is an adegenet object, but the adegenet package is not installed.")
    }
    bq_counts_from_array(bq_counts_from_genlight(counts))
  } else if (is.data.frame(counts)) {
    bq_counts_from_long(counts)
  } else if (is.list(counts)) {
    bq_counts_from_list(counts)
  } else if (is.array(counts) && length(dim(counts)) == 3L) {
    bq_counts_from_array(counts)
  } else if (inherits(counts, "vcfR") ||
             (is.character(counts) && length(counts) == 1L &&
              grepl("\\.vcf(\\.gz)?$", counts, ignore.case = TRUE))) {
    bq_abort("counts", "is a VCF; give it with the population of each sample as ",
             "bq_vcf_counts(vcf, pop = ...), whose counts every entry point takes.")
  } else if (is.matrix(counts)) {
    bq_abort("counts", "is a matrix; give one locus as list(<populations x alleles matrix>) ",
             "or several as a populations x loci x alleles array.")
  } else {
    bq_abort("counts", "must be a populations x loci x alleles array, a list of ",
             "populations x alleles matrices, a data frame (population, locus, ",
             "allele, count), an adegenet genpop/genind/genlight object or the ",
             "array of bq_snp_counts() or bq_vcf_counts(), not ",
             bq_describe(counts), ".")
  }
  bq_check_count_values(parsed)
}

# Populations x loci x alleles.  A locus with fewer alleles than the third
# extent marks the missing ones by trailing allele slots that are NA in every
# population; any other NA is a missing count and an error.
bq_counts_from_array <- function(counts) {
  bq_check_count_type(counts, "counts")
  d <- dim(counts)
  bq_check_extents(d[1], d[2], d[3])
  dn <- dimnames(counts)
  pops <- bq_labels(dn[[1]], d[1], "counts", "population")
  loci <- bq_labels(dn[[2]], d[2], "counts", "locus")
  allele_names <- bq_labels(dn[[3]], d[3], "counts", "allele", unique = FALSE)
  # Populations with a value, by locus and allele slot: found in one pass
  # over the array, as a slab of every locus would leave thousands of
  # pieces of the array's size in all to collect.
  present <- colSums(is.na(counts)) < d[1]
  mats <- vector("list", d[2])
  for (l in seq_len(d[2])) {
    nal <- max(0L, which(present[l, ]))
    if (nal == 0L) {
      bq_abort("counts", sprintf("has no alleles at locus '%s' (all its counts are NA).",
                                 loci[l]))
    }
    m <- counts[, l, seq_len(nal), drop = FALSE]
    dim(m) <- c(d[1], nal)
    dimnames(m) <- list(NULL, bq_unique_alleles(allele_names[seq_len(nal)], loci[l]))
    mats[[l]] <- m
  }
  list(mats = mats, pops = pops, loci = loci, named = !is.null(dn[[1]]))
}

# One populations x alleles matrix per locus; loci may differ in their
# number of alleles.  Populations are matched by row name when every matrix
# has them, by position when none has.
bq_counts_from_list <- function(counts) {
  nloc <- length(counts)
  if (nloc == 0L) bq_abort("counts", "is an empty list; give one matrix per locus.")
  loci <- bq_labels(names(counts), nloc, "counts", "locus")
  for (l in seq_len(nloc)) {
    m <- counts[[l]]
    if (is.data.frame(m)) m <- as.matrix(m)
    if (!is.matrix(m)) {
      bq_abort("counts", sprintf(
        "must hold one populations x alleles matrix per locus; locus '%s' is %s.",
        loci[l], bq_describe(m)))
    }
    bq_check_count_type(m, "counts", sprintf(" at locus '%s'", loci[l]))
    counts[[l]] <- m
  }
  npops <- vapply(counts, nrow, integer(1))
  if (any(npops != npops[1])) {
    bad <- which(npops != npops[1])[1]
    bq_abort("counts", sprintf(
      "has %d populations (rows) at locus '%s' but %d at locus '%s'.",
      npops[bad], loci[bad], npops[1], loci[1]))
  }
  bq_check_extents(npops[1], nloc, max(vapply(counts, ncol, integer(1))))
  for (l in seq_len(nloc)) {
    if (ncol(counts[[l]]) == 0L) {
      bq_abort("counts", sprintf("has no alleles (columns) at locus '%s'.", loci[l]))
    }
  }
  rows <- lapply(counts, rownames)
  has_rows <- !vapply(rows, is.null, logical(1))
  # Matching some loci by name and the others by position would silently
  # pair rows of different populations.
  if (any(has_rows) && !all(has_rows)) {
    bq_abort("counts", sprintf(paste(
      "names its populations (row names) at %s %s but not at %s %s; give row",
      "names at every locus to match the rows by name, or at none to match",
      "them by position."),
      bq_plural(sum(has_rows), "locus", "loci"), bq_quote_some(loci[has_rows]),
      bq_plural(sum(!has_rows), "locus", "loci"), bq_quote_some(loci[!has_rows])))
  }
  named <- all(has_rows)
  pops <- bq_labels(if (named) rows[[1]], npops[1], "counts", "population")
  mats <- lapply(seq_len(nloc), function(l) {
    m <- counts[[l]]
    if (named) {
      if (!setequal(rownames(m), pops)) {
        bq_abort("counts", sprintf(
          "names different populations at locus '%s' than at locus '%s'.",
          loci[l], loci[1]))
      }
      m <- m[pops, , drop = FALSE]
    }
    alleles <- bq_labels(colnames(m), ncol(m), "counts", "allele", unique = FALSE)
    dimnames(m) <- list(NULL, bq_unique_alleles(alleles, loci[l]))
    m
  })
  list(mats = mats, pops = pops, loci = loci, named = named)
}

# Long form: one row per population, locus and allele.  Combinations that do
# not appear count zero; an allele exists at a locus when some row names it.
# Populations, loci and alleles keep factor level order, numbers their
# numeric order (population 3 must meet row 3 of an unnamed distance matrix),
# and text the order in which it first appears.
bq_counts_from_long <- function(counts) {
  cols <- bq_long_columns(counts)
  if (nrow(counts) == 0L) bq_abort("counts", "is a data frame with no rows.")
  key <- list()
  for (role in c("population", "locus", "allele")) {
    v <- counts[[cols[[role]]]]
    if (!is.atomic(v) || is.null(v)) {
      bq_abort("counts", sprintf("column '%s' must be a vector of %s labels.",
                                 cols[[role]], role))
    }
    if (anyNA(v)) {
      bq_abort("counts", sprintf("column '%s' has a missing %s label (row %d).",
                                 cols[[role]], role, which(is.na(v))[1]))
    }
    key[[role]] <- if (is.factor(v)) {
      droplevels(v)
    } else if (is.numeric(v)) {
      factor(v, levels = sort(unique(v)))
    } else {
      factor(v, levels = unique(as.character(v)))
    }
  }
  n <- counts[[cols$count]]
  bq_check_count_type(n, "counts", sprintf(" (column '%s')", cols$count))
  dup <- duplicated(data.frame(key$population, key$locus, key$allele))
  if (any(dup)) {
    r <- which(dup)[1]
    bq_abort("counts", sprintf(
      "has more than one row for population '%s', locus '%s', allele '%s' (row %d).",
      as.character(key$population[r]), as.character(key$locus[r]),
      as.character(key$allele[r]), r))
  }
  pops <- levels(key$population)
  loci <- levels(key$locus)
  alleles <- lapply(split(as.character(key$allele), key$locus), function(a) {
    lev <- levels(key$allele)
    lev[lev %in% a]
  })
  nal <- lengths(alleles)
  bq_check_extents(length(pops), length(loci), max(nal))
  cells <- as.double(length(pops)) * sum(nal)
  bq_check_size("counts", cells, 8 * cells, "count matrices")
  pop_index <- as.integer(key$population)
  rows_of_locus <- split(seq_along(pop_index), key$locus)
  mats <- lapply(seq_along(loci), function(l) {
    rows <- rows_of_locus[[l]]
    m <- matrix(0, length(pops), nal[l], dimnames = list(NULL, alleles[[l]]))
    m[cbind(pop_index[rows], match(as.character(key$allele[rows]), alleles[[l]]))] <- n[rows]
    m
  })
  list(mats = mats, pops = pops, loci = loci, named = TRUE)
}

# Column roles by name (case does not matter), or by position for a data
# frame of exactly four columns.
bq_long_columns <- function(counts) {
  aliases <- list(population = c("population", "pop"), locus = c("locus", "loc"),
                  allele = c("allele"), count = c("count", "n"))
  columns <- as.character(names(counts))
  found <- vapply(aliases, function(a) {
    hit <- match(a, tolower(columns))
    columns[hit[!is.na(hit)][1]]
  }, character(1))
  if (!anyNA(found)) return(as.list(found))
  if (ncol(counts) == 4L && !anyNA(columns) && !anyDuplicated(columns)) {
    return(stats::setNames(as.list(columns), names(aliases)))
  }
  bq_abort("counts", "as a data frame needs columns population, locus, allele and count ",
           "(or exactly four columns in that order); it has ",
           if (ncol(counts) == 0L) "none" else bq_quote_some(names(counts), 6L), ".")
}

bq_counts_from_adegenet <- function(counts) {
  if (!requireNamespace("adegenet", quietly = TRUE)) {
    bq_abort("counts", "is an adegenet object, but the adegenet package is not installed.")
  }
  # A damaged object fails inside adegenet or at its slots; say so under the
  # argument's name.
  tryCatch(bq_counts_from_valid_adegenet(counts),
           bq_input_error = function(e) stop(e),
           error = function(e) {
             bq_abort("counts", "is not a valid adegenet ", class(counts)[1], " object: ",
                      conditionMessage(e))
           })
}

bq_counts_from_valid_adegenet <- function(counts) {
  if (!isS4(counts)) stop("it is not an S4 object")
  if (inherits(counts, "genind")) {
    if (!identical(counts@type, "codom")) {
      bq_abort("counts", "is a genind object of presence/absence markers; allele counts ",
               "need codominant markers.")
    }
    if (is.null(adegenet::pop(counts))) {
      bq_abort("counts", "is a genind object without populations; set them with ",
               "adegenet::pop(counts) <- ... so individuals can be pooled.")
    }
    counts <- adegenet::genind2genpop(counts, quiet = TRUE)
  }
  if (!identical(counts@type, "codom")) {
    bq_abort("counts", "is a genpop object of presence/absence markers; allele counts ",
             "need codominant markers.")
  }
  tab <- counts@tab
  loci <- levels(counts@loc.fac)
  cols <- split(seq_len(ncol(tab)), counts@loc.fac)
  mats <- lapply(seq_along(loci), function(l) {
    m <- tab[, cols[[loci[l]]], drop = FALSE]
    dimnames(m) <- list(rownames(tab), unname(counts@all.names[[loci[l]]]))
    m
  })
  names(mats) <- loci
  bq_counts_from_list(mats)
}

bq_check_count_type <- function(x, arg, where = "") {
  if (!is.numeric(x)) {
    bq_abort(arg, sprintf("must hold numeric allele counts%s, not %s.", where,
                          bq_describe(x)))
  }
}

bq_check_extents <- function(npop, nloc, nalmax) {
  if (npop < 1L) bq_abort("counts", "has no populations.")
  if (nloc < 1L) bq_abort("counts", "has no loci.")
  if (nalmax < 1L) bq_abort("counts", "has no alleles.")
}

# Counts must be whole, non-negative and small enough for 32-bit integers.
bq_check_count_values <- function(parsed) {
  for (l in seq_along(parsed$mats)) {
    m <- parsed$mats[[l]]
    if (!bq_valid_counts(m)) bq_abort_count(m, parsed, l)
    if (!is.integer(m)) {
      storage.mode(m) <- "integer"
      parsed$mats[[l]] <- m
    }
  }
  parsed
}

# Whether every count of `m` is whole, non-negative and small enough, by
# checks that leave nothing of its size behind for integer counts: with
# thousands of loci, masks of every count would add up to many times the
# counts before R collects them.
bq_valid_counts <- function(m) {
  if (length(m) == 0L) return(TRUE)
  if (anyNA(m) || min(m) < 0) return(FALSE)
  is.integer(m) || (max(m) <= .Machine$integer.max && all(m == trunc(m)))
}

# Stops at the first count of locus `l` that is not valid.
bq_abort_count <- function(m, parsed, l) {
  bad <- is.na(m) | !is.finite(m) | m < 0 | m != round(m) | m > .Machine$integer.max
  at <- which(bad, arr.ind = TRUE)[1, ]
  v <- m[at[1], at[2]]
  what <- if (is.na(v)) "a missing (NA) count" else if (v < 0) "a negative count"
          else if (!is.finite(v) || v > .Machine$integer.max) "a count too large"
          else "a count that is not a whole number"
  bq_abort("counts", sprintf(
    "has %s (%s) at population '%s', locus '%s', allele '%s'; counts must be whole numbers >= 0.",
    what, format(v), parsed$pops[at[1]], parsed$loci[l], colnames(m)[at[2]]))
}

# Labels of one dimension: given names must be unique and non-missing;
# absent names become "1", "2", ...
bq_labels <- function(labels, n, arg, what, unique = TRUE) {
  if (is.null(labels)) return(as.character(seq_len(n)))
  labels <- as.character(labels)
  if (anyNA(labels) || any(labels == "")) {
    bq_abort(arg, sprintf("has a missing or empty %s name.", what))
  }
  if (unique && anyDuplicated(labels)) {
    bq_abort(arg, sprintf("has the %s name '%s' more than once.", what,
                          labels[anyDuplicated(labels)]))
  }
  labels
}

bq_unique_alleles <- function(alleles, locus) {
  if (anyDuplicated(alleles)) {
    bq_abort("counts", sprintf("has the allele name '%s' more than once at locus '%s'.",
                               alleles[anyDuplicated(alleles)], locus))
  }
  alleles
}
