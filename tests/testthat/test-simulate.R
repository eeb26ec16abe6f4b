sim_dist <- function() {
  d <- bq_distance(cbind(c(0, 1, 2, 0, 1), c(0, 0, 1, 2, 2)))
  dimnames(d) <- list(paste0("S", 1:5), paste0("S", 1:5))
  d
}

test_that("simulated counts have the asked shape, padding and sample sizes", {
  size <- matrix(c(10, 0, 5, 7, 3, 20, 20, 20, 20, 20, 1, 2, 3, 4, 5), 5, 3)
  sim <- bq_simulate(sim_dist(), nloc = 3, nal = c(2, 4, 3), size = size, seed = 7)
  expect_s3_class(sim, "bq_simulation")
  expect_identical(dim(sim$counts), c(5L, 3L, 4L))
  expect_type(sim$counts, "integer")
  padding <- array(FALSE, c(5, 3, 4))
  padding[, 1, 3:4] <- TRUE
  padding[, 3, 4] <- TRUE
  expect_identical(unname(is.na(sim$counts)), padding)
  expect_identical(unname(is.na(sim$freq)), padding)
  expect_true(all(sim$x[padding] == 0))
  expect_equal(unname(apply(sim$counts, c(1, 2), sum, na.rm = TRUE)), size)
  expect_equal(unname(apply(sim$freq, c(1, 2), sum, na.rm = TRUE)), matrix(1, 5, 3))
  expect_identical(dimnames(sim$counts)[[1]], paste0("S", 1:5))

  d <- Brannoquil:::bq_prepare_data(sim$counts, sim$dist1)
  expect_identical(d$nal, c(2L, 4L, 3L))
  expect_identical(sum(d$z), as.integer(sum(size)))
})

test_that("a seed reproduces a simulation and leaves the caller's stream alone", {
  set.seed(99)
  before <- .Random.seed
  a <- bq_simulate(6, nloc = 2, nal = 3, seed = 11)
  expect_identical(.Random.seed, before)
  b <- bq_simulate(6, nloc = 2, nal = 3, seed = 11)
  set.seed(11)
  c <- bq_simulate(6, nloc = 2, nal = 3)
  expect_identical(a, b)
  expect_identical(a, c)
  # A number of populations places them in the unit square.
  expect_identical(dim(a$coords), c(6L, 2L))
  expect_true(all(a$coords >= 0 & a$coords <= 1))
  expect_identical(a$dist1, bq_distance(a$coords))
})

test_that("frequencies follow the model for each distance model", {
  d1 <- sim_dist()
  d2 <- abs(outer(c(0.3, 1.2, 0.1, 2.0, 0.7), c(0.3, 1.2, 0.1, 2.0, 0.7), "-"))
  par <- c(shape = 0.7, scale1 = 1.5, scale2 = 0.8, power = 1.4, nugget = 0.2)
  scaled <- list(both = d1 / 1.5 + d2 / 0.8, dist1 = d1 / 1.5, dist2 = d2 / 0.8)
  for (model in names(scaled)) {
    sim <- bq_simulate(d1, d2, nloc = 2, nal = c(3, 2), par = par, model = model,
                       seed = 3)
    k <- 0.8 * exp(-scaled[[model]]^1.4) + diag(0.2, 5)
    r <- chol(k)
    for (l in 1:2) {
      y <- t(r) %*% sim$x[, l, seq_len(c(3, 2)[l])]
      g <- qgamma(pnorm(y), shape = 0.7)
      expect_equal(unname(sim$freq[, l, seq_len(c(3, 2)[l])]), unname(g / rowSums(g)),
                   tolerance = 1e-10, label = paste(model, "locus", l))
    }
    expect_identical(sim$model, model)
  }
})

test_that("counts are drawn from the frequencies of their own population and locus", {
  sim <- bq_simulate(sim_dist(), nloc = 3, nal = 4, size = 1e6, seed = 5,
                     par = c(shape = 0.5, scale1 = 0.5))
  expect_lt(max(abs(sim$counts / 1e6 - sim$freq)), 0.005)
})

test_that("tiny shapes put all weight on one allele instead of failing", {
  sim <- bq_simulate(sim_dist(), nloc = 2, nal = 3, par = c(shape = 1e-4), seed = 1)
  expect_false(anyNA(sim$freq))
  expect_equal(unname(apply(sim$freq, c(1, 2), sum)), matrix(1, 5, 2))
})

test_that("bad simulation arguments are rejected with the argument named", {
  d <- sim_dist()
  cases <- list(
    "no distances" = list(list(), "dist1", "missing"),
    "text distances" = list(list(dist1 = "a"), "dist1", "number of populations"),
    "zero populations" = list(list(dist1 = 0), "dist1", "at least 1"),
    "nloc zero" = list(list(dist1 = d, nloc = 0), "nloc", "at least 1"),
    "nal wrong length" = list(list(dist1 = d, nloc = 3, nal = 1:2), "nal", "one per locus"),
    "nal zero" = list(list(dist1 = d, nal = 0), "nal", "between 1"),
    "par unknown" = list(list(dist1 = d, par = c(range = 1)), "par", "unknown"),
    "power above 2" = list(list(dist1 = d, par = c(power = 2.5)), "par", "power"),
    "negative shape" = list(list(dist1 = d, par = c(shape = -1)), "par", "shape"),
    "not positive definite" = list(list(dist1 = matrix(0, 3, 3), par = c(nugget = 0)), "par",
                                   "positive definite"),
    "size negative" = list(list(dist1 = d, size = -1), "size", "whole numbers"),
    "size wrong shape" = list(list(dist1 = d, nloc = 2, size = matrix(1, 2, 5)), "size",
                              "5 x 2"),
    "model without dist2" = list(list(dist1 = d, model = "both"), "model", "dist2"),
    "dist2 wrong size" = list(list(dist1 = d, dist2 = d[1:2, 1:2]), "dist2", "5 populations"),
    "seed text" = list(list(dist1 = d, seed = "x"), "seed", "single number")
  )
  for (case in names(cases)) {
    expect_input_error(do.call(bq_simulate, cases[[case]][[1]]), cases[[case]][[2]],
                       cases[[case]][[3]], case)
  }
})

test_that("the bundled example is what its documentation says", {
  ex <- bq_example
  expect_identical(dim(ex$counts), c(12L, 8L, 6L))
  d <- Brannoquil:::bq_prepare_data(ex$counts, ex$dist1, ex$dist2)
  expect_true(all(d$nal >= 2 & d$nal <= 6))
  expect_true(all(apply(ex$counts, c(1, 2), sum, na.rm = TRUE) == 40))
  expect_identical(ex$dist1, bq_distance(ex$coords))
  expect_identical(unname(ex$par[c("shape", "scale1", "power", "nugget")]), c(1, 0.8, 1, 0.1))
})
