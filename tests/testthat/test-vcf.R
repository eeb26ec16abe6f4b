# VCF genotypes pooled by population give the counts array they stand for.

# A VCF of the genotypes `gt` (sites x samples, as written in the file).
write_vcf <- function(gt, ref, alt, id = rownames(gt), pos = seq_len(nrow(gt)) * 100) {
  path <- withr::local_tempfile(fileext = ".vcf", .local_envir = parent.frame())
  header <- paste(c("#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO",
                    "FORMAT", colnames(gt)), collapse = "\t")
  rows <- vapply(seq_len(nrow(gt)), function(s) {
    paste(c("1", pos[s], id[s], ref[s], alt[s], ".", "PASS", ".", "GT", gt[s, ]),
          collapse = "\t")
  }, character(1))
  writeLines(c("##fileformat=VCFv4.2",
               "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">",
               header, rows), path)
  path
}

# Three sites of five individuals in two populations: a SNP with a missing
# diploid genotype, a site of two ALT alleles (phased, half-called and
# missing genotypes), and a SNP called in haploids and a tetraploid, which
# population q has no call at.
vcf_genotypes <- function() {
  gt <- rbind(s1 = c("0/1", "1/1", "./.", "0/0", "0/1"),
              s2 = c("0|2", "./.", "1|1", "./1", "2/2"),
              s3 = c("1", "0/0/1/1", "0", ".", "./."))
  colnames(gt) <- c("i1", "i2", "i3", "j1", "j2")
  gt
}

# The counts the genotypes stand for: p = i1, i2, i3; q = j1, j2.
vcf_expected <- function() {
  z <- array(NA_integer_, c(2L, 3L, 3L),
             dimnames = list(c("p", "q"), c("s1", "s2", "s3"), c("ref", "alt1", "alt2")))
  z[, "s1", 1:2] <- rbind(c(1L, 3L), c(3L, 1L))
  z[, "s2", ] <- rbind(c(1L, 2L, 1L), c(0L, 1L, 2L))
  z[, "s3", 1:2] <- rbind(c(3L, 3L), c(0L, 0L))
  z
}

test_that("VCF files and vcfR objects give the counts of their genotypes", {
  skip_if_not_installed("vcfR")
  gt <- vcf_genotypes()
  path <- write_vcf(gt, ref = c("A", "C", "G"), alt = c("G", "T,A", "T"))
  vcf <- vcfR::read.vcfR(path, verbose = FALSE)
  map <- c(i1 = "p", i2 = "p", i3 = "p", j1 = "q", j2 = "q")
  frame <- data.frame(sample = names(map), population = unname(map))
  cases <- list(
    "file, named vector" = list(path, map),
    "vcfR, named vector" = list(vcf, map),
    "file, data frame" = list(path, frame),
    "vcfR, data frame in another order" = list(vcf, frame[5:1, ]),
    "vcfR, two unnamed columns" = list(vcf, stats::setNames(frame, c("id_", "group")))
  )
  for (case in names(cases)) {
    got <- bq_vcf_counts(cases[[case]][[1]], cases[[case]][[2]])
    expected <- vcf_expected()
    if (grepl("another order", case)) expected <- expected[c("q", "p"), , ]
    expect_identical(got, expected, label = case)
  }

  # The counts are those of the array they stand for in every entry point,
  # matched to the distances by population name, and a population without
  # a call at a site is a cell without data there.
  d <- matrix(c(0, 2, 2, 0), 2, dimnames = list(c("q", "p"), c("q", "p")))
  data <- Brannoquil:::bq_prepare_data(bq_vcf_counts(path, map), d)
  expect_identical(data, Brannoquil:::bq_prepare_data(vcf_expected(), d))
  expect_identical(data$nal, c(2L, 3L, 2L))
  expect_identical(data$z[data$pops == "q", data$loci == "s3", ], c(0L, 0L, 0L))

  # A sample mapped to NA is left out; SNPs alone give two alleles.
  snps <- bq_vcf_counts(write_vcf(gt[c(1, 3), ], ref = c("A", "G"), alt = c("G", "T")),
                        replace(map, "i3", NA))
  expect_identical(dimnames(snps)[[3]], c("ref", "alt"))
  expect_identical(snps["p", "s3", ], c(ref = 2L, alt = 3L))
})

test_that("VCF input is refused with the argument named", {
  skip_if_not_installed("vcfR")
  gt <- vcf_genotypes()
  path <- write_vcf(gt, ref = c("A", "C", "G"), alt = c("G", "T,A", "T"))
  map <- c(i1 = "p", i2 = "p", i3 = "p", j1 = "q", j2 = "q")
  bad_gt <- gt
  bad_gt[2, 1] <- "0/3"
  cases <- list(
    list(quote(bq_vcf_counts(path, map[-5])), "pop", "'j2'"),
    list(quote(bq_vcf_counts(path, c(map, k1 = "q"))), "pop", "'k1'"),
    list(quote(bq_vcf_counts(path, unname(map))), "pop", "named by sample"),
    list(quote(bq_vcf_counts(path, data.frame(a = 1, b = 2, c = 3))), "pop", "sample and population"),
    list(quote(bq_vcf_counts(path)), "pop", "missing"),
    list(quote(bq_vcf_counts(file.path(tempdir(), "none.vcf"), map)), "vcf", "does not exist"),
    list(quote(bq_vcf_counts(write_vcf(bad_gt, c("A", "C", "G"), c("G", "T,A", "T")), map)),
         "vcf", "'0/3' at site 's2', sample 'i1'"),
    list(quote(bq_run(path, matrix(0, 2, 2), nit = 1)), "counts", "bq_vcf_counts")
  )
  for (case in cases) {
    expect_input_error(eval(case[[1]]), case[[2]], case[[3]], deparse(case[[1]])[1])
  }
})
