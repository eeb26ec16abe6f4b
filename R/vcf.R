# Genotypes of individuals in a VCF file, pooled into allele counts by
# population. Every site is a locus whose alleles are REF and the ALT
# alleles; a genotype adds one copy per allele it calls, whatever the
# ploidy, so a genotype not called adds nothing and a population none of
# whose individuals was called at a site holds no copy there, as a cell
# without data does in every other form.

#' Allele counts from a VCF file
#'
#' Reads the genotypes (the `GT` field) of a VCF file or a `vcfR` object
#' (vcfR must be installed) and counts, per population and site, the copies
#' of the reference allele and of each alternative allele. The result is
#' the populations x loci x alleles array that [bq_run()] and the other
#' entry points take, with the populations named, so that they are matched
#' to the distances by name.
#'
#' Each site is a locus: a SNP has two alleles (`ref` and `alt`), a site
#' with `k` alternative alleles has `k + 1` (`ref`, `alt1`, `alt2`, ...),
#' and the slots a locus lacks are `NA`, as the array form asks (see
#' [bq_input]). A genotype counts one copy per allele it names, so haploid
#' (`1`), diploid (`0/1`, `0|1`) and polyploid (`0/0/1/2`) calls mix
#' freely. An allele not called (`.` in `./.`, `./1`, or a missing `GT`)
#' adds no copy: a population none of whose individuals was called at a
#' site holds no copy there, which the model treats as a cell without data,
#' not as zero copies of an allele that was looked for.
#'
#' Loci are named by the `ID` column where every site has a distinct one,
#' by `CHROM:POS` otherwise.
#'
#' @param vcf The path of a VCF file (optionally gzip-compressed), or a
#'   `vcfR` object from [vcfR::read.vcfR()].
#' @param pop Which population each individual belongs to: a vector of
#'   population labels named by the individuals' sample names (the column
#'   names of the VCF), or a data frame with columns `sample` and
#'   `population` (or `pop`; or exactly two columns in that order).
#'   Every sample of the VCF must be given a population; a sample whose
#'   population is `NA` is left out. Populations keep the level order of a
#'   factor and otherwise the order in which they first appear.
#' @return An integer populations x loci x alleles array of allele copies.
#' @seealso [bq_snp_counts()] for counts of one allele per SNP.
#' @examples
#' if (requireNamespace("vcfR", quietly = TRUE)) {
#'   path <- tempfile(fileext = ".vcf")
#'   writeLines(c(
#'     "##fileformat=VCFv4.2",
#'     "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">",
#'     paste("#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO",
#'           "FORMAT", "a1", "a2", "b1", sep = "\t"),
#'     paste("1", "100", "rs1", "A", "G", ".", "PASS", ".", "GT",
#'           "0/1", "1/1", "0/0", sep = "\t"),
#'     paste("1", "200", "rs2", "C", "T,G", ".", "PASS", ".", "GT",
#'           "0/2", "./.", "1/1", sep = "\t")), path)
#'   counts <- bq_vcf_counts(path, pop = c(a1 = "north", a2 = "north", b1 = "south"))
#'   counts["north", , ]
#' }
#' @export
bq_vcf_counts <- function(vcf, pop) {
  if (!requireNamespace("vcfR", quietly = TRUE)) {
    bq_abort("vcf", "needs the vcfR package to be read; install it with ",
             "install.packages(\"vcfR\").")
  }
  if (missing(pop)) {
    bq_abort("pop", "is missing; give the population of every sample of the VCF.")
  }
  vcf <- bq_read_vcf(vcf)
  gt <- vcfR::extract.gt(vcf, element = "GT", as.numeric = FALSE,
                         convertNA = FALSE)
  fix <- vcfR::getFIX(vcf)
  if (nrow(gt) == 0L) bq_abort("vcf", "holds no sites.")
  samples <- colnames(vcf@gt)[-1L]
  group <- bq_vcf_populations(pop, samples)
  alt <- fix[, "ALT"]
  nalt <- ifelse(is.na(alt) | alt == ".", 0L, lengths(strsplit(alt, ",", fixed = TRUE)))
  loci <- bq_vcf_loci(fix)
  copies <- bq_vcf_copies(gt, nalt, loci, samples)
  keep <- !is.na(group)
  pops <- levels(group)
  nalmax <- max(nalt) + 1L
  out <- array(NA_integer_, c(length(pops), nrow(gt), nalmax),
               dimnames = list(pops, loci,
                               if (nalmax == 2L) c("ref", "alt")
                               else c("ref", paste0("alt", seq_len(nalmax - 1L)))))
  for (a in seq_len(nalmax)) {
    pooled <- rowsum(t(copies[[a]])[keep, , drop = FALSE], group[keep], reorder = TRUE)
    at <- nalt >= a - 1L
    out[, at, a] <- pooled[pops, at, drop = FALSE]
  }
  out
}

bq_read_vcf <- function(vcf) {
  if (inherits(vcf, "vcfR")) return(vcf)
  if (!is.character(vcf) || length(vcf) != 1L || is.na(vcf)) {
    bq_abort("vcf", "must be the path of a VCF file or a vcfR object, not ",
             bq_describe(vcf), ".")
  }
  if (!file.exists(vcf)) bq_abort("vcf", sprintf("names the file '%s', which does not exist.", vcf))
  tryCatch(vcfR::read.vcfR(vcf, verbose = FALSE),
           error = function(e) {
             bq_abort("vcf", sprintf("could not be read as a VCF file ('%s'): %s", vcf,
                                     conditionMessage(e)))
           })
}

# The population of every sample of the VCF, as a factor (NA: left out).
bq_vcf_populations <- function(pop, samples) {
  if (is.data.frame(pop)) {
    cols <- tolower(names(pop))
    s <- match(c("sample", "individual", "id"), cols)
    p <- match(c("population", "pop"), cols)
    s <- s[!is.na(s)][1]
    p <- p[!is.na(p)][1]
    if (is.na(s) || is.na(p)) {
      if (ncol(pop) != 2L) {
        bq_abort("pop", "as a data frame needs columns sample and population (or ",
                 "exactly two columns in that order); it has ",
                 bq_quote_some(names(pop), 6L), ".")
      }
      s <- 1L
      p <- 2L
    }
    labels <- pop[[p]]
    names(labels) <- as.character(pop[[s]])
    pop <- labels
  }
  if (!is.atomic(pop) || is.null(names(pop)) || length(pop) == 0L) {
    bq_abort("pop", "must be a vector of populations named by sample, or a data ",
             "frame of sample and population, not ", bq_describe(pop), ".")
  }
  ids <- names(pop)
  if (anyNA(ids) || any(ids == "")) bq_abort("pop", "has a missing or empty sample name.")
  if (anyDuplicated(ids)) {
    bq_abort("pop", sprintf("gives the sample '%s' more than once.", ids[anyDuplicated(ids)]))
  }
  unknown <- setdiff(ids, samples)
  if (length(unknown)) {
    bq_abort("pop", sprintf("names %s, which the VCF does not hold (its samples are %s).",
                            bq_quote_some(unknown), bq_quote_some(samples)))
  }
  absent <- setdiff(samples, ids)
  if (length(absent)) {
    bq_abort("pop", sprintf(paste(
      "gives no population for %s of the VCF; give every sample one (NA leaves",
      "a sample out)."), bq_quote_some(absent)))
  }
  levels <- if (is.factor(pop)) levels(droplevels(pop[!is.na(pop)]))
            else unique(as.character(pop[!is.na(pop)]))
  if (!length(levels)) bq_abort("pop", "leaves every sample out (all populations are NA).")
  if (any(levels == "")) bq_abort("pop", "has an empty population name.")
  factor(as.character(pop[samples]), levels = levels)
}

bq_vcf_loci <- function(fix) {
  id <- fix[, "ID"]
  if (!anyNA(id) && !any(id %in% c("", ".")) && !anyDuplicated(id)) return(unname(id))
  loci <- paste(fix[, "CHROM"], fix[, "POS"], sep = ":")
  if (anyDuplicated(loci)) {
    # Sites at one position (a SNP beside an indel) stay apart.
    loci <- make.unique(loci, sep = "#")
  }
  loci
}

# Copies of every allele (REF = 1, the ALT alleles after it) of every site
# and sample: one sites x samples integer matrix per allele.
bq_vcf_copies <- function(gt, nalt, loci, samples) {
  g <- as.vector(gt)
  g[is.na(g)] <- "."
  parts <- strsplit(g, "[/|]")
  called <- unlist(parts, use.names = FALSE)
  entry <- rep.int(seq_along(g), lengths(parts))
  missing <- called == "."
  index <- suppressWarnings(as.integer(called))
  site <- (entry - 1L) %% nrow(gt) + 1L
  bad <- !missing & (is.na(index) | index < 0L | index > nalt[site] |
                       !grepl("^[0-9]+$", called))
  if (any(bad)) {
    e <- entry[which(bad)[1]]
    bq_abort("vcf", sprintf(paste(
      "has the genotype '%s' at site '%s', sample '%s'; a genotype names alleles",
      "by number, 0 (REF) to %d (the site's ALT alleles), or '.' when not called."),
      g[e], loci[(e - 1L) %% nrow(gt) + 1L], samples[(e - 1L) %/% nrow(gt) + 1L],
      nalt[(e - 1L) %% nrow(gt) + 1L]))
  }
  lapply(seq_len(max(nalt) + 1L) - 1L, function(a) {
    hit <- !missing & index == a
    matrix(tabulate(entry[hit], nbins = length(g)), nrow(gt))
  })
}
