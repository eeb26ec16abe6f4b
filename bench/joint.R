# The joint centred move of the covariance parameters against today's
# adaptive sampler, side by side in one run: the same data, the same
# dispersed starts and seeds, the same iterations, four chains per fit,
# every chain of a data set on the same pool of cores at once.  Each
# configuration is fitted `reps` times (chain seeds differ between
# replicates, not between configurations), since an ESS of four chains
# wanders by tens of per cent.
#
#   Rscript bench/joint.R
#
# Rewrites bench/joint.md.  The package is installed into bench/build/lib
# unless BRANNOQUIL_BENCH_LIB names a library that holds it;
# BRANNOQUIL_BENCH_QUICK=1 runs a quarter of the iterations and one
# replicate; BRANNOQUIL_BENCH_CORES sets the cores (default 6).

source(file.path(local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file[1]) else "bench"
}), "mcmc-common.R"))
study <- list(
  name = "joint",
  title = "Joint centred move of the covariance parameters: today's adaptive sampler against the joint move",
  prior = "scale",
  # Today's configuration is the new one with the joint moves off.
  configs = list(today = list(joint_rounds = 0, joint_non_centred = 0), joint = list()),
  # Also measured on the simulated data: more centred rounds, and a joint
  # non-centred move per iteration (a rebuild of every frequency each).
  extra = list(`joint, 8 rounds` = list(joint_rounds = 8),
               `joint + non-centred` = list(joint_non_centred = 1)),
  extra_nancycats = "joint + non-centred",
  # Read once the package is loaded.
  configurations = function() sprintf(paste(
    "`today` is the present default configuration with the joint moves off (`joint_rounds = 0`); `joint` is the",
    "new default (`joint_rounds = %d` joint centred moves of scale(s), power and nugget per iteration, after the",
    "one-parameter centred rounds)."), Brannoquil:::bq_joint_defaults[["joint_rounds"]]))

source(file.path(bench_directory(), "configurations.R"))
