#' Which distance matters? Compare the distance models by cross-validation
#'
#' Fits the model with both distances, with the first only, with the second
#' only and without distance, each to the counts that a fold leaves, and
#' scores each fit by how well it predicts the counts the fold held out.
#'
#' @section How the counts are split:
#' With `split = "cells"` (the default) a fold holds out every copy of a set
#' of population-locus cells, and the folds partition the cells: each cell
#' is held out once, each population at about `1/folds` of its loci and
#' each locus at about `1/folds` of the populations. A fit treats its
#' held-out cells as unobserved, so their latent values are drawn given the
#' other populations through the covariance, and its score says how well
#' the distances, with the other populations, predict a population's
#' frequencies: the question the comparison asks.
#'
#' With `split = "copies"` each allele copy is held out independently with
#' probability `holdout` in every fold (the folds are independent
#' repetitions of that split). Every population then keeps most of its own
#' copies and is predicted mostly from them, so this split has little power
#' to tell distances apart; it is kept for comparison with earlier results.
#'
#' @section The models:
#' `"both"`, `"dist1"` and `"dist2"` are the distance models of [bq_run()].
#' `"none"` is the model without distance: every pair of populations shares
#' one correlation (`1 - nugget`), as if all were at distance zero, with the
#' shape and the nugget estimated. It differs from the distance models only
#' in that the correlation does not depend on distance, so a distance model
#' that beats it has found that distance shapes differentiation.
#' `"independent"` (not compared by default) fixes the nugget at 1:
#' populations share nothing, not even their common frequencies, which any
#' distance model beats, an irrelevant one too.
#'
#' @section The score:
#' For a held-out cell (population `i`, locus `l`) with counts `h` the score
#' is the log posterior predictive density
#' \deqn{\log \frac{1}{S}\sum_{s=1}^{S} \mathrm{Multinomial}(h \mid f_s),}{
#' log( mean over s of Multinomial(h | f_s) ),}
#' over the `S` samples of the cell's frequencies `f_s` that the fit's chains
#' kept after their warm-up, pooled (multinomial coefficient included,
#' computed as a log-sum-exp). Its Monte Carlo standard error follows from
#' the chains' effective sample size (`posterior::mcse_mean()` on the
#' likelihoods, by the delta method).
#'
#' @section Chains that converge:
#' For each model, `chains` chains from dispersed starts first run on the
#' whole data through a warm-up of `warmup` iterations, which tunes the
#' adaptive sampler's steps and brings the chains into the posterior. Each
#' fold fit then runs `chains` chains that start where those ended (their
#' parameters, latent field and tuned steps), with a warm-up of a quarter of
#' `warmup`. With `nit = "auto"` a fold fit's chains first run 2,000
#' iterations after their warm-up, and are then continued ([bq_continue()]),
#' each time doubling their length, until every parameter the model updates
#' has a split R-hat of at most 1.01 and a bulk effective sample size of at
#' least 400 over the chains, or their length reaches `budget`. A number
#' `nit` runs that many iterations after the warm-up, without growth. The
#' budget is counted in iterations, not in time, so that the same seed gives
#' the same table on any machine.
#'
#' @section Reading the table:
#' See [print.bq_comparison()] for the columns and the verdict: whether any
#' distance predicts better than none, which model predicts best, which are
#' within two paired standard errors of it, and the simplest of those as the
#' one the data support. When a fit has not converged within the budget, the
#' print gives no verdict and a warning (class `bq_convergence_warning`)
#' says so; the option `Brannoquil.warn_convergence = FALSE` silences the
#' warning, not the flags. The pointwise scores convert to the loo package's
#' form with [bq_loo()].
#'
#' @section Reproducibility and parallel runs:
#' The split, every chain on the whole data and every fold fit get their own
#' L'Ecuyer-CMRG stream derived from `seed` (as in [bq_chains()]), so the
#' same seed gives the same table whatever the [future::plan()] the fits
#' run on; see [bq-parallel] for plans that spread the fits over cores or
#' the nodes of a cluster. The options of the calling session that begin
#' with `Brannoquil.` are set on the workers too.
#'
#' @section Progress:
#' With `progress = TRUE` a line (or, at the console, a bar) reports each
#' finished chain on the whole data and each finished fit, such as
#' `fit 3 of 20: model both, fold 1`, from whichever worker ran it, also in
#' a non-interactive session such as an `Rscript` batch job, without any
#' set-up of progressr; handlers chosen with [progressr::handlers()], or
#' given to the user's [progressr::with_progress()], are used instead. With
#' `progress = FALSE` nothing is shown. The table is the same either way.
#'
#' @inheritParams bq_run
#' @param dist1 The first distance between the populations (for example
#'   geography): a square symmetric matrix, a `dist` object or two-column
#'   coordinates (see [bq_distance()]).
#' @param dist2 The second distance (for example environment), in the same
#'   forms; required, as with one distance there is nothing to compare.
#' @param folds Number of folds, at least 2.
#' @param split `"cells"` (the default) or `"copies"`; see How the counts
#'   are split.
#' @param holdout With `split = "copies"`, the probability with which each
#'   allele copy is held out, in (0, 1).
#' @param chains Chains per fit, at least 2 (split R-hat compares them).
#' @param nit `"auto"` (the default), or the number of iterations of every
#'   fold fit's chains after their warm-up; see Chains that converge.
#' @param budget With `nit = "auto"`, the most iterations a fold fit's
#'   chains may run after their warm-up.
#' @param warmup Warm-up iterations of the chains on the whole data; the
#'   fold fits' chains warm up for a quarter of it. Ignored by the fixed
#'   sampler, which has no warm-up.
#' @param thin Thinning interval of every chain; by default 10, or larger
#'   where the samples one fit's chains keep would exceed 256 MB at their
#'   longest (on large data, where every worker holding such a fit would
#'   otherwise run out of memory).
#' @param models Models to compare, any of `"both"`, `"dist1"`, `"dist2"`,
#'   `"none"` and `"independent"` (see The models); with `distances`, also
#'   `"all"` and models of some distances, their names or codes joined by
#'   `"+"` (`"geography+rain"`, `"dist1+dist3"`). By default, with two
#'   distances, both, each alone and none; with more, all of them, all but
#'   each one in turn, and none.
#' @param names Names of the two distances, for example
#'   `c("geography", "environment")`, used to label the models in prints and
#'   plots (the `model` column keeps its codes); see [bq_run()].
#' @param keep `TRUE` to return the fits themselves, in the attribute
#'   `"fits"`: a folds x models list-matrix of `bq_chains` objects (each
#'   holds its frequency samples, so this can take much memory).
#' @param seed A single whole number from which the split and the chains
#'   are derived, or `NULL` to draw one from the current random stream.
#' @param progress Report each finished chain and fit (see Progress).
#'   Defaults to the option `Brannoquil.progress`, or to whether the session
#'   is interactive.
#' @param unobserved `"drop"` (the default) or `"keep"` the alleles that no
#'   population has a copy of, as in [bq_run()]. It is decided once, on the
#'   full counts: every fit keeps the same alleles, also one that the copies
#'   left for fitting happen to lack, so that the held-out copies of every
#'   allele are scored.
#' @param ... Further arguments to [bq_run()] (`start`, `bounds`, `update`,
#'   `chunk`, `threads`, `sampler`, `transform`, `store`), the same for every
#'   fit; `store` is `"samples"` or `"bounded"` (the scores need samples),
#'   and when it is not given the fits keep every sample where a fit's
#'   chains (every fit's with `keep = TRUE`) fit in memory at their longest,
#'   and a bounded number where not (see `store` in [bq_run()]);
#'   each model takes the starting values, bounds and updated parameters of
#'   those it uses (so `"none"` only those of the shape and the nugget).
#'   `start` sets the starting values of the chains on the whole data, which
#'   are otherwise drawn over the prior.
#' @return An object of class `bq_comparison`: a data frame with one row per
#'   model, best first (see [print.bq_comparison()] for its columns), with
#'   the pointwise scores in attribute `"cells"` (held-out cells by models),
#'   their Monte Carlo errors in `"cells_mcse"`, the fold of each cell in
#'   `"folds_of"`, the fold scores in `"folds"`, each fit's convergence and
#'   length in `"rhat"`, `"ess"` and `"nit"` (folds by models), the fits
#'   when `keep = TRUE`, and the settings.
#' @seealso [bq_loo()] for the loo package's form, [bq_chains()] to check
#'   that chains of a model converge, [bq-parallel] to run the fits on
#'   several cores or a cluster.
#' @examples
#' ex <- bq_example
#' # Short chains, to show the form of the result (too short to converge)
#' cmp <- bq_compare(ex$counts, ex$dist1, ex$dist2, folds = 2, chains = 2,
#'                   nit = 100, warmup = 100, thin = 2, seed = 1)
#' cmp
#' \donttest{
#' # The defaults: chains grown until they converge (a few minutes on one
#' # core; future::plan(future::multisession) spreads the fits over cores)
#' cmp <- bq_compare(ex$counts, ex$dist1, ex$dist2, seed = 1,
#'                   names = c("geography", "environment"))
#' cmp
#' plot(cmp)
#' }
#' @export
bq_compare <- function(counts, dist1, dist2, folds = 5L,
                       split = c("cells", "copies"), holdout = 0.1,
                       chains = 4L, nit = "auto", budget = 32000L,
                       warmup = 2000L, thin = NULL,
                       models = c("both", "dist1", "dist2", "none"), seed = NULL,
                       names = NULL, keep = FALSE,
                       progress = getOption("Brannoquil.progress", interactive()),
                       unobserved = c("drop", "keep"), distances = NULL, ...) {
  if (is.null(distances) && (missing(dist2) || is.null(dist2))) {
    bq_abort("dist2", "must be given: comparing distance models needs a ",
             "second distance.")
  }
  given <- distances
  data <- if (is.null(given)) bq_prepare_data(counts, dist1, dist2, unobserved)
          else bq_prepare_data(counts, unobserved = unobserved, distances = given)
  if (length(data$distances) < 2L) {
    bq_abort("distances", "must hold at least two distances: comparing distance ",
             "models needs a second distance.")
  }
  distances <- bq_check_distance_names(names, data)
  if (missing(models)) models <- bq_default_models(data)
  folds <- bq_whole_number(folds, "folds", lower = 2)
  split <- bq_match_choice(split, c("cells", "copies"), "split")
  bq_check_holdout(holdout)
  chains <- bq_whole_number(chains, "chains", lower = 2)
  models <- bq_check_models(models, data)
  keep <- bq_check_flag(keep, "keep")
  progress <- bq_check_flag(progress, "progress")
  dots <- list(...)
  taken <- intersect(names(dots), c("x_start", "checkpoint", "burnin"))
  if (length(taken)) {
    bq_abort(taken[1], "is set by bq_compare() for every fit.")
  }
  # The scores need frequency samples: every one, or a bounded number.
  store <- if (!is.null(dots$store)) {
    tryCatch(bq_match_store(dots$store, c("samples", "bounded")),
             bq_input_error = function(e) {
               bq_abort("store", "must be \"samples\" or \"bounded\": the scores of a ",
                        "comparison need samples of the frequencies.")
             })
  }
  dots$store <- NULL
  sampler <- bq_match_sampler(if (is.null(dots[["sampler"]])) "adaptive"
                               else dots[["sampler"]])
  plan <- bq_compare_lengths(nit, budget, warmup, thin, sampler,
                             elements = bq_elements(data$nal, data$npop), chains = chains)
  # Checked here once, with the model that updates the most parameters,
  # rather than once per fit on the workers. A fit holds its chains
  # together, grown as long as they may be, and with `keep` every fit's
  # chains are held to the end: that is what must fit in memory. The store
  # is chosen here too, once for every fit.
  checked <- bq_prepare_settings(
    data, nit = plan$fold_warmup + plan$budget, thin = plan$thin,
    model = bq_resolve_model(NULL, data), start = dots[["start"]],
    bounds = dots[["bounds"]], update = dots[["update"]],
    sampler = sampler, warmup = plan$fold_warmup,
    size_arg = if (plan$auto) "budget" else "nit",
    prior = dots[["prior"]], store = store, means_ok = FALSE,
    held = chains * if (keep) folds * length(models) else 1)
  plan$store <- checked$store
  seed <- bq_resolve_seed(seed)
  nmod <- length(models)
  streams <- bq_streams(seed, 1L + nmod * chains + folds * nmod)
  held <- bq_draw_from(streams[[1L]], bq_split_counts(data, split, folds, holdout))

  run_args <- c(if (is.null(data$distance_names)) {
                  list(dist1 = data$dist1, dist2 = data$dist2, names = distances)
                } else {
                  list(distances = stats::setNames(data$distances, data$distance_names))
                },
                list(unobserved = "keep", sampler = sampler), dots)
  tuned <- bq_tune_models(data, models, chains, plan, run_args,
                          streams[1L + seq_len(nmod * chains)], progress)

  tasks <- expand.grid(model = seq_len(nmod), fold = seq_len(folds))
  fit_one <- function(t) {
    m <- tasks$model[t]
    h <- held$counts[[tasks$fold[t]]]
    bq_fit_fold(data, h, models[m], tuned[[m]], plan, run_args,
                stream = streams[[1L + nmod * chains + t]], keep = keep)
  }
  results <- bq_map_tasks(seq_len(nrow(tasks)), fit_one,
                          streams[1L + nmod * chains + seq_len(nrow(tasks))],
                          label = "fit",
                          details = sprintf("model %s, fold %d",
                                            models[tasks$model], tasks$fold),
                          progress = progress)
  tab <- bq_compare_table(results, tasks, models, held, data, split,
                          distances = distances, seed = seed,
                          holdout = if (split == "copies") holdout,
                          chains = chains, length = nit, budget = plan$budget,
                          thin = plan$thin, warmup = plan$warmup,
                          fold_warmup = plan$fold_warmup, sampler = sampler)
  if (keep) {
    fits <- lapply(results, `[[`, "fit")
    dim(fits) <- c(nmod, folds)
    dimnames(fits) <- list(model = models, fold = NULL)
    attr(tab, "fits") <- t(fits)
  }
  bq_warn_unconverged_fits(tab)
  tab
}

# The lengths of a comparison's chains: the warm-up of the chains on the
# whole data, the shorter warm-up of the fold fits (which start where those
# chains ended, with their tuned steps), the first length of a fold fit's
# chains after their warm-up and the most they may grow to.
bq_compare_lengths <- function(nit, budget, warmup, thin, sampler, elements = 0,
                               chains = 1L) {
  warmup <- bq_whole_number(warmup, "warmup", lower = 0)
  auto <- identical(nit, "auto")
  if (!auto) nit <- bq_whole_number(nit, "nit", lower = 1)
  budget <- bq_whole_number(budget, "budget", lower = 1)
  first <- if (auto) min(bq_auto_first, budget) else nit
  if (!auto) budget <- nit
  thin <- if (is.null(thin)) {
    bq_compare_thin(elements, chains, warmup %/% bq_fold_warmup_share + budget)
  } else {
    bq_whole_number(thin, "thin", lower = 1)
  }
  if (first %/% thin < 2L) {
    bq_abort(if (auto) "thin" else "nit", sprintf(paste(
      "must leave each chain at least two saved samples after its warm-up:",
      "%d iterations at thin %d save %d."), first, thin, first %/% thin))
  }
  if (identical(sampler, "fixed")) warmup <- 0L
  list(auto = auto, first = first, budget = budget, thin = thin,
       warmup = warmup, fold_warmup = warmup %/% bq_fold_warmup_share,
       sampler = sampler)
}

# The default thinning of a comparison: every tenth iteration, or fewer
# where a fit's chains, grown to `longest` iterations, would keep more than
# bq_fit_sample_bytes of frequency and latent samples. Every worker holds
# one fit at a time, so this bounds what the workers hold together, and it
# depends on the data and the settings alone, so the table does not depend
# on the plan.
bq_compare_thin <- function(elements, chains, longest) {
  per_sample <- 2 * 8 * as.double(elements)
  needed <- ceiling(chains * as.double(longest) * per_sample / bq_fit_sample_bytes)
  as.integer(max(bq_default_compare_thin, needed))
}
bq_default_compare_thin <- 10L
bq_fit_sample_bytes <- 256 * 1024^2

# Iterations after the warm-up that automatic chains start with; each
# extension then doubles them, up to `budget`; and the warm-up of automatic
# chains from dispersed starts.
bq_auto_first <- 2000L
bq_auto_warmup <- 2000L

# A fold fit starts in the posterior of the whole data, with tuned steps:
# its warm-up need only let it settle to its own data and retune a little.
bq_fold_warmup_share <- 4L

bq_check_holdout <- function(holdout) {
  if (!is.numeric(holdout) || length(holdout) != 1L || !is.finite(holdout) ||
      holdout <= 0 || holdout >= 1) {
    bq_abort("holdout", "must be a single probability strictly between 0 ",
             "and 1, not ", bq_describe(holdout), ".")
  }
}

# ---- tuning on the whole data ------------------------------------------------

# Every model's chains on the whole data, from dispersed starts, run through
# their warm-up: their tuned steps and final states start the fold fits, so
# that these need no long warm-up of their own. One task per model and
# chain; returns, per model, a list of the chains' final states.
bq_tune_models <- function(data, models, chains, plan, run_args, streams,
                           progress) {
  nmod <- length(models)
  starts <- lapply(seq_len(nmod), function(m) {
    args <- bq_model_arguments(run_args, models[m], data)
    settings <- bq_prepare_settings(data, nit = max(plan$warmup, 1L),
                                    thin = 1L, model = models[m],
                                    start = args[["start"]],
                                    bounds = args[["bounds"]],
                                    update = args[["update"]],
                                    sampler = plan$sampler,
                                    warmup = plan$warmup,
                                    prior = args[["prior"]], store = "means")
    given <- names(bq_named_parameters(args[["start"]], "start", names(settings$par),
                                       bq_distance_names_of(data)))
    bq_dispersed_starts(data, settings, given,
                        streams[(m - 1L) * chains + seq_len(chains)])
  })
  if (plan$warmup == 0L) {
    return(lapply(starts, function(s) {
      lapply(seq_len(chains), function(k) list(par = s[k, ], x = NULL, adapt = NULL))
    }))
  }
  tasks <- expand.grid(chain = seq_len(chains), model = seq_len(nmod))
  tune_one <- function(t) {
    m <- tasks$model[t]
    args <- bq_model_arguments(run_args, models[m], data)
    # The chain's start holds the user's values already, the rest drawn.
    args[["start"]] <- NULL
    fit <- do.call(bq_run_task, c(args, list(
      counts = bq_counts_list(data, data$z), model = models[m],
      nit = plan$warmup, thin = plan$warmup, warmup = plan$warmup,
      store = "means", start = starts[[m]][tasks$chain[t], ])))
    bq_final_state(fit)
  }
  out <- bq_map_tasks(seq_len(nrow(tasks)), tune_one, streams, label = "tuning",
                      details = sprintf("model %s, chain %d", models[tasks$model],
                                        tasks$chain),
                      progress = progress)
  split(out, tasks$model)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# What a fold fit takes from a chain on the whole data.
bq_final_state <- function(fit) {
  a <- fit$state$args
  list(par = stats::setNames(a$par, bq_chain_codes(fit)), x = a$x, chol = a$chol,
       adapt = fit$state$adapt)
}

# The whole data's latent field with what it learnt from the cells a fold
# holds out taken away: at every allele, the correlated values y = R'x of
# the held-out populations (`unseen`, populations x loci) are replaced by
# their conditional means given the other populations' under the chain's
# covariance R'R, and x is made anew from y. A fold fit started from the
# field as it was would begin with the held-out counts written into it,
# and could carry them into its scores.
bq_unseen_latent <- function(x, chol, unseen, nal) {
  r <- chol
  r[lower.tri(r)] <- 0
  k <- crossprod(r)
  npop <- nrow(r)
  for (l in which(colSums(unseen) > 0)) {
    held <- which(unseen[, l])
    seen <- setdiff(seq_len(npop), held)
    weights <- if (length(seen)) {
      k[held, seen, drop = FALSE] %*% solve(k[seen, seen, drop = FALSE])
    }
    for (a in seq_len(nal[l])) {
      y <- drop(crossprod(r, x[, l, a]))
      y[held] <- if (length(seen)) drop(weights %*% y[seen]) else 0
      x[, l, a] <- backsolve(r, y, transpose = TRUE)
    }
  }
  x
}

# ---- fold fits ---------------------------------------------------------------

# One model fitted to the counts a fold leaves, with `chains` chains that
# start where the model's chains on the whole data ended, grown until they
# converge or reach the budget; scored on the held-out counts `h`.
bq_fit_fold <- function(data, h, model, tuned, plan, run_args, stream, keep) {
  fold_data <- data
  fold_data$z <- data$z - h
  args <- bq_model_arguments(run_args, model, data)
  unseen <- apply(h, c(1L, 2L), sum) > 0
  runs <- lapply(seq_along(tuned), function(k) {
    bq_use_stream(bq_substream(stream, k))
    from <- tuned[[k]]
    if (!is.null(from$x)) from$x <- bq_unseen_latent(from$x, from$chol, unseen, data$nal)
    bq_run_warm(fold_data, model, from, plan, args)
  })
  grown <- bq_grow_chains(runs, plan$first, plan$budget, plan$thin, function(runs, more) {
    lapply(runs, function(r) bq_quietly(bq_continue(r, more, progress = FALSE)))
  })
  score <- bq_score_chains(grown$runs, h, data$nal)
  list(cells = score$cells, mcse = score$mcse, convergence = grown$convergence,
       fit = if (keep) bq_as_chains(grown$runs))
}

# A chain on `data` that begins at a tuned chain's final state: its
# parameters and latent field, and (for the adaptive sampler) its tuned
# steps, with a warm-up of its own that goes on tuning them from there.
bq_run_warm <- function(data, model, from, plan, args) {
  used <- bq_model_layout(model, data)$used
  start <- from$par[used]
  nit <- plan$fold_warmup + plan$first
  settings <- bq_prepare_settings(data, nit = nit, thin = plan$thin, model = model,
                                  start = start, bounds = args[["bounds"]],
                                  update = args[["update"]],
                                  sampler = args[["sampler"]],
                                  warmup = plan$fold_warmup,
                                  transform = args[["transform"]] %||% "auto",
                                  prior = args[["prior"]],
                                  store = plan$store %||% "samples",
                                  longest = plan$fold_warmup + plan$budget)
  threads <- bq_check_threads(args[["threads"]] %||% 1L)
  chunk <- bq_check_chunk(args[["chunk"]], settings$thin)
  settings <- bq_run_settings(settings, store = plan$store %||% "samples", chunk = chunk,
                              threads = threads, x_start = !is.null(from$x))
  make_state <- function(data, settings, x_start, store, seed) {
    state <- bq_state_new(data, settings, NULL, settings$store, seed = seed)
    if (!is.null(from$x)) state$args$x[] <- from$x
    if (!is.null(from$adapt) && bq_is_adaptive(state)) {
      state$adapt <- bq_adapt_carry(from$adapt, data$nloc, state$config,
                                    npar = bq_parameter_count(state))
      # The field is already in the posterior: the centred moves need not
      # wait for it to move away from zero.
      state$config[["centred_start"]] <- 0
    }
    state
  }
  names <- if (is.null(data$distance_names)) args[["names"]] else data$distance_names
  bq_quietly(bq_run_state(data, settings, make_state, names, call = quote(bq_compare())))
}

# Tuned steps carried to a new chain of configuration `config`: the scales
# and the number of batches they were tuned over (so that further tuning
# takes the small steps of a late batch), and the joint moves' covariance,
# its moments and scales, with every acceptance counter of the old chain
# cleared.
bq_adapt_carry <- function(adapt, nloc, config = NULL, npar = length(bq_parameter_names)) {
  fresh <- bq_adapt_new(nloc, config = config, npar = npar)
  moves <- bq_move_count(nloc, npar)
  scales <- length(bq_adapt_header) + seq_len(moves)
  fresh[scales] <- adapt[scales]
  fresh[["batches"]] <- adapt[["batches"]]
  start <- bq_adapt_length(nloc, npar = npar)
  if (length(fresh) > start && length(adapt) == length(fresh)) {
    joint <- start + seq_len(length(fresh) - start)
    fresh[joint] <- adapt[joint]
    blocks <- length(bq_adapt_blocks)
    counters <- start + seq_len(length(bq_joint_moves) * blocks)
    kept <- start + (seq_along(bq_joint_moves) - 1L) * blocks + 1L
    fresh[setdiff(counters, kept)] <- 0
  }
  fresh
}

# The fit's chains as one `bq_chains` object.
bq_as_chains <- function(runs) {
  first <- runs[[1L]]
  starts <- bq_start_matrix(lapply(runs, function(r) r$settings$par),
                            bq_chain_codes(first))
  structure(list(chains = runs, start = starts, updated = bq_updated(first),
                 seed = NA_integer_, nit = first$iterations,
                 thin = first$settings$thin, sampler = first$sampler,
                 warmup = bq_warmup_length(first), call = first$call),
            class = "bq_chains")
}

# ---- splits ------------------------------------------------------------------

# The held-out counts of every fold (arrays the shape of the data's), and
# for the split by cells the fold that holds out each population-locus cell.
bq_split_counts <- function(data, split, folds, holdout) {
  if (split == "copies") {
    return(list(counts = lapply(seq_len(folds), function(f) bq_holdout(data$z, holdout)),
                folds_of = NULL))
  }
  of <- bq_cell_folds(data$npop, data$nloc, folds)
  counts <- lapply(seq_len(folds), function(f) {
    h <- data$z
    h[rep(of != f, times = dim(h)[3L])] <- 0L
    h
  })
  list(counts = counts, folds_of = of)
}

# Folds of whole population-locus cells: the loci, in random order, are
# taken in blocks of `folds`; within a block the loci are the block's
# positions 0 to folds - 1, the populations a random permutation p of their
# own, and cell (i, l) goes to fold (p_i + position_l) mod folds. Within
# every whole block each population is then held out at exactly one locus,
# and each locus at every folds-th population, so each population is held
# out at about 1/folds of its loci and each locus at about 1/folds of the
# populations, and no two populations are always held out together.
bq_cell_folds <- function(npop, nloc, folds) {
  order <- sample.int(nloc)
  of <- matrix(0L, npop, nloc)
  for (b in seq_len(ceiling(nloc / folds))) {
    loci <- order[intersect(seq_len(nloc), (b - 1L) * folds + seq_len(folds))]
    p <- sample.int(npop) - 1L
    for (j in seq_along(loci)) of[, loci[j]] <- (p + j - 1L) %% folds + 1L
  }
  of
}

# Held-out counts: every copy independently with probability `prob`.
# Empty slots (count 0) draw nothing, so the split of the observed copies
# does not depend on the padding of the allele array.
bq_holdout <- function(z, prob) {
  h <- z
  h[] <- stats::rbinom(length(z), size = z, prob = prob)
  h
}

# ---- scores ------------------------------------------------------------------

# Log posterior predictive density of the held-out counts `h` of every
# population-locus cell with held-out copies, over the samples the chains
# kept after their warm-up, pooled; and its Monte Carlo standard error from
# the chains' effective size. Populations x loci matrices, NA for cells
# without held-out copies.
bq_score_chains <- function(runs, h, nal) {
  npop <- dim(h)[1L]
  nloc <- dim(h)[2L]
  scored <- apply(h, c(1L, 2L), sum) > 0
  cells <- mcse <- matrix(NA_real_, npop, nloc)
  if (!any(scored)) return(list(cells = cells, mcse = mcse))
  ll <- lapply(runs, function(r) {
    bq_cell_loglik(bq_chain_samples(r, "freq"), h, nal, keep = bq_values_kept(r),
                   scored = scored)
  })
  n <- min(vapply(ll, nrow, integer(1)))
  ll <- lapply(ll, function(m) m[seq_len(n), , drop = FALSE])
  pooled <- do.call(rbind, ll)
  top <- apply(pooled, 2L, max)
  finite <- is.finite(top)
  est <- rep(-Inf, length(top))
  err <- rep(NA_real_, length(top))
  for (c in which(finite)) {
    w <- vapply(ll, function(m) exp(m[, c] - top[c]), numeric(n))
    mean_w <- mean(w)
    est[c] <- top[c] + log(mean_w)
    # The delta method: the error of log(mean) is that of the mean over
    # the mean.
    err[c] <- if (n >= bq_min_samples) {
      bq_uncapped(posterior::mcse_mean(w)) / mean_w
    } else NA_real_
  }
  cells[scored] <- est
  mcse[scored] <- err
  list(cells = cells, mcse = mcse)
}

# Per-sample log multinomial likelihood of the held-out counts of the cells
# `scored` (a populations x loci logical matrix): a samples x cells matrix,
# cells in column-major order of `scored`.
bq_cell_loglik <- function(fsamp, held, nal, keep, scored) {
  packed <- inherits(fsamp, "bq_samples")
  d <- if (packed) c(bq_samples_count(fsamp), fsamp$dims) else dim(fsamp)
  keep <- rep_len(keep, d[1L])
  slice <- if (packed) bq_samples_slicer(fsamp, keep) else function(l, k) fsamp[keep, , l, k]
  nsamp <- sum(keep)
  index <- which(scored, arr.ind = TRUE)
  out <- matrix(0, nsamp, nrow(index))
  for (l in unique(index[, 2L])) {
    cols <- which(index[, 2L] == l)
    pops <- index[cols, 1L]
    hl <- matrix(held[pops, l, seq_len(nal[l])], nrow = length(pops))
    base <- lgamma(rowSums(hl) + 1) - rowSums(lgamma(hl + 1))
    loglik <- matrix(base, nsamp, length(pops), byrow = TRUE)
    for (k in seq_len(nal[l])) {
      # A copy count of zero adds nothing, even where the frequency is zero.
      pos <- hl[, k] > 0
      if (!any(pos)) next
      f <- matrix(slice(l, k), nrow = nsamp)[, pops[pos], drop = FALSE]
      loglik[, pos] <- loglik[, pos] + sweep(log(f), 2L, hl[pos, k], `*`)
    }
    out[, cols] <- loglik
  }
  out
}

# The comparison table from the fits' scores: each cell's score comes from
# the fit that held it out (averaged over the folds with the split of
# copies, where every fold holds out copies of every cell).
bq_compare_table <- function(results, tasks, models, held, data, split, ...) {
  folds <- max(tasks$fold)
  per_fit <- function(get) {
    matrix(vapply(results, get, numeric(1)), nrow = folds, byrow = TRUE,
           dimnames = list(fold = NULL, model = models))
  }
  fit_of <- function(m, f) which(tasks$model == m & tasks$fold == f)
  ncell <- data$npop * data$nloc
  cell_names <- paste(rep(data$pops, data$nloc), rep(data$loci, each = data$npop),
                      sep = ":")
  if (split == "cells") {
    of <- as.vector(held$folds_of)
    pick <- function(what, m) {
      vapply(seq_len(ncell), function(c) results[[fit_of(m, of[c])]][[what]][c],
             numeric(1))
    }
    cells <- vapply(seq_along(models), function(m) pick("cells", m), numeric(ncell))
    mcse <- vapply(seq_along(models), function(m) pick("mcse", m), numeric(ncell))
  } else {
    of <- rep(NA_integer_, ncell)
    average <- function(what, m, combine) {
      v <- vapply(seq_len(folds), function(f) {
        x <- as.vector(results[[fit_of(m, f)]][[what]])
        x[is.na(x)] <- 0
        x
      }, numeric(ncell))
      combine(v)
    }
    cells <- vapply(seq_along(models), function(m) average("cells", m, rowMeans),
                    numeric(ncell))
    mcse <- vapply(seq_along(models), function(m) {
      average("mcse", m, function(v) sqrt(rowSums(v^2)) / folds)
    }, numeric(ncell))
    cells[rowSums(data$z, dims = 2L) == 0, ] <- NA
  }
  dim(cells) <- dim(mcse) <- c(ncell, length(models))
  dimnames(cells) <- dimnames(mcse) <- list(cell = cell_names, model = models)
  used <- stats::complete.cases(cells)
  scores <- per_fit(function(r) sum(r$cells, na.rm = TRUE))
  bq_comparison_table(cells[used, , drop = FALSE],
                      cells_mcse = mcse[used, , drop = FALSE],
                      folds_of = if (split == "cells") of[used],
                      rhat = per_fit(function(r) r$convergence[["rhat"]]),
                      ess = per_fit(function(r) r$convergence[["ess"]]),
                      nit = per_fit(function(r) r$convergence[["nit"]]),
                      folds = scores, split = split, cell_folds = held$folds_of, ...)
}

# A model fitted in a comparison gets only the settings of the parameters
# it uses: "none" has no scale or power to start, bound or update, a model
# without a distance no scale of it.
bq_model_arguments <- function(args, model, data) {
  lay <- bq_model_layout(model, data)
  names_of <- bq_distance_names_of(data)
  all_codes <- bq_layout_codes(seq_along(data$distances))
  for (a in intersect(c("start", "bounds"), names(args))) {
    if (!is.null(args[[a]])) {
      v <- bq_named_parameters(args[[a]], a, all_codes, names_of)
      args[[a]] <- v[names(v) %in% lay$used]
    }
  }
  if (!is.null(args[["update"]])) {
    update <- bq_match_parameters(args[["update"]], all_codes, names_of)
    args[["update"]] <- intersect(update, lay$used)
  }
  args
}

# The models a comparison fits by default: with two distances both, each
# alone and none; with more, all of them, all but each one in turn, and
# none.
bq_default_models <- function(data) {
  k <- length(data$distances)
  if (k == 2L) return(c("both", "dist1", "dist2", "none"))
  codes <- bq_distance_codes(k)
  c("all", vapply(seq_len(k), function(j) paste(codes[-j], collapse = "+"), character(1)),
    "none")
}

# `models` as the codes of distinct models of the data (names of the
# distances are accepted, joined by "+").
bq_check_models <- function(models, data) {
  if (!is.character(models) || !length(models) || anyNA(models)) {
    bq_abort("models", "must be a character vector of models, not ", bq_describe(models), ".")
  }
  resolved <- vapply(models, function(m) {
    tryCatch(bq_resolve_model(m, data), bq_input_error = function(e) {
      bq_abort("models", sprintf(paste(
        "has \"%s\", which is not a model of these data: give \"both\", \"dist1\",",
        "\"dist2\", \"all\", \"none\", \"independent\" or distances joined by",
        "\"+\" (such as \"%s\")."), m, paste(bq_distance_names_of(data)[1:2], collapse = "+")))
    })
  }, character(1), USE.NAMES = FALSE)
  if (anyDuplicated(resolved)) {
    bq_abort("models", sprintf("names the model \"%s\" twice.",
                               resolved[anyDuplicated(resolved)]))
  }
  resolved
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
