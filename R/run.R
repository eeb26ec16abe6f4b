#' Run the spatial allele-frequency chain
#'
#' Explains allele counts by frequencies built from a latent Gaussian field
#' whose covariance falls off with one or two distance matrices, and samples
#' the covariance parameters, the latent field and the frequencies with a
#' Metropolis-Hastings chain. The model follows from the distances given:
#' both matrices when `dist2` is given, `dist1` alone otherwise; `model`
#' names it explicitly.
#'
#' @section Starting values and priors:
#' Every parameter has a flat prior on `(0, bound]` (the nugget on
#' `[0, bound]`), but the scales under `prior = "rate"`, the adaptive
#' sampler's default, whose rates are flat on `[0, 1 / bound]` (see
#' `prior`); proposals outside the prior are rejected. Unless `start` and
#' `bounds` say otherwise:
#' * `shape`: starts at 1 (frequencies uniform on the simplex a priori);
#'   bound 10, beyond which frequencies hardly differ from equal.
#' * `scale1`, `scale2`: start at the median positive distance of their
#'   matrix, a correlation length inside the range the data can inform;
#'   under `prior = "scale"`, bound 3 times the largest distance, where even
#'   the farthest pair keeps a correlation of exp(-1/3), about 0.72, under
#'   the exponential; under `prior = "rate"`, shortest scale a tenth of the
#'   median positive distance. A matrix with no positive distance is refused
#'   (see [bq_input]).
#' * `power`: starts at 1 (the exponential); bound 2, the largest power for
#'   which the powered exponential is a valid covariance (also the largest
#'   bound accepted).
#' * `nugget`: starts at 0.1, which keeps the covariance well conditioned
#'   when populations are close together; bound 1, the whole variance (also
#'   the largest bound accepted).
#'
#' A default start above a bound the user chose starts at half that bound.
#' The latent field starts at zero unless `x_start` is given, or at the
#' data on large panels with the adaptive sampler (see `x_start`).
#' [bq_chains()] draws its chains' starts over these intervals instead.
#'
#' @section Samplers:
#' The default `sampler = "adaptive"` tunes itself during a warm-up (the
#' first `warmup` iterations, half the run by default) and then keeps its
#' settings fixed, so that the iterations after the warm-up are a Markov
#' chain with the posterior as its stationary distribution. Every iteration
#' makes
#' * one move of a covariance parameter with the latent field held (every
#'   frequency rebuilt), on the log scale of the positive parameters, so
#'   distances in any unit mix alike;
#' * moves with the frequencies held (after the first quarter of the
#'   warm-up): the shape with every gamma value stretched by the ratio of
#'   the new shape to the old (which keeps the frequencies), and two rounds of
#'   scale1, scale2, power and nugget with the correlated field held. These
#'   need no gamma quantile, so they cost little, and they move the
#'   parameters where the first kind is slow;
#' * one Langevin move of every allele column of the latent field (a step
#'   along the gradient of the log posterior plus normal noise).
#'
#' Each move has its own scale (one per parameter and kind, one per locus
#' for the latent field), tuned in batches of 50 iterations towards an
#' acceptance of 0.44 (parameters) or 0.57 (latent columns). A proposal that
#' meets a numerical fault (a covariance that does not factorise, gamma
#' values that cannot be normalised) is rejected. The scales, acceptance
#' counts and warm-up position are part of the chain state: a run split into
#' chunks, continued with [bq_continue()], resumed from a checkpoint or run
#' on several threads gives the same chain bit for bit. Warm-up samples are
#' kept in the result but left out of [summary()][summary.bq_chain],
#' [plot()][plot.bq_chain], [as.mcmc()][as.mcmc.bq_chain] and the other
#' summaries; `$adaptation` shows the tuned scales and acceptance rates.
#'
#' The adaptive sampler takes its gamma values either from R's own
#' functions, as the fixed chain does (`transform = "exact"`), or from a
#' table of the transform for the current shape (`transform = "table"`; see
#' [bq_transform()]), which agrees with them to within 5e-13 (relative) and
#' costs a polynomial and an exponential instead of a gamma quantile. The
#' table is rebuilt (769 quantiles) only when the shape changes, so it pays
#' on large data: `"auto"` takes it from 1,000 elements (populations times
#' the total number of alleles) on, where it makes iterations more than
#' twice as fast, and keeps R's calls below. Above the
#' table's range (`y > 4`) the table's transform takes the upper tail of
#' both distributions, which keeps its precision where `qgamma(pnorm(y))`
#' loses it. Both transforms give exact chains of their own, reproducible
#' as above; they differ from each other by rounding, not by law.
#'
#' `sampler = "fixed"` runs the original chain: one parameter moved by a
#' uniform step of at most 0.01 and every locus of the latent field by
#' normal steps of sd 0.01, every proposal with all frequencies rebuilt. It
#' mixes slowly (runs of 10^5 to 10^6 iterations), and exists for the
#' chains made with it before.
#'
#' Sample `s` is saved at iteration `s * thin`, before that iteration's
#' updates, so with `thin = 1` the first sample is the starting state. The
#' run is made of consecutive calls of the compiled chain over chunks of
#' `chunk` iterations; the result is bit for bit the chain of one call over
#' all `nit` iterations and, like any random function of R, it is
#' reproducible from [set.seed()] and advances R's random stream.
#'
#' An interrupt (Ctrl-C) stops the run between chunks and returns the chain
#' made so far, with a warning; it can be continued with [bq_continue()].
#' Numerical faults of the chain (a covariance matrix that does not
#' factorise, gamma values that sum to zero, non-finite frequencies) do not
#' stop it: they are counted in `$diagnostics`, reported by one warning at
#' the end and shown by [summary()][summary.bq_chain].
#'
#' @param counts Allele counts: a populations x loci x alleles array, a list
#'   of per-locus populations x alleles matrices, a long data frame
#'   (population, locus, allele, count) or an adegenet `genpop`/`genind`.
#' @param dist1,dist2 Distances between the populations: square symmetric
#'   matrices or data frames, `dist` objects or two-column coordinates (see
#'   [bq_input] and [bq_distance()]). The sampler reads the upper triangle.
#'   `dist2` is optional.
#' @param nit Number of iterations. A run of fewer than `thin` (but some)
#'   iterations saves no sample, and is warned about (class
#'   `bq_no_samples_warning`).
#' @param thin Thinning interval: a sample is saved every `thin` iterations.
#' @param distances Instead of `dist1` and `dist2`, a named list of any
#'   number of distances (each in any form `dist1` takes), for example
#'   `list(geography = xy, temperature = tmp, rain = rn)` or the result of
#'   [bq_environment()]. Each has its own scale: the scaled distance is
#'   `t = d_1 / scale_1 + d_2 / scale_2 + ...`. The names name the
#'   distances everywhere, as `names` does. More than two distances need
#'   the adaptive sampler.
#' @param prior The prior of the scales. `"rate"` (the default of the
#'   adaptive sampler): flat on each rate (one over the scale) from 0 to one
#'   over the scale's bound, so that a distance without effect (a rate of 0,
#'   an infinite scale) lies inside the prior and the upper quantile of the
#'   rate says how strong an effect the data still allow; a scale's bound is
#'   then its smallest value (by default a tenth of the median positive
#'   distance), and it has no upper bound. `"scale"`: flat on each scale from
#'   0 to its bound (three times the largest distance by default), the prior
#'   of chains made before there was a choice and of the fixed sampler, for
#'   which it is the only one. Calibration with three distances and a study
#'   of one acting distance among three (bench/calibration-distances.md,
#'   bench/identification.md) chose the default: both priors identify the
#'   acting distance, but an inert distance's share moves with the range of
#'   the scale prior and not with that of the rate prior.
#' @param model `NULL` (every distance given), `"both"`, `"dist1"`,
#'   `"dist2"`, `"all"`, `"none"`, `"independent"`, or the names (or codes)
#'   of some of the distances, to fit those alone. `"none"` is the model without
#'   distance: every pair of populations shares one correlation, as if all
#'   were at distance zero (covariance `1 - nugget` off the diagonal, 1 on
#'   it), so it differs from the distance models only in that the
#'   correlation does not fall off with distance; the shape and the nugget
#'   are sampled. `"independent"` fixes the nugget at 1: the covariance is
#'   the identity, the populations share nothing, and only the shape is
#'   sampled.
#' @param names Names of the distances, for example
#'   `c("geography", "environment")`: one per distance given, in the order
#'   `dist1`, `dist2`. Every result, print, summary, table and plot then
#'   speaks of them.
#' @param start Named starting values of some parameters; the others keep
#'   their defaults. Parameters are `shape`, one scale per distance,
#'   `power` and `nugget`. A scale is named after its distance,
#'   `scale[geography]`, when the distances are named, and is otherwise
#'   `scale1`, `scale2`, ... (the number of its distance); the draws, the
#'   summaries and the plots use these names, and arguments take either.
#'   A model of one distance has no column for the other scale.
#' @param bounds Named upper bounds of the flat priors of the parameters.
#' @param update Names of the parameters to update; by default every
#'   parameter the model uses.
#' @param x_start Starting latent values: `NULL` (all zero, which makes every
#'   starting frequency uniform; with the adaptive sampler on panels of
#'   100,000 elements, populations times alleles, or more, `"data"`),
#'   `0` (all zero whatever the size), `"data"` (the field whose frequencies are
#'   the observed ones, shrunk towards uniform by the starting shape, under
#'   the starting covariance: the start [bq_chains()] gives its chains), one
#'   number, or a populations x loci x alleles array. Large panels start
#'   the field at the data: on adegenet's eHGDP a chain whose field starts
#'   at zero settles in a region whose counts fit worse by about 12,000 in
#'   log likelihood, with scale1 near 100,000 km instead of 60,000, and
#'   does not leave it in thousands of iterations (`bench/field-coupling.md`).
#' @param store `"samples"` keeps every saved sample of the frequencies and
#'   latent values; `"means"` keeps only their running posterior means and
#'   variances (`$means`), so memory does not grow with the run;
#'   `"bounded"` keeps the running means and variances and, besides, at
#'   most `getOption("Brannoquil.bounded_samples", 200)` samples of the
#'   frequencies and latent values after the warm-up, evenly spaced over
#'   the chain however long it runs (see [bq_samples]): enough for
#'   [bq_ppc()] and the scores of [bq_compare()]; `"file"` (which needs
#'   `checkpoint`) keeps what `"means"` keeps in memory and writes every
#'   saved sample of the frequencies and latent values to the checkpoint's
#'   data file, holding one chunk's samples at a time (at most
#'   `getOption("Brannoquil.file_buffer", 2^26)` bytes of them, chunks cut
#'   to fit), for data whose samples do not fit in memory: read them a
#'   slice at a time with [bq_file_samples()]. The parameter traces are
#'   kept whole in every mode. When `store` is not given, every sample is
#'   kept where they fit in the memory that
#'   `options(Brannoquil.max_memory)` allows (4e9 bytes by default), and
#'   `"bounded"` is taken where they do not, with a message (class
#'   `bq_store_message`); a `store = "samples"` that does not fit is
#'   refused, with the ways to make it fit.
#' @param chunk Iterations per compiled call, a positive multiple of `thin`;
#'   by default (`NULL`) multiples of `thin` worth about a second of work
#'   each. Chunks change nothing in the chain, only how often the progress
#'   bar, the checkpoint and interrupts are served.
#' @param threads Number of threads of the chain; 1 runs it on the calling
#'   thread. Any number of threads gives the same chain, bit for bit. On
#'   large data (hundreds of populations, or thousands of loci) the chain
#'   runs nearly `threads` times faster. Ask for no more threads than the
#'   machine has free cores (with several [bq_chains()] workers, their
#'   threads add up): a team whose cores are busy with other work waits for
#'   them, and can be slower than one thread. A count above the number of
#'   processors ([parallel::detectCores()]) is reduced to it;
#'   `settings$threads` of the result holds the number used. The
#'   adaptive sampler draws from a counter-based generator (Philox4x32-10)
#'   whose every number is a function of a key and of what it is for (the
#'   iteration, the move, the locus, the place), so each thread makes the
#'   draws of the loci it moves; the key is drawn from R's stream when the
#'   chain starts and kept in the chain state, so `set.seed()` fixes the
#'   chain and continuations and checkpoints go on with it. Its sums over
#'   loci add each locus's part first, in a fixed order. Adaptive chains
#'   made by versions before this generator keep drawing from R's generator
#'   in order on the calling thread (only the uniforms of R's inversion
#'   normals; the threads finish those draws where they use them).
#' @param unobserved What to do with alleles that no population has a copy
#'   of: `"drop"` them (the default, with a warning naming them), or
#'   `"keep"` them as alleles that exist but were not seen. A locus without
#'   any copy keeps its alleles either way. See [bq_input].
#' @param progress Show a progress bar. Defaults to the option
#'   `Brannoquil.progress`, or to whether the session is interactive.
#' @param sampler `"adaptive"` (the default) or `"fixed"`; see Samplers.
#' @param warmup Number of warm-up iterations of the adaptive sampler, during
#'   which its scales adapt; samples saved up to this iteration are marked
#'   as warm-up and left out of summaries, running means included. By
#'   default half of `nit`; at most `nit`. For the fixed sampler, whose steps
#'   never change, it is only a burn-in left out of the summaries likewise
#'   (by default 0).
#' @param transform How the adaptive sampler makes gamma values: `"auto"`
#'   (the default: `"table"` from 1,000 populations x alleles on, `"exact"`
#'   below), `"table"` or `"exact"` (see Samplers and [bq_transform()]). The
#'   fixed sampler always makes R's calls: `"table"` is an error there. The
#'   choice is kept in `settings$transform` and in the chain state, so a
#'   continued or resumed run keeps it.
#' @param checkpoint `NULL`, or the path of a file in which the run keeps
#'   what [bq_resume()] needs to finish it if the R process dies: written
#'   before the first chunk and after every chunk. It comes with a data file
#'   beside it, `path` followed by `.data`, which holds the large arrays of
#'   the chain state (packed to the model's elements, in two slots written
#'   in turn) and the saved samples, to which each chunk appends its own,
#'   each with a checksum; `path` itself is small (the rest of the state,
#'   the settings, the random state) and is replaced atomically after each
#'   chunk (a complete new file is written next to it and renamed over it)
#'   once the data file holds what it names. A write thus costs the state
#'   and the chunk's samples, not the whole run. With `store = "file"` the
#'   data file is where the samples are kept, and a write that fails stops
#'   the run (with a `bq_checkpoint_error`) instead of being warned about.
#'   With `store = "bounded"`
#'   a third file, `path` followed by `.bounded`, logs each change of the
#'   bounded samples as it is made. Move or copy the files together. While the run writes them it holds a lock, `path` followed by
#'   `.lock`, removed when the run ends: a second run given the same path is
#'   refused (a `bq_checkpoint_error`), and a lock left by a process that
#'   was killed is taken over. The state file carries a checksum of its
#'   contents, and the data file one per state slot and sample record, so a
#'   changed or damaged checkpoint is refused (a `bq_checkpoint_error`)
#'   rather than resumed. On resuming, a state whose values no chain
#'   could have made (frequencies outside \[0, 1\] or not summing to 1, a
#'   parameter outside its bounds, a fixed parameter that moved) is refused.
#'
#' @return An object of class `bq_chain`, a list with
#' \describe{
#'   \item{`trace`}{[coda::mcmc] of the parameters (columns `shape`, `scale1`,
#'     `scale2`, `power`, `nugget`), one row per sample.}
#'   \item{`latent_trace`}{[coda::mcmc] of five latent values followed by
#'     the chain.}
#'   \item{`freq`, `latent`}{sample x population x locus x allele arrays of
#'     the frequencies and latent values (`store = "samples"`), or `NULL`.
#'     Alleles are numbered; their names are in `layout$alleles`; slots
#'     beyond a locus' number of alleles are `NA`. The chain keeps them
#'     packed (the model's elements only) and `fit$freq` unpacks them on
#'     access; see [bq_samples].}
#'   \item{`means`}{with `store = "means"` or `"bounded"`: the number of
#'     samples `n` and population x locus x allele arrays `freq$mean`,
#'     `freq$var`, `latent$mean`, `latent$var`, made on access from the
#'     packed running moments of the chain state; otherwise `NULL`.}
#'   \item{`state`}{the final state of the chain, everything needed to
#'     continue it.}
#'   \item{`settings`}{the settings of the run (model, thinning, starting
#'     values, bounds, updated parameters, storage, chunk, threads,
#'     transform).}
#'   \item{`layout`}{population, locus and allele names and allele numbers.}
#'   \item{`seed`}{R's random state (`.Random.seed`) at the `start` and at
#'     the `end` of the chain.}
#'   \item{`diagnostics`}{counts of the numerical faults by kind, whether a
#'     frequency became non-finite and whether the run was interrupted.}
#'   \item{`iterations`, `samples`}{iterations run and samples saved
#'     (warm-up included).}
#'   \item{`sampler`, `warmup`}{the sampler and its number of warm-up
#'     iterations; samples with `time(trace) <= warmup` are warm-up samples.}
#'   \item{`adaptation`}{for the adaptive sampler, one row per move in use:
#'     its kind (`"non-centred"`, `"centred"`, `"latent"`, `"joint centred"`,
#'     `"joint non-centred"`), what it moves (`"covariance"` for a joint move),
#'     its scale, and the number of proposals and the acceptance rate after
#'     and during the warm-up; `NULL` for the fixed sampler.}
#'   \item{`call`}{the call.}
#' }
#' @seealso [bq_continue()] to run a chain further; [summary.bq_chain()],
#'   [plot.bq_chain()].
#' @examples
#' set.seed(1)
#' fit <- bq_run(bq_example$counts, bq_example$dist1, bq_example$dist2,
#'               nit = 200, thin = 2, progress = FALSE)
#' fit
#' summary(fit)
#' plot(fit)
#'
#' # Only the geographic distance, shape fixed at its starting value,
#' # frequencies kept as posterior means.
#' fit1 <- bq_run(bq_example$counts, bq_example$dist1, nit = 100,
#'                update = c("scale1", "power", "nugget"), store = "means",
#'                progress = FALSE)
#' fit1$means$freq$mean[, 1, ]
#'
#' # Every sample kept in the checkpoint's data file, read back in slices.
#' path <- tempfile(fileext = ".rds")
#' fit2 <- bq_run(bq_example$counts, bq_example$dist1, nit = 100, thin = 2,
#'                store = "file", checkpoint = path, progress = FALSE)
#' dim(bq_file_samples(fit2, populations = 1:3))
#' unlink(c(path, paste0(path, ".data")))
#' @export
bq_run <- function(counts, dist1, dist2 = NULL, nit, thin = 1L, model = NULL,
                   start = NULL, bounds = NULL, update = NULL, x_start = NULL,
                   store = c("samples", "means", "bounded", "file"), chunk = NULL, threads = 1L,
                   progress = getOption("Brannoquil.progress", interactive()),
                   checkpoint = NULL, sampler = c("adaptive", "fixed"),
                   warmup = NULL, names = NULL,
                   transform = c("auto", "table", "exact"),
                   unobserved = c("drop", "keep"), distances = NULL,
                   prior = c("rate", "scale")) {
  call <- match.call()
  # Not chosen: every sample where they fit, a bounded number where not.
  store <- if (missing(store)) NULL else bq_match_store(store)
  sampler <- bq_match_sampler(sampler)
  data <- bq_prepare_data(counts, dist1, dist2, unobserved, distances = distances)
  distances <- bq_check_distance_names(names, data)
  settings <- bq_prepare_settings(data, nit, thin, model = model,
                                  start = start, bounds = bounds,
                                  update = update, store = store,
                                  sampler = sampler, warmup = warmup,
                                  transform = transform, prior = prior)
  store <- settings$store
  bq_warn_no_samples(settings)
  threads <- bq_check_threads(threads)
  progress <- bq_check_flag(progress, "progress")
  checkpoint <- bq_check_checkpoint_path(checkpoint)
  bq_check_file_checkpoint(store, checkpoint)
  chunk <- bq_check_chunk(chunk, settings$thin)
  x_start <- bq_default_x_start(x_start, sampler, data)
  settings <- bq_run_settings(settings, store = store, chunk = chunk,
                              threads = threads, x_start = !is.null(x_start))
  bq_run_state(data, settings, bq_state_new, distances, call, x_start = x_start,
               store = store, checkpoint = checkpoint, progress = progress)
}

# Runs a new chain of checked `settings` on `data`, from the state that
# `make_state(data, settings, x_start, store, seed)` builds.
bq_run_state <- function(data, settings, make_state, distances, call,
                         x_start = NULL, store = "samples", checkpoint = NULL,
                         progress = FALSE) {
  seed <- bq_start_seed()
  info <- list(settings = settings, layout = c(bq_layout(data), list(distances = distances)),
               seed_start = seed, call = call)
  # The new state's arrays go to the run's engine, which writes them in
  # place: no other object refers to them.
  acc <- bq_acc_new(make_state(data, settings, x_start, store, seed = seed), info,
                    capacity = bq_saves_between(0, settings$nit, settings$thin))
  bq_run_chunks(acc, settings$nit, settings$chunk, settings$threads,
                progress, on_chunk = bq_checkpoint_start(acc, checkpoint))
}

bq_store_kinds <- c("samples", "means", "bounded", "file")

# Whether a store writes every sample's values to the checkpoint's data
# file, and whether it keeps running means and variances of them.
bq_store_records_values <- function(store) isTRUE(store %in% c("samples", "file"))
bq_store_keeps_moments <- function(store) isTRUE(store %in% c("means", "bounded", "file"))

bq_match_store <- function(store, choices = bq_store_kinds) {
  if (identical(store, bq_store_kinds)) return("samples")
  if (!is.character(store) || length(store) != 1L || !store %in% choices) {
    bq_abort("store", "must be ", paste0('"', choices, '"', collapse = ", "), ".")
  }
  store
}

bq_check_flag <- function(value, arg) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    bq_abort(arg, "must be TRUE or FALSE.")
  }
  value
}

# More threads than processors only wait for each other.
bq_check_threads <- function(threads) {
  threads <- bq_whole_number(threads, "threads", lower = 1)
  cores <- parallel::detectCores()
  if (is.finite(cores) && cores >= 1 && threads > cores) threads <- as.integer(cores)
  threads
}

# NULL: chunks of about a second of work (see bq_chunk_sizes()).
bq_check_chunk <- function(chunk, thin) {
  if (is.null(chunk)) return(NULL)
  chunk <- bq_whole_number(chunk, "chunk", lower = 1)
  if (chunk %% thin != 0L) {
    bq_abort("chunk", sprintf("must be a multiple of `thin` (%d), not %d.", thin, chunk))
  }
  chunk
}

# What a chain keeps of its checked settings.
bq_run_settings <- function(settings, store, chunk, threads, x_start) {
  c(settings[c("nit", "thin", "modtype", "par", "bounds", "updpar",
               "sampler", "warmup", "transform", "distances", "prior", "support")],
    list(model = settings$model, store = store, chunk = chunk,
         threads = threads, x_start = x_start),
    if (identical(store, "bounded")) list(bounded = bq_bounded_size()))
}
