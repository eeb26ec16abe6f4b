# The partially centred covariance moves against today's adaptive sampler
# on small data, side by side in one run: the same data, the same
# dispersed starts and seeds, the same iterations, four chains per fit,
# every chain of a data set on the same pool of cores at once.  Each
# configuration is fitted `reps` times (chain seeds differ between
# replicates, not between configurations), since an ESS of four chains
# wanders by tens of per cent.
#
#   Rscript bench/partial.R
#
# Rewrites bench/partial.md.  The package is installed into bench/build/lib
# unless BRANNOQUIL_BENCH_LIB names a library that holds it;
# BRANNOQUIL_BENCH_QUICK=1 runs a quarter of the iterations and one
# replicate; BRANNOQUIL_BENCH_CORES sets the cores (default 6).

source(file.path(local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file[1]) else "bench"
}), "mcmc-common.R"))
study <- list(
  name = "partial",
  title = "Partially centred covariance moves on small data: today's adaptive sampler against them",
  prior = "rate",
  configs = list(today = list(), partial = list(partial_copies = 20),
                 `partial + joint` = list(partial_copies = 20, joint_non_centred = 1)),
  extra = list(), extra_nancycats = character(0),
  configurations = function() paste(
    "`today` is the present default configuration; `partial` holds the partially centred field (each element",
    "centred by copies / (copies + 20)) in every move that would hold x; `partial + joint` adds one joint move of",
    "every parameter per iteration."))

source(file.path(bench_directory(), "configurations.R"))
