#' A small simulated study: geography acts, environment does not
#'
#' Allele counts of 12 populations at 8 loci (2 to 6 alleles, 40 allele
#' copies per population and locus), drawn by [bq_simulate()] from the model
#' with distances between planar coordinates as the only acting distance.
#' An environmental distance that plays no part in the simulation comes with
#' it, so that a comparison of models has a known answer. A chain of a few
#' thousand iterations on these data runs in seconds.
#'
#' Made by `data-raw/bq_example.R` in the package sources: with
#' `set.seed(20240611)` it draws the coordinates uniformly in the square
#' \[0, 2\] x \[0, 2\] (rounded to 3 decimals), a standard normal
#' environmental variable (rounded to 3 decimals), the number of alleles of
#' each locus uniformly from 2 to 6, and then calls
#' `bq_simulate(coords, nloc = 8, nal = nal, par = c(shape = 1, scale1 = 0.8,
#' power = 1, nugget = 0.1), size = 40, model = "dist1")`.
#'
#' @format A list with
#' \describe{
#'   \item{counts}{integer array, 12 populations x 8 loci x 6 alleles; slots
#'     beyond a locus's alleles are `NA`.}
#'   \item{dist1}{geographic distances between the populations (Euclidean,
#'     in the units of `coords`).}
#'   \item{dist2}{environmental distances: absolute differences of `env`.}
#'   \item{coords}{planar coordinates, columns `x` and `y`.}
#'   \item{env}{the environmental variable of each population.}
#'   \item{par}{the true parameters: shape 1, scale1 0.8, power 1, nugget
#'     0.1; scale2 is `NA` because the environment does not act.}
#'   \item{model}{`"dist1"`, the model the counts were drawn from.}
#'   \item{size}{allele copies sampled per population and locus (40).}
#'   \item{x, freq}{the true latent field and frequencies, arrays like
#'     `counts`.}
#' }
#' @examples
#' dim(bq_example$counts)
#' bq_example$par
"bq_example"
