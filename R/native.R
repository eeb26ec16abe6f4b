#' The compiled routines and their calling convention
#'
#' Most users call [bq_run()]; the compiled chain underneath can also be
#' called directly, from R with `.C()` or `.Fortran()` and from other
#' packages' C or C++ code through `R_GetCCallable("Brannoquil", name)` with
#' the declarations of `Brannoquil.h` (installed in the package's `include`
#' folder; add `LinkingTo: Brannoquil` to use it).
#'
#' Every routine takes all of its arguments by reference, identified by
#' position: integers as R integers, reals as R doubles, arrays in R's
#' column-major order with extents that follow from the scalar arguments.
#' The routines check nothing: the caller guarantees the extents below.
#' Pass `NAOK = TRUE` to `.C()` when arrays may hold `NaN` (frequencies can).
#'
#' @section The run driver:
#' `.C("tangle_", ...)` or `.Fortran("tangle", ...)` runs a whole chain from
#' R's random state and stores the advanced state back. Its 33 arguments, in
#' order (allele arrays have extents `npop` x `nloc` x `nalmax`; sample
#' arrays `nsave` x `npop` x `nloc` x `nalmax`; traces 5 x `nsave`, with
#' `nsave = nit %/% thin`):
#' `npop`, `nloc`, `nal` (alleles per locus), `nalmax`, `z` (integer
#' counts), `dist1`, `dist2` (`npop` x `npop`), `partrace` (out), `par`
#' (5: shape, scale1, scale2, power, nugget; in and out), `parprop` (work),
#' `nit`, `thin`, `f` (frequencies, out), `fprop`, `gam` (out), `gamprop`,
#' `y` (out), `yprop`, `x` (latent values, in and out), `xprop`, `chol`
#' (factor, out), `cholprop`, `spare` (any vector, unused), `shapemax`,
#' `scale1max`, `scale2max`, `powermax`, `nuggetmax` (prior upper bounds),
#' `xtrace` (out), `fsamp` (out), `updpar` (5 integer flags, 1 = updated),
#' `xsamp` (out), `modtype` (1 both distances, 2 `dist1` only, 3 `dist2`
#' only).
#'
#' A sample is saved at every iteration that is a multiple of `thin`, before
#' that iteration's updates; a `thin` of 0 or less saves nothing.
#' `tangle_threads_` takes the same arguments plus a thread count and gives
#' the same numbers bit for bit.
#'
#' @section The general sampler:
#' `.C("bq_sample_", ...)` runs the sampler of `bq_run(sampler =
#' "adaptive")`: the 33 arguments of `tangle_`, then the thread count, a
#' configuration vector and the adaptation state (doubles, in and out).
#' Unlike `tangle_` it builds the starting state only when the adaptation
#' state says it has not been built, keeps `y` and `gam` current, and counts
#' its numerical faults in the adaptation state instead of printing them.
#' The configuration holds, in order: warm-up length, batch length, whether
#' to adapt, whether parameters move on log scales, the latent proposal
#' (0 random walk, 1 Crank-Nicolson, 2 random walk of the correlated values,
#' 3 Langevin; 2 and 3 move allele columns only), the latent block (0 locus, 1 allele
#' column), centred rounds per iteration, the iteration after which centred
#' moves start, whether faults reject a proposal, the target acceptance of
#' parameter and of latent moves, the share of non-centred moves given to
#' the shape (negative: none singled out), the largest change of a log
#' scale per batch, the centred shape moves per iteration, whether they
#' stretch the gamma values with the shape, the transform (0 R's calls,
#' 1 the table of [bq_transform()]), the joint centred moves of the
#' covariance parameters per iteration, the joint non-centred moves of
#' every updated parameter per iteration (both 0: none) and the random
#' numbers (0: R's generator, in order, with sums over loci in one pass;
#' 1: the counter-based generator, with sums over loci added locus by locus
#' first). The adaptation state has 8 header entries (iterations done,
#' whether initialised, batches done, three fault counts, and the two 32-bit
#' words of the counter-based generator's key, drawn from R's stream when
#' the starting state is built) followed by
#' seven blocks of `10 + nloc` entries (scale, batch accepted and proposed,
#' warm-up accepted and proposed, accepted and proposed after the warm-up)
#' for the non-centred move of each parameter, the centred move of each
#' parameter and the latent moves of each locus; with joint moves, a block
#' of 72 entries follows (the two joint moves' seven counters each, the
#' number of draws in the warm-up moments, whether mid-warm-up has passed,
#' whether a covariance has been estimated, five means, 5 x 5 sums of
#' products of deviations and the 5 x 5 lower factor of the covariance the
#' joint moves propose with). With uniform steps of 0.01
#' on every parameter, normal steps of sd 0.01 on whole loci, no centred
#' moves, no adaptation, faults not rejecting and R's generator, its chain
#' is that of
#' `tangle_`, bit for bit (bar `y` and `gam`).
#'
#' @section How bq_run() calls them:
#' [bq_run()] does not go through `.C()`: an internal `.Call()` entry point
#' runs the same loop (that of `tangle_`, `tangle_threads_` or `bq_sample_`)
#' chunk after chunk on one state held in place, builds the starting state
#' only in the first chunk, saves at the chain's own multiples of `thin`
#' and writes only the model's elements of each sample (see [bq_samples]).
#' Its chunks together give what one call of the routine over the whole
#' run gives, bit for bit, work arrays included; as with the routine, `y`
#' and `gam` of the fixed chain describe its starting state.
#'
#' @section The stages:
#' `init_` (17 arguments) builds the initial state, `buildcov_` (6) the
#' covariance, `mhcov_` (31) one covariance-parameter update and `mhzed_`
#' (27) one sweep of latent-field updates; `rndstart_` and `rndend_` fetch
#' and store R's random state around direct calls of the updates.
#'
#' @section The host bridge:
#' `rndstart_`, `rndend_`, `normrnd_`, `bqrunif_`, `bqrbinom_`, `bqrnorm_`,
#' `bqpnorm_`, `bqdnorm_`, `bqrgam_`, `bqqgam_`, `bqqexp_`, `bqgammafn_`,
#' `bqlgammafn_`, `bqbesselk_`, `bqlog1p_`, `bqpois_` and `bqlngamma_` hand
#' their by-reference arguments to one of R's random-number, distribution or
#' special functions (or to `log1p` and `lgamma`) and return its result
#' unchanged.
#'
#' @section Console messages:
#' A stage that meets a numerical failure prints a fixed line and carries
#' on: "non-0 exit of dpofa in mhcov" (a covariance that is not positive
#' definite), "BBB all freq = 0" (initial state) and "AAA all freq = 0"
#' (latent-field update) when the gamma values of a population and locus
#' sum to zero. [bq_run()] collects them into the result's diagnostics.
#'
#' @name bq_native
#' @keywords internal
NULL
