# One run of bench/engine.R's memory measurement in a fresh process: peak
# resident size against the size of the result, on the eHGDP-sized set.
#   Rscript bench/engine-child.R <iterations> <threads>
# Prints one line: resident size before the run, peak, result without its
# state, the state, bytes per saved sample, and what the memory check
# counted beforehand (MB except the bytes per sample).
args <- commandArgs(TRUE)
suppressPackageStartupMessages(library(Brannoquil))
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(bench_dir, "datasets.R"))
source(file.path(bench_dir, "engine-data.R"))
options(Brannoquil.warn_mixing = FALSE, Brannoquil.warn_convergence = FALSE)
d <- ehgdp_dataset()
counts <- counts_of(d)
status_mb <- function(what) {
  line <- grep(paste0("^", what, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("\\D*(\\d+).*", "\\1", line)) / 1024
}
invisible(gc())
before <- status_mb("VmRSS")
nit <- as.integer(args[1])
set.seed(1)
fit <- bq_run(counts, d$dist1, nit = nit, thin = 1, sampler = "fixed",
              start = c(shape = 1), update = c("scale1", "power", "nugget"),
              threads = as.integer(args[2]), progress = FALSE)
peak <- status_mb("VmHWM")
mb <- function(x) as.numeric(utils::object.size(x)) / 2^20
parts <- unclass(fit)
per_sample <- as.numeric(utils::object.size(parts$freq$blocks) +
                           utils::object.size(parts$latent$blocks)) / fit$samples
checked <- Brannoquil:::bq_run_bytes(d$npop, d$nloc, d$nalmax, d$nal, nit, "samples") / 2^20
cat(before, peak, mb(parts[setdiff(names(parts), "state")]), mb(parts$state), per_sample,
    checked, "\n")
