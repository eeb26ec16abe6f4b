# The eHGDP-sized set of bench/engine.R: 79 populations, 678 microsatellite
# loci of 2 to 35 alleles, 8,170 alleles in all (645,430 elements), counts
# drawn as in datasets.R.

ehgdp_alleles <- function(nloc = 678L, total = 8170L, most = 35L, seed = 7L) {
  set.seed(seed)
  nal <- pmin(most, pmax(2L, as.integer(round(stats::rgamma(nloc, 2.2, 2.2 * nloc / total)))))
  nal[1] <- most
  # Nudged one allele at a time until they add up.
  while (sum(nal) != total) {
    j <- sample(seq_len(nloc)[-1], 1L)
    if (sum(nal) < total && nal[j] < most) nal[j] <- nal[j] + 1L
    if (sum(nal) > total && nal[j] > 2L) nal[j] <- nal[j] - 1L
  }
  nal
}

ehgdp_dataset <- function() make_dataset(79L, ehgdp_alleles())

# The data set's counts as bq_run() takes them: one matrix per locus.
counts_of <- function(d) {
  lapply(seq_len(d$nloc), function(l) d$z[, l, seq_len(d$nal[l]), drop = FALSE][, 1, ])
}
