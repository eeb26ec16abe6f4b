#' Brannoquil: which distance explains genetic differentiation?
#'
#' Allele counts of populations at several loci are explained by frequencies
#' built from a latent Gaussian field whose covariance falls off with one or
#' two distances between the populations (geography, environment or both).
#' A Metropolis-Hastings chain samples the covariance parameters (shape,
#' scale1, scale2, power, nugget), the latent field and the frequencies.
#'
#' @section Input checks:
#' Every malformed argument is rejected before compiled code runs, with an
#' error of class `bq_input_error` whose message starts with the name of the
#' argument and whose field `argument` holds it.
#'
#' @section Options:
#' * `Brannoquil.max_memory`: the largest memory, in bytes, that a run may
#'   claim (default 4e9): its chain state, its packed samples and its work
#'   arrays; larger requests are refused before anything is allocated.
#' * `Brannoquil.chunk_seconds`: the seconds of work a compiled call of a run
#'   aims at when `chunk` is not given (default 1); chunks never change the
#'   chain, only how often progress, interrupts and checkpoints are served.
#' * `Brannoquil.progress_seconds`: outside an interactive session, the
#'   fewest seconds between two lines that report the iterations of several
#'   chains while they run (default 10); finished chains are reported at
#'   once.
#' * `Brannoquil.warn_mixing`: set to `FALSE` to silence the warning given
#'   when a chain is too short to cross its prior ranges with the sampler's
#'   random-walk steps of 0.01.
#' * `Brannoquil.warn_convergence`: set to `FALSE` to silence the warning
#'   given at the end of an adaptive run whose samples after the warm-up
#'   have a bulk effective sample size below 100 or a split R-hat above 1.05
#'   for some updated parameter. Chains run by [bq_chains()] and
#'   [bq_compare()] never give it; see [summary.bq_chains()] instead.
#'
#' @keywords internal
#' @useDynLib Brannoquil, .registration = TRUE
"_PACKAGE"
