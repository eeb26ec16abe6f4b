# Benchmark of the compiled chain: against the floor of the host calls it
# cannot avoid, against the same chain in plain R, its growth with the
# data, and the memory of long runs.  Run from the package root:
#
#   Rscript bench/run.R
#
# It installs the package from this source tree into bench/build/lib (set
# BRANNOQUIL_BENCH_LIB to a library that already holds it to skip that),
# compiles the floor there, and rewrites bench/results.md and
# bench/results.png.  BRANNOQUIL_BENCH_QUICK=1 takes fewer rounds.

bench_dir <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) normalizePath(dirname(file[1])) else normalizePath("bench")
})
build_dir <- file.path(bench_dir, "build")
dir.create(build_dir, showWarnings = FALSE, recursive = TRUE)
quick <- nzchar(Sys.getenv("BRANNOQUIL_BENCH_QUICK"))
started <- proc.time()[["elapsed"]]

# ---- build ----------------------------------------------------------------
# --preclean: objects left in src/ by a debug build (pkgload, roxygen2) must
# never be what is timed.

lib <- Sys.getenv("BRANNOQUIL_BENCH_LIB")
if (!nzchar(lib)) {
  lib <- file.path(build_dir, "lib")
  dir.create(lib, showWarnings = FALSE)
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--preclean", "--no-test-load",
                      # One argument: R CMD INSTALL takes no "--library <dir>"
                      # and would install into the default library instead.
                      paste0("--library=", shQuote(lib)),
                      shQuote(dirname(bench_dir))),
                    stdout = file.path(build_dir, "install.log"),
                    stderr = file.path(build_dir, "install.log"))
  if (status != 0) stop("installing the package failed; see bench/build/install.log")
}
.libPaths(c(lib, .libPaths()))
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
library(Brannoquil)

invisible(file.copy(file.path(bench_dir, "floor.c"), build_dir, overwrite = TRUE))
floor_so <- file.path(build_dir, paste0("floor", .Platform$dynlib.ext))
status <- system2(file.path(R.home("bin"), "R"),
                  c("CMD", "SHLIB", "-o", shQuote(floor_so),
                    shQuote(file.path(build_dir, "floor.c"))),
                  stdout = file.path(build_dir, "shlib.log"),
                  stderr = file.path(build_dir, "shlib.log"))
if (status != 0) stop("compiling the floor failed; see bench/build/shlib.log")
dyn.load(floor_so)

for (f in c("datasets.R", "plain-chain.R", "timing.R", "memory.R", "report.R"))
  source(file.path(bench_dir, f))

rounds <- if (quick) 3L else 5L
target <- 0.25  # seconds of floor work per timed call

# ---- sizes users meet --------------------------------------------------------

main <- list()
for (shape in c(1, 2.5)) {
  for (name in names(benchmark_sizes())) {
    size <- benchmark_sizes()[[name]]
    d <- make_dataset(size$npop, size$nal)
    main[[length(main) + 1]] <- c(
      list(size = name, shape = shape, npop = d$npop, nloc = d$nloc,
           alleles = sum(d$nal), elements = n_elements(d)),
      time_size(d, bench_start(shape), rounds, target))
  }
}

# ---- growth --------------------------------------------------------------------

growth_runs <- function(sizes) {
  lapply(sizes, function(s) {
    d <- make_dataset(s$npop, s$nal)
    c(list(npop = d$npop, alleles = sum(d$nal), elements = n_elements(d)),
      time_size(d, bench_start(1), rounds, target / 2))
  })
}
by_pop <- growth_runs(lapply(c(25, 50, 100, 200),
                             function(n) list(npop = n, nal = rep(10L, 10))))
by_allele <- growth_runs(lapply(c(5, 10, 20, 40),
                                function(L) list(npop = 20, nal = rep(10L, L))))

# ---- memory of long runs -----------------------------------------------------

memory <- measure_memory(bench_dir, iterations = c(1000L, 10000L), thin = 10L)

# ---- allocation inside the loop ------------------------------------------------

allocation <- check_allocation(bench_dir)

# ---- threads ---------------------------------------------------------------------

threads <- run_threads_bench(bench_dir)

write_results(bench_dir, main = main, by_pop = by_pop, by_allele = by_allele,
              memory = memory, allocation = allocation, threads = threads,
              rounds = rounds,
              seconds = proc.time()[["elapsed"]] - started)
