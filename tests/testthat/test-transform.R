local_run_options()

# R's composite, as the fixed chain makes it, and its upper-tail form.
composite <- function(y, a) qgamma(pnorm(y), a)
upper_tail <- function(y, a) qgamma(pnorm(y, lower.tail = FALSE), a, lower.tail = FALSE)

relative_error <- function(value, exact) max(abs(value / exact - 1))

test_that("the table reproduces qgamma(pnorm(y)) over [-8, 4] to 1e-12", {
  # A dense grid (every node, and 63 points between each pair) and random
  # points, which land anywhere within a piece.
  y <- c(seq(-8, 4, by = 1 / 4096), withr::with_seed(5, stats::runif(2e4, -8, 4)))
  for (a in c(0.05, 0.1, 0.3, 1, 2.5, 7, 20, 50)) {
    exact <- composite(y, a)
    expect_true(all(exact > 0), label = paste("shape", a))
    expect_lte(relative_error(bq_transform(y, a), exact), 1e-12)
    expect_identical(bq_transform(y, a, "exact"), exact)
  }
})

test_that("beyond the table the values are R's own, in the tail that keeps precision", {
  below <- c(-8 - 2^-40, -9, -20, -37.5, -40, -Inf, NA, NaN)
  above <- c(4 + 2^-40, 5, 8.3, 9, 20, 37, 40, Inf)
  for (a in c(0.05, 1, 2.5, 50)) {
    expect_identical(bq_transform(below, a), composite(below, a))
    expect_identical(bq_transform(above, a), upper_tail(above, a))
  }
  # Where pnorm(y) rounds to 1 the composite is infinite; the table's
  # transform still follows the distribution.
  expect_identical(composite(9, 2.5), Inf)
  expect_lt(bq_transform(9, 2.5), 60)
  # Both sides of the top node agree as one smooth function.
  edge <- bq_transform(4 + c(-1, 1) * 2^-30, 2.5)
  expect_lt(abs(edge[2] / edge[1] - 1), 1e-8)
})

test_that("gamma values are 0 exactly where R's are, and subnormal ones are R's", {
  y <- seq(-8, 4, by = 1 / 512)
  tiny <- .Machine$double.xmin
  # At shape 0.05 and y = -8 the quantile is about 4e-305, still normal.
  expect_gt(composite(-8, 0.05), tiny)
  expect_lte(relative_error(bq_transform(-8, 0.05), composite(-8, 0.05)), 1e-12)
  for (a in c(0.001, 0.005, 0.01, 0.02, 0.04)) {
    exact <- composite(y, a)
    table <- bq_transform(y, a)
    lost <- exact < tiny
    expect_true(any(exact == 0), label = paste("zeros at shape", a))
    expect_identical(table[lost], exact[lost])
    expect_lte(relative_error(table[!lost], exact[!lost]), 1e-12)
  }
  # Shapes with no table at all: every value is R's.
  for (a in c(0, -1, NaN, Inf)) {
    expect_identical(bq_transform(c(-3, 0, 2), a),
                     suppressWarnings(composite(c(-3, 0, 2), a)), label = paste("shape", a))
  }
})

test_that("the table's slope is d log G / dy, which the Langevin moves use", {
  y <- withr::with_seed(6, stats::runif(2000, -8, 4))
  for (a in c(0.05, 1, 2.5, 50)) {
    q <- composite(y, a)
    slope <- exp(dnorm(y, log = TRUE) - dgamma(q, a, log = TRUE) - log(q))
    expect_lte(relative_error(Brannoquil:::bq_transform_slope(y, a), slope), 1e-10)
  }
  expect_identical(Brannoquil:::bq_transform_slope(c(-9, 4.5), 1), c(NA_real_, NA_real_))
})

test_that("bq_transform keeps the attributes of y and checks its arguments", {
  y <- array(c(-1, 0, 1, 2), c(2, 2), dimnames = list(c("a", "b"), NULL))
  out <- bq_transform(y, 2)
  expect_identical(attributes(out), attributes(y))
  expect_identical(bq_transform(y, 2, "exact"), composite(y, 2))
  expect_error(bq_transform("1", 2), class = "bq_input_error")
  expect_error(bq_transform(1, c(1, 2)), class = "bq_input_error")
  expect_error(bq_transform(1, 1, "fast"), class = "bq_input_error")
})

test_that("auto takes the table from the threshold on; the fixed sampler refuses it", {
  resolve <- Brannoquil:::bq_resolve_transform
  threshold <- Brannoquil:::bq_table_threshold
  small <- list(npop = 10, nal = rep(2, threshold / 20 - 1))
  large <- list(npop = 10, nal = rep(2, threshold / 20))
  cases <- list(
    list("auto", "adaptive", small, "exact"), list("auto", "adaptive", large, "table"),
    list("table", "adaptive", small, "table"), list("exact", "adaptive", large, "exact"),
    list(c("auto", "table", "exact"), "adaptive", large, "table"),
    list("auto", "fixed", large, "exact"), list("exact", "fixed", large, "exact"))
  for (case in cases) {
    expect_identical(resolve(case[[1]], case[[2]], case[[3]]), case[[4]])
  }
  fx <- run_fixture()
  for (bad in list(list(sampler = "fixed", transform = "table"),
                   list(transform = "fast"), list(transform = NA))) {
    err <- tryCatch(do.call(bq_run, c(list(fx$counts, fx$dist1, nit = 2), bad)),
                    bq_input_error = function(e) e)
    expect_s3_class(err, "bq_input_error")
    expect_identical(err$argument, "transform")
    expect_match(conditionMessage(err), "`transform`", fixed = TRUE)
  }
})

test_that("the shape move's map gives R's correlated values of the stretched gamma values", {
  map <- function(y, a, a_new, s) {
    .Call("bq_shape_map_values", y, a, a_new, s, PACKAGE = "Brannoquil")
  }
  # What the move computes per element without the map, from the gamma
  # value the table's transform gives.
  by_calls <- function(y, a, a_new, s) {
    g <- s * ifelse(y > 0, upper_tail(y, a), composite(y, a))
    lower <- y < 0
    p <- ifelse(lower, pgamma(g, a_new, log.p = TRUE),
                pgamma(g, a_new, lower.tail = FALSE, log.p = TRUE))
    ifelse(lower, qnorm(p, log.p = TRUE), qnorm(p, lower.tail = FALSE, log.p = TRUE))
  }
  y <- c(seq(-8, 4, by = 1 / 1024), withr::with_seed(6, stats::runif(5000, -8, 4)))
  cases <- list(c(0.23, 0.231, 1), c(0.23, 0.25, 0.25 / 0.23), c(1, 1.3, 1.3),
                c(5, 4, 0.8), c(50, 51, 51 / 50), c(0.01, 0.012, 1.2))
  for (case in cases) {
    label <- paste(case, collapse = " ")
    mapped <- map(y, case[1], case[2], case[3])
    covered <- !is.na(mapped)
    # Covered from some y up to the table's top, as far as the nodes'
    # gamma values stay normal doubles.
    expect_true(all(covered[y >= -1.8]), label = label)
    expect_identical(covered, y >= min(y[covered]), label = label)
    expect_lte(max(abs(mapped - by_calls(y, case[1], case[2], case[3]))[covered]), 1e-12,
               label = label)
  }
  expect_true(all(is.na(map(c(-9, 4.5, NA), 1, 1.1, 1.1))))
})

test_that("the table is recorded, kept by continuation and changes the chain only by rounding", {
  fx <- run_fixture()
  set.seed(8)
  whole <- bq_run(fx$counts, fx$dist1, nit = 30, warmup = 10, transform = "table")
  expect_identical(whole$settings$transform, "table")
  expect_identical(whole$state$config[["transform"]], 1)
  set.seed(8)
  part <- bq_run(fx$counts, fx$dist1, nit = 12, warmup = 10, transform = "table")
  expect_same_chain(bq_continue(part, 18), whole)
  set.seed(8)
  exact <- bq_run(fx$counts, fx$dist1, nit = 30, warmup = 10)
  expect_identical(exact$settings$transform, "exact")
  expect_identical(exact$state$config[["transform"]], 0)
  fixed <- bq_run(fx$counts, fx$dist1, nit = 2, sampler = "fixed")
  expect_identical(fixed$settings$transform, "exact")
  # The same draws, frequencies apart by rounding: a short chain stays on
  # the same path unless a decision falls within rounding of its uniform.
  expect_false(identical(whole$state$args$f, exact$state$args$f))
  expect_equal(whole$state$args$f, exact$state$args$f, tolerance = 1e-8)
})

test_that("the shape move's map changes a chain only by rounding", {
  # Enough elements (24 x 260) for the map to pay, so the table's chain
  # maps its shape moves' values from the centred moves' start.
  fx <- run_fixture(npop = 24L, nal = rep(c(2L, 3L), 52L))
  run <- function(shape_map) {
    withr::local_options(Brannoquil.tuning = list(shape_map = shape_map))
    set.seed(9)
    bq_run(fx$counts, fx$dist1, nit = 30, warmup = 10, transform = "table")
  }
  mapped <- run(1)
  calls <- run(0)
  expect_identical(mapped$state$config[["shape_map"]], 1)
  expect_identical(mapped$trace, calls$trace)
  # The field apart by rounding, which the latent moves carry on and
  # amplify (from about 1e-14 to some 1e-5 over these 30 iterations), but
  # far less than one latent step: no decision went the other way.
  apart <- abs(mapped$state$args$y - calls$state$args$y)
  expect_gt(max(apart), 0)
  expect_lt(max(apart), 1e-3)
})

test_that("fits and checkpoints stored before the later entries continue bit for bit", {
  fx <- run_fixture()
  # Earlier versions' chains: configurations that end before the shape
  # move's map, before the generator's entry too, before the partially
  # centred moves' too, before the
  # joint moves' entries too (the present chains without joint moves), or
  # before the transform as well, whose settings then name none.  Such chains drew from R's stream and ran
  # neither, so they are compared with today's chains of R's stream with
  # both off.
  withr::local_options(Brannoquil.tuning = list(joint_rounds = 0, joint_non_centred = 0,
                                                rng = 0, shape_map = 0))
  ages <- list(list(name = "before the shape map", dropped = 1L, transform = TRUE),
               list(name = "before the counter generator", dropped = 2L, transform = TRUE),
               list(name = "before the partially centred moves", dropped = 3L, transform = TRUE),
               list(name = "before the joint moves", dropped = 5L, transform = TRUE),
               list(name = "before the transform", dropped = 6L, transform = FALSE))
  set.seed(12)
  fit <- bq_run(fx$counts, fx$dist1, nit = 14, warmup = 10, chunk = 7, transform = "exact")
  more <- bq_continue(fit, 9)
  for (age in ages) {
    aged <- function(x) {
      n <- length(x$state$config)
      x$state$config <- x$state$config[seq_len(n - age$dropped)]
      if (!age$transform) x$settings$transform <- NULL
      x
    }
    expect_length(aged(fit)$state$config,
                  length(Brannoquil:::bq_config_names) - age$dropped)
    path <- withr::local_tempfile(fileext = ".rds")
    set.seed(12)
    bq_run(fx$counts, fx$dist1, nit = 14, warmup = 10, chunk = 7, transform = "exact",
           checkpoint = path)
    # Planned longer than it ran, as if it had been stopped there.
    saved <- aged(readRDS(path))
    saved$info$settings$nit <- 23
    # Signed anew, as the version that wrote such a state would have.
    saved$checksum <- NULL
    saved$checksum <- Brannoquil:::bq_content_checksum(saved)
    saveRDS(saved, path)
    cases <- list(continued = bq_continue(aged(fit), 9),
                  resumed = bq_resume(path, checkpoint = NULL))
    for (name in names(cases)) {
      old <- cases[[name]]
      expect_same_chain(old, more)
      expect_identical(old$state$config, more$state$config, label = paste(age$name, name))
      expect_identical(old$state$adapt, more$state$adapt, label = paste(age$name, name))
    }
  }
  # Configurations of any other length are still refused.
  broken <- fit
  broken$state$config <- fit$state$config[1:14]
  expect_error(bq_continue(broken, 2), "sampler state is invalid", class = "bq_input_error")
  # An adaptation state without the joint moves' block, given a
  # configuration with joint moves, is refused too.
  broken <- fit
  broken$state$config[["joint_rounds"]] <- 4
  expect_error(bq_continue(broken, 2), "sampler state is invalid", class = "bq_input_error")
})
