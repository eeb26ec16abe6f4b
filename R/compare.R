#' Which distance matters? Compare the distance models by cross-validation
#'
#' Fits the model with both distances, with the first only, with the second
#' only and with no distance at all (populations independent), each on the
#' same thinned counts, and scores each fit by how well it predicts the
#' allele copies that were held out.
#'
#' @section How the counts are split:
#' In every fold each allele copy is held out independently with probability
#' `holdout`: the held-out count of population `i`, locus `l` and allele `k`
#' is drawn as `rbinom(1, z, holdout)` from the observed count `z`, and the
#' models are fitted on what remains. Every population and locus thus keeps
#' most of its copies, and the held-out copies test what a model has learnt
#' about the frequencies of each population from its own copies and from the
#' populations the model makes it close to. The folds are independent
#' repetitions of the split (a copy may be held out in several folds, or in
#' none), so their number sets the precision of the comparison, not the
#' share of the data held out.
#'
#' @section The score:
#' For population `i` and locus `l` the held-out counts `h` are scored by
#' their log posterior predictive density under the fit,
#' \deqn{\log \frac{1}{S}\sum_{s=1}^{S} \mathrm{Multinomial}(h \mid f_s),}{
#' log( mean over s of Multinomial(h | f_s) ),}
#' with `f_s` the frequencies of saved sample `s` after the warm-up and the
#' burn-in, that is of the samples saved at iterations above both
#' (multinomial coefficient included, computed as a log-sum-exp so that tiny
#' probabilities do not underflow). The score of a fold is the sum over
#' populations and loci; higher is better.
#'
#' @section Reading the table:
#' Each row is a model: `elpd` is its score averaged over the folds and `se`
#' its standard error. `elpd_diff` is the difference to the best model (0
#' for the best, negative for the others) and `se_diff` the standard error
#' of that difference, computed from the paired differences of the two
#' models' scores population by population and locus by locus (each
#' averaged over the folds), which is much smaller than the `se` of either
#' score because both models predict the same held-out copies. The units
#' are the population-locus cells, as the units of leave-one-out
#' comparisons are the observations: `se = sqrt(n) * sd(cell scores)` over
#' the `n` cells, so the standard errors say how much the comparison could
#' change with other data of the same kind. The spread of the fold scores
#' says only how much it changes with another random split of the same
#' counts, which more folds make as small as one likes; it is kept in
#' `se_folds` and `se_diff_folds`. A model whose `elpd_diff` is several
#' (say more than two to four) times its `se_diff` below zero predicts
#' clearly worse than the best: the distance it leaves out matters, or the
#' distance it uses alone does not. A difference within about two standard
#' errors means the data do not tell the models apart; prefer the simpler
#' one. Run more folds (and longer chains) to sharpen the comparison.
#' [print()][print.bq_comparison] ends with this reading in words.
#'
#' @section Convergence of the fits:
#' Each fit is one chain, judged on the samples it is scored with by its
#' split R-hat (its two halves compared) and bulk effective sample size. A
#' model whose fits have an R-hat above 1.05 or fewer than 100 effective
#' samples in some fold is flagged in the table and a warning
#' (class `bq_convergence_warning`) says so: its score may still be moving
#' with the chain length, so the comparison is not to be trusted until the
#' chains are longer (`nit`). The option
#' `Brannoquil.warn_convergence = FALSE` silences the warning, not the flags.
#'
#' @section Reproducibility and parallel runs:
#' The split of fold `j` comes from the `j`-th L'Ecuyer-CMRG stream derived
#' from `seed` (as in [bq_chains()]), and the chain of model `m` on fold `j`
#' from the `m`-th substream of that stream, so the same seed gives the same
#' table whatever the [future::plan()] the fits run on; see [bq-parallel]
#' for plans that spread the fits over cores or the nodes of a cluster.
#'
#' @section Progress:
#' With `progress = TRUE` a line (or, at the console, a bar) reports each
#' finished fit, such as `fit 3 of 20: model both, fold 2`, from whichever
#' worker ran it, also in a non-interactive session such as an `Rscript`
#' batch job, without any set-up of progressr; handlers chosen with
#' [progressr::handlers()], or given to the user's
#' [progressr::with_progress()], are used instead. The fits themselves show
#' no progress of their own. With `progress = FALSE` nothing is shown. The
#' table is the same either way.
#'
#' @inheritParams bq_run
#' @param dist1 The first distance between the populations (for example
#'   geography): a square symmetric matrix, a `dist` object or two-column
#'   coordinates (see [bq_distance()]).
#' @param dist2 The second distance (for example environment), in the same
#'   forms; required, as with one distance there is nothing to compare.
#' @param folds Number of random splits, at least 2 so that standard errors
#'   exist.
#' @param holdout Probability with which each allele copy is held out, in
#'   (0, 1).
#' @param nit Number of iterations of every fit; they must save samples
#'   beyond the warm-up and `burnin`, or the comparison stops with an error.
#' @param burnin Number of iterations at the start of each chain whose
#'   samples are not used for scoring (default: half of `nit`). The samples
#'   of the warm-up are never scored, whatever `burnin`.
#' @param models Models to compare, any of `"both"`, `"dist1"`, `"dist2"`
#'   and `"none"`. `"none"` is the model without distance: the nugget is
#'   fixed at 1, so the covariance is the identity and each population's
#'   frequencies are learnt from its own copies alone. A distance model that
#'   does not predict better than `"none"` has found no sign that the
#'   distance shapes differentiation.
#' @param names Names of the two distances, for example
#'   `c("geography", "environment")`, used to label the models in prints and
#'   plots (the `model` column keeps its codes); see [bq_run()].
#' @param keep `TRUE` to return the fits themselves, in the attribute
#'   `"fits"`: a folds x models list-matrix of `bq_chain` objects (each
#'   holds its frequency samples, so this can take much memory).
#' @param seed A single whole number from which the splits and the chains
#'   are derived, or `NULL` to draw one from the current random stream.
#' @param progress Report each finished fit (see Progress). Defaults to the
#'   option `Brannoquil.progress`, or to whether the session is interactive.
#' @param unobserved `"drop"` (the default) or `"keep"` the alleles that no
#'   population has a copy of, as in [bq_run()]. It is decided once, on the
#'   full counts: every fit keeps the same alleles, also one that the copies
#'   left for fitting happen to lack, so that the held-out copies of every
#'   allele are scored.
#' @param ... Further arguments to [bq_run()] (`start`, `bounds`,
#'   `update`, `x_start`, `chunk`, `threads`, `sampler`, `warmup`), the
#'   same for every fit; each model takes the starting values, bounds and
#'   updated parameters of those it uses (so `"none"` only those of the
#'   shape). `sampler` is `"adaptive"` (the default) or
#'   `"fixed"`; `warmup` is the number of warm-up iterations of every chain
#'   (by default half of `nit` for the adaptive sampler, none for the fixed
#'   one).
#' @return An object of class `bq_comparison`: a data frame with one row per
#'   model, best first, and columns `model` (the codes `"both"`, `"dist1"`,
#'   `"dist2"`, `"none"`), `label` (the model in words, with the distance
#'   names), `elpd`, `se`, `elpd_diff`, `se_diff`, `se_folds`,
#'   `se_diff_folds` (see Reading the table), and the convergence of the
#'   model's fits: `rhat`, the largest split R-hat, and `ess`, the smallest
#'   bulk effective sample size, over its folds and updated parameters, and
#'   `converged` (`rhat` at most 1.05 and `ess` at least 100 in every fold).
#'   Attribute `"folds"` holds the matrix of fold scores (folds by models),
#'   `"cells"` the scores of the population-locus cells averaged over the
#'   folds (cells, population fastest, by models),
#'   `"rhat"` and `"ess"` the same per fold, `"fits"` the fits when
#'   `keep = TRUE`, and `"seed"`, `"holdout"`, `"nit"`, `"burnin"`,
#'   `"sampler"`, `"warmup"`, `"distances"` the settings.
#'   It has [print()][print.bq_comparison] and [plot()][plot.bq_comparison]
#'   methods.
#' @seealso [bq_chains()] to check that chains of the chosen length converge,
#'   [bq-parallel] to run the fits on several cores or a cluster.
#' @examples
#' ex <- bq_example
#' cmp <- bq_compare(ex$counts, ex$dist1, ex$dist2, folds = 2, nit = 60,
#'                   seed = 1)
#' cmp
#' \donttest{
#' # Longer chains and more folds for a comparison worth reading (about
#' # half a minute on one core; future::plan(future::multisession) spreads
#' # the fits over the cores)
#' cmp <- bq_compare(ex$counts, ex$dist1, ex$dist2, folds = 5, nit = 2000,
#'                   thin = 5, seed = 1)
#' cmp
#' plot(cmp)
#' }
#' @export
bq_compare <- function(counts, dist1, dist2, folds = 5L, holdout = 0.1, nit,
                       thin = 1L, burnin = floor(nit / 2),
                       models = c("both", "dist1", "dist2", "none"), seed = NULL,
                       names = NULL, keep = FALSE,
                       progress = getOption("Brannoquil.progress", interactive()),
                       unobserved = c("drop", "keep"), ...) {
  if (missing(dist2) || is.null(dist2)) {
    bq_abort("dist2", "must be given: comparing distance models needs a ",
             "second distance.")
  }
  data <- bq_prepare_data(counts, dist1, dist2, unobserved)
  distances <- bq_check_distance_names(names, TRUE)
  folds <- bq_whole_number(folds, "folds", lower = 2)
  if (!is.numeric(holdout) || length(holdout) != 1L || !is.finite(holdout) ||
      holdout <= 0 || holdout >= 1) {
    bq_abort("holdout", "must be a single probability strictly between 0 ",
             "and 1, not ", bq_describe(holdout), ".")
  }
  models <- bq_check_models(models)
  keep <- bq_check_flag(keep, "keep")
  dots <- list(...)
  progress <- bq_check_flag(progress, "progress")
  taken <- intersect(names(dots), "store")
  if (length(taken)) {
    bq_abort(taken[1], "is set by bq_compare() for every fit.")
  }
  # Checked here once, with the model that updates the most parameters,
  # rather than once per fit on the workers.
  sampler <- bq_match_sampler(if (is.null(dots[["sampler"]])) "adaptive"
                               else dots[["sampler"]])
  settings <- bq_prepare_settings(data, nit = nit, thin = thin, model = "both",
                                  start = dots[["start"]], bounds = dots[["bounds"]],
                                  update = dots[["update"]], sampler = sampler,
                                  warmup = dots[["warmup"]])
  burnin <- bq_whole_number(burnin, "burnin", lower = 0)
  skipped <- max(burnin, settings$warmup)
  if (settings$nit %/% settings$thin <= skipped %/% settings$thin) {
    bq_abort(if (burnin >= settings$warmup) "burnin" else "warmup",
             "must leave saved samples: ", skipped, " of ", settings$nit,
             " iterations are ",
             if (burnin >= settings$warmup) "discarded." else "warm-up.")
  }
  seed <- bq_resolve_seed(seed)
  streams <- bq_streams(seed, folds)
  held <- lapply(streams, function(s) bq_draw_from(s, bq_holdout(data$z, holdout)))

  tasks <- expand.grid(model = seq_along(models), fold = seq_len(folds))
  task_streams <- Map(function(f, m) bq_substream(streams[[f]], m),
                      tasks$fold, tasks$model)
  # The alleles were settled on the full counts above; a fit must not drop
  # one its share of the copies lacks by chance, or its held-out copies
  # could not be scored.
  run_args <- c(list(dist1 = data$dist1, dist2 = data$dist2, nit = nit,
                     thin = thin, store = "samples", names = distances,
                     unobserved = "keep"), dots)
  fit_one <- function(t) {
    h <- held[[tasks$fold[t]]]
    model <- models[tasks$model[t]]
    fit <- do.call(bq_run_task, c(bq_model_arguments(run_args, model), list(
      counts = bq_counts_list(data, data$z - h), model = model)))
    used <- bq_kept(fit) & bq_sample_times(fit$trace) > burnin
    list(cells = bq_log_predictive(bq_chain_samples(fit, "freq"), h, data$nal,
                                   keep = used),
         convergence = bq_fit_convergence(fit, used),
         fit = if (keep) fit)
  }
  results <- bq_map_tasks(seq_len(nrow(tasks)), fit_one, task_streams,
                          label = "fit",
                          details = sprintf("model %s, fold %d",
                                            models[tasks$model], tasks$fold),
                          progress = progress)

  by_fold <- function(get) {
    matrix(vapply(results, get, numeric(1)), nrow = folds, byrow = TRUE,
           dimnames = list(fold = NULL, model = models))
  }
  scores <- by_fold(function(r) sum(r$cells))
  # Population x locus scores, averaged over the folds: the units of the
  # standard errors.
  cells <- vapply(seq_along(models), function(m) {
    rowMeans(vapply(results[tasks$model == m], function(r) as.vector(r$cells),
                    numeric(data$npop * data$nloc)))
  }, numeric(data$npop * data$nloc))
  colnames(cells) <- models
  rhat <- by_fold(function(r) r$convergence[["rhat"]])
  ess <- by_fold(function(r) r$convergence[["ess"]])
  tab <- bq_comparison_table(scores, cells = cells, rhat = rhat, ess = ess,
                             distances = distances, seed = seed,
                             holdout = holdout, nit = settings$nit,
                             burnin = burnin, sampler = sampler,
                             warmup = settings$warmup)
  if (keep) {
    fits <- lapply(results, `[[`, "fit")
    dim(fits) <- c(length(models), folds)
    dimnames(fits) <- list(model = models, fold = NULL)
    attr(tab, "fits") <- t(fits)
  }
  bq_warn_unconverged_fits(tab)
  tab
}

# A model fitted in a comparison gets only the settings of the parameters
# it uses: "none" has no scale, power or nugget to start, bound or update.
bq_model_arguments <- function(args, model) {
  used <- bq_model_parameters[[model]]
  for (a in intersect(c("start", "bounds"), names(args))) {
    if (!is.null(args[[a]])) {
      v <- bq_named_parameters(args[[a]], a)
      args[[a]] <- v[names(v) %in% used]
    }
  }
  if (!is.null(args[["update"]])) args[["update"]] <- intersect(args[["update"]], used)
  args
}

# The worst split R-hat and the smallest bulk effective size over the
# parameters a fit updates, on the samples it was scored with: one chain
# per fit, so split R-hat compares its halves.
bq_fit_convergence <- function(fit, used) {
  upd <- bq_updated(fit)
  trace <- unclass(fit$trace)[used, upd, drop = FALSE]
  if (!length(upd)) return(c(rhat = NA_real_, ess = NA_real_))
  m <- vapply(upd, function(p) bq_convergence_measures(trace[, p]), numeric(3))
  worst <- function(v, f) if (anyNA(v)) NA_real_ else f(v)
  c(rhat = worst(m["rhat", ], max), ess = worst(m["ess_bulk", ], min))
}

bq_check_models <- function(models) {
  known <- names(bq_model_parameters)
  if (!is.character(models) || !length(models) || anyNA(models) ||
      !all(models %in% known) || anyDuplicated(models)) {
    bq_abort("models", "must name distinct models among \"both\", ",
             "\"dist1\", \"dist2\" and \"none\".")
  }
  models
}

# Held-out counts: every copy independently with probability `prob`.
# Empty slots (count 0) draw nothing, so the split of the observed copies
# does not depend on the padding of the allele array.
bq_holdout <- function(z, prob) {
  h <- z
  h[] <- stats::rbinom(length(z), size = z, prob = prob)
  h
}

# Counts as a list of per-locus population-by-allele matrices, the input
# form that carries the allele names and the number of alleles of every
# locus exactly, whatever the counts are.
bq_counts_list <- function(data, z) {
  out <- lapply(seq_len(data$nloc), function(l) {
    matrix(z[, l, seq_len(data$nal[l])], nrow = data$npop,
           dimnames = list(data$pops, data$alleles[[l]]))
  })
  names(out) <- data$loci
  out
}

#' Log posterior predictive density of held-out counts
#'
#' @param fsamp Frequency samples: packed (`bq_samples`) or an array
#'   (samples, populations, loci, allele slots).
#' @param held Held-out counts, an integer array (populations, loci, allele
#'   slots).
#' @param nal Number of alleles of every locus.
#' @param keep Logical vector selecting the samples to use.
#' @return A populations-by-loci matrix of log predictive densities.
#' @noRd
bq_log_predictive <- function(fsamp, held, nal, keep = TRUE) {
  packed <- inherits(fsamp, "bq_samples")
  d <- if (packed) c(bq_samples_count(fsamp), fsamp$dims) else dim(fsamp)
  keep <- rep_len(keep, d[1L])
  slice <- if (packed) bq_samples_slicer(fsamp, keep) else function(l, k) fsamp[keep, , l, k]
  nsamp <- sum(keep)
  out <- matrix(0, d[2L], d[3L])
  for (l in seq_len(d[3L])) {
    h <- matrix(held[, l, seq_len(nal[l])], nrow = d[2L])
    n <- rowSums(h)
    loglik <- matrix(lgamma(n + 1) - rowSums(lgamma(h + 1)), nsamp, d[2L],
                     byrow = TRUE)
    for (k in seq_len(nal[l])) {
      # A copy count of zero adds nothing, even where the frequency is zero.
      pos <- h[, k] > 0
      if (!any(pos)) next
      f <- matrix(slice(l, k), nrow = nsamp)[, pos, drop = FALSE]
      loglik[, pos] <- loglik[, pos] + sweep(log(f), 2L, h[pos, k], `*`)
    }
    out[, l] <- bq_log_mean_exp(loglik)
  }
  out
}

# log(colMeans(exp(a))) without overflow or underflow.
bq_log_mean_exp <- function(a) {
  top <- apply(a, 2L, max)
  res <- top + log(colMeans(exp(sweep(a, 2L, top, `-`))))
  res[top == -Inf] <- -Inf
  res
}
