# Thread scaling of the adaptive sampler, R's generator against the
# counter-based one, side by side in one run: whole runs of bq_run()
# (store = "means", the default warm-up of half the run) on the
# eHGDP-sized set of bench/engine-data.R (79 populations, 678 loci, 8,170
# alleles) at 1, 4, 8 and 14 threads.  Each generator's speed-up is its own
# one-thread time over its time on the team; the two generators make
# different chains (other draws), so their times are not compared with
# each other.  Every run of a generator is checked to give the chain of its
# one-thread run bit for bit (traces, final state, running means).
#
# Run from the package root with the package installed:
#   Rscript bench/threads-counter.R [iterations] [repeats]
# Writes bench/threads-counter.md.

suppressPackageStartupMessages(library(Brannoquil))
source("bench/datasets.R")
source("bench/engine-data.R")

args <- commandArgs(TRUE)
nit <- if (length(args) >= 1) as.integer(args[1]) else 80L
repeats <- if (length(args) >= 2) as.integer(args[2]) else 3L
thread_counts <- c(1L, 4L, 8L, 14L)
generators <- c(R = 0, counter = 1)
targets <- c(`8` = 6.4, `14` = 10)

options(Brannoquil.warn_mixing = FALSE, Brannoquil.warn_convergence = FALSE,
        Brannoquil.progress = FALSE)
d <- ehgdp_dataset()
counts <- counts_of(d)

load_average <- function() {
  as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3])
}

# One whole run from a fixed seed: its elapsed seconds and what must agree
# across thread counts.
one_run <- function(rng, threads) {
  withr::local_options(Brannoquil.tuning = list(rng = rng))
  set.seed(1)
  seconds <- system.time(
    fit <- suppressWarnings(bq_run(counts, d$dist1, nit = nit, store = "means",
                                   threads = threads))
  )[["elapsed"]]
  list(seconds = seconds,
       chain = list(trace = unclass(fit$trace), x = fit$state$args$x,
                    f = fit$state$args$f, adapt = fit$state$adapt,
                    means = fit$means))
}

started <- Sys.time()
load_start <- load_average()
times <- array(NA_real_, c(repeats, length(thread_counts), length(generators)),
               dimnames = list(NULL, thread_counts, names(generators)))
same <- matrix(TRUE, length(thread_counts), length(generators),
               dimnames = list(thread_counts, names(generators)))
reference <- list()
# Rounds of every thread count and generator, so that a change in the
# machine's load hits them all alike.
for (r in seq_len(repeats)) {
  for (t in seq_along(thread_counts)) {
    for (g in names(generators)) {
      run <- one_run(generators[[g]], thread_counts[t])
      times[r, t, g] <- run$seconds
      if (is.null(reference[[g]])) reference[[g]] <- run$chain
      same[t, g] <- same[t, g] && identical(run$chain, reference[[g]], num.eq = FALSE,
                                            single.NA = FALSE)
      cat(sprintf("round %d, %2d threads, %-7s: %6.2f s\n", r, thread_counts[t], g,
                  run$seconds))
    }
  }
}
load_end <- load_average()

median_s <- apply(times, c(2, 3), stats::median)
best_s <- apply(times, c(2, 3), min)
rows <- expand.grid(threads = thread_counts, generator = names(generators),
                    stringsAsFactors = FALSE)
rows$median_s <- median_s[cbind(match(rows$threads, thread_counts),
                                match(rows$generator, names(generators)))]
rows$best_s <- best_s[cbind(match(rows$threads, thread_counts),
                            match(rows$generator, names(generators)))]
one <- function(g, what) rows[[what]][rows$threads == 1L & rows$generator == g]
rows$speedup <- vapply(seq_len(nrow(rows)), function(i) {
  stats::median(times[, 1, rows$generator[i]]) /
    stats::median(times[, match(rows$threads[i], thread_counts), rows$generator[i]])
}, 0)
rows$best_speedup <- vapply(seq_len(nrow(rows)), function(i) {
  one(rows$generator[i], "best_s") / rows$best_s[i]
}, 0)
rows$target <- unname(targets[as.character(rows$threads)])
rows$identical <- same[cbind(match(rows$threads, thread_counts),
                             match(rows$generator, names(generators)))]
print(rows)

fmt <- function(v, digits = 2) ifelse(is.na(v), "-", formatC(v, digits, format = "f"))
yes_no <- function(v) ifelse(v, "yes", "no")
table_lines <- c(
  "| generator | threads | median (s) | fastest (s) | speed-up (medians) | speed-up (fastest) | target | same chain as 1 thread |",
  "|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %d | %s | %s | %s | %s | %s | %s |", rows$generator, rows$threads,
          fmt(rows$median_s), fmt(rows$best_s), fmt(rows$speedup), fmt(rows$best_speedup),
          fmt(rows$target, 1), yes_no(rows$identical)))
header <- c(
  "# Adaptive sampler: thread scaling of R's generator and of the counter-based one",
  "",
  sprintf(paste("Measured %s UTC on %d detected cores (R %s), with at most 14 threads;",
                "load average %s at the start, %s at the end (a shared machine: other",
                "work ran beside these runs)."),
          format(started, tz = "UTC", usetz = FALSE), parallel::detectCores(),
          getRversion(), paste(fmt(load_start), collapse = " / "),
          paste(fmt(load_end), collapse = " / ")),
  "",
  sprintf(paste("Whole runs of `bq_run()` (%d iterations, `store = \"means\"`, warm-up of",
                "half the run, the default transform, which is the table at this size)",
                "on the eHGDP-sized set of bench/engine-data.R: %d populations, %d loci,",
                "%s alleles (%s elements). %d rounds; in each, every thread count and",
                "generator once, in that order. Speed-ups are against the same",
                "generator's one-thread run; the two generators make different chains,",
                "so their times are not comparable with each other."),
          nit, d$npop, d$nloc, format(sum(d$nal), big.mark = ","),
          format(d$npop * sum(d$nal), big.mark = ","), repeats),
  "",
  paste("'same chain as 1 thread': every run of that thread count gave the one-thread",
        "run's trace, final state, adaptation state and running means bit for bit."),
  "")
writeLines(c(header, table_lines), "bench/threads-counter.md")
cat("wrote bench/threads-counter.md\n")
