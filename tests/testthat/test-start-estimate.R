# Starts read off the data, and the partially centred covariance moves.

test_that("the shape estimate recovers the shape counts were drawn with", {
  cases <- list(list(shape = 0.3, nal = 8L), list(shape = 1, nal = 4L),
                list(shape = 3, nal = 2L))
  for (case in cases) {
    sim <- bq_simulate(20, nloc = 60, nal = case$nal,
                       par = c(shape = case$shape, scale1 = 0.2, power = 1, nugget = 0.5),
                       size = 100, model = "dist1", seed = 4)
    data <- Brannoquil:::bq_prepare_data(sim$counts, sim$dist1)
    est <- Brannoquil:::bq_estimate_shape(data$z, data$nal, c(1e-3, 10))
    expect_lt(abs(log(est / case$shape)), log(1.25))
  }
})

test_that("a field started at the data reproduces the observed frequencies", {
  sim <- bq_simulate(8, nloc = 5, nal = 3,
                     par = c(shape = 1, scale1 = 0.3, power = 1, nugget = 0.1),
                     size = 200, model = "dist1", seed = 2)
  opts <- list(Brannoquil.warn_convergence = FALSE, Brannoquil.warn_mixing = FALSE)
  withr::local_options(opts)
  first_freq <- function(x_start) {
    set.seed(1)
    fit <- bq_run(sim$counts, sim$dist1, nit = 1, thin = 1, model = "dist1",
                  update = character(0), x_start = x_start)
    fit$freq[1, , , , drop = TRUE]
  }
  observed <- sweep(sim$counts, c(1, 2), apply(sim$counts, c(1, 2), sum), "/")
  from_data <- first_freq("data")
  expect_lt(max(abs(from_data - observed)), 0.02)
  # The zero field starts every frequency at 1/3, far from the data.
  expect_gt(max(abs(first_freq(NULL) - observed)), 0.2)
  expect_error(first_freq("prior"), "`x_start` must be \"data\"", class = "bq_input_error")
})

test_that("large panels start the adaptive field at the data unless told otherwise", {
  withr::local_options(list(Brannoquil.warn_convergence = FALSE, Brannoquil.warn_mixing = FALSE))
  # 50 populations x 1,000 SNPs: 100,000 elements, the size from which the
  # field starts at the data by default.
  npop <- 50
  nsnp <- 1000
  xy <- withr::with_seed(2, cbind(x = stats::runif(npop), y = stats::runif(npop)))
  counts <- withr::with_seed(3, {
    p <- stats::runif(nsnp, 0.1, 0.9)
    alleles <- t(vapply(seq_len(npop), function(i) stats::rbinom(nsnp, 20, p), numeric(nsnp)))
    rownames(alleles) <- sprintf("pop%02d", seq_len(npop))
    bq_snp_counts(alleles, rep(20, npop))
  })
  rownames(xy) <- dimnames(counts)[[1]]
  first_x <- function(...) {
    set.seed(1)
    fit <- bq_run(counts, xy, nit = 0, model = "dist1", store = "means", ...)
    fit$state$args$x
  }
  from_data <- first_x(x_start = "data")
  expect_gt(max(abs(from_data)), 0.5)
  expect_identical(first_x(), from_data)
  zero <- array(0, dim(from_data))
  expect_identical(first_x(x_start = 0), zero)
  expect_identical(first_x(sampler = "fixed"), zero)
  # Below that size nothing changes: the field starts at zero.
  expect_identical(Brannoquil:::bq_default_x_start(NULL, "adaptive", list(npop = 49, nal = rep(2, nsnp))),
                   NULL)
})

test_that("chains start dispersed around the estimate, inside the support, reproducibly", {
  sim <- bq_simulate(12, nloc = 20, nal = 4,
                     par = c(shape = 0.5, scale1 = 0.4, power = 1, nugget = 0.1),
                     size = 60, model = "dist1", seed = 3)
  data <- Brannoquil:::bq_prepare_data(sim$counts, sim$dist1)
  settings <- Brannoquil:::bq_prepare_settings(data, nit = 10, thin = 1, model = "dist1",
                                               sampler = "adaptive", prior = "rate")
  streams <- Brannoquil:::bq_streams(7L, 6)
  starts <- Brannoquil:::bq_dispersed_starts(data, settings, "power", streams)
  expect_identical(starts, Brannoquil:::bq_dispersed_starts(data, settings, "power", streams))
  probe <- list(args = list(dist1 = data$dist1, dist2 = data$dist1,
                            modtype = as.integer(settings$modtype)),
                model = Brannoquil:::bq_state_model(data, settings))
  centre <- Brannoquil:::bq_estimate_start(
    data, settings, function(p) Brannoquil:::bq_state_covariance(probe, p), "power")
  for (p in c("shape", "scale1", "nugget")) {
    ratio <- starts[, p] / centre[[p]]
    expect_true(all(ratio >= 1 / 3 - 1e-12 & ratio <= 3 + 1e-12), label = p)
    expect_gt(stats::sd(log(starts[, p])), 0.1)
    expect_true(all(starts[, p] > settings$support$lower[[p]] &
                      starts[, p] < settings$support$upper[[p]]), label = p)
  }
  # A parameter named in `start` is not dispersed.
  expect_true(all(starts[, "power"] == settings$par[["power"]]))
})

test_that("partially centred covariance moves leave the posterior as it was", {
  sim <- bq_simulate(5, nloc = 4, nal = 2,
                     par = c(shape = 1, scale1 = 0.5, power = 1, nugget = 0.2),
                     size = 30, model = "dist1", seed = 6)
  withr::local_options(list(Brannoquil.warn_convergence = FALSE))
  draws_with <- function(copies) {
    withr::local_options(list(Brannoquil.tuning = list(partial_copies = copies)))
    set.seed(11)
    fit <- bq_run(sim$counts, sim$dist1, nit = 60000, thin = 10, model = "dist1",
                  bounds = c(shape = 5, scale1 = 2, power = 2))
    d <- posterior::as_draws_matrix(posterior::as_draws_df(fit))
    list(mean = colMeans(d), mcse = apply(d, 2, posterior::mcse_mean))
  }
  plain <- draws_with(0)
  partial <- draws_with(10)
  z <- (partial$mean - plain$mean) / sqrt(partial$mcse^2 + plain$mcse^2)
  expect_true(all(abs(z) < 4), label = paste(names(z), signif(z, 3), collapse = ", "))
})
