# Malformed input must be stopped by the R layer: the compiled chain trusts
# every extent and value it is given. Each case breaks one argument of a
# valid call, so the argument the error must name is known.

fuzz_pops <- c("p1", "p2", "p3", "p4")

fuzz_counts <- function() {
  z <- c(5, 0, 3, 9, 2, 4, 1, 7, 6, 0, 2, 8, 3, 3, 1, 5, 0, 9, 4, 2, 6, 1, 0, 7,
         2, 5, 3, 8, 1, 4, 6, 0, 2, 9, 3, 1)
  array(z, c(4, 3, 3), dimnames = list(fuzz_pops, NULL, NULL))
}

fuzz_coords <- function() {
  cbind(x = c(0, 1, 0, 2), y = c(0, 0, 1, 2))
}

# Distances named by population, as are the counts, so that names that do
# not match are a fault.
fuzz_dist <- function() {
  d <- as.matrix(stats::dist(fuzz_coords()))
  dimnames(d) <- list(fuzz_pops, fuzz_pops)
  d
}

# Values that no whole-number, flag or name argument accepts.
fuzz_bad_scalars <- list(
  NA, NA_integer_, NaN, Inf, -Inf, -1, 2.5, "10", TRUE, c(10, 20), list(10),
  10 + 0i, factor(10), NULL, character(0), numeric(0), 1e12)

fuzz_pick <- function(x) x[[sample.int(length(x), 1L)]]

# A random off-diagonal cell (i, j) of an n x n matrix.
fuzz_cell <- function(n) sample.int(n, 2L)

# Ways of breaking an allele-count argument, each certainly invalid.
fuzz_count_mutations <- list(
  na = function(z) { z[sample.int(length(z), 1L)] <- fuzz_pick(list(NA, NaN)); z },
  infinite = function(z) { z[sample.int(length(z), 1L)] <- fuzz_pick(list(Inf, -Inf)); z },
  negative = function(z) { z[sample.int(length(z), 1L)] <- -sample.int(1e6, 1L); z },
  fractional = function(z) { i <- sample.int(length(z), 1L); z[i] <- z[i] + runif(1, 0.01, 0.99); z },
  huge = function(z) { z[sample.int(length(z), 1L)] <- 2^31 * runif(1, 1, 1e6); z },
  character = function(z) { storage.mode(z) <- "character"; z },
  logical = function(z) { storage.mode(z) <- "logical"; z },
  complex = function(z) { storage.mode(z) <- "complex"; z },
  matrix = function(z) z[, , 1],
  vector = function(z) as.vector(z),
  four_d = function(z) array(z, c(dim(z), 1L)),
  no_population = function(z) z[0, , , drop = FALSE],
  no_locus = function(z) z[, 0, , drop = FALSE],
  no_allele = function(z) z[, , 0, drop = FALSE],
  empty_locus = function(z) { z[, sample.int(dim(z)[2], 1L), ] <- NA; z },
  scalar = function(z) fuzz_pick(fuzz_bad_scalars),
  list_unequal_rows = function(z) list(z[, 1, ], z[-1, 2, ]),
  list_not_matrix = function(z) list(z[, 1, ], "a"),
  list_empty = function(z) list(),
  long_negative = function(z) {
    long <- as.data.frame(as.table(z))
    names(long) <- c("population", "locus", "allele", "count")
    long$count[sample.int(nrow(long), 1L)] <- -1
    long
  },
  long_duplicated = function(z) {
    long <- as.data.frame(as.table(z))
    names(long) <- c("population", "locus", "allele", "count")
    rbind(long, long[sample.int(nrow(long), 1L), ])
  },
  long_missing_label = function(z) {
    long <- as.data.frame(as.table(z))
    names(long) <- c("population", "locus", "allele", "count")
    long$locus[sample.int(nrow(long), 1L)] <- NA
    long
  },
  long_wrong_columns = function(z) data.frame(a = 1:3, b = 1:3, c = 1:3),
  # Few rows, but populations x loci beyond what one array can hold.
  long_too_large = function(z) {
    n <- 50000L
    data.frame(population = seq_len(n), locus = seq_len(n), allele = "a", count = 1L)
  },
  duplicated_names = function(z) {
    dimnames(z) <- list(c("a", "a", "b", "c"), NULL, NULL)
    z
  },
  single_population = function(z) z[sample.int(4, 1L), , , drop = FALSE],
  # Row names at some loci only: by position at those without, by name at
  # the others, would pair rows of different populations.
  list_partly_named = function(z) {
    mats <- lapply(seq_len(dim(z)[2]), function(l) z[, l, ])
    for (l in sample.int(length(mats), sample.int(length(mats) - 1L, 1L))) {
      rownames(mats[[l]]) <- NULL
    }
    mats
  }
)

# Ways of breaking a distance argument for four populations.
fuzz_distance_mutations <- list(
  na = function(d) { ij <- fuzz_cell(4); d[ij[1], ij[2]] <- d[ij[2], ij[1]] <- NA; d },
  nan = function(d) { d[sample.int(16, 1L)] <- NaN; d },
  infinite = function(d) { ij <- fuzz_cell(4); d[ij[1], ij[2]] <- d[ij[2], ij[1]] <- Inf; d },
  negative = function(d) {
    ij <- fuzz_cell(4); d[ij[1], ij[2]] <- d[ij[2], ij[1]] <- -runif(1, 0.1, 10); d
  },
  asymmetric = function(d) { ij <- fuzz_cell(4); d[ij[1], ij[2]] <- d[ij[1], ij[2]] + runif(1, 0.1, 5); d },
  diagonal = function(d) { i <- sample.int(4, 1L); d[i, i] <- runif(1, 0.1, 5); d },
  not_square = function(d) d[, -sample.int(4, 1L)],
  too_small = function(d) d[-1, -1],
  too_large = function(d) as.matrix(stats::dist(rbind(fuzz_coords(), c(3, 3)))),
  empty = function(d) matrix(numeric(0), 0, 0),
  character = function(d) { storage.mode(d) <- "character"; d },
  logical = function(d) d > 1,
  scalar = function(d) fuzz_pick(Filter(Negate(is.null), fuzz_bad_scalars)),
  three_columns = function(d) data.frame(x = 1:4, y = 1:4, z = 1:4),
  coordinates_na = function(d) { xy <- fuzz_coords(); xy[sample.int(8, 1L)] <- NA; xy },
  coordinates_wrong_number = function(d) rbind(fuzz_coords(), c(5, 5)),
  dist_object_na = function(d) { d <- stats::dist(fuzz_coords()); d[sample.int(6, 1L)] <- NA; d },
  names_unlike_counts = function(d) { dimnames(d) <- list(letters[1:4], letters[1:4]); d },
  names_differ = function(d) { rownames(d) <- rev(rownames(d)); d },
  list = function(d) as.list(d),
  fun = function(d) mean,
  # A difference between the triangles well beyond rounding.
  beyond_rounding = function(d) {
    ij <- fuzz_cell(4)
    d[ij[1], ij[2]] <- d[ij[1], ij[2]] * (1 + fuzz_pick(list(1, -1)) * 10^runif(1, -7, -2))
    d
  },
  zero_everywhere = function(d) d * 0,
  frame_with_text = function(d) {
    f <- as.data.frame(d)
    f[[sample.int(4, 1L)]] <- as.character(f[[1]])
    f
  },
  frame_names_column = function(d) data.frame(population = rownames(d), d),
  frame_na = function(d) { f <- as.data.frame(d); f[sample.int(4, 1L), sample.int(4, 1L)] <- NA; f },
  frame_not_square = function(d) as.data.frame(d)[, -sample.int(4, 1L)],
  two_by_two = function(d) {
    two <- d[1:2, 1:2]
    fuzz_pick(list(unname(two), as.data.frame(unname(two)),
                   `dimnames<-`(two, list(NULL, c("a", "b")))))
  }
)

# Starting values and bounds: every mutation is outside what is allowed.
fuzz_start_mutations <- list(
  below = function() stats::setNames(-runif(1, 0, 5), fuzz_pick(c("shape", "scale1", "scale2", "power"))),
  zero = function() stats::setNames(0, fuzz_pick(c("shape", "scale1", "scale2", "power"))),
  negative_nugget = function() c(nugget = -runif(1, 0.01, 1)),
  # A scale's prior (the rate prior by default) ends at its shortest value.
  above = function() fuzz_pick(list(c(shape = 10.5), c(power = 2.01), c(nugget = 1.5),
                                    c(scale1 = 1e-9), c(scale2 = 1e-9))),
  not_finite = function() stats::setNames(fuzz_pick(list(NA, NaN, Inf, -Inf)),
                                          fuzz_pick(c("shape", "scale1", "power", "nugget"))),
  unknown = function() stats::setNames(1, fuzz_pick(c("shap", "Shape", "scale", "sill", "range"))),
  unnamed = function() c(1, 0.5),
  partly_named = function() c(shape = 1, 0.5),
  duplicated = function() c(shape = 1, shape = 2),
  character = function() c(shape = "1"),
  matrix = function() matrix(1, 1, 1, dimnames = list(NULL, "shape"))
)

fuzz_bounds_mutations <- list(
  not_positive = function() stats::setNames(-runif(1, 0, 5), fuzz_pick(c("shape", "scale1", "scale2", "power"))),
  zero = function() stats::setNames(0, fuzz_pick(c("shape", "scale1", "scale2", "power"))),
  negative_nugget = function() c(nugget = -0.5),
  power_too_large = function() c(power = runif(1, 2.01, 10)),
  nugget_too_large = function() c(nugget = runif(1, 1.01, 10)),
  not_finite = function() stats::setNames(fuzz_pick(list(NA, NaN, Inf)),
                                          fuzz_pick(c("shape", "scale1", "power", "nugget"))),
  unknown = function() c(shape_max = 10),
  unnamed = function() 10,
  character = function() c(shape = "10")
)

# A chain whose state no longer fits the compiled chain's arguments, as an
# object altered by hand or read back damaged would be.
fuzz_damaged_chain <- function(chain) {
  a <- chain$state$args
  damage <- fuzz_pick(list(
    function(a) { a$x <- a$x[-1]; a },
    function(a) { a$nal[1] <- a$nalmax + 1L; a },
    function(a) { a$npop <- a$npop + 1L; a },
    function(a) { storage.mode(a$z) <- "double"; a },
    function(a) { a$chol <- a$chol[1:2, 1:2]; a },
    function(a) rev(a),
    function(a) a[-5]))
  chain$state$args <- damage(a)
  chain
}

# The data and run length, which every entry point that runs chains checks.
fuzz_data_mutations <- function() {
  list(
    counts = function(a) fuzz_pick(fuzz_count_mutations)(a$counts),
    dist1 = function(a) fuzz_pick(fuzz_distance_mutations)(a$dist1),
    dist2 = function(a) fuzz_pick(fuzz_distance_mutations)(a$dist2),
    nit = function(a) fuzz_pick(c(fuzz_bad_scalars, list(2^31, 1e9, -5))),
    thin = function(a) fuzz_pick(c(fuzz_bad_scalars, list(0, 2^31 + 1))),
    start = function(a) fuzz_pick(fuzz_start_mutations)(),
    bounds = function(a) fuzz_pick(fuzz_bounds_mutations)(),
    update = function(a) fuzz_pick(list("shap", c("shape", "sill"), NA_character_, 1, TRUE,
                                        list("shape"), c("power", "Power"))),
    unobserved = function(a) fuzz_pick(list("omit", "Drop", NA_character_, NA, TRUE, 1,
                                            c("keep", "drop"), character(0), "", NULL)))
}

fuzz_bad_paths <- function() {
  list(1, NA_character_, NA, c("a.rds", "b.rds"), "", TRUE, character(0),
       file.path(tempfile(), "missing", "x.rds"))
}

# The entry points with a valid call each, and what may be broken in it.
# `chain` and `checkpoint` are a finished chain and its checkpoint file.
fuzz_entry_points <- function(chain, checkpoint) {
  z <- fuzz_counts()
  d1 <- fuzz_dist()
  d2 <- d1^1.5
  list(
    bq_run = list(
      fun = bq_run,
      args = list(counts = z, dist1 = d1, dist2 = d2, nit = 10, thin = 1,
                  progress = FALSE),
      mutate = c(fuzz_data_mutations(), list(
        model = function(a) fuzz_pick(list("Both", "dist3", "", NA_character_, 1, TRUE,
                                           c("both", "dist1"), character(0))),
        x_start = function(a) fuzz_pick(list(
          array(0, c(4, 3, 2)), array(0, c(3, 3, 3)), c(0, 0), NA, Inf, NaN, "0",
          { x <- array(0, c(4, 3, 3)); x[sample.int(36, 1L)] <- fuzz_pick(list(NA, Inf, -Inf, NaN)); x },
          matrix(0, 4, 9))),
        chunk = function(a) fuzz_pick(list(0, -5, 2.5, NA, Inf, "10", c(1, 2), 2^31, TRUE)),
        threads = function(a) fuzz_pick(list(0, -1, 1.5, NA, "2", Inf, c(1, 2), 2^31)),
        progress = function(a) fuzz_pick(list(NA, "yes", 1, c(TRUE, FALSE), NULL, logical(0))),
        store = function(a) fuzz_pick(list("sample", "mean", NA_character_, 1, c("means", "samples"),
                                           "")),
        checkpoint = function(a) fuzz_pick(fuzz_bad_paths())
      ))),
    bq_chains = list(
      fun = bq_chains,
      args = list(counts = z, dist1 = d1, dist2 = d2, chains = 2, nit = 10, seed = 1),
      mutate = c(fuzz_data_mutations(), list(
        chains = function(a) fuzz_pick(c(fuzz_bad_scalars, list(0))),
        spread = function(a) fuzz_pick(list(0.5, NA, Inf, "2", c(2, 3), NULL, -1)),
        seed = function(a) fuzz_pick(list(NA, "a", 2.5, -2.5, c(1, 2), Inf, TRUE, list(1)))
      ))),
    bq_compare = list(
      fun = bq_compare,
      args = list(counts = z, dist1 = d1, dist2 = d2, folds = 2, chains = 2, nit = 10,
                  warmup = 10, thin = 2, seed = 1),
      # NULL is the comparison's own default thinning.
      mutate = c(fuzz_data_mutations()[names(fuzz_data_mutations()) != "thin"], list(
        thin = function(a) fuzz_pick(c(Filter(Negate(is.null), fuzz_bad_scalars),
                                       list(0, 2^31 + 1))),
        folds = function(a) fuzz_pick(c(fuzz_bad_scalars, list(0, 1))),
        chains = function(a) fuzz_pick(c(fuzz_bad_scalars, list(0, 1))),
        budget = function(a) fuzz_pick(list(0, -1, NA, 2.5, "2", c(1, 2))),
        split = function(a) fuzz_pick(list("loci", NA, 1, c("copies", "cells"))),
        holdout = function(a) fuzz_pick(list(0, 1, -0.1, 1.5, NA, "0.1", c(0.1, 0.2), NULL)),
        burnin = function(a) fuzz_pick(list(-1, NA, 10, 2.5, "2", 1e12)),
        models = function(a) fuzz_pick(list("foo", character(0), NA_character_,
                                            c("both", "both"), 1)),
        seed = function(a) fuzz_pick(list(NA, "a", 2.5, c(1, 2), Inf, TRUE))
      ))),
    bq_continue = list(
      fun = bq_continue,
      args = list(chain = chain, nit = 5, progress = FALSE),
      mutate = list(
        chain = function(a) fuzz_pick(list(unclass(a$chain), a$chain$state, NULL, 1, "chain",
                                           data.frame(a = 1), a$chain$trace,
                                           fuzz_damaged_chain(a$chain))),
        nit = function(a) fuzz_pick(c(fuzz_bad_scalars, list(2^31))),
        progress = function(a) fuzz_pick(list(NA, "yes", 1, NULL)),
        threads = function(a) fuzz_pick(list(0, -1, 1.5, NA, "2")),
        checkpoint = function(a) fuzz_pick(fuzz_bad_paths())
      )),
    bq_resume = list(
      fun = bq_resume,
      args = list(path = checkpoint, progress = FALSE),
      mutate = list(
        path = function(a) fuzz_pick(c(fuzz_bad_paths(), list(dirname(checkpoint)))),
        progress = function(a) fuzz_pick(list(NA, "yes", 1, NULL)),
        threads = function(a) fuzz_pick(list(0, -1, 1.5, NA, "2")),
        checkpoint = function(a) fuzz_pick(fuzz_bad_paths())
      )),
    bq_simulate = list(
      fun = bq_simulate,
      args = list(dist1 = 5, nloc = 3, nal = 2, size = 20, seed = 1),
      mutate = list(
        dist1 = function(a) fuzz_pick(list(NA, -1, 0, 2.5, "5", 1e6, Inf, TRUE, list(5),
                                           fuzz_pick(fuzz_distance_mutations[c("na", "negative",
                                             "asymmetric", "diagonal", "not_square", "empty",
                                             "character", "coordinates_na", "list")])(fuzz_dist()))),
        dist2 = function(a) fuzz_pick(list(matrix(1, 5, 5), matrix(0, 4, 4), "d", NA,
                                           list(1))),
        nloc = function(a) fuzz_pick(c(fuzz_bad_scalars, list(0, 2^31))),
        nal = function(a) fuzz_pick(list(0, NA, 2.5, c(2, 3), -1, "2", 1e7, Inf, matrix(2, 1, 1),
                                         list(2), NULL)),
        par = function(a) fuzz_pick(fuzz_start_mutations[names(fuzz_start_mutations) != "above"])(),
        size = function(a) fuzz_pick(list(-1, NA, 2.5, matrix(20, 3, 5), matrix(20, 5, 2), "20",
                                          3e9, Inf, NULL, c(20, 30))),
        model = function(a) fuzz_pick(list("foo", "both", "dist2", 1, NA_character_)),
        seed = function(a) fuzz_pick(list(NA, "a", c(1, 2), Inf, TRUE, list(1)))
      )),
    bq_distance = list(
      fun = bq_distance,
      args = list(coords = fuzz_coords(), type = "planar"),
      mutate = list(
        coords = function(a) fuzz_pick(list(
          { xy <- fuzz_coords(); xy[sample.int(8, 1L)] <- fuzz_pick(list(NA, NaN, Inf, -Inf)); xy },
          cbind(fuzz_coords(), 1), fuzz_coords()[, 1, drop = FALSE], fuzz_coords()[0, ],
          { xy <- fuzz_coords(); storage.mode(xy) <- "character"; xy },
          NULL, list(1, 2), 1:4, data.frame(x = 1:4, y = letters[1:4]),
          matrix(seq_len(1e5), ncol = 2),
          { xy <- fuzz_coords(); rownames(xy) <- c("a", "a", "b", "c"); xy })),
        type = function(a) fuzz_pick(list("flat", 1, NA_character_, c("planar", "x"), "",
                                          TRUE, character(0))),
        pop = function(a) fuzz_pick(list(NA, c("a", "b"), c("a", NA, "b", "b"), list(1, 2, 3, 4),
                                         matrix("a", 4, 1), c("a", "", "b", "b"),
                                         factor(c("a", "a", NA, "b"))))
      ))
  )
}

# What one malformed call ended in.
fuzz_outcome <- function(fun, args, arg) {
  res <- tryCatch(
    withCallingHandlers(do.call(fun, args),
                        warning = function(w) invokeRestart("muffleWarning"),
                        message = function(m) invokeRestart("muffleMessage")),
    error = function(e) e)
  if (!inherits(res, "error")) return("result")
  if (!inherits(res, "bq_input_error")) return(paste("other error:", conditionMessage(res)))
  named <- identical(res$argument, arg) &&
    startsWith(conditionMessage(res), paste0("`", arg, "` "))
  if (named) "rejected" else paste("names", res$argument, "instead:", conditionMessage(res))
}

test_that("thousands of malformed inputs end in an input error naming their argument", {
  withr::local_options(Brannoquil.warn_mixing = FALSE, Brannoquil.warn_convergence = FALSE)
  checkpoint <- withr::local_tempfile(fileext = ".rds")
  chain <- withr::with_seed(1, bq_run(fuzz_counts(), fuzz_dist(), nit = 2, progress = FALSE,
                                      checkpoint = checkpoint))
  ns <- asNamespace("Brannoquil")
  # Nothing malformed may reach the compiled chain or the simulator's
  # construction; if a case got that far it would show as an error here.
  reached <- quote(stop("reached the compiled code"))
  for (f in c("bq_tangle", "bq_model_frequencies")) {
    suppressMessages(trace(f, tracer = reached, where = ns, print = FALSE))
  }
  withr::defer(for (f in c("bq_tangle", "bq_model_frequencies")) {
    suppressMessages(untrace(f, where = ns))
  })

  entries <- fuzz_entry_points(chain, checkpoint)
  n <- 5000L
  # Each input is drawn from a seed of its own, so that the calls (which may
  # draw from R's stream) cannot change which inputs are tried.
  draw_case <- function(i) withr::with_seed(20261222L + i, {
    entry <- fuzz_pick(names(entries))
    e <- entries[[entry]]
    arg <- fuzz_pick(names(e$mutate))
    args <- e$args
    args[arg] <- list(e$mutate[[arg]](args))
    list(entry = entry, arg = arg, args = args)
  })
  tried <- character(n)
  outcome <- character(n)
  shown <- character(0)
  for (i in seq_len(n)) {
    cs <- draw_case(i)
    tried[i] <- paste(cs$entry, cs$arg)
    outcome[i] <- fuzz_outcome(entries[[cs$entry]]$fun, cs$args, cs$arg)
    if (outcome[i] != "rejected" && length(shown) < 10L) {
      value <- paste(utils::capture.output(utils::str(cs$args[[cs$arg]])), collapse = " ")
      shown <- c(shown, sprintf("case %d, %s(%s = %s): %s", i, cs$entry, cs$arg, value,
                                outcome[i]))
    }
  }

  rejected <- outcome == "rejected"
  # A crash would have ended this process before the figure is printed.
  cat(sprintf(paste0("\ninput fuzz: %d malformed inputs tried on %d entry points; %d rejected ",
                     "with an input error naming the argument, %d naming another one, ",
                     "%d other errors, %d results, 0 crashes\n"),
              n, length(entries), sum(rejected), sum(startsWith(outcome, "names ")),
              sum(startsWith(outcome, "other error")), sum(outcome == "result")))
  bad <- which(!rejected)
  expect(length(bad) == 0L,
         paste0(length(bad), " malformed inputs were not rejected as they should:\n",
                paste(shown, collapse = "\n")))
  # Every argument of every entry point was exercised.
  expected <- unlist(lapply(names(entries), function(e) paste(e, names(entries[[e]]$mutate))))
  expect_setequal(unique(tried), expected)
})

# Valid data in a random form: counts of random extents in which some
# alleles, or whole loci, have no copy, given as an array padded with NA or
# with 0, a list or a long data frame; distances as a matrix whose lower
# triangle is off by rounding, a data frame, a dist object or coordinates,
# named or not. What comes out must be the counts with exactly the alleles
# without a copy dropped (each locus without any copy kept whole), said by
# one warning of each kind, and the distances from the upper triangle.
fuzz_valid_case <- function() {
  npop <- sample(2:5, 1L)
  nloc <- sample(1:3, 1L)
  nal <- sample(1:4, nloc, replace = TRUE)
  pops <- sprintf("q%d", seq_len(npop))
  loci <- sprintf("L%d", seq_len(nloc))
  mats <- lapply(seq_len(nloc), function(l) {
    m <- matrix(stats::rpois(npop * nal[l], 3), npop, nal[l],
                dimnames = list(pops, sprintf("a%d", seq_len(nal[l]))))
    m[, runif(nal[l]) < 0.25] <- 0L
    if (runif(1) < 0.1) m[] <- 0L
    m
  })
  names(mats) <- loci
  xy <- matrix(runif(2 * npop), npop, dimnames = list(pops, c("x", "y")))
  list(mats = mats, xy = xy, pops = pops, loci = loci, nal = nal)
}

# A random form of the counts, and the per-locus matrices it stands for: an
# array padded with 0 has alleles without a copy in the padding.
fuzz_counts_form <- function(cs) {
  form <- fuzz_pick(c("na_array", "zero_array", "list", "long"))
  nalmax <- max(cs$nal)
  if (form %in% c("na_array", "zero_array")) {
    z <- array(if (form == "na_array") NA_integer_ else 0L,
               c(length(cs$pops), length(cs$loci), nalmax),
               dimnames = list(cs$pops, cs$loci, sprintf("a%d", seq_len(nalmax))))
    for (l in seq_along(cs$mats)) z[, l, seq_len(cs$nal[l])] <- cs$mats[[l]]
    mats <- if (form == "na_array") cs$mats else lapply(seq_along(cs$loci), function(l) {
      matrix(z[, l, ], length(cs$pops), dimnames = list(cs$pops, dimnames(z)[[3]]))
    })
    return(list(form = form, counts = z, mats = mats))
  }
  if (form == "list") return(list(form = form, counts = cs$mats, mats = cs$mats))
  long <- do.call(rbind, lapply(cs$loci, function(l) {
    m <- cs$mats[[l]]
    data.frame(population = rep(rownames(m), ncol(m)), locus = l,
               allele = rep(colnames(m), each = nrow(m)), count = c(m))
  }))
  list(form = form, counts = long, mats = cs$mats)
}

# The distance as the chain must see it, and a random valid form of it.
fuzz_distance_form <- function(cs) {
  reference <- bq_distance(cs$xy)
  named <- length(cs$pops) == 2L || runif(1) < 0.7
  d <- reference
  if (!named) dimnames(d) <- NULL
  # A data frame of distances without row names names its populations by
  # its columns (V1, V2, ... from as.data.frame()), so it is given named.
  form <- fuzz_pick(c("rounded", if (named) "frame", "dist", "coordinates",
                      "coordinates_frame"))
  value <- switch(form,
    rounded = {
      low <- which(lower.tri(d))
      d[low] <- d[low] * (1 + runif(length(low), -1, 1) * 1e-9)
      d
    },
    frame = as.data.frame(d),
    dist = stats::as.dist(d),
    # Unnamed coordinates name no population; their columns stay named x
    # and y, as a two-column table of unnamed columns is refused.
    coordinates = if (named) cs$xy else `rownames<-`(cs$xy, NULL),
    coordinates_frame = as.data.frame(if (named) cs$xy else `rownames<-`(cs$xy, NULL)))
  # Named distances are given in another order, which the names undo.
  if (named && form %in% c("rounded", "frame")) {
    o <- sample.int(length(cs$pops))
    value <- value[o, o]
  }
  list(form = form, named = named, value = value, reference = reference)
}

test_that("valid data in any form change only as the warnings say", {
  n <- 400L
  problems <- character(0)
  for (i in seq_len(n)) withr::with_seed(7000L + i, {
    cs <- fuzz_valid_case()
    counts <- fuzz_counts_form(cs)
    dist <- fuzz_distance_form(cs)
    got <- collect_conditions(Brannoquil:::bq_prepare_data(counts$counts, dist$value))
    label <- sprintf("case %d (%s counts, %s distance)", i, counts$form, dist$form)
    if (!is.null(got$error)) {
      problems <- c(problems, paste(label, conditionMessage(got$error)))
      next
    }
    data <- got$value
    mats <- counts$mats
    empty <- vapply(mats, function(m) all(m == 0), logical(1))
    kept <- lapply(seq_along(mats), function(l) {
      m <- mats[[l]]
      if (empty[l]) m else m[, colSums(m) > 0, drop = FALSE]
    })
    unseen <- sum(vapply(mats, function(m) sum(colSums(m) == 0), numeric(1))[!empty])
    single <- sum(!empty & vapply(kept, ncol, integer(1)) == 1L)
    expected_z <- array(0L, c(length(cs$pops), length(cs$loci), max(vapply(kept, ncol, 1L))))
    for (l in seq_along(kept)) expected_z[, l, seq_len(ncol(kept[[l]]))] <- kept[[l]]
    # The upper triangle is what the sampler reads: the lower one becomes its
    # mirror before the names reorder the matrix.
    given <- if (dist$form == "rounded") dist$value else dist$reference
    given[lower.tri(given)] <- t(given)[lower.tri(given)]
    if (dist$named) given <- given[cs$pops, cs$pops]
    checks <- c(
      counts = identical(data$z, expected_z),
      alleles = identical(data$alleles, lapply(kept, colnames)),
      dist = if (dist$form == "rounded") identical(unname(data$dist1), unname(given))
             else isTRUE(all.equal(unname(data$dist1), unname(given), tolerance = 1e-12)),
      symmetric = identical(data$dist1, t(data$dist1)),
      unobserved = count_class(got, "bq_unobserved_warning") == (unseen > 0),
      dropped = nrow(data$unobserved) == unseen,
      empty = count_class(got, "bq_empty_locus_warning") == any(empty),
      single = count_class(got, "bq_single_allele_warning") == (single > 0),
      position = count_class(got, "bq_position_message") == !dist$named)
    if (!all(checks)) {
      problems <- c(problems, paste(label, "fails", paste(names(checks)[!checks], collapse = ", ")))
    }
  })
  cat(sprintf("\nvalid-input fuzz: %d inputs, %d not as expected\n", n, length(problems)))
  expect(length(problems) == 0L, paste(utils::head(problems, 10L), collapse = "\n"))
})
