# Small data sets for the tests of several chains and of model comparison.

# Six populations, three biallelic loci, and bounds a few sampler steps
# wide on the two updated parameters, so that chains of a few thousand
# iterations mix well.
bq_easy_chains <- function(nit, chains = 4, seed = 1, ...) {
  sim <- bq_simulate(6, nloc = 3, nal = 2,
                     par = c(shape = 1, scale1 = 0.3, power = 0.02,
                             nugget = 0.02),
                     size = 10, seed = 1)
  bq_chains(sim$counts, sim$dist1, chains = chains, nit = nit, thin = 5,
            update = c("power", "nugget"),
            bounds = c(power = 0.05, nugget = 0.05),
            start = c(power = 0.025, nugget = 0.025), seed = seed, ...)
}

# Counts drawn with a strong effect of geography (dist1) and an unrelated
# "environmental" distance (dist2).
bq_simulate_first_distance <- function(npop = 15, nloc = 10) {
  withr::with_seed(5, {
    coords <- cbind(x = stats::runif(npop), y = stats::runif(npop))
    env <- stats::rnorm(npop)
  })
  sim <- bq_simulate(coords, nloc = nloc, nal = 3,
                     par = c(shape = 1, scale1 = 0.3, power = 1, nugget = 0.05),
                     size = 40, model = "dist1", seed = 2)
  sim$dist2 <- abs(outer(env, env, "-"))
  dimnames(sim$dist2) <- dimnames(sim$dist1)
  sim
}
