# mhcov_ and mhzed_ called on their own, bracketed by rndstart_/rndend_ as
# a host drawing outside a run must.

# A case whose f, chol, y and gam are those of its initial state.
initialised <- function(case) {
  init <- bq_reference_call(bq_ref_init, bq_stage_args(case, "init_"))$result
  keep <- intersect(names(init), bq_tangle_args)
  case[keep] <- init[keep]
  case
}

run_stage <- function(routine, state, seed = state$seed) {
  bq_call(routine, bq_stage_args(state, routine), seed = seed,
          bracket = TRUE)
}

advance <- function(state, result) {
  keep <- intersect(names(result), bq_tangle_args)
  state[keep] <- result[keep]
  state
}

reference_of <- list(mhcov_ = bq_ref_mhcov, mhzed_ = bq_ref_mhzed)

for (routine in names(reference_of)) {
  test_that(paste(routine, "matches the reference over three calls per case"), {
    for (name in names(bq_test_cases())) {
      state <- initialised(bq_test_cases()[[name]])
      for (step in 0:2) {
        args <- bq_stage_args(state, routine)
        seed <- state$seed + step
        lib <- bq_call(routine, args, seed = seed, bracket = TRUE)
        ref <- bq_reference_call(reference_of[[routine]], args, seed)
        expect_same_call(lib, ref, paste(name, "call", step + 1))
        state <- advance(state, lib$result)
      }
    }
  })
}

test_that("mhcov_ draws selection, step and acceptance only when they apply", {
  base <- initialised(bq_test_cases()$all_fixed)
  upper <- c(5, 5, 5, 2, 1)
  rows <- list(
    list(what = "chosen, inside", updpar = c(0, 1, 0, 0, 0), draws = 3,
         chosen = TRUE, outside = FALSE),
    list(what = "chosen, outside", updpar = c(1, 0, 0, 0, 0),
         par = c(1.2, 1.5, 2, 0, 0.2), draws = 2, chosen = TRUE,
         outside = TRUE),
    list(what = "none chosen, outside", updpar = c(0, 0, 0, 0, 0),
         par = c(1.2, 1.5, 2, 0, 0.2), draws = 1, chosen = FALSE,
         outside = TRUE),
    list(what = "none chosen, inside", updpar = c(2, 0, 2, 0, 0), draws = 2,
         chosen = FALSE, outside = FALSE),
    list(what = "on every bound", updpar = c(0, 0, 0, 0, 0),
         par = c(upper[1:4], 0), draws = 2, chosen = FALSE, outside = FALSE),
    list(what = "shape 0", updpar = c(0, 0, 0, 0, 0),
         par = c(0, 1.5, 2, 0.8, 0.2), draws = 1, chosen = FALSE,
         outside = TRUE),
    list(what = "NaN bound", updpar = c(0, 0, 0, 0, 0),
         upper = c(5, 5, 5, 2, NaN), draws = 1, chosen = FALSE,
         outside = TRUE)
  )
  for (row in rows) {
    state <- base
    state$updpar <- as.integer(row$updpar)
    if (!is.null(row$par)) state$par <- row$par
    if (!is.null(row$upper)) {
      state[c("shapemax", "scale1max", "scale2max", "powermax",
              "nuggetmax")] <- as.list(row$upper)
    }
    out <- run_stage("mhcov_", state, seed = 5)
    expect_identical(out$random_seed,
                     bq_seed_after(5, function() runif(row$draws)),
                     label = row$what)
    res <- out$result
    if (row$outside) {
      # Rejected before anything was built: only parprop moved.
      for (name in c("par", "f", "chol", "cholprop", "yprop", "gamprop",
                     "fprop")) {
        expect_bits(res[[name]], state[[name]],
                    label = paste(row$what, name))
      }
    }
    moved <- which(res$parprop != state$par)
    expect_identical(length(moved), as.integer(row$chosen), label = row$what)
  }
})

test_that("an unchanged state is rebuilt and accepted, lower triangle and all", {
  state <- initialised(bq_test_cases()$all_fixed)
  res <- run_stage("mhcov_", state)$result
  expect_bits(res$par, state$par)
  expect_bits(res$f, state$f)
  expect_bits(res$chol, res$cholprop)
  expect_bits(res$chol[lower.tri(res$chol)],
              state$cholprop[lower.tri(state$cholprop)])
})

test_that("without loci a proposal inside the bounds is always accepted", {
  state <- initialised(bq_test_cases()$no_loci)
  for (seed in 1:3) {
    res <- run_stage("mhcov_", state, seed = seed)$result
    expect_bits(res$par, res$parprop)
    expect_identical(sum(res$par != state$par), 1L)
    expect_bits(res$chol, res$cholprop)
  }
})

test_that("mhcov_ reports a failed factorisation once and still decides", {
  state <- initialised(bq_test_cases()$singular_fixed)
  out <- run_stage("mhcov_", state, seed = 8)
  expect_identical(out$labels, bq_labels[["factor"]])
  expect_identical(out$random_seed, bq_seed_after(8, function() runif(3)))
})

test_that("mhcov_ passes over zero gamma sums silently, keeping fprop", {
  state <- initialised(bq_test_cases()$tiny_shape)
  state$fprop[] <- seq_along(state$fprop) + 0.5
  out <- run_stage("mhcov_", state)
  expect_identical(out$labels, character(0))
  res <- out$result
  zero <- 0
  for (i in 1:3) for (l in 1:5) {
    k <- seq_len(state$nal[l])
    if (all(res$gamprop[i, l, k] == 0)) {
      zero <- zero + 1
      expect_bits(res$fprop[i, l, k], state$fprop[i, l, k])
    }
  }
  expect_gt(zero, 0)
})

test_that("mhzed_ draws npop * nal normals and one uniform per locus", {
  state <- initialised(bq_make_case(2, 3, c(2, 0, 3), seed = 41))
  out <- run_stage("mhzed_", state)
  expect_identical(out$random_seed, bq_seed_after(state$seed, function() {
    rnorm(4); runif(1); runif(1); rnorm(6); runif(1)
  }))
  expect_identical(out$labels, rep(bq_labels[["latent_zero"]], 2))

  no_loci <- initialised(bq_test_cases()$no_loci)
  out <- run_stage("mhzed_", no_loci, seed = 9)
  expect_identical(out$random_seed, bq_seed_after(9))
  expect_bits(out$result$x, no_loci$x)

  empty <- bq_make_case(0, 3, c(1, 2, 0))
  out <- run_stage("mhzed_", empty, seed = 9)
  expect_identical(out$random_seed, bq_seed_after(9, function() runif(3)))
  expect_identical(out$labels, character(0))
})

# One population, one locus, two alleles; the first allele's latent value is
# so low that its proposed gamma value, hence frequency, is exactly 0.
ieee_state <- function(z, x = c(-40, 0)) {
  state <- bq_make_case(1, 1, 2, x = array(x, c(1, 1, 2)), seed = 42)
  state$z[] <- as.integer(z)
  state$f[] <- c(0.5, 0.5)
  state$fprop[] <- c(0.25, 0.75)
  state$chol[] <- 1
  state
}

test_that("a positive count on a zero frequency rejects, a zero count accepts", {
  reject <- ieee_state(z = c(3, 2))
  res <- run_stage("mhzed_", reject)$result
  expect_bits(res$fprop[1, 1, ], c(0, 1))
  expect_bits(res$x, reject$x)
  expect_bits(res$f, reject$f)

  accept <- ieee_state(z = c(0, 2))
  res <- run_stage("mhzed_", accept)$result
  expect_bits(res$x, res$xprop)
  expect_bits(res$f, res$fprop)
})

test_that("a zero sum in mhzed_ prints AAA once and keeps the old fprop", {
  state <- ieee_state(z = c(1, 1), x = c(-40, -40))
  out <- run_stage("mhzed_", state)
  expect_identical(out$labels, bq_labels[["latent_zero"]])
  res <- out$result
  expect_bits(res$gamprop[1, 1, ], c(0, 0))
  expect_bits(res$fprop, state$fprop)
  accepted <- bq_same_bits(res$x, res$xprop)
  expect_bits(res$f, if (accepted) state$fprop else state$f)
})
