#' Run several chains from dispersed starting values
#'
#' Runs `chains` independent chains of [bq_run()] on the same data, each from
#' its own starting values and its own random stream, so that their agreement
#' can be checked ([summary.bq_chains()]) before the samples are used.
#'
#' @section Where the chains run:
#' The chains are handed to [future.apply::future_lapply()], so they run
#' wherever the current [future::plan()] points: one after the other in this
#' session by default (`plan(sequential)`), in parallel on the cores of this
#' machine with `plan(multisession, workers = 4)`, on several machines with
#' `plan(cluster, workers = c("node1", "node2"))`, or as jobs of a batch
#' scheduler through a backend such as `future.batchtools`. Brannoquil starts
#' no workers of its own. Each worker needs Brannoquil installed. See
#' [bq-parallel] for recipes, including a Slurm template.
#'
#' @section Reproducibility:
#' One seed gives every chain its own L'Ecuyer-CMRG stream (the first
#' `chains` streams of [parallel::nextRNGStream()] after `set.seed(seed)`
#' under `RNGkind("L'Ecuyer-CMRG", "Inversion", "Rejection")`). Chain `k`
#' always runs on stream `k`, so the same seed gives the same chains bit for
#' bit, whatever the number of workers or the backend. The generator kind and
#' state of the calling session are put back afterwards; only a missing
#' `seed` advances the caller's stream, by the one draw that picks the seed.
#'
#' @section Starting values:
#' With `start = NULL` or a named vector, the starting values depend on the
#' sampler. The draws come from the first substream
#' ([parallel::nextRNGSubStream()]) of each chain's stream, so they do not
#' shift the chain itself, and are the same for the same seed.
#'
#' * `sampler = "adaptive"`: the chains start around an estimate from the
#'   data. The shape is fitted to the homozygosity within populations, the
#'   covariance parameters to the covariance between populations of the
#'   field that reproduces the observed frequencies (a Gaussian fit, whose
#'   nugget comes out too large since it takes the frequencies' sampling
#'   noise for variation). Each updated parameter that `start` does not
#'   name then starts, in each chain, at the estimate times `3^(2u - 1)`
#'   with `u` uniform on (0, 1), kept within the inner 90% of its support;
#'   a draw whose covariance matrix does not factorise is drawn again, up to
#'   100 times. Each chain's latent field starts at the data under its
#'   starting values (`x_start = "data"` of [bq_run()]). On large panels
#'   chains started across the prior with the field at zero walk for
#'   thousands of iterations before they even reach the data; started
#'   around the estimate they are dispersed enough for R-hat to tell when
#'   they have not met. The parameters named in `start` start at the given
#'   values in every chain: they are not dispersed.
#' * `sampler = "fixed"`: every parameter the chains update starts at its
#'   base value (the one given in `start`, or the default of [bq_run()])
#'   times `spread^u`, with `u` drawn uniformly on (-1, 1) for each chain and
#'   parameter: log-uniformly between a `spread`-th of the base value and
#'   `spread` times it, and never above the parameter's bound. The spread is
#'   kept around the base value rather than over the whole prior interval
#'   because the fixed chain moves a parameter by steps of at most 0.01:
#'   chains started across a wide prior interval can need very long runs
#'   just to meet. `spread = 1` starts every chain at the base values.
#'
#' Fixed parameters start at their base value in every chain. An unnamed
#' list of `chains` named vectors as `start` gives each chain its own values
#' instead, with either sampler.
#'
#' @section Progress:
#' With `progress = TRUE` the iterations of every chain are counted while
#' the chains run, from whichever worker runs them, on any plan: each chunk
#' of a chain (about a second of work, see `chunk` in [bq_run()]) reports
#' its iterations, and each finished chain reports that it is done, so a
#' bar at the console moves with the iterations of all the chains together.
#' In a non-interactive session, such as an `Rscript` batch job, lines go to
#' the standard error instead, without any set-up of progressr: one per
#' finished chain, `[1/4, 2m10s] chain 2 of 4`, and while the chains run one
#' every `getOption("Brannoquil.progress_seconds", 10)` seconds at most,
#' `[5,200/16,000 iterations, 1m05s] chain 3 of 4 at iteration 1,300 of
#' 4,000`. Handlers chosen with [progressr::handlers()] are used instead of
#' Brannoquil's own, and inside the user's [progressr::with_progress()] the
#' updates go to the handlers given there. Workers that cannot send updates
#' before they finish (batch jobs) report when their results are collected.
#' With `progress = FALSE` nothing is shown. The chains are the same either
#' way.
#'
#' @section Checkpoints, continuing and running again:
#' With `checkpoint = dir`, every chain keeps a checkpoint of its own in
#' the directory `dir` (`chain1.rds`, `chain2.rds`, ..., each with its data
#' file, as `checkpoint` of [bq_run()] writes them), besides an index,
#' `chains.rds`, that records how to start each chain; [bq_resume()] given
#' the directory finishes the chains of a run that was killed, to the
#' chains the uninterrupted run would have given. On a cluster the
#' directory must be on a file system every worker sees.
#' [bq_continue()] runs the chains further, giving the chains of one longer
#' run; [update()][update.bq_chains] runs them again with other settings
#' from the arguments the result keeps.
#'
#' @inheritParams bq_run
#' @param chains Number of chains, a whole number of at least 1 (at least 2
#'   for R-hat).
#' @param start `NULL` or a named numeric vector of starting values (with
#'   the adaptive sampler, the values of the parameters it names in every
#'   chain; with the fixed sampler, the base values around which the chains
#'   are spread), or an unnamed list of `chains` such vectors, one per chain,
#'   used as they are (see Starting values).
#' @param spread With `sampler = "fixed"`, the factor (at least 1) by which a
#'   chain's starting value of an updated parameter may differ from its base
#'   value, either way; not used by the adaptive sampler.
#' @param seed A single whole number from which the streams of all chains are
#'   derived, or `NULL` to draw one from the current random stream.
#' @param sampler `"adaptive"` (the default) or `"fixed"`: the sampler of
#'   every chain, as in [bq_run()].
#' @param warmup Number of warm-up iterations of every chain, as in
#'   [bq_run()]: by default half of `nit` for the adaptive sampler, none for
#'   the fixed one. The summaries and conversions leave the warm-up samples
#'   out.
#' @param progress Report each finished chain (see Progress). Defaults to
#'   the option `Brannoquil.progress`, or to whether the session is
#'   interactive.
#' @param unobserved `"drop"` (the default) or `"keep"` the alleles that no
#'   population has a copy of, as in [bq_run()]. What the data call for is
#'   warned about once, not once per chain.
#' @param nit Number of iterations of every chain, or `"auto"`: a warm-up
#'   of `warmup` iterations (2,000 by default) and 2,000 more, after which
#'   the chains are continued ([bq_continue()]), each time doubling their
#'   length after the warm-up, until every parameter they update has a split
#'   R-hat of at most 1.01 and a bulk effective sample size of at least 400
#'   over the chains, or that length reaches `budget`. The length depends on
#'   the chains alone, not on the time they take, so the same seed gives the
#'   same chains on any machine.
#' @param budget With `nit = "auto"`, the most iterations after the warm-up
#'   that each chain may run.
#' @param checkpoint `NULL`, or the path of a directory (made if it does
#'   not exist) in which every chain keeps a checkpoint (see Checkpoints,
#'   continuing and running again); not with `nit = "auto"`. Needed with
#'   `store = "file"`: each chain keeps its samples in its checkpoint's
#'   data file (see [bq_file_samples()]).
#' @param ... Further arguments to [bq_run()] (`x_start`, `store`, `chunk`,
#'   `threads`), the same for every chain. Without `store`, the chains keep
#'   every sample where those of all chains, grown to `budget` with
#'   `nit = "auto"`, fit in memory, and a bounded number where not (see
#'   `store` in [bq_run()]).
#' @return An object of class `bq_chains`: a list with
#'   \item{chains}{the `bq_chain` objects, one per chain;}
#'   \item{start}{a matrix of starting values, one row per chain;}
#'   \item{updated}{names of the parameters the chains update;}
#'   \item{seed, nit, thin, sampler, warmup}{as used;}
#'   \item{call}{the call;}
#'   \item{inputs}{the arguments as they were evaluated, from which
#'     [update()][update.bq_chains] runs the chains again.}
#'   Use [summary()][summary.bq_chains] for convergence,
#'   [coda::as.mcmc.list()] or [posterior::as_draws_array()] /
#'   [posterior::as_draws_df()] for the combined parameter samples, and
#'   [plot()][plot.bq_chains] for traces.
#' @seealso [bq_run()] for one chain, [bq_compare()] to compare the distance
#'   models, [bq-parallel] to run the chains on several cores or a cluster.
#' @examples
#' ex <- bq_example
#' fit <- bq_chains(ex$counts, ex$dist1, ex$dist2, chains = 2, nit = 200,
#'                  thin = 2, seed = 1)
#' fit
#' summary(fit)
#' \donttest{
#' # The same chains, two at a time on this machine
#' oplan <- future::plan(future::multisession, workers = 2)
#' fit2 <- bq_chains(ex$counts, ex$dist1, ex$dist2, chains = 2, nit = 200,
#'                   thin = 2, seed = 1)
#' future::plan(oplan)
#' identical(coda::as.mcmc.list(fit), coda::as.mcmc.list(fit2))
#' }
#' @export
bq_chains <- function(counts, dist1, dist2 = NULL, chains = 4L, nit, thin = 1L,
                      model = NULL, start = NULL, bounds = NULL, update = NULL,
                      spread = 2, seed = NULL, sampler = c("adaptive", "fixed"),
                      warmup = NULL, names = NULL,
                      progress = getOption("Brannoquil.progress", interactive()),
                      unobserved = c("drop", "keep"), budget = 32000L, distances = NULL,
                      prior = c("rate", "scale"), checkpoint = NULL, ...) {
  call <- match.call()
  chains <- bq_whole_number(chains, "chains", lower = 1)
  progress <- bq_check_flag(progress, "progress")
  sampler <- bq_match_sampler(sampler)
  if (missing(nit)) bq_abort("nit", "is missing; give the number of iterations or \"auto\".")
  # The arguments as evaluated now, from which update() runs the chains
  # again in any session.
  inputs <- c(mget(setdiff(names(formals()), c("progress", "checkpoint", "...")),
                   environment()), list(...))
  auto <- identical(nit, "auto")
  dir <- bq_check_chains_checkpoint(checkpoint)
  if (auto && !is.null(dir)) {
    bq_abort("checkpoint", "cannot be used with `nit = \"auto\"`, whose chains grow in ",
             "steps decided as they go; give `nit` as a number, and continue the ",
             "chains with `bq_continue()`.")
  }
  if (auto) {
    budget <- bq_whole_number(budget, "budget", lower = 1)
    if (is.null(warmup)) warmup <- if (sampler == "adaptive") bq_auto_warmup else 0L
    warmup <- bq_whole_number(warmup, "warmup", lower = 0)
    first <- min(bq_auto_first, budget)
    nit <- warmup + first
  }
  if (!is.numeric(spread) || length(spread) != 1L || !is.finite(spread) ||
      spread < 1) {
    bq_abort("spread", "must be a single finite number of at least 1, not ",
             bq_describe(spread), ".")
  }
  unobserved <- bq_match_unobserved(unobserved)
  data <- bq_prepare_data(counts, dist1, dist2, unobserved, distances = distances)
  distance_names <- bq_check_distance_names(names, data)
  per_chain <- is.list(start) && is.null(names(start))
  common <- if (per_chain) NULL else start
  # The result holds every chain, each keeping what `store` says, and
  # chains that grow may reach `budget` after their warm-up: the memory
  # check must count that. A store
  # the user did not choose is chosen here, once for every chain.
  dots <- list(...)
  store <- if (!is.null(dots$store)) bq_match_store(dots$store)
  bq_check_file_checkpoint(store, dir)
  settings <- bq_prepare_settings(data, nit = nit, thin = thin, model = model,
                                  start = common, bounds = bounds,
                                  update = update, sampler = sampler,
                                  warmup = warmup, prior = prior, store = store,
                                  longest = if (auto) warmup + budget else nit,
                                  held = chains)
  dots$store <- settings$store
  bq_warn_no_samples(settings)
  seed <- bq_resolve_seed(seed)
  inputs$seed <- seed
  streams <- bq_streams(seed, chains)
  starts <- if (per_chain) {
    bq_own_starts(data, start, chains, nit = nit, thin = thin, model = model,
                  bounds = bounds, update = update, sampler = sampler,
                  warmup = warmup, prior = prior, store = settings$store)
  } else if (sampler == "adaptive") {
    bq_dispersed_starts(data, settings,
                        names(bq_named_parameters(common, "start", names(settings$par),
                                                  bq_distance_names_of(data))),
                        streams)
  } else {
    bq_spread_starts(settings, spread, streams)
  }

  run_args <- c(if (is.null(distances)) list(counts = counts, dist1 = dist1, dist2 = dist2)
                else list(counts = counts, distances = distances),
                list(nit = nit, thin = thin, model = model, bounds = bounds,
                     update = update, sampler = sampler, warmup = warmup,
                     names = names, unobserved = unobserved, prior = settings$prior),
                dots)
  # The adaptive chains' fields start at the data, under each one's start.
  if (sampler == "adaptive" && !"x_start" %in% names(dots)) {
    run_args$x_start <- "data"
  }
  updated <- bq_parameter_display(names(settings$par)[settings$updpar == 1L],
                                  distance_names)
  about <- list(start = starts, updated = updated, seed = seed, thin = settings$thin,
                sampler = sampler, warmup = settings$warmup, call = call,
                inputs = inputs)
  if (!is.null(dir)) {
    bq_chains_checkpoint_begin(dir, chains, c(about, list(nit = nit, run_args = run_args)))
  }
  run_chain <- function(k) {
    do.call(bq_run_task, c(run_args, list(
      start = starts[k, ],
      checkpoint = if (!is.null(dir)) bq_chain_checkpoint_file(dir, k))))
  }
  runs <- bq_map_tasks(seq_len(chains), run_chain, streams, label = "chain",
                       progress = progress, iterations = rep(nit, chains))
  if (auto) {
    runs <- bq_grow_chains(runs, first, budget, settings$thin, function(runs, more) {
      bq_map_tasks(lapply(runs, function(chain) list(chain = chain)),
                   bq_chain_continuer(more), streams, label = "chain",
                   details = sprintf("continued by %d iterations", more),
                   progress = progress, iterations = rep(more, length(runs)))
    })$runs
    settings$nit <- runs[[1L]]$iterations
  }

  bq_chains_result(runs, about)
}

# Each chain's own starting values, one row per chain. Each goes through the
# settings check, so a bad one is reported as bq_run() would report it.
bq_own_starts <- function(data, own, nchain, ...) {
  if (length(own) != nchain) {
    bq_abort("start", "must be NULL, a named numeric vector or an unnamed ",
             "list of ", nchain, " such vectors (one per chain), not a ",
             "list of ", length(own), ".")
  }
  rows <- lapply(own, function(s) {
    bq_quietly(bq_prepare_settings(data, start = s, ...))$par
  })
  bq_start_matrix(rows, names(rows[[1L]]))
}

# The fixed chain's starts: log-uniform within a factor `spread` of the base
# values, capped at the bounds.
bq_spread_starts <- function(settings, spread, streams) {
  par <- settings$par
  upd <- settings$updpar == 1L
  rows <- lapply(streams, function(stream) {
    # Always five draws, so the spread of one parameter does not depend on
    # which others are updated.
    u <- bq_draw_from(bq_substream(stream), stats::runif(length(par), -1, 1))
    ifelse(upd, pmin(par * spread^u, settings$bounds), par)
  })
  bq_start_matrix(rows, names(par))
}

# Tries at a start whose covariance factorises before giving up: a prior
# box where one draw in a hundred works is better described to the user
# than searched further.
bq_start_tries <- 100L

# The adaptive chains' starts: around an estimate from the data
# (R/start-estimate.R), each updated parameter that `given` does not name
# drawn log-uniformly within a factor `bq_start_dispersion` of it and kept
# within the inner 90 per cent of its support. Dispersed so that chains
# that have not forgotten their starts disagree (R-hat), yet near enough
# to the posterior that large data do not hold them for thousands of
# iterations on the way there.
bq_start_dispersion <- 3

bq_dispersed_starts <- function(data, settings, given, streams) {
  par <- settings$par
  drawn <- settings$updpar == 1L & !names(par) %in% given
  npop <- as.integer(data$npop)
  distances <- bq_model_distances(data, settings$model)
  probe <- list(args = list(npop = npop, dist1 = distances$dist1,
                            dist2 = distances$dist2, par = NULL,
                            modtype = as.integer(settings$modtype)),
                model = bq_state_model(data, settings))
  covariance_of <- function(p) bq_state_covariance(probe, p)
  centre <- if (any(drawn)) bq_estimate_start(data, settings, covariance_of, given) else par
  support <- bq_settings_support(settings)
  rows <- lapply(seq_along(streams), function(k) {
    bq_draw_from(bq_substream(streams[[k]]),
                 bq_draw_start(centre, support, drawn, probe, k))
  })
  bq_start_matrix(rows, names(par))
}

bq_draw_start <- function(centre, support, drawn, probe, chain) {
  # Nothing to draw: a start that fails is the user's, and the run reports it.
  if (!any(drawn)) return(centre)
  for (attempt in seq_len(bq_start_tries)) {
    # Always one draw per parameter per try, as for the fixed chain's starts.
    u <- stats::runif(length(centre))
    spread <- bq_start_dispersion^(2 * u - 1)
    cand <- ifelse(drawn, bq_inside_support(centre * spread, support), centre)
    probe$args$par <- unname(as.double(cand))
    if (!bq_start_fails(probe)) return(stats::setNames(cand, names(centre)))
  }
  bq_abort("start", sprintf(paste(
    "must give starting values for chain %d: none of %d drawn around the",
    "estimate from the data for %s gave a covariance matrix that factorises.",
    "Give the starting values in `start` (a nugget above 0 helps), or narrow",
    "`bounds`."), chain, bq_start_tries,
    paste(names(centre)[drawn], collapse = ", ")))
}

bq_start_matrix <- function(rows, parnames) {
  m <- do.call(rbind, lapply(rows, unname))
  dimnames(m) <- list(paste0("chain", seq_len(nrow(m))), parnames)
  m
}
