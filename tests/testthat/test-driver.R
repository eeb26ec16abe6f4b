# tangle_: ranks, thinning, what each sample holds, the latent trace, and the
# random stream of a whole run.

chain_case <- function(nit, thin, ...) {
  bq_make_case(4, 5, c(3, 0, 2, 4, 1), nalmax = 4, nit = nit, thin = thin,
               seed = 51, ...)
}

run <- function(case) bq_call_tangle(case)$result

# State after `nit` iterations, with nothing saved.
state_after <- function(nit) run(chain_case(nit, thin = nit + 1L))

test_that("nit = 7, thin = 3 saves the states before iterations 3 and 6", {
  case <- chain_case(7, 3)
  case$partrace <- matrix(-999, 5, 3) # room for one sample too many
  case$xtrace <- matrix(-999, 5, 3)
  full <- run(case)
  before <- list(state_after(2), state_after(5))
  for (s in 1:2) {
    expect_bits(full$partrace[, s], before[[s]]$par)
    expect_bits(full$fsamp[s, , , ], before[[s]]$f)
    expect_bits(full$xsamp[s, , , ], before[[s]]$x)
    expect_bits(full$xtrace[, s], before[[s]]$x[1, , 1])
  }
  expect_bits(full$partrace[, 3], rep(-999, 5))
  expect_bits(full$xtrace[, 3], rep(-999, 5))
  last <- state_after(7)
  for (name in c("par", "x", "f", "chol")) {
    expect_bits(full[[name]], last[[name]], label = name)
  }
})

test_that("with thin = 1 the first sample is the initial state", {
  case <- chain_case(3, 1)
  full <- run(case)
  initial <- bq_call("init_", bq_stage_args(case, "init_"))$result
  expect_bits(full$partrace[, 1], case$par)
  expect_bits(full$xsamp[1, , , ], case$x)
  expect_bits(full$fsamp[1, , , ], initial$f)
})

test_that("thin <= 0 runs every iteration and saves nothing", {
  template <- chain_case(4, 5)
  template$partrace <- template$xtrace <- matrix(-1, 5, 2)
  template$fsamp <- template$xsamp <- array(-1, c(2, 4, 5, 4))
  unthinned <- bq_call_tangle(template)
  for (thin in c(0L, -2L)) {
    case <- template
    case$thin <- thin
    out <- bq_call_tangle(case)
    out$result$thin <- template$thin
    expect_same_call(out, unthinned, paste("thin", thin))
  }
  expect_false(bq_same_bits(unthinned$result$x, template$x))
  for (name in c("partrace", "xtrace", "fsamp", "xsamp")) {
    expect_bits(unthinned$result[[name]], template[[name]], label = name)
  }
})

test_that("the latent trace records NaN past the end of x", {
  case <- bq_make_case(2, 2, c(2, 1), nalmax = 2, nit = 3, seed = 52)
  res <- run(case)
  for (s in 1:3) {
    expect_bits(res$xtrace[1:4, s], as.vector(res$xsamp[s, , , ])[c(1, 3, 5, 7)])
  }
  expect_bits(res$xtrace[5, ], rep(NaN, 3))

  none <- run(bq_make_case(3, 0, integer(0), nalmax = 2, nit = 2, seed = 53))
  expect_bits(none$xtrace, matrix(NaN, 5, 2))
})

test_that("no iterations: the initial state only, and no draws", {
  for (nit in c(0L, -3L)) {
    case <- chain_case(nit, 1)
    out <- bq_call_tangle(case)
    initial <- bq_call("init_", bq_stage_args(case, "init_"))$result
    expect_identical(out$random_seed, bq_seed_after(case$seed))
    expect_bits(out$result$par, case$par)
    for (name in c("f", "gam", "y", "chol")) {
      expect_bits(out$result[[name]], initial[[name]], label = name)
    }
  }
})

test_that("allele slots past nal keep the host's values and are saved as such", {
  case <- chain_case(4, 2)
  case$x[, 5, 2:4] <- -(1:12) / 8
  case$f[, 5, 2:4] <- 1:12 + 0.5
  res <- run(case)
  expect_bits(res$x[, 5, 2:4], case$x[, 5, 2:4])
  expect_bits(res$f[, 5, 2:4], case$f[, 5, 2:4])
  for (s in 1:2) {
    expect_bits(res$xsamp[s, , 5, 2:4], case$x[, 5, 2:4])
    expect_bits(res$fsamp[s, , 5, 2:4], case$f[, 5, 2:4])
  }
})

test_that("with every flag off the parameters stay and each iteration draws the same", {
  case <- bq_test_cases()$all_fixed
  out <- bq_call_tangle(case)
  expect_bits(out$result$partrace, matrix(case$par, 5, case$nit))
  expect_bits(out$result$par, case$par)
  expect_identical(out$random_seed, bq_seed_after(case$seed, function() {
    for (iter in seq_len(case$nit)) {
      runif(2) # selection, acceptance
      for (l in seq_len(case$nloc)) {
        rnorm(case$npop * case$nal[l])
        runif(1)
      }
    }
  }))
})

test_that("updpar (0, 1, 0, 1, 1) ranks scale1, power, nugget as thirds", {
  first_uniform_seed <- function(lo, hi) {
    for (seed in 1:1000) {
      u <- withr::with_seed(seed, runif(1))
      if (u > lo && u < hi) return(seed)
    }
  }
  windows <- list(c(0, 1 / 3, 2), c(1 / 3, 2 / 3, 4), c(2 / 3, 1, 5))
  for (w in windows) {
    case <- chain_case(1, 2, updpar = c(0, 1, 0, 1, 1))
    case$seed <- first_uniform_seed(w[1], w[2])
    res <- run(case)
    expect_identical(which(res$parprop != case$par), as.integer(w[3]))
  }
})

test_that("a chain run in two calls is the chain run in one", {
  for (case in list(chain_case(6, 3), bq_test_cases()$tiny_shape)) {
    case$nit <- 6L
    case$thin <- 3L
    case$partrace <- case$xtrace <- matrix(-1, 5, 2)
    dims <- c(2, dim(case$x))
    case$fsamp <- case$xsamp <- array(-1, dims)
    whole <- bq_call_tangle(case)

    half <- case
    half$nit <- 3L
    half$partrace <- half$xtrace <- matrix(-1, 5, 1)
    half$fsamp <- half$xsamp <- array(-1, c(1, dims[-1]))
    first <- bq_call_tangle(half)
    carried <- first$result
    for (name in c("partrace", "xtrace", "fsamp", "xsamp")) {
      carried[[name]] <- half[[name]]
    }
    second <- bq_call("tangle_", carried, seed = first$random_seed)

    r1 <- first$result
    r2 <- second$result
    w <- whole$result
    for (name in c("par", "x", "f", "fprop", "chol")) {
      expect_bits(r2[[name]], w[[name]], label = name)
    }
    expect_bits(cbind(r1$partrace, r2$partrace), w$partrace)
    expect_bits(c(r1$fsamp, r2$fsamp),
                c(aperm(w$fsamp, c(2, 3, 4, 1))))
    expect_identical(second$random_seed, whole$random_seed)
  }
})
