# Inputs that would change the data or the model without a word: each must
# raise its own condition, and the data must then be what the condition says.

local_run_options()

prepare <- function(counts = fixture_counts(), dist1 = fixture_dist(), dist2 = NULL, ...) {
  Brannoquil:::bq_prepare_data(counts, dist1, dist2, ...)
}

# Counts with a zero where the fixture has NA: allele a3 of locus B then
# exists but no population has a copy of it.
zero_padded <- function() {
  z <- fixture_counts()
  z[is.na(z)] <- 0
  z
}

with_dimnames <- function(x, dn) {
  dimnames(x) <- dn
  x
}

condition_cases <- function() {
  z <- fixture_counts()
  d <- fixture_dist()
  unnamed <- with_dimnames(z, list(NULL, c("A", "B"), c("a1", "a2", "a3")))
  two <- d[1:2, 1:2]
  list(
    "absent slots hold 0" = list(
      function() prepare(zero_padded()), "bq_unobserved_warning",
      pattern = "locus 'B': 'a3'.*mark them NA"),
    "a locus without any copy" = list(
      function() prepare(`[<-`(z, , "B", 1:2, value = 0)), "bq_empty_locus_warning",
      pattern = "locus 'B': such a locus carries no information"),
    "a locus of one allele" = list(
      function() prepare(list(A = z[, "A", ], B = cbind(a1 = z[, "B", "a1"]))),
      "bq_single_allele_warning", pattern = "locus 'B'"),
    "one seen allele left" = list(
      function() prepare(`[<-`(z, , "B", 2, value = 0)),
      c("bq_unobserved_warning", "bq_single_allele_warning"), pattern = "locus 'B'"),
    "named counts, unnamed distance" = list(
      function() prepare(dist1 = unname(d)), "bq_position_message",
      pattern = "`dist1` does not name.*of the counts in their order \\('P1', 'P2', 'P3'\\)"),
    "unnamed counts, one named distance" = list(
      function() prepare(unnamed, d, unname(d)), "bq_position_message",
      pattern = "`dist2` does not name.*of `dist1`"),
    "dist object without labels" = list(
      function() prepare(dist1 = stats::dist(fixture_coords())), "bq_position_message",
      pattern = "`dist1`"),
    "row names at some loci only" = list(
      function() prepare(list(A = z[, "A", ], B = unname(z[, "B", 1:2]))), "bq_input_error",
      argument = "counts", pattern = "at locus 'A' but not at locus 'B'"),
    "2 x 2 matrix without names" = list(
      function() prepare(z[1:2, , ], unname(two)), "bq_input_error",
      argument = "dist1", pattern = "2 x 2.*row and column names.*x and y"),
    "2 x 2 data frame without names" = list(
      function() prepare(z[1:2, , ], two, as.data.frame(unname(two))), "bq_input_error",
      argument = "dist2", pattern = "2 x 2"),
    "2 x 2 with other column names" = list(
      function() prepare(z[1:2, , ], with_dimnames(two, list(c("P1", "P2"), c("a", "b")))),
      "bq_input_error", argument = "dist1", pattern = "2 x 2"),
    "data frame with a text column" = list(
      function() prepare(dist1 = transform(as.data.frame(d), P2 = as.character(P2))),
      "bq_input_error", argument = "dist1", pattern = "numeric columns only; column 'P2'"),
    "data frame with the names in a column" = list(
      function() prepare(dist1 = data.frame(pop = rownames(d), d)), "bq_input_error",
      argument = "dist1", pattern = "3 x 4; if its first column names.*row.names = 1"),
    "asymmetric beyond rounding" = list(
      function() prepare(dist1 = `[<-`(`[<-`(d, 2, 1, value = 3 + 1e-6), 3, 1, value = 4.1)),
      "bq_input_error", argument = "dist1",
      pattern = "\\[3, 1\\] and \\[1, 3\\] differ the most, by 0.1 \\(4.1 and 4\\)"),
    "a single population" = list(
      function() prepare(z[1, , , drop = FALSE], d[1, 1, drop = FALSE]), "bq_input_error",
      argument = "counts", pattern = "single population.*at least two"),
    "dist1 zero everywhere" = list(
      function() prepare(dist1 = d * 0), "bq_input_error", argument = "dist1",
      pattern = "zero between every pair.*cannot explain"),
    "dist2 zero everywhere" = list(
      function() prepare(dist2 = d * 0), "bq_input_error", argument = "dist2",
      pattern = "zero between every pair.*leave `dist2` out"),
    "unobserved unknown" = list(
      function() prepare(unobserved = "omit"), "bq_input_error", argument = "unobserved",
      pattern = '"drop" or "keep"'),
    "a run shorter than thin" = list(
      function() bq_run(fixture_counts(), fixture_dist(), nit = 2, thin = 5),
      "bq_no_samples_warning", pattern = "`nit` \\(2\\) is less than `thin` \\(5\\)")
  )
}

test_that("each input that would change the data silently raises its own condition", {
  for (case in names(condition_cases())) {
    row <- condition_cases()[[case]]
    got <- collect_conditions(row[[1]]())
    if (identical(row[[2]], "bq_input_error")) {
      expect_input_error(if (!is.null(got$error)) stop(got$error), row$argument,
                         row$pattern, case)
      next
    }
    expect_null(got$error, label = case)
    for (class in row[[2]]) {
      expect_identical(count_class(got, class), 1L, label = paste(case, class))
    }
    text <- vapply(got$conditions, conditionMessage, character(1))
    expect_true(any(grepl(row$pattern, text)), label = paste(case, text, collapse = " | "))
  }
})

test_that("alleles without a copy are dropped as if marked NA, or kept when asked", {
  dropped <- collect_conditions(prepare(zero_padded()))
  reference <- fixture_data()
  for (field in c("z", "nal", "nalmax", "alleles", "dist1")) {
    expect_identical(dropped$value[[field]], reference[[field]], label = field)
  }
  warned <- dropped$conditions[[1]]
  expect_identical(warned$alleles, data.frame(locus = "B", allele = "a3"))
  expect_true(dropped$value$dropped)
  expect_output(print(dropped$value), "alleles without a copy: 1, dropped")
  expect_identical(reference$unobserved, data.frame(locus = character(0), allele = character(0)))
  expect_false(reference$dropped)

  expect_no_warning(kept <- prepare(zero_padded(), unobserved = "keep"))
  expect_identical(kept$nal, c(3L, 3L))
  expect_identical(kept$alleles[[2]], c("a1", "a2", "a3"))
  expect_identical(kept$z[, 2, 3], c(0L, 0L, 0L))
  expect_identical(kept$unobserved, warned$alleles)
  expect_false(kept$dropped)

  # An allele dropped between others leaves the rest in order, with their
  # names and counts.
  z <- fixture_counts()
  z[, "A", "a2"] <- 0
  got <- suppressWarnings(prepare(z, unobserved = "drop"))
  expect_identical(got$alleles[[1]], c("a1", "a3"))
  expect_identical(got$z[, 1, 1:2], unname(fixture_data()$z[, 1, c(1, 3)]))
})

test_that("a locus without any copy keeps its alleles and the chain runs on the prior", {
  z <- fixture_counts()
  z[, "A", ] <- 0
  z[, "B", "a1"] <- 0
  got <- collect_conditions(prepare(z))
  # Locus A keeps all three alleles; locus B loses a1 and is left with one.
  expect_identical(got$value$nal, c(3L, 1L))
  expect_identical(got$value$alleles, list(c("a1", "a2", "a3"), "a2"))
  expect_identical(count_class(got, "bq_empty_locus_warning"), 1L)
  expect_identical(count_class(got, "bq_unobserved_warning"), 1L)
  expect_identical(count_class(got, "bq_single_allele_warning"), 1L)
  expect_identical(count_class(got, "bq_uninformative_warning"), 2L)

  empty <- fixture_counts()
  empty[!is.na(empty)] <- 0
  expect_warning(fit <- bq_run(empty, fixture_dist(), nit = 4),
                 class = "bq_empty_locus_warning")
  expect_identical(fit$layout$nal, c(3L, 2L))
})

test_that("populations are matched all by name or all by position", {
  z <- fixture_counts()
  # Row names everywhere: each locus is reordered by name.
  shuffled <- list(A = z[, "A", ], B = z[c(2, 3, 1), "B", 1:2])
  expect_identical(prepare(shuffled)$z, fixture_data()$z)
  # Row names nowhere: by position, and the distance names the populations.
  by_position <- lapply(fixture_list(), unname)
  expect_identical(prepare(by_position)$z, fixture_data()$z)
  # Row names at one locus only would have been read by position everywhere.
  partly <- shuffled
  rownames(partly$B) <- NULL
  expect_input_error(prepare(partly), "counts", "but not at locus 'B'", "partly named")

  # Named counts against an unnamed distance: by position, and said so.
  reversed <- fixture_dist()[3:1, 3:1]
  expect_message(got <- prepare(dist1 = unname(reversed)), class = "bq_position_message")
  expect_identical(unname(got$dist1), unname(reversed))
  expect_identical(prepare(dist1 = reversed)$dist1, fixture_dist())
})

test_that("a 2 x 2 distance or coordinates argument is read by its names", {
  counts <- fixture_counts()[1:2, , ]
  d <- matrix(c(0, 1.795, 1.795, 0), 2, dimnames = list(c("P1", "P2"), c("P1", "P2")))
  for (form in list(d, as.data.frame(d))) {
    expect_identical(prepare(counts, form)$dist1, d)
  }
  xy <- matrix(c(0, 1.795, 1.795, 0), 2, dimnames = list(c("P1", "P2"), c("x", "y")))
  planar <- prepare(counts, xy)$dist1
  expect_equal(planar[1, 2], sqrt(2) * 1.795)
  expect_identical(prepare(counts, as.data.frame(xy))$dist1, planar)
  lonlat <- `colnames<-`(xy, c("lon", "lat"))
  expect_equal(prepare(counts, lonlat)$dist1, bq_distance(lonlat, "lonlat"))
  # A simulation from two points checks the same way.
  expect_input_error(bq_simulate(unname(d), nloc = 1, seed = 1), "dist1", "2 x 2",
                     "simulation from an unnamed 2 x 2")
})

test_that("a distance read back from a file keeps its values and names", {
  d <- as.matrix(stats::dist(cbind(c(0.1, 1.7, 2.3), c(0.35, 0.9, 2.2))))
  dimnames(d) <- list(c("1", "2", "3"), c("1", "2", "3"))
  csv <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(d, csv)
  back <- utils::read.csv(csv, row.names = 1)
  # read.csv() renames the columns X1, X2, X3 and rounds to 15 digits.
  expect_identical(names(back), c("X1", "X2", "X3"))
  counts <- with_dimnames(fixture_counts(), list(c("1", "2", "3"), c("A", "B"), NULL))
  got <- prepare(counts, back)$dist1
  expect_identical(dimnames(got), dimnames(d))
  expect_equal(got, d, tolerance = 1e-14)
  expect_identical(got, t(got))
})

test_that("near-symmetric matrices are accepted from their upper triangle", {
  d <- fixture_dist()
  # A relative difference from rounding, either way round, is accepted; the
  # lower triangle becomes the mirror of the upper one, which the sampler
  # reads.
  for (rel in c(1e-12, -3e-9)) {
    lower <- d
    lower[3, 2] <- d[3, 2] * (1 + rel)
    expect_identical(prepare(dist1 = lower)$dist1, d)
    upper <- d
    upper[2, 3] <- d[2, 3] * (1 + rel)
    got <- prepare(dist1 = upper)$dist1
    expect_identical(got[2, 3], upper[2, 3])
    expect_identical(got, t(got))
  }
  # Beyond 1e-8 of the largest distance (5) it is an error.
  beyond <- d
  beyond[3, 2] <- d[3, 2] + 6e-8
  expect_input_error(prepare(dist1 = beyond), "dist1", "by 6e-08", "beyond tolerance")
})

test_that("runs say when they will save nothing, and record the threads they use", {
  expect_no_warning(bq_run(fixture_counts(), fixture_dist(), nit = 0, thin = 5))
  expect_no_warning(bq_run(fixture_counts(), fixture_dist(), nit = 5, thin = 5))
  cores <- parallel::detectCores()
  skip_if(!is.finite(cores))
  fit <- bq_run(fixture_counts(), fixture_dist(), nit = 2, threads = cores + 3)
  expect_identical(fit$settings$threads, as.integer(cores))
  expect_identical(bq_run(fixture_counts(), fixture_dist(), nit = 2)$settings$threads, 1L)
})

test_that("several chains warn once about the data, on any plan", {
  skip_if_not_installed("callr")
  got <- callr::r(function() {
    options(Brannoquil.warn_mixing = FALSE, Brannoquil.warn_convergence = FALSE)
    future::plan(future::multisession, workers = 2)
    z <- Brannoquil::bq_example$counts
    z[is.na(z)] <- 0L
    seen <- character(0)
    fit <- withCallingHandlers(
      Brannoquil::bq_chains(z, unname(Brannoquil::bq_example$dist1), chains = 3,
                            nit = 3, thin = 4, seed = 1, progress = FALSE),
      warning = function(w) {
        seen <<- c(seen, class(w)[1])
        invokeRestart("muffleWarning")
      },
      message = function(m) {
        seen <<- c(seen, class(m)[1])
        invokeRestart("muffleMessage")
      })
    list(seen = seen, nal = lapply(fit$chains, function(ch) ch$layout$nal))
  }, package = "Brannoquil")
  expect_setequal(got$seen, c("bq_unobserved_warning", "bq_position_message",
                              "bq_no_samples_warning"))
  expect_length(got$seen, 3L)
  expected <- Brannoquil:::bq_prepare_data(bq_example$counts, bq_example$dist1)$nal
  for (nal in got$nal) expect_identical(nal, expected)
})

test_that("a comparison settles the alleles on the full counts and scores every one", {
  counts <- list(
    # Allele c has one copy, which the split may hold out; d has none.
    L1 = matrix(c(4, 2, 5, 3,  1, 6, 2, 4,  0, 0, 1, 0,  0, 0, 0, 0), 4,
                dimnames = list(sprintf("p%d", 1:4), c("a", "b", "c", "d"))),
    L2 = matrix(c(3, 5, 2, 6,  4, 2, 6, 1), 4,
                dimnames = list(sprintf("p%d", 1:4), c("a", "b"))))
  xy <- cbind(x = c(0, 1, 0, 1), y = c(0, 0, 1, 1))
  rownames(xy) <- sprintf("p%d", 1:4)
  env <- as.matrix(stats::dist(c(p1 = 0.2, p2 = 1.1, p3 = 0.4, p4 = 2)))
  got <- collect_conditions(
    bq_compare(counts, xy, env, folds = 3, split = "copies", holdout = 0.9,
               chains = 2, nit = 20, warmup = 20, thin = 2, seed = 3,
               models = c("both", "none"), keep = TRUE, progress = FALSE))
  expect_null(got$error)
  expect_identical(count_class(got, "bq_unobserved_warning"), 1L)
  expect_identical(count_class(got, "bq_input_warning"), 1L)
  fits <- attr(got$value, "fits")
  held_out <- FALSE
  for (fit in unlist(lapply(fits, `[[`, "chains"), recursive = FALSE)) {
    expect_identical(fit$layout$alleles[[1]], c("a", "b", "c"))
    held_out <- held_out || sum(fit$state$args$z[, 1, 3]) == 0
  }
  # The one copy of c was held out in some fold, and was scored there.
  expect_true(held_out)
  expect_true(all(is.finite(attr(got$value, "folds"))))
})
