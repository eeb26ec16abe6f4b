# Posterior predictive check: does a fitted chain reproduce the pairwise
# differentiation of the data? Counts are redrawn from the sampled
# frequencies with the observed sample sizes, so that the replicated Fst
# carries the same sampling noise as the observed one and the two can be
# compared pair by pair.

#' Posterior predictive check of pairwise differentiation
#'
#' Replicates the data from the fitted model and compares the pairwise
#' differentiation of the replicates with that of the observed counts.
#'
#' For each posterior sample used, new counts are drawn for every population
#' i and locus l from a multinomial distribution with the observed number of
#' allele copies `n_il` (the sum of the observed counts of that population
#' and locus) and the sample's frequencies of that population and locus.
#' Hudson's pairwise Fst (a ratio of averages over loci) of the sample
#' frequencies of the observed counts is then set against the Fst of each
#' replicated count set.
#'
#' Per pair of populations the result gives the replicated mean and 90%
#' interval (5% and 95% quantiles), the upper tail probability
#' `p_upper = P(Fst_rep >= Fst_obs)` and the two-sided
#' `p_two_sided = min(1, 2 * min(P(Fst_rep >= Fst_obs), P(Fst_rep <= Fst_obs)))`.
#' A small `p_upper` says the model makes the pair too similar; a large one
#' (small `P(<=)`) that it makes them too different.
#'
#' Two overall statistics summarise all pairs:
#' * `mean_fst`: the mean pairwise Fst, which checks the overall level of
#'   differentiation; its tail probability is two-sided.
#' * `deviation`: the mean over pairs of the squared standardised deviation
#'   `((Fst - m) / s)^2`, with `m` and `s` the mean and standard deviation
#'   of the replicated Fst of the pair. It checks the pattern: whether the
#'   pairs the model places close (or far) are the ones that differ little
#'   (or much). A replicate scores about 1; its tail probability is the
#'   upper one, `P(deviation_rep >= deviation_obs)`.
#'
#' The observed data were used to fit the chain, so posterior predictive
#' tail probabilities gather towards 0.5 and fewer than 10% of the pairs
#' usually fall outside their 90% interval even when the model fits; many
#' more than 10% point to a misfit. The pairs are not independent of each
#' other, so neither is their count. As the frequencies of every population
#' follow its own counts, the observed Fst usually sit closer to the
#' replicated means than the replicates do (a deviation well below 1, with
#' an upper tail probability near 1); the check is made to catch a model
#' whose frequencies cannot follow the data, such as one that holds the
#' differentiation too low or too high.
#'
#' @param fit A `bq_chain` from [bq_run()] or a `bq_chains` from
#'   [bq_chains()], run with `store = "samples"` or `"bounded"`. The
#'   samples after the warm-up are used, those of all chains pooled.
#' @param draws Number of posterior samples to replicate the data from:
#'   evenly spaced over the kept samples when more are available, all of
#'   them when fewer.
#' @param seed `NULL` to draw from the current random stream (and advance
#'   it), or a whole number: the replicates are then drawn after
#'   `set.seed(seed)` and the caller's random state is restored afterwards.
#' @param discrepancy The discrepancy compared; only `"fst"` (pairwise
#'   Fst) for now.
#' @return An object of class `bq_ppc`, a list with
#'   * `pairs`: a data frame with one row per pair of populations: `pop1`,
#'     `pop2`, the distances of the pair (`dist1`, and `dist2` when the fit
#'     has a second distance; their names are in `settings$distances`),
#'     `observed` Fst, `replicated` mean, the 5% and 95% replicated
#'     quantiles `q05` and `q95`, `p_upper` and `p_two_sided`;
#'   * `overall`: a data frame with rows `mean_fst` and `deviation` and
#'     columns `observed`, `replicated` (mean), `q05`, `q95`, `p` and `tail`;
#'   * `replicated`: the draws x pairs matrix of replicated Fst;
#'   * `settings`: the discrepancy, the number of draws used and available,
#'     the seed, the model, the distance names, the chain and iteration
#'     of every draw (`used`) and, when the distances were computed from
#'     coordinates, where the populations are (`sites`).
#' @seealso [autoplot.bq_ppc()] to see the check.
#' @examples
#' set.seed(1)
#' fit <- bq_run(bq_example$counts, bq_example$dist1, bq_example$dist2,
#'               nit = 200, thin = 2, model = "dist1", progress = FALSE,
#'               names = c("geography", "environment"))
#' chk <- bq_ppc(fit, draws = 50, seed = 1)
#' chk
#' head(chk$pairs)
#' chk$overall
#' @export
bq_ppc <- function(fit, draws = 200, seed = NULL, discrepancy = "fst") {
  bq_force_arguments(c("fit", "draws", "seed", "discrepancy"))
  chains <- bq_ppc_chains(fit)
  draws <- bq_whole_number(draws, "draws", lower = 1)
  if (!is.null(seed)) seed <- bq_resolve_seed(seed)
  if (!identical(discrepancy, "fst")) {
    bq_abort("discrepancy", 'must be "fst", not ', bq_describe(discrepancy), ".")
  }
  used <- bq_ppc_pick(chains, draws)
  first <- chains[[1L]]
  lay <- first$layout
  if (lay$npop < 2L) {
    bq_abort("fit", "has one population; pairwise differentiation needs two or more.")
  }
  z <- first$state$args$z[, , seq_len(lay$nalmax), drop = FALSE]
  dimnames(z) <- bq_slot_dimnames(lay)
  size <- apply(z, c(1L, 2L), sum)
  pairs <- utils::combn(lay$npop, 2L)
  cell <- pairs[1L, ] + (pairs[2L, ] - 1L) * lay$npop
  fst_of <- function(counts) {
    bq_pairwise_fst(bq_sample_frequencies(counts, lay$nal))[cell]
  }
  observed <- fst_of(z)

  replicate_all <- function() {
    tick <- progressr::progressor(steps = nrow(used))
    out <- matrix(NA_real_, nrow(used), length(cell))
    for (r in seq_len(nrow(used))) {
      f <- bq_samples_one(bq_chain_samples(chains[[used$chain[r]]], "freq"), used$sample[r])
      out[r, ] <- fst_of(bq_draw_counts(f, size, lay$nal))
      tick()
    }
    out
  }
  rep <- if (is.null(seed)) replicate_all() else bq_with_rng({
    set.seed(seed)
    replicate_all()
  })
  colnames(rep) <- paste(lay$pops[pairs[1L, ]], lay$pops[pairs[2L, ]], sep = ":")

  structure(list(
    pairs = bq_ppc_pairs(first, pairs, cell, observed, rep),
    overall = bq_ppc_overall(observed, rep),
    replicated = rep,
    settings = list(discrepancy = discrepancy, draws = nrow(used),
                    available = attr(used, "available"), seed = seed,
                    model = first$settings$model,
                    distances = bq_distance_names(fit),
                    used = used[c("chain", "iteration")], sites = lay$sites)),
    class = "bq_ppc")
}

# The chains whose frequency samples are replicated from.
bq_ppc_chains <- function(fit) {
  chains <- if (inherits(fit, "bq_chain")) list(fit) else
    if (inherits(fit, "bq_chains")) fit$chains else
    bq_abort("fit", "must be a bq_chain (from bq_run()) or bq_chains (from ",
             "bq_chains()), not ", bq_describe(fit), ".")
  none <- vapply(chains, function(ch) is.null(.subset2(ch, "freq")), logical(1))
  if (any(none)) {
    ch <- chains[[which(none)[1L]]]
    bq_abort("fit", "kept no frequency samples in memory (it was run with store = \"",
             ch$settings$store, "\")", bq_file_hint(ch), "; rerun it with store = ",
             "\"samples\" or \"bounded\".")
  }
  chains
}

# Chain, sample position and iteration of the kept samples used: all of
# them, or `draws` spread evenly over the pooled chains.
bq_ppc_pick <- function(chains, draws) {
  kept <- do.call(rbind, lapply(seq_along(chains), function(j) {
    keep <- bq_values_kept(chains[[j]])
    data.frame(chain = rep(j, sum(keep)), sample = which(keep),
               iteration = bq_values_times(chains[[j]])[keep])
  }))
  n <- nrow(kept)
  if (!n) {
    bq_abort("fit", sprintf(paste0(
      "has no saved samples after the warm-up (iterations up to %d): run it ",
      "longer."), bq_warmup_length(chains[[1L]])))
  }
  pick <- if (n > draws) round(seq(1, n, length.out = draws)) else seq_len(n)
  out <- kept[pick, , drop = FALSE]
  rownames(out) <- NULL
  structure(out, available = n)
}

# Per-pair table. A second distance is shown only when the fit has one: a
# chain without it carries a zero matrix in its place.
bq_ppc_pairs <- function(chain, pairs, cell, observed, rep) {
  lay <- chain$layout
  args <- chain$state$args
  out <- data.frame(pop1 = lay$pops[pairs[1L, ]], pop2 = lay$pops[pairs[2L, ]])
  if (is.null(chain$settings$distances)) {
    out$dist1 <- args$dist1[cell]
    if (any(args$dist2 != 0)) out$dist2 <- args$dist2[cell]
  } else {
    # A model of its own layout: a column per distance it uses.
    for (code in bq_fit_distances(chain)) out[[code]] <- bq_fit_matrix(chain, code)[cell]
  }
  q <- bq_column_quantiles(rep)
  tails <- bq_tail_probabilities(rep, observed)
  out <- cbind(out, observed = observed, replicated = unname(colMeans(rep, na.rm = TRUE)),
               q05 = q[1L, ], q95 = q[2L, ], p_upper = tails$upper,
               p_two_sided = tails$two_sided)
  rownames(out) <- NULL
  out
}

# Mean pairwise Fst and mean squared standardised deviation, observed and
# per replicate. Pairs whose replicates do not vary carry no information
# on the deviation and are left out of it.
bq_ppc_overall <- function(observed, rep) {
  ok <- is.finite(observed)
  m <- colMeans(rep, na.rm = TRUE)
  s <- apply(rep, 2L, stats::sd, na.rm = TRUE)
  dev_ok <- ok & is.finite(s) & s > 0
  deviation <- function(v) {
    v <- matrix(v, ncol = length(observed))[, dev_ok, drop = FALSE]
    rowMeans(sweep(sweep(v, 2L, m[dev_ok]), 2L, s[dev_ok], "/")^2, na.rm = TRUE)
  }
  obs <- c(mean_fst = mean(observed[ok]), deviation = deviation(observed))
  reps <- cbind(mean_fst = rowMeans(rep[, ok, drop = FALSE], na.rm = TRUE),
                deviation = deviation(rep))
  q <- bq_column_quantiles(reps)
  tails <- bq_tail_probabilities(reps, obs)
  data.frame(observed = obs, replicated = colMeans(reps, na.rm = TRUE),
             q05 = q[1L, ], q95 = q[2L, ],
             p = c(tails$two_sided[1L], tails$upper[2L]),
             tail = c("two-sided", "upper"), row.names = names(obs))
}

bq_column_quantiles <- function(m, probs = c(0.05, 0.95)) {
  apply(m, 2L, function(v) {
    if (all(is.na(v))) return(rep(NA_real_, length(probs)))
    stats::quantile(v, probs, names = FALSE, na.rm = TRUE)
  })
}

# Tail probabilities of observed values among the replicates of each
# column; NA where either side is missing.
bq_tail_probabilities <- function(rep, observed) {
  tail <- function(op) {
    hit <- sweep(rep, 2L, observed, op)
    p <- colMeans(hit, na.rm = TRUE)
    p[!is.finite(observed) | is.nan(p)] <- NA_real_
    p
  }
  upper <- tail(">=")
  lower <- tail("<=")
  list(upper = unname(upper), two_sided = unname(pmin(1, 2 * pmin(upper, lower))))
}

#' Print a posterior predictive check
#'
#' The print tells how many pairs of populations lie outside their 90%
#' replicated interval (against the 10% a perfect calibration would give),
#' the overall tail probabilities and the worst-fitting pairs. See
#' [autoplot.bq_ppc()] for its pictures.
#'
#' @param x A `bq_ppc` from [bq_ppc()].
#' @param worst Number of worst-fitting pairs (smallest two-sided tail
#'   probability) printed.
#' @param ... Not used.
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' fit <- bq_run(bq_example$counts, bq_example$dist1, bq_example$dist2,
#'               nit = 200, thin = 2, progress = FALSE,
#'               names = c("geography", "environment"))
#' chk <- bq_ppc(fit, draws = 50, seed = 1)
#' print(chk, worst = 3)
#' @name bq_ppc-methods
NULL

#' @rdname bq_ppc-methods
#' @export
print.bq_ppc <- function(x, worst = 5, ...) {
  worst <- bq_whole_number(worst, "worst", lower = 0)
  st <- x$settings
  nm <- st$distances
  p <- x$pairs
  cat(sprintf("Posterior predictive check of pairwise Fst: %d draws, model \"%s\" (%s)\n",
              st$draws, st$model, bq_model_labels(st$model, nm)))
  known <- !is.na(p$observed) & !is.na(p$q05)
  out <- bq_ppc_outside(p)
  cat(sprintf(paste0("%d of %d pairs (%.0f%%) lie outside their 90%% replicated ",
                     "interval (about 10%% or fewer expected if the model fits)\n"),
              sum(out), sum(known), 100 * sum(out) / max(1, sum(known))))
  ov <- x$overall
  cat(sprintf("Mean pairwise Fst: observed %.3g, replicated %.3g (90%%: %.3g-%.3g), p = %.3g (two-sided)\n",
              ov["mean_fst", "observed"], ov["mean_fst", "replicated"],
              ov["mean_fst", "q05"], ov["mean_fst", "q95"], ov["mean_fst", "p"]))
  cat(sprintf("Squared standardised deviation per pair: observed %.3g, replicated %.3g, p = %.3g (upper)\n",
              ov["deviation", "observed"], ov["deviation", "replicated"],
              ov["deviation", "p"]))
  if (worst > 0L && any(!is.na(p$p_two_sided))) {
    cat("Worst-fitting pairs:\n")
    top <- p[utils::head(order(p$p_two_sided, na.last = NA), worst), , drop = FALSE]
    top$p_upper <- NULL
    d <- intersect(names(nm), names(top))
    names(top)[match(d, names(top))] <- nm[d]
    names(top)[names(top) == "q05"] <- "5%"
    names(top)[names(top) == "q95"] <- "95%"
    names(top)[names(top) == "p_two_sided"] <- "p"
    print(top, digits = 3, row.names = FALSE)
  }
  invisible(x)
}

# Pairs whose observed Fst lies outside the 90% replicated interval.
bq_ppc_outside <- function(pairs) {
  out <- pairs$observed < pairs$q05 | pairs$observed > pairs$q95
  !is.na(out) & out
}

# The codes of the distances to plot against, from codes or a user's
# names; all of the pairs' distances by default.
bq_ppc_distance <- function(x, distance) {
  nm <- x$settings$distances
  have <- intersect(names(nm), names(x$pairs))
  if (is.null(distance)) return(have)
  code <- if (is.character(distance) && length(distance) && !anyNA(distance)) {
    ifelse(distance %in% have, distance, names(nm)[match(distance, nm)])
  }
  if (is.null(code) || anyNA(code) || !all(code %in% have)) {
    bq_abort("distance", sprintf("must be among %s, not %s.",
                                 paste0('"', unique(c(have, nm[have])), '"', collapse = ", "),
                                 if (is.character(distance))
                                   paste0('"', distance, '"', collapse = ", ") else bq_describe(distance)))
  }
  unique(code)
}
