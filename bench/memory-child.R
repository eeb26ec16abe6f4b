# One long run in a fresh process; prints its peak resident size in kB.
#   Rscript bench/memory-child.R probe
#   Rscript bench/memory-child.R <iterations> <thin> <samples|means>
args <- commandArgs(TRUE)
suppressPackageStartupMessages(library(Brannoquil))
has_streaming <- exists("bq_run") && "store" %in% names(formals(bq_run))
if (identical(args[1], "probe")) {
  cat(if (has_streaming) "ok" else "no", "\n", sep = "")
  quit(save = "no")
}
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(bench_dir, "datasets.R"))
d <- make_dataset(20, benchmark_sizes()$microsatellite$nal)
counts <- lapply(seq_len(d$nloc), function(l) d$z[, l, seq_len(d$nal[l])])
options(Brannoquil.warn_mixing = FALSE)
store <- args[3]
run <- bq_run(counts, d$dist1, nit = as.integer(args[1]),
              thin = as.integer(args[2]), start = c(shape = 1),
              update = c("scale1", "power", "nugget"), store = store,
              progress = FALSE)
status <- readLines("/proc/self/status")
cat(sub("\\D*(\\d+).*", "\\1", grep("^VmHWM:", status, value = TRUE)), "\n")
