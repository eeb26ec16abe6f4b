# Biallelic markers as genome-wide panels hold them: per population, the
# copies of one allele and the copies sampled. They become the two-allele
# loci of the counts array, so a SNP costs what two alleles cost.

#' Allele counts from SNP panels
#'
#' Turns a populations x SNPs matrix of counts of one allele, with the
#' number of allele copies sampled beside it, into the populations x loci x
#' alleles array that [bq_run()] and the other entry points take (each SNP
#' a locus of two alleles). Populations and SNPs keep the row and column
#' names of `alleles`.
#'
#' A population not typed at a SNP (a size of 0 or `NA`) holds no copy
#' there, which is how the model treats a cell without data: its frequencies
#' are drawn from what the other populations say. adegenet `genlight`
#' objects with populations set are accepted directly as `counts` by every
#' entry point, through this function: the copies of the second allele and
#' the copies typed (twice the individuals typed, for diploids) are summed
#' per population.
#'
#' @param alleles Populations x SNPs matrix of whole numbers: the copies of
#'   one allele (the same allele for every population) per population and
#'   SNP. `NA` where the population was not typed.
#' @param sizes The copies sampled: a matrix like `alleles`, or one number
#'   per population (every SNP typed in as many copies). `NA` or 0 where the
#'   population was not typed.
#' @return An integer populations x SNPs x 2 array: the copies of the counted
#'   allele and of the other.
#' @examples
#' alleles <- rbind(north = c(snp1 = 3, snp2 = 10), south = c(8, NA))
#' sizes <- rbind(north = c(20, 20), south = c(16, NA))
#' counts <- bq_snp_counts(alleles, sizes)
#' counts["south", , ]
#' @export
bq_snp_counts <- function(alleles, sizes) {
  if (!is.matrix(alleles) || !is.numeric(alleles) || is.object(alleles)) {
    bq_abort("alleles", "must be a populations x SNPs numeric matrix, not ",
             bq_describe(alleles), ".")
  }
  if (is.numeric(sizes) && is.null(dim(sizes)) && length(sizes) == nrow(alleles)) {
    sizes <- matrix(sizes, nrow(alleles), ncol(alleles), dimnames = dimnames(alleles))
  }
  if (!is.matrix(sizes) || !is.numeric(sizes) || !identical(dim(sizes), dim(alleles))) {
    bq_abort("sizes", sprintf(paste(
      "must be a matrix of the extents of `alleles` (%d x %d) or one number per",
      "population, not %s."), nrow(alleles), ncol(alleles), bq_describe(sizes)))
  }
  untyped <- is.na(sizes) | sizes == 0
  bad_size <- !untyped & (sizes < 0 | sizes != round(sizes) | !is.finite(sizes))
  if (any(bad_size)) {
    at <- which(bad_size, arr.ind = TRUE)[1, ]
    bq_abort("sizes", sprintf("must hold whole numbers of copies of at least 0; [%d, %d] is %s.",
                              at[1], at[2], format(sizes[at[1], at[2]])))
  }
  counted <- alleles
  counted[untyped] <- 0
  bad <- !untyped & (is.na(counted) | counted < 0 | counted != round(counted) |
                       counted > sizes)
  if (any(bad)) {
    at <- which(bad, arr.ind = TRUE)[1, ]
    bq_abort("alleles", sprintf(paste(
      "must hold whole numbers of copies between 0 and the size where the",
      "population was typed; [%d, %d] is %s of %s copies."),
      at[1], at[2], format(alleles[at[1], at[2]]), format(sizes[at[1], at[2]])))
  }
  sizes[untyped] <- 0
  out <- array(0L, c(nrow(alleles), ncol(alleles), 2L),
               dimnames = list(rownames(alleles), colnames(alleles), c("counted", "other")))
  out[, , 1] <- as.integer(counted)
  out[, , 2] <- as.integer(sizes - counted)
  out
}

# A genlight object with populations: per population, the copies of the
# second allele and the copies typed at every SNP.
bq_counts_from_genlight <- function(counts) {
  pop <- adegenet::pop(counts)
  if (is.null(pop)) {
    bq_abort("counts", "is a genlight object without populations; set them with ",
             "adegenet::pop(counts) <- ... so individuals can be pooled.")
  }
  m <- as.matrix(counts)
  ploidy <- adegenet::ploidy(counts)
  if (length(ploidy) == 1L) ploidy <- rep(ploidy, nrow(m))
  typed <- !is.na(m)
  m[!typed] <- 0
  alleles <- rowsum(m, pop, reorder = FALSE)
  sizes <- rowsum(typed * ploidy, pop, reorder = FALSE)
  snps <- adegenet::locNames(counts)
  if (is.null(snps)) snps <- sprintf("snp%d", seq_len(ncol(m)))
  dimnames(alleles) <- dimnames(sizes) <- list(as.character(unique(pop)), snps)
  bq_snp_counts(alleles, sizes)
}
