# What a run costs beside its chain on data the size of eHGDP (79
# populations, 678 loci, 8,170 alleles): chunked runs against one compiled
# call of the whole run, checkpoints, memory against the result, and the
# threaded speed-up, side by side in one run.  The shape is held at exactly
# 1 (R's gamma quantile costs the same at every iteration); scale1, power
# and nugget are updated.  Few iterations: one costs about a second on one
# thread.
#
#   Rscript bench/engine.R
#
# Rewrites bench/engine.md; BRANNOQUIL_BENCH_LIB as in bench/mixing.R;
# BRANNOQUIL_BENCH_QUICK=1 takes one round of fewer iterations.

source(file.path(local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file[1]) else "bench"
}), "mcmc-common.R"))
bench_dir <- bench_directory()
lib <- bench_load_package(bench_dir)
measured <- source_description(bench_dir)
source(file.path(bench_dir, "datasets.R"))
source(file.path(bench_dir, "engine-data.R"))
options(Brannoquil.warn_mixing = FALSE, Brannoquil.warn_convergence = FALSE)
quick <- nzchar(Sys.getenv("BRANNOQUIL_BENCH_QUICK"))
nit <- if (quick) 4L else 8L
rounds <- if (quick) 1L else 5L
thread_counts <- intersect(c(1L, 4L, 8L), seq_len(max(1L, parallel::detectCores(), na.rm = TRUE)))
started <- Sys.time()
host <- unname(Sys.info()["nodename"])
load_at <- function() {
  if (file.exists("/proc/loadavg")) strsplit(readLines("/proc/loadavg"), " ")[[1]][1] else "?"
}
load_before <- load_at()

d <- ehgdp_dataset()
counts <- counts_of(d)
update <- c("scale1", "power", "nugget")
elements <- d$npop * sum(d$nal)

# Iterations of a run on `threads` threads: more with more threads, and
# more for the adaptive sampler, whose iterations cost about an eighth,
# so that every run lasts a few seconds and the costs of a run's start and
# end (data checks, the first and last checkpoint) weigh alike.
adaptive_factor <- 6L
iterations <- function(threads, sampler = "fixed") {
  as.integer(nit * pmax(1, threads / 2) * ifelse(sampler == "adaptive", adaptive_factor, 1L))
}

run_chain <- function(sampler, threads, ...) {
  set.seed(1)
  # Both samplers on the flat prior of the scales, the one a .C() call has.
  bq_run(counts, d$dist1, nit = iterations(threads, sampler), thin = 1L, sampler = sampler,
         threads = threads, start = c(shape = 1), update = update, progress = FALSE,
         prior = "scale", ...)
}

# The arguments of one .C() call over the whole run, from the state bq_run()
# starts from. It saves one sample: at thin = 1 its padded sample arrays
# alone would take 30 MB per iteration.
call_args <- function(sampler, threads) {
  n <- iterations(threads, sampler)
  data <- Brannoquil:::bq_prepare_data(counts, d$dist1)
  settings <- Brannoquil:::bq_prepare_settings(data, n, 1L, start = c(shape = 1),
                                               update = update, sampler = sampler)
  state <- Brannoquil:::bq_state_new(data, settings)
  a <- state$args
  a$nit <- n
  a$thin <- n
  a$partrace <- a$xtrace <- double(5)
  a$fsamp <- a$xsamp <- double(length(a$x))
  routine <- if (sampler == "adaptive") "bq_sample_" else if (threads > 1) "tangle_threads_" else "tangle_"
  more <- if (sampler == "adaptive") {
    list(nthreads = threads, config = state$config, adapt = state$adapt)
  } else if (threads > 1) list(nthreads = threads)
  c(list(routine), a, more, list(NAOK = TRUE, PACKAGE = "Brannoquil"))
}

one_call <- function(args) {
  set.seed(1)
  utils::capture.output(out <- do.call(.C, args))
  out$x
}

seconds <- function(expr) system.time(expr)[["elapsed"]]

# ---- chunked runs against one call, and threads --------------------------
grid <- expand.grid(threads = thread_counts, sampler = c("fixed", "adaptive"),
                    stringsAsFactors = FALSE)
timing <- NULL
for (round in seq_len(rounds)) {
  for (g in seq_len(nrow(grid))) {
    sampler <- grid$sampler[g]
    threads <- grid$threads[g]
    n <- iterations(threads, sampler)
    args <- call_args(sampler, threads)
    # Alternating the order, so that a drift of the machine's speed hits
    # each kind alike.
    runs <- list(
      c_call = function() one_call(args),
      engine_call = function() run_chain(sampler, threads, chunk = n),
      chunked = function() run_chain(sampler, threads))
    if (round %% 2L == 0L) runs <- rev(runs)
    out <- list()
    spent <- vapply(names(runs), function(k) seconds(out[[k]] <<- runs[[k]]()), numeric(1))
    same <- identical(out$c_call, out$chunked$state$args$x) &&
      identical(out$engine_call$state$args$x, out$chunked$state$args$x) &&
      identical(out$engine_call$trace, out$chunked$trace)
    rm(out, args)
    timing <- rbind(timing, data.frame(round = round, sampler = sampler, threads = threads,
                                       c_ms = 1000 * spent[["c_call"]] / n,
                                       call_ms = 1000 * spent[["engine_call"]] / n,
                                       chunks_ms = 1000 * spent[["chunked"]] / n,
                                       identical = same))
  }
}
agg <- aggregate(cbind(c_ms, call_ms, chunks_ms) ~ sampler + threads, timing, median)
agg$identical <- aggregate(identical ~ sampler + threads, timing, all)$identical
agg$ratio <- agg$chunks_ms / agg$call_ms
single <- agg[agg$threads == 1L, c("sampler", "chunks_ms")]
agg$speedup <- single$chunks_ms[match(agg$sampler, single$sampler)] / agg$chunks_ms
agg$efficiency <- agg$speedup / agg$threads
agg <- agg[order(agg$sampler != "fixed", agg$threads), ]
agg$iterations <- iterations(agg$threads, agg$sampler)

# ---- checkpoints ------------------------------------------------------------
dir <- tempfile("engine-bench-")
dir.create(dir)
path <- file.path(dir, "run.rds")
cp <- NULL
for (round in seq_len(rounds)) {
  for (threads in intersect(c(1L, 8L), thread_counts)) {
    # No hook of the option Brannoquil.on_chunk here: it would make each
    # checkpoint wait for its write instead of overlapping the next chunk.
    runs <- list(plain = function() run_chain("fixed", threads),
                 checkpointed = function() run_chain("fixed", threads, checkpoint = path))
    if (round %% 2L == 0L) runs <- rev(runs)
    spent <- vapply(runs, function(run) seconds(run()), numeric(1))
    n <- iterations(threads)
    cp <- rbind(cp, data.frame(round = round, threads = threads,
                               plain_ms = 1000 * spent[["plain"]] / n,
                               checkpoint_ms = 1000 * spent[["checkpointed"]] / n,
                               state_kb = file.size(path) / 1024,
                               data_mb = file.size(paste0(path, ".data")) / 2^20))
  }
}
cp_agg <- aggregate(cbind(plain_ms, checkpoint_ms, state_kb, data_mb) ~ threads, cp, median)
cp_agg$ratio <- cp_agg$checkpoint_ms / cp_agg$plain_ms
unlink(dir, recursive = TRUE)

# ---- memory -----------------------------------------------------------------
memory <- NULL
if (file.exists("/proc/self/status")) {
  for (m in c(3L * nit, 6L * nit)) {
    out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                    c(shQuote(file.path(bench_dir, "engine-child.R")), m,
                                      max(thread_counts)),
                                    stdout = TRUE, stderr = FALSE,
                                    env = paste0("R_LIBS=", Sys.getenv("R_LIBS"))))
    v <- suppressWarnings(as.numeric(strsplit(trimws(utils::tail(out, 1)), " +")[[1]]))
    if (length(v) == 6L && !anyNA(v)) {
      memory <- rbind(memory, data.frame(samples = m, before_mb = v[1], peak_mb = v[2],
                                         result_mb = v[3], state_mb = v[4],
                                         bytes_per_sample = v[5], checked_mb = v[6]))
    }
  }
  if (!is.null(memory)) {
    memory$run_mb <- memory$peak_mb - memory$before_mb
    memory$peak_over_result <- (memory$run_mb - memory$state_mb) / memory$result_mb
  }
}

# ---- report -----------------------------------------------------------------
fmt <- function(v, digits = 1) formatC(v, format = "f", digits = digits, big.mark = ",")
yes <- function(ok) ifelse(ok, "yes", "**no**")
lines <- c(
  "# Engine: what a run costs beside its chain", "",
  sprintf(paste("Generated by `Rscript bench/engine.R` on %s (%s; R %s; %d detected cores;",
                "load average %s at the start, %s at the end). Measured: %s."),
          format(started, "%Y-%m-%d %H:%M"), host, getRversion(),
          parallel::detectCores(), load_before, load_at(), measured), "",
  sprintf(paste("Data: %d populations, %d loci of 2 to %d alleles, %s alleles,",
                "%s elements (population x allele); padded allele arrays would hold %.1f",
                "times as many slots. Shape fixed at 1; scale1, power and nugget",
                "updated; thin = 1; %d iterations per run of the fixed chain on one thread (%d times",
                "as many for the adaptive sampler), more with more threads; medians over %d rounds."),
          d$npop, d$nloc, max(d$nal), format(sum(d$nal), big.mark = ","),
          format(elements, big.mark = ","), d$npop * d$nloc * d$nalmax / elements, nit,
          adaptive_factor, rounds),
  "",
  "## Chunked runs against one compiled call", "",
  paste("`bq_run()` with its default chunks (about a second of work each) against",
        "`bq_run(chunk = nit)`, one compiled call of the whole run, and against one `.C()`",
        "call of the exported routine (`tangle_`, `tangle_threads_` or `bq_sample_`, saving",
        "one sample, its arguments copied in and out); milliseconds per iteration.",
        "'identical': the three end in the same state bit for bit, and the two runs have",
        "the same trace. Targets: chunked / one call <= 1.05; threads: speed-up >= 0.8 x",
        "threads."), "",
  md_table(data.frame(sampler = agg$sampler, threads = agg$threads,
                      iterations = as.integer(agg$iterations),
                      `.C call` = fmt(agg$c_ms, 0), `one call` = fmt(agg$call_ms, 0),
                      chunked = fmt(agg$chunks_ms, 0),
                      `chunked / one call` = fmt(agg$ratio, 3),
                      `meets 1.05` = yes(agg$ratio <= 1.05),
                      `speed-up` = fmt(agg$speedup, 2), `per thread` = fmt(agg$efficiency, 2),
                      `meets 0.8` = ifelse(agg$threads == 1L, "-", yes(agg$efficiency >= 0.8)),
                      identical = yes(agg$identical), check.names = FALSE)),
  "",
  "## Checkpoints", "",
  paste("The fixed chain with `checkpoint = path` (written after every chunk of about a",
        "second) against the same run without; milliseconds per iteration; the state file",
        "and the data file (two state slots and the samples) at the end. Target: <= 1.1."), "",
  md_table(data.frame(threads = cp_agg$threads, iterations = iterations(cp_agg$threads),
                      plain = fmt(cp_agg$plain_ms, 0),
                      checkpointed = fmt(cp_agg$checkpoint_ms, 0),
                      ratio = fmt(cp_agg$ratio, 3), `meets 1.1` = yes(cp_agg$ratio <= 1.1),
                      `state file (kB)` = fmt(cp_agg$state_kb, 0),
                      `data file (MB)` = fmt(cp_agg$data_mb, 1), check.names = FALSE)),
  "")
if (!is.null(memory)) {
  lines <- c(lines, "## Memory", "",
    sprintf(paste("Each run in a fresh `Rscript` process on %d threads (fixed chain): peak",
                  "resident size (VmHWM) less the size before `bq_run()` (data loaded),",
                  "against the result without its chain state and the state (`object.size`).",
                  "Targets: bytes per saved sample <= 16 x %s elements = %s; (peak - state) /",
                  "result <= 1.3. 'checked' is what the memory check before the run counted."),
            max(thread_counts), format(elements, big.mark = ","),
            format(16 * elements, big.mark = ",")), "",
    md_table(data.frame(samples = as.integer(memory$samples),
                        `bytes per sample` = format(round(memory$bytes_per_sample), big.mark = ","),
                        `meets 16 x elements` = yes(memory$bytes_per_sample <= 16 * elements + 1024),
                        `run peak (MB)` = fmt(memory$run_mb, 0), `result (MB)` = fmt(memory$result_mb, 0),
                        `state (MB)` = fmt(memory$state_mb, 0),
                        `(peak - state) / result` = fmt(memory$peak_over_result, 2),
                        `meets 1.3` = yes(memory$peak_over_result <= 1.3),
                        `checked (MB)` = fmt(memory$checked_mb, 0), check.names = FALSE)),
    "")
}
writeLines(lines, file.path(bench_dir, "engine.md"))
cat(lines, sep = "\n")
