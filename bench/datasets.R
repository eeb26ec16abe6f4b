# Data sets of the sizes users meet, and the argument list of one compiled
# chain call over them.  Everything is simulated from a fixed seed so that
# every run of the benchmark times the same inputs.

# Counts drawn from Dirichlet frequencies, 2 * `nind` gene copies per
# population and locus; distances between random sites in the unit square.
make_dataset <- function(npop, nal, nind = 25, seed = 1) {
  set.seed(seed)
  nloc <- length(nal)
  nalmax <- max(nal)
  z <- array(0L, c(npop, nloc, nalmax))
  for (l in seq_len(nloc)) {
    for (i in seq_len(npop)) {
      g <- stats::rgamma(nal[l], 1)
      z[i, l, seq_len(nal[l])] <- stats::rmultinom(1, 2 * nind, g / sum(g))
    }
  }
  sites <- matrix(stats::runif(2 * npop), npop, 2)
  list(npop = npop, nloc = nloc, nal = as.integer(nal), nalmax = nalmax,
       z = z, dist1 = as.matrix(stats::dist(sites)),
       x = array(stats::rnorm(npop * nloc * nalmax), c(npop, nloc, nalmax)))
}

# The sizes of the main table.
benchmark_sizes <- function() {
  set.seed(42)
  list(
    microsatellite = list(npop = 20, nal = sample(10:20, 10, replace = TRUE)),
    snp = list(npop = 30, nal = rep(2L, 1000)),
    populations = list(npop = 150, nal = rep(10L, 10))
  )
}

# Starting state: shape fixed (the gamma quantile's cost depends on it);
# scale, power and nugget updated, far enough from their bounds that no
# proposal within a timed call can leave the support.  Each of them moves by
# less than 0.01 per iteration, so `nit` below 50 keeps every proposal
# inside, and every iteration makes the same host calls.
bench_start <- function(shape) {
  list(par = c(shape, 0.5, 1, 1, 0.5),
       upper = c(shapemax = 10, scale1max = 10, scale2max = 10,
                 powermax = 2, nuggetmax = 1),
       updpar = c(0L, 1L, 0L, 1L, 1L),
       modtype = 2L)
}
max_safe_nit <- 49L

# Number of (population, allele) elements: each update transforms all of
# them once per iteration.
n_elements <- function(d) d$npop * sum(d$nal)

# The 33 arguments of one run of `nit` iterations saving one sample.
chain_args <- function(d, start, nit) {
  n <- d$npop * d$nloc * d$nalmax
  nsave <- 1L
  list(npop = as.integer(d$npop), nloc = as.integer(d$nloc), nal = d$nal,
       nalmax = as.integer(d$nalmax), z = d$z, dist1 = d$dist1,
       dist2 = d$dist1, partrace = double(5 * nsave), par = start$par,
       parprop = double(5), nit = as.integer(nit), thin = as.integer(nit),
       f = double(n), fprop = double(n), gam = double(n), gamprop = double(n),
       y = double(n), yprop = double(n), x = as.double(d$x),
       xprop = double(n), chol = double(d$npop^2),
       cholprop = double(d$npop^2), spare = 0L,
       shapemax = start$upper[[1]], scale1max = start$upper[[2]],
       scale2max = start$upper[[3]], powermax = start$upper[[4]],
       nuggetmax = start$upper[[5]], xtrace = double(5 * nsave),
       fsamp = double(n * nsave), updpar = start$updpar,
       xsamp = double(n * nsave), modtype = start$modtype)
}

run_chain <- function(args) {
  do.call(.C, c(list("tangle_"), args, list(NAOK = TRUE, PACKAGE = "Brannoquil")))
}
