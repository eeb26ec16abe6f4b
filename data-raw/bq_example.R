# Builds data/bq_example.rda: a small study simulated from the model, where
# geography shapes the allele frequencies and the environment does not.
# Run from the package root with the package installed:
#   Rscript data-raw/bq_example.R

library(Brannoquil)

set.seed(20240611)
npop <- 12
nloc <- 8
pops <- sprintf("P%02d", seq_len(npop))
coords <- cbind(x = round(stats::runif(npop, 0, 2), 3),
                y = round(stats::runif(npop, 0, 2), 3))
rownames(coords) <- pops
# An environmental gradient unrelated to position, e.g. a standardised
# temperature.
env <- stats::setNames(round(stats::rnorm(npop), 3), pops)
dist2 <- abs(outer(env, env, "-"))
nal <- sample(2:6, nloc, replace = TRUE)

sim <- bq_simulate(coords, nloc = nloc, nal = nal,
                   par = c(shape = 1, scale1 = 0.8, power = 1, nugget = 0.1),
                   size = 40, model = "dist1")

loci <- sprintf("L%d", seq_len(nloc))
named <- function(a) {
  dimnames(a)[[2]] <- loci
  a
}
par <- sim$par
par[["scale2"]] <- NA_real_

bq_example <- list(
  counts = named(sim$counts),
  dist1 = sim$dist1,
  dist2 = dist2,
  coords = coords,
  env = env,
  par = par,
  model = "dist1",
  size = sim$size[1, 1],
  x = named(sim$x),
  freq = named(sim$freq)
)
save(bq_example, file = "data/bq_example.rda", compress = "xz", version = 2)
