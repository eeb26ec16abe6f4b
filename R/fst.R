# Pairwise differentiation between populations, from frequencies.

#' Hudson's pairwise Fst of every pair of populations
#'
#' For populations i and j, `1 - Hw / Hb` with the within-population
#' diversity `Hw = 1 - (sum_k p_ik^2 + sum_k p_jk^2) / 2` and the
#' between-population diversity `Hb = 1 - sum_k p_ik p_jk`, each summed over
#' the loci before the ratio is taken (a ratio of averages, which weighs the
#' loci by their diversity and stays finite where one locus is fixed).
#' Loci where either population has no frequencies (`NA`) are left out of
#' that pair.
#'
#' @param p Frequencies, a populations x loci x allele-slots array, `NA`
#'   beyond a locus' alleles.
#' @return A symmetric populations x populations matrix, 0 on the diagonal;
#'   `NA` for a pair with no between-population diversity.
#' @noRd
bq_pairwise_fst <- function(p) {
  d <- dim(p)
  hw <- hb <- matrix(0, d[1L], d[1L])
  for (l in seq_len(d[2L])) {
    m <- matrix(p[, l, ], nrow = d[1L])
    m <- m[, colSums(!is.na(m)) > 0L, drop = FALSE]
    ok <- stats::complete.cases(m)
    m[!ok, ] <- 0
    homo <- rowSums(m^2)
    both <- outer(ok, ok, `&`)
    hw <- hw + ifelse(both, 1 - outer(homo, homo, `+`) / 2, 0)
    hb <- hb + ifelse(both, 1 - m %*% t(m), 0)
  }
  fst <- ifelse(hb > 0, 1 - hw / hb, NA_real_)
  diag(fst) <- 0
  dimnames(fst) <- list(dimnames(p)[[1L]], dimnames(p)[[1L]])
  fst
}

# Sample frequencies of counts (populations x loci x slots), NA where a
# population has no copy at a locus or beyond the locus' alleles.
bq_sample_frequencies <- function(z, nal) {
  p <- array(NA_real_, dim(z), dimnames(z))
  for (l in seq_along(nal)) {
    k <- seq_len(nal[l])
    m <- matrix(z[, l, k], nrow = dim(z)[1L])
    n <- rowSums(m)
    p[, l, k] <- ifelse(n > 0, m / n, NA_real_)
  }
  p
}
