# The samplers a chain can run: "fixed", the original chain (tangle_), and
# "adaptive", the general sampler (bq_sample_) with tuned scales, centred
# covariance moves and column-wise latent moves. The general sampler's
# configuration and adaptation state are numeric vectors whose positions
# the compiled code fixes; they are named here and travel with the chain
# state, so checkpoints and continuations carry them.

bq_sampler_names <- c("adaptive", "fixed")

bq_match_sampler <- function(sampler) {
  if (identical(sampler, bq_sampler_names)) return("adaptive")
  if (!is.character(sampler) || length(sampler) != 1L || !sampler %in% bq_sampler_names) {
    bq_abort("sampler", 'must be "adaptive" or "fixed".')
  }
  sampler
}

# Positions of the configuration vector, in the compiled code's order.
bq_config_names <- c("warmup", "batch", "adapt", "log_scale", "latent_kind",
                     "latent_block", "centred_rounds", "centred_start",
                     "reject_faults", "target_parameter", "target_latent",
                     "shape_weight", "max_adapt_step", "shape_moves",
                     "shape_stretch", "transform", "joint_rounds",
                     "joint_non_centred", "partial_copies", "rng",
                     "shape_map")

# Entries added after the first stored configurations, in the order they
# were appended, with the value that gives the chain such a configuration
# ran: R's calls for the transform, no joint or partially centred moves,
# R's random stream, R's calls in the centred shape move.
bq_config_additions <- c(transform = 0, joint_rounds = 0, joint_non_centred = 0,
                         partial_copies = 0, rng = 0, shape_map = 0)

# Where the general sampler's draws come from (the configuration's `rng`):
# R's generator, in order on the calling thread (chains made before the
# counter-based generator, and the fixed chain's configuration), or a
# counter-based generator (Philox4x32-10) whose every draw is a function of
# a key and of what the draw is for, so that the thread that needs a draw
# makes it. The key is drawn from R's stream when the chain starts and kept
# in the adaptation state (its header's `key1` and `key2`).
bq_rng_codes <- c(R = 0, counter = 1)

# A configuration stored before some of the entries existed (a fit or a
# checkpoint of an earlier version) gets them with the values of
# bq_config_additions, so that such a chain continues bit for bit.
# Anything else is returned as it is, for the state's checks to judge.
bq_upgrade_config <- function(config) {
  n <- length(config)
  first <- length(bq_config_names) - length(bq_config_additions)
  before <- bq_config_names[seq_len(n)]
  if (!is.double(config) || n < first || n >= length(bq_config_names) ||
      !(is.null(names(config)) || identical(names(config), before))) {
    return(config)
  }
  missing <- bq_config_names[-seq_len(n)]
  stats::setNames(c(unname(config), bq_config_additions[missing]), bq_config_names)
}

# Header of the adaptation state, then blocks of one entry per move.
bq_adapt_header <- c("iterations", "initialised", "batches", "factor_faults",
                     "zero_sum_faults", "ratio_faults", "key1", "key2")
bq_adapt_blocks <- c("scale", "batch_accepted", "batch_proposed",
                     "warmup_accepted", "warmup_proposed", "accepted", "proposed")

# Adaptation batches: long enough for a rate, short enough that the scales
# settle within a few thousand iterations.
bq_batch_length <- 50L

#' Configuration of the adaptive sampler
#'
#' * Warm-up: the first `warmup` iterations adapt, in batches of 50, each
#'   scale by a Robbins-Monro step of min(0.25, 1/sqrt(batch)) on its log
#'   towards an acceptance of 0.44 (one-dimensional parameter moves) or 0.57
#'   (Langevin moves of latent columns of `npop` values); after the warm-up
#'   nothing changes.
#' * Parameters move on their log scale (the nugget on its own scale, as it
#'   may be 0), by normal steps, so distances in any unit mix alike.
#' * Centred moves (one of the shape, stretching every gamma value by
#'   shape'/shape so that the frequencies stay and the gamma values follow
#'   their mean; then two rounds over scale1, scale2, power and nugget)
#'   begin after the first quarter of the warm-up: from a latent
#'   field that starts at zero they would first drive the covariance
#'   towards singularity.
#' * Latent moves are Langevin proposals of one allele column at a time:
#'   a step along the gradient of the log posterior (cheap, since the
#'   transform's derivative is dnorm(y) / dgamma(G, shape)) plus normal
#'   noise. Measured on the example against random walks of the latent
#'   values, of the correlated values and Crank-Nicolson proposals, at the
#'   same cost, they gave the slowest parameter about 1.7 times the
#'   effective sample size.
#' * Joint centred moves (`joint_rounds` per iteration, after the
#'   one-parameter centred rounds) step scale1, scale2, power and nugget
#'   together by N(0, lambda^2 Sigma) on their log scales (the nugget on its
#'   own), Sigma the covariance of the updated parameters over the warm-up
#'   draws after the centred moves began (restarted at mid-warm-up), taken
#'   given the shape; lambda tunes towards an acceptance of 0.25. Sigma and
#'   lambda change only at batch ends and freeze after the warm-up. On 18
#'   populations x 12 loci they about doubled the smallest ESS per second
#'   (bench/joint.md). Joint non-centred moves of every updated parameter
#'   (`joint_non_centred`, off by default) cost a rebuild of every
#'   frequency each.
#' * Partially centred moves (`partial_copies`, off by default): with
#'   `partial_copies = c > 0`, the moves that would hold the latent values x
#'   hold instead z = W y + (I - W) x, each element weighted by
#'   copies / (copies + c) of its population and locus, so that where many
#'   copies pin the correlated value y down it stays, and where few do the
#'   whitened value stays. On eHGDP they let the scale and power take steps
#'   2 to 3 times as long and raised the ESS of shape and power 3 to 10
#'   times, but not that of the nugget, the slowest parameter there; on
#'   small data they do not pay (bench/partial.md).
#' * A proposal that meets a numerical fault is rejected.
#' * Gamma values come from R's calls or from a table of the transform, as
#'   `transform` ("exact" or "table") says; see [bq_transform()]. With the
#'   table, the centred shape move (`shape_map`) takes each proposal's
#'   correlated values from a map of the old ones built for it (769 nodes)
#'   instead of a gamma distribution function and a normal quantile per
#'   element.
#' * Random numbers come from the counter-based generator (`rng`, see
#'   `bq_rng_codes`), and sums over loci are added in fixed blocks of loci,
#'   so that every thread makes its own draws and the chain is the same on
#'   any number of threads.
#' @noRd
bq_adaptive_config <- function(warmup, overrides = NULL, transform = "exact") {
  cfg <- c(warmup = warmup, batch = bq_batch_length, adapt = 1, log_scale = 1,
           latent_kind = 3, latent_block = 1, centred_rounds = 2,
           centred_start = warmup %/% 4, reject_faults = 1,
           target_parameter = 0.44, target_latent = 0.57, shape_weight = -1,
           max_adapt_step = 0.25, shape_moves = 1, shape_stretch = 1,
           transform = bq_transform_codes[[transform]],
           joint_rounds = bq_joint_defaults[["joint_rounds"]],
           joint_non_centred = bq_joint_defaults[["joint_non_centred"]],
           partial_copies = 0, rng = bq_rng_codes[["counter"]], shape_map = 1)
  if (length(overrides)) cfg[names(overrides)] <- unlist(overrides)
  stopifnot(identical(names(cfg), bq_config_names))
  storage.mode(cfg) <- "double"
  cfg
}

# Joint moves per iteration of a new chain: centred rounds (cheap: a
# factorisation each) and non-centred moves (a rebuild of every frequency
# each).
bq_joint_defaults <- c(joint_rounds = 4, joint_non_centred = 0)

# The general sampler configured as the fixed chain: uniform steps of 0.01
# on every parameter and normal steps of sd 0.01 on whole loci, no centred
# moves, no adaptation, the original acceptance rule, R's random stream.
bq_fixed_config <- function() {
  bq_adaptive_config(0, list(adapt = 0, log_scale = 0, latent_kind = 0,
                             latent_block = 0, centred_rounds = 0,
                             reject_faults = 0, shape_weight = -1,
                             joint_rounds = 0, joint_non_centred = 0,
                             rng = bq_rng_codes[["R"]]))
}

# Starting scales: a tenth of a log unit for the parameters (the nugget
# 0.05 on its own scale), 0.3 for a column of latent values (whose prior
# sd is 1), or `step` for every move.  A configuration with joint moves
# gets their block after the per-move blocks, zero (its scales are set
# when its covariance is first estimated).
bq_adapt_new <- function(nloc, step = NULL, config = NULL, npar = length(bq_parameter_names)) {
  adapt <- matrix(0, bq_move_count(nloc, npar), length(bq_adapt_blocks))
  # The nugget comes last.
  par_scale <- c(rep(0.3, npar - 1L), 0.05)
  adapt[, 1] <- if (is.null(step)) c(par_scale, par_scale, rep(0.3, nloc)) else step
  c(stats::setNames(double(length(bq_adapt_header)), bq_adapt_header), as.vector(adapt),
    double(bq_joint_block_length(config, npar)))
}

# Moves the adaptation state keeps: the non-centred and the centred move of
# each of the npar parameters, then the latent moves of each locus.
bq_move_count <- function(nloc, npar = length(bq_parameter_names)) 2L * npar + nloc

# The joint moves' block (JointEntry in adapt.h): two moves' counters, the
# draws, two flags, npar means, npar x npar sums of products and an
# npar x npar factor.
bq_joint_moves <- c("centred", "non-centred")
bq_joint_block_size <- function(npar) {
  length(bq_joint_moves) * length(bq_adapt_blocks) + 3L + npar + 2L * npar^2
}

bq_joint_on <- function(config) {
  !is.null(config) && length(config) == length(bq_config_names) &&
    (config[["joint_rounds"]] > 0 || config[["joint_non_centred"]] > 0)
}

bq_joint_block_length <- function(config, npar = length(bq_parameter_names)) {
  if (bq_joint_on(config)) bq_joint_block_size(npar) else 0L
}

bq_adapt_length <- function(nloc, config = NULL, npar = length(bq_parameter_names)) {
  length(bq_adapt_header) + length(bq_adapt_blocks) * bq_move_count(nloc, npar) +
    bq_joint_block_length(config, npar)
}

# Per-move table of the adaptation state: kind, target, scale, and the
# acceptance counts and rates of the warm-up and of the iterations after it.
bq_adaptation_table <- function(adapt, layout, pars = bq_parameter_names) {
  nloc <- layout$nloc
  npar <- length(pars)
  per_move <- length(bq_adapt_header) + length(bq_adapt_blocks) * bq_move_count(nloc, npar)
  m <- matrix(adapt[(length(bq_adapt_header) + 1L):per_move], bq_move_count(nloc, npar),
              dimnames = list(NULL, bq_adapt_blocks))
  kind <- rep(c("non-centred", "centred", "latent"), c(npar, npar, nloc))
  what <- c(pars, pars, layout$loci)
  rate <- function(a, p) ifelse(p > 0, a / p, NA_real_)
  tab <- data.frame(move = kind, target = what, scale = m[, "scale"],
                    proposed = m[, "proposed"],
                    acceptance = rate(m[, "accepted"], m[, "proposed"]),
                    warmup_proposed = m[, "warmup_proposed"],
                    warmup_acceptance = rate(m[, "warmup_accepted"], m[, "warmup_proposed"]),
                    stringsAsFactors = FALSE)
  if (length(adapt) >= per_move + bq_joint_block_size(npar)) {
    j <- matrix(adapt[per_move + seq_len(2L * 7L)], 7L,
                dimnames = list(bq_adapt_blocks, NULL))
    tab <- rbind(tab, data.frame(
      move = paste("joint", bq_joint_moves), target = "covariance", scale = j["scale", ],
      proposed = j["proposed", ], acceptance = rate(j["accepted", ], j["proposed", ]),
      warmup_proposed = j["warmup_proposed", ],
      warmup_acceptance = rate(j["warmup_accepted", ], j["warmup_proposed", ]),
      stringsAsFactors = FALSE))
  }
  used <- tab$proposed > 0 | tab$warmup_proposed > 0
  tab <- tab[used, , drop = FALSE]
  rownames(tab) <- NULL
  tab
}

# Faults counted by the general sampler, as the diagnostics count them.
bq_adapt_faults <- function(adapt) {
  c(factorisation = adapt[["factor_faults"]],
    zero_sum = adapt[["zero_sum_faults"]],
    ratio = adapt[["ratio_faults"]])
}
