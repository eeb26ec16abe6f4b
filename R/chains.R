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
#' no workers of its own. Each worker needs Brannoquil installed.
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
#' With `start = NULL` every updated parameter of chain `k` starts at a value
#' drawn uniformly from the middle 80 per cent of its prior interval
#' (`0.1 * bound` to `0.9 * bound`), from the first substream
#' ([parallel::nextRNGSubStream()]) of the chain's stream, so the draws do not
#' shift the chain itself. Keeping away from the ends of the interval avoids
#' starting in a corner where the chain can take long to move (a tiny shape
#' gives frequencies of zero). Fixed parameters start at their value from
#' `start` or the default. A named vector as `start` is used by every chain;
#' a list of `chains` such vectors gives each chain its own.
#'
#' @section Progress:
#' Each finished chain is reported through [progressr::progressor()], from
#' whichever worker ran it. Nothing is shown unless a handler is active: wrap
#' the call in [progressr::with_progress()] or call
#' `progressr::handlers(global = TRUE)` once.
#'
#' @inheritParams bq_run
#' @param chains Number of chains, a whole number of at least 1 (at least 2
#'   for R-hat).
#' @param start `NULL` for dispersed starting values, a named numeric vector
#'   of starting values used by every chain, or a list of `chains` such
#'   vectors (see Starting values).
#' @param seed A single whole number from which the streams of all chains are
#'   derived, or `NULL` to draw one from the current random stream.
#' @param ... Further arguments to [bq_run()] (for example `threads` or
#'   `x_start`), the same for every chain.
#' @return An object of class `bq_chains`: a list with
#'   \item{chains}{the `bq_chain` objects, one per chain;}
#'   \item{start}{a matrix of starting values, one row per chain;}
#'   \item{updated}{names of the parameters the chains update;}
#'   \item{seed, nit, thin}{as used;}
#'   \item{call}{the call.}
#'   Use [summary()][summary.bq_chains] for convergence,
#'   [coda::as.mcmc.list()] or [posterior::as_draws_array()] /
#'   [posterior::as_draws_df()] for the combined parameter samples, and
#'   [plot()][plot.bq_chains] for traces.
#' @seealso [bq_run()] for one chain, [bq_compare()] to compare the distance
#'   models.
#' @examples
#' ex <- bq_example
#' fit <- bq_chains(ex$counts, ex$dist1, ex$dist2, chains = 2, nit = 200,
#'                  thin = 2, seed = 1)
#' fit
#' summary(fit, burnin = 100)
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
                      seed = NULL, ...) {
  call <- match.call()
  chains <- bq_whole_number(chains, "chains", lower = 1)
  data <- bq_prepare_data(counts, dist1, dist2)
  common <- if (is.list(start)) NULL else start
  settings <- bq_prepare_settings(data, nit = nit, thin = thin, model = model,
                                  start = common, bounds = bounds,
                                  update = update)
  seed <- bq_resolve_seed(seed)
  streams <- bq_streams(seed, chains)
  starts <- bq_chain_starts(data, settings, start, streams,
                            nit = nit, thin = thin, model = model,
                            bounds = bounds, update = update)

  run_chain <- function(k) {
    bq_run(counts, dist1, dist2, nit = nit, thin = thin, model = model,
           start = starts[k, ], bounds = bounds, update = update,
           progress = FALSE, ...)
  }
  runs <- bq_map_tasks(seq_len(chains), run_chain, streams, label = "chain")

  structure(list(chains = runs, start = starts,
                 updated = names(settings$par)[settings$updpar == 1L],
                 seed = seed, nit = settings$nit, thin = settings$thin,
                 call = call),
            class = "bq_chains")
}

# Starting values, one row per chain. Every form of `start` goes through
# the settings check, so a bad vector is reported as it would be by bq_run().
bq_chain_starts <- function(data, settings, start, streams, ...) {
  nchain <- length(streams)
  par <- settings$par
  if (is.list(start)) {
    if (length(start) != nchain) {
      bq_abort("start", "must be NULL, a named numeric vector or a list of ",
               nchain, " such vectors (one per chain), not a list of ",
               length(start), ".")
    }
    rows <- lapply(start, function(s) {
      bq_prepare_settings(data, start = s, ...)$par
    })
    return(bq_start_matrix(rows, names(par)))
  }
  if (!is.null(start)) {
    return(bq_start_matrix(rep(list(par), nchain), names(par)))
  }
  upd <- settings$updpar == 1L
  rows <- lapply(streams, function(stream) {
    # Always five draws, so the spread of one parameter does not depend on
    # which others are updated.
    u <- bq_draw_from(bq_substream(stream), stats::runif(length(par)))
    ifelse(upd, settings$bounds * (0.1 + 0.8 * u), par)
  })
  bq_start_matrix(rows, names(par))
}

bq_start_matrix <- function(rows, parnames) {
  m <- do.call(rbind, lapply(rows, unname))
  dimnames(m) <- list(paste0("chain", seq_len(nrow(m))), parnames)
  m
}
