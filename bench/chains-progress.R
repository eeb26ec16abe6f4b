# Cost of reporting the iterations of several chains while they run:
# bq_chains() with progress = TRUE (Brannoquil's line handler, as in a
# batch job, its lines sent to a file) against progress = FALSE, side by
# side in one session, alternating, on one core (plan sequential).
# Usage: Rscript bench/chains-progress.R [nit] [rounds]
library(Brannoquil)
args <- commandArgs(trailingOnly = TRUE)
nit <- if (length(args) >= 1) as.integer(args[[1]]) else 4000L
rounds <- if (length(args) >= 2) as.integer(args[[2]]) else 3L
options(Brannoquil.warn_mixing = FALSE, Brannoquil.warn_convergence = FALSE)
ex <- bq_example
run <- function(progress) {
  log <- file(tempfile(), open = "wt")
  on.exit(close(log))
  sink(log, type = "message")
  on.exit(sink(type = "message"), add = TRUE, after = FALSE)
  system.time(bq_chains(ex$counts, ex$dist1, ex$dist2, chains = 2, nit = nit,
                        seed = 1, progress = progress))[["elapsed"]]
}
times <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, c("off", "on")))
for (r in seq_len(rounds)) {
  times[r, "off"] <- run(FALSE)
  times[r, "on"] <- run(TRUE)
}
print(times)
cat(sprintf("median seconds: off %.2f, on %.2f; ratio on/off %.3f (1 core, %d rounds)\n",
            median(times[, "off"]), median(times[, "on"]),
            median(times[, "on"]) / median(times[, "off"]), rounds))
