# Memory: the peak resident size of long runs, each in a fresh R process,
# and evidence that the iteration loop allocates nothing.

rscript <- function(args, env = character()) {
  suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), args,
                           stdout = TRUE, stderr = FALSE,
                           env = c(paste0("R_LIBS=", Sys.getenv("R_LIBS")), env)))
}

# One process per measurement: a peak is a high-water mark, so runs in one
# process would hide each other.
measure_memory <- function(bench_dir, iterations, thin) {
  if (!file.exists("/proc/self/status"))
    return(list(note = "Not measured: no /proc/self/status on this system."))
  child <- file.path(bench_dir, "memory-child.R")
  probe <- rscript(c(shQuote(child), "probe"))
  if (!identical(probe, "ok"))
    return(list(note = paste("Not measured: this build has no",
                             "`bq_run(..., store = \"means\")`.")))
  grid <- expand.grid(iterations = iterations, store = c("samples", "means"),
                      stringsAsFactors = FALSE)
  grid$thin <- thin
  grid$samples <- grid$iterations %/% thin
  grid$peak_mb <- NA_real_
  for (i in seq_len(nrow(grid))) {
    out <- rscript(c(shQuote(child), grid$iterations[i], thin, grid$store[i]))
    kb <- suppressWarnings(as.numeric(utils::tail(out, 1)))
    grid$peak_mb[i] <- kb / 1024
  }
  ratio <- vapply(c("samples", "means"), function(s) {
    g <- grid[grid$store == s, ]
    g$peak_mb[g$iterations == max(iterations)] /
      g$peak_mb[g$iterations == min(iterations)]
  }, 0)
  list(table = grid, ratio = ratio,
       note = sprintf(paste("Microsatellite-like set (20 populations, 10 loci,",
                            "141 alleles), shape fixed at 1, thinning %d, the",
                            "default chunk. Peak RSS is VmHWM of a fresh",
                            "`Rscript` process that loads the package, builds",
                            "the data and runs `bq_run()` once."), thin))
}

# R-level allocations of one compiled call (the .C copies of its arguments)
# must not depend on its length, and neither may the C heap's.
check_allocation <- function(bench_dir) {
  d <- make_dataset(20, rep(10L, 10))
  start <- bench_start(1)
  profile <- function(nit) {
    file <- tempfile()
    a <- chain_args(d, start, nit)
    set.seed(1)
    utils::Rprofmem(file)
    run_chain(a)
    utils::Rprofmem(NULL)
    rec <- readLines(file)
    unlink(file)
    bytes <- suppressWarnings(as.numeric(sub(" *:.*", "", rec)))
    c(count = length(rec), bytes = sum(bytes, na.rm = TRUE))
  }
  lines <- character()
  if (capabilities("profmem")) {
    # The byte-code compiler would compile run_chain() during one of the
    # profiled calls and count its own allocations there.
    jit <- compiler::enableJIT(0)
    on.exit(compiler::enableJIT(jit), add = TRUE)
    few <- profile(2L)
    many <- profile(40L)
    lines <- c(lines, sprintf(paste(
      "- R allocations of one `.C(\"tangle_\")` call (20 populations, 10 loci",
      "of 10 alleles, N = %d): %d (%.0f kB) for 2 iterations, %d (%.0f kB)",
      "for 40: %s."),
      n_elements(d), few[["count"]], few[["bytes"]] / 1024, many[["count"]],
      many[["bytes"]] / 1024,
      if (all(few == many)) "the same, so the copies are made once per call"
      else "**they differ**"))
  }
  if (nzchar(Sys.which("valgrind"))) {
    # The same script in both processes, the length coming from the
    # environment, so that R itself does the same work in both.
    script <- tempfile(fileext = ".R")
    writeLines(c("library(Brannoquil)",
                 sprintf("source(%s)", deparse(file.path(bench_dir, "datasets.R"))),
                 "d <- make_dataset(8, rep(3L, 5))",
                 "nit <- as.integer(Sys.getenv('BENCH_NIT'))",
                 "a <- chain_args(d, bench_start(1), nit)",
                 "set.seed(1); invisible(run_chain(a))"), script)
    on.exit(unlink(script), add = TRUE)
    heap <- function(nit) {
      out <- suppressWarnings(system2(
        file.path(R.home("bin"), "R"),
        c("-d", shQuote("valgrind --tool=memcheck"), "--vanilla", "-f",
          shQuote(script)), stdout = TRUE, stderr = TRUE,
        env = c(paste0("R_LIBS=", Sys.getenv("R_LIBS")),
                paste0("BENCH_NIT=", nit))))
      usage <- grep("total heap usage", out, value = TRUE)
      sub(".*total heap usage: *([0-9,]+ allocs, [0-9,]+ frees).*", "\\1", usage)
    }
    few <- heap("02")
    many <- heap("40")
    # Byte totals differ by a few bytes even between identical processes
    # (strings of varying width such as process ids), so only the counts
    # are compared.
    lines <- c(lines, sprintf(paste(
      "- C heap of a whole R process that makes one call (valgrind, 8",
      "populations): %s for 2 iterations, %s for 40: %s."), few, many,
      if (length(few) == 1L && identical(few, many))
        "the same, so nothing is allocated per iteration"
      else "**they differ**"))
  } else {
    lines <- c(lines, "- C heap: not measured (valgrind is not installed).")
  }
  lines
}
