# Speed-up of the threaded chain (tangle_threads_) over the single-threaded
# one (tangle_), measured side by side in one run on two problem shapes:
# SNP-like data (many biallelic loci, a few dozen populations) and many
# populations with few loci.  The shape is held fixed at exactly 1 so that
# every run costs the same; every threaded run is also checked to give the
# single-threaded chain bit for bit.
#
# Run from the package root with the package installed:
#   Rscript bench/threads.R
# Writes bench/threads.md.

suppressPackageStartupMessages(library(Brannoquil))

# The SNP-sized set (hundreds of populations, thousands of loci) costs
# about a second per iteration on one thread, so it has fewer pairs.
bench_sizes <- list(
  snp_like = list(npop = 30L, nloc = 1500L, nal = 2L, nit = 10L),
  snp_sized = list(npop = 200L, nloc = 2000L, nal = 2L, nit = 2L,
                   repeats = 3L),
  many_populations = list(npop = 150L, nloc = 10L, nal = 4L, nit = 100L)
)
# Each threaded run is paired with a single-threaded run right before it,
# so that a change in the machine's speed (a shared machine, a virtual
# one) hits both alike.  The speed-up is the median over the pairs; the
# ratio of the fastest run of each kind is shown beside it.  All pairs of
# one thread count are run together, after an untimed run: OpenMP keeps
# its threads between calls, and a call whose team size differs from the
# last one's ran up to a fifth slower here while the new team settled, a
# cost that a run of bq_run() (one team size throughout) never pays.
repeats <- 5L
fixed_shape <- 1

thread_counts <- function() {
  cores <- parallel::detectCores()
  if (is.na(cores)) cores <- 1L
  sort(unique(c(1L, 2L, intersect(c(4L, 8L), seq_len(cores)), cores)))
}

target_efficiency <- function(threads) {
  if (threads <= 4) 0.8 else if (threads <= 8) 0.6 else NA_real_
}

# The 33 arguments of one chain: random populations on a plane, counts
# from about 20 sampled genes per population and locus, latent values
# drawn from their prior.
chain_args <- function(npop, nloc, nal, nit, seed = 1L) {
  set.seed(seed)
  coords <- matrix(stats::runif(2 * npop), npop, 2)
  dist1 <- as.matrix(stats::dist(coords))
  dist2 <- as.matrix(stats::dist(matrix(stats::runif(npop), npop, 1)))
  alleles <- c(npop, nloc, nal)
  probs <- stats::rgamma(nloc * nal, 1)
  z <- array(0L, alleles)
  for (l in seq_len(nloc)) {
    p <- probs[(l - 1) * nal + seq_len(nal)]
    z[, l, ] <- t(stats::rmultinom(npop, 20, p / sum(p)))
  }
  nsave <- nit
  work <- function() array(0, alleles)
  list(
    npop = npop, nloc = nloc, nal = rep(nal, nloc), nalmax = nal, z = z,
    dist1 = dist1, dist2 = dist2, partrace = matrix(0, 5, nsave),
    par = c(fixed_shape, 0.5, 0.5, 1, 0.2), parprop = double(5),
    nit = nit, thin = 1L, f = work(), fprop = work(), gam = work(),
    gamprop = work(), y = work(), yprop = work(),
    x = array(stats::rnorm(prod(alleles)), alleles), xprop = work(),
    chol = matrix(0, npop, npop), cholprop = matrix(0, npop, npop),
    spare = 0L, shapemax = 5, scale1max = 5, scale2max = 5, powermax = 2,
    nuggetmax = 1, xtrace = matrix(0, 5, nsave),
    fsamp = array(0, c(nsave, alleles)), updpar = c(0L, 1L, 1L, 1L, 1L),
    xsamp = array(0, c(nsave, alleles)), modtype = 1L
  )
}

# Elapsed seconds of one chain from a fixed seed, and its result.
time_chain <- function(args, routine, ...) {
  set.seed(99)
  seconds <- system.time(
    result <- do.call(.C, c(list(routine), args, list(...),
                            list(PACKAGE = "Brannoquil")))
  )[["elapsed"]]
  list(seconds = seconds, result = result[seq_along(args)])
}

measure <- function(name, size) {
  repeats <- if (is.null(size$repeats)) repeats else size$repeats
  size$repeats <- NULL
  args <- do.call(chain_args, size)
  threads <- thread_counts()
  serial <- threaded <- matrix(NA_real_, repeats, length(threads))
  same <- rep(TRUE, length(threads))
  for (t in seq_along(threads)) {
    time_chain(args, "tangle_threads_", threads[t])
    for (r in seq_len(repeats)) {
      reference <- time_chain(args, "tangle_")
      run <- time_chain(args, "tangle_threads_", threads[t])
      serial[r, t] <- reference$seconds
      threaded[r, t] <- run$seconds
      same[t] <- same[t] && identical(run$result, reference$result,
                                      num.eq = FALSE, single.NA = FALSE)
    }
  }
  target <- vapply(threads, target_efficiency, 0) * threads
  speedup <- apply(serial / threaded, 2, stats::median)
  data.frame(
    size = name, npop = size$npop, loci = size$nloc, alleles = size$nal,
    iterations = size$nit, threads = threads, pairs = repeats,
    serial_s = apply(serial, 2, stats::median),
    threaded_s = apply(threaded, 2, stats::median), speedup = speedup,
    best_ratio = apply(serial, 2, min) / apply(threaded, 2, min),
    target = target,
    meets_target = ifelse(is.na(target), NA, speedup >= target),
    identical = same
  )
}

markdown_table <- function(d) {
  fmt <- function(v, digits) ifelse(is.na(v), "-", formatC(v, digits, format = "f"))
  yes_no <- function(v) ifelse(is.na(v), "-", ifelse(v, "yes", "no"))
  body <- sprintf(
    "| %s | %d | %d | %d | %d | %d | %d | %s | %s | %s | %s | %s | %s | %s |",
    d$size, d$npop, d$loci, d$alleles, d$iterations, d$threads, d$pairs,
    fmt(d$serial_s, 2), fmt(d$threaded_s, 2), fmt(d$speedup, 2),
    fmt(d$best_ratio, 2), fmt(d$target, 1), yes_no(d$meets_target),
    yes_no(d$identical))
  c(paste("| size | populations | loci | alleles | iterations | threads |",
          "pairs | tangle_ (s) | tangle_threads_ (s) | speed-up |",
          "fastest runs' ratio | target | meets target | identical |"),
    "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|", body)
}

# The machine may be shared: its load says how far to trust the figures.
load_average <- function() {
  load <- tryCatch(readLines("/proc/loadavg", n = 1L), error = function(e) "")
  if (nzchar(load)) strsplit(load, " ")[[1]][1] else "unknown"
}

start_load <- load_average()
results <- do.call(rbind, Map(measure, names(bench_sizes), bench_sizes))
lines <- c(
  "# Threaded chain: speed-up over the single-threaded chain", "",
  sprintf(paste("Measured %s on %d detected cores (R %s; load average %s",
                "at the start, %s at the end); shape fixed at %g; medians over",
                "the pairs of runs."),
          format(Sys.time(), "%Y-%m-%d %H:%M %Z"), parallel::detectCores(),
          getRversion(), start_load, load_average(), fixed_shape),
  paste("'identical': every threaded run returned the single-threaded",
        "chain's arguments bit for bit."),
  "Targets: 0.8 x threads up to 4 threads, 0.6 x threads at 8.", "",
  markdown_table(results))
writeLines(lines, file.path("bench", "threads.md"))
writeLines(lines)
