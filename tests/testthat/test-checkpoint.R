# A checkpointed run can die at any moment and be finished later with the
# very chain an uninterrupted run gives.

# Everything of a chain except the call that made it.
cp_chain_parts <- function(chain) unclass(chain)[setdiff(names(chain), "call")]

expect_chain_identical <- function(object, expected) {
  expect_true(identical(cp_chain_parts(object), cp_chain_parts(expected),
                        num.eq = FALSE, single.NA = FALSE))
}

# The runs here are far too short to converge, and are not meant to.
withr::local_options(Brannoquil.warn_convergence = FALSE)

cp_run <- function(..., nit = 23, thin = 3, chunk = 6, seed = 5, data = bq_example) {
  withr::local_options(Brannoquil.warn_mixing = FALSE)
  local_short_batches()
  set.seed(seed)
  cp_quiet(bq_run(data$counts, data$dist1, data$dist2, nit = nit, thin = thin,
                  chunk = chunk, progress = FALSE, ...))
}

# The warning about numerical faults is expected of the chains that have them.
cp_quiet <- function(expr) {
  withCallingHandlers(expr, bq_numerical_warning = function(w) invokeRestart("muffleWarning"))
}

# Two populations at distance 0: with no nugget the covariance is singular,
# and every chunk meets factorisation failures.
cp_twins <- list(
  counts = list(matrix(c(3, 4, 0, 5, 2, 7), 3, 2), matrix(c(1, 6, 2, 2, 0, 4), 3, 2)),
  dist1 = matrix(c(0, 0, 1, 0, 0, 1, 1, 1, 0), 3, 3))

test_that("resuming from any checkpoint of a run gives the uninterrupted chain", {
  cases <- list(
    list(thin = 3, nit = 23, chunk = 6, store = "samples"),
    list(thin = 1, nit = 12, chunk = 5, store = "samples"),
    list(thin = 2, nit = 15, chunk = 4, store = "means"),
    list(thin = 2, nit = 11, chunk = 4, store = "samples", data = cp_twins,
         start = c(nugget = 0, power = 2), update = c("shape", "scale1", "power"),
         sampler = "fixed"))
  run <- function(cs, ...) {
    do.call(cp_run, c(cs, list(...)))
  }
  for (cs in cases) {
    dir <- withr::local_tempdir()
    path <- file.path(dir, "run.rds")
    copies <- character(0)
    # Keep a copy of every checkpoint as it was right after each chunk:
    # each is a moment at which the run might have died.
    keep <- function(acc) {
      # Written after the chunk, with the random state it ended in.
      saved <- readRDS(path)
      expect_identical(saved$seed, .Random.seed)
      expect_identical(saved$iterations, acc$state$iter)
      copy <- file.path(dir, sprintf("copy-%02d.rds", length(copies) + 1L))
      file.copy(path, copy)
      copies <<- c(copies, copy)
    }
    ref <- run(cs)
    with_checkpoint <- withr::with_options(list(Brannoquil.on_chunk = keep),
                                           run(cs, checkpoint = path))
    expect_chain_identical(with_checkpoint, ref)
    expect_gte(length(copies), cs$nit %/% cs$chunk)
    for (copy in c(copies, path)) {
      set.seed(99)  # whatever the resuming session drew before
      resumed <- cp_quiet(bq_resume(copy, progress = FALSE, checkpoint = NULL))
      expect_chain_identical(resumed, ref)
      expect_identical(.Random.seed, ref$seed$end)
    }
    if (!is.null(cs$data)) expect_gt(ref$diagnostics$labels[["factorisation"]], 0L)
    # Only the checkpoint and the copies remain: no temporary file is left.
    expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                    basename(c(path, copies)))
  }
})

test_that("a run killed part-way is resumed in a new process to the uninterrupted chain", {
  pkg <- find.package("Brannoquil")
  skip_if_not(dir.exists(file.path(pkg, "Meta")), "the package is not installed")
  rscript <- file.path(R.home("bin"), "Rscript")
  dir <- withr::local_tempdir()
  files <- stats::setNames(file.path(dir, c("run.rds", "pid", "finished", "resumed.rds",
                                            "run.R", "resume.R", "log")),
                           c("checkpoint", "pid", "finished", "resumed", "run", "resume",
                             "log"))
  nit <- 200
  header <- c(sprintf('library(Brannoquil, lib.loc = "%s")', dirname(pkg)),
              "options(Brannoquil.warn_mixing = FALSE)",
              "options(Brannoquil.tuning = list(batch = 2, centred_start = 1))")
  writeLines(c(header,
               sprintf('writeLines(as.character(Sys.getpid()), "%s")', files[["pid"]]),
               # Slow the chunks down so that the run is surely killed part-way.
               "options(Brannoquil.on_chunk = function(acc) Sys.sleep(0.2))",
               "set.seed(11)",
               sprintf(paste0("bq_run(bq_example$counts, bq_example$dist1, bq_example$dist2, ",
                              'nit = %d, thin = 2, chunk = 10, progress = FALSE, checkpoint = "%s")'),
                       nit, files[["checkpoint"]]),
               sprintf('writeLines("finished", "%s")', files[["finished"]])),
             files[["run"]])
  writeLines(c(header,
               sprintf('saveRDS(bq_resume("%s", progress = FALSE), "%s")',
                       files[["checkpoint"]], files[["resumed"]])),
             files[["resume"]])

  system2(rscript, c("--vanilla", shQuote(files[["run"]])), wait = FALSE,
          stdout = files[["log"]], stderr = files[["log"]])
  done <- function() {
    if (!file.exists(files[["pid"]]) || !file.exists(files[["checkpoint"]])) return(FALSE)
    # Never a partial file, whenever it is read: it is replaced by renaming.
    readRDS(files[["checkpoint"]])$iterations >= 10
  }
  waited <- 0
  while (!done() && waited < 120) {
    Sys.sleep(0.05)
    waited <- waited + 0.05
  }
  expect_true(done(), info = paste(readLines(files[["log"]]), collapse = "\n"))
  pid <- as.integer(readLines(files[["pid"]]))
  tools::pskill(pid, tools::SIGKILL)
  killed_at <- readRDS(files[["checkpoint"]])$iterations
  expect_lt(killed_at, nit)
  expect_false(file.exists(files[["finished"]]))

  # As if the kill had come in the middle of a write.
  leftover <- file.path(dir, ".run.rds-killed.tmp")
  writeBin(as.raw(1:10), leftover)
  status <- system2(rscript, c("--vanilla", shQuote(files[["resume"]])),
                    stdout = files[["log"]], stderr = files[["log"]])
  expect_identical(status, 0L, info = paste(readLines(files[["log"]]), collapse = "\n"))
  expect_false(file.exists(leftover))
  resumed <- readRDS(files[["resumed"]])
  ref <- cp_run(nit = nit, thin = 2, chunk = 10, seed = 11)
  expect_chain_identical(resumed, ref)
  expect_equal(resumed$iterations, nit)
})

test_that("files that are not a complete checkpoint give a clear error", {
  dir <- withr::local_tempdir()
  good <- file.path(dir, "good.rds")
  cp_run(nit = 6, chunk = 3, checkpoint = good)
  bytes <- readBin(good, "raw", file.size(good))
  content <- readRDS(good)
  write_rds <- function(x) { p <- tempfile(tmpdir = dir); saveRDS(x, p); p }
  write_raw <- function(x) { p <- tempfile(tmpdir = dir); writeBin(x, p); p }
  altered <- function(f) { x <- content; write_rds(f(x)) }
  cases <- list(
    truncated = list(write_raw(bytes[seq_len(length(bytes) %/% 2)]), "cannot be read"),
    empty = list(write_raw(raw(0)), "cannot be read"),
    text = list({ p <- tempfile(tmpdir = dir); writeLines("population,locus", p); p },
                "cannot be read"),
    data_frame = list(write_rds(data.frame(a = 1)), "a data.frame|class 'data.frame'"),
    chain = list(write_rds(cp_run(nit = 3)), "bq_chain"),
    newer = list(altered(function(x) { x$version <- 99L; x }), "version 99"),
    wrong_length = list(altered(function(x) { x$state$args$x <- x$state$args$x[-1]; x }),
                        "`x`"),
    reordered = list(altered(function(x) { x$state$args <- rev(x$state$args); x }),
                     "incomplete"),
    extents = list(altered(function(x) { x$state$args$nal[1] <- 99L; x }), "extents"),
    chunk = list(altered(function(x) { x$info$settings$chunk <- 0L; x }), "settings"),
    samples = list(altered(function(x) { x$stores$freq <- x$stores$freq[-1, ]; x }),
                   "samples"),
    adaptation = list(altered(function(x) { x$state$adapt <- x$state$adapt[-1]; x }),
                      "sampler state"),
    sampler = list(altered(function(x) { x$state$sampler <- "other"; x }), "sampler"))
  for (name in names(cases)) {
    err <- tryCatch(bq_resume(cases[[name]][[1]], progress = FALSE), error = identity)
    expect_s3_class(err, "bq_error")
    expect_false(inherits(err, "bq_input_error"), label = name)
    expect_match(conditionMessage(err), "not a usable Brannoquil checkpoint", info = name)
    expect_match(conditionMessage(err), cases[[name]][[2]], info = name)
  }
  expect_error(bq_resume(file.path(dir, "none.rds")), class = "bq_input_error",
               regexp = "^`path`")
  expect_error(bq_resume(dir), class = "bq_input_error", regexp = "^`path`")
})

test_that("a checkpoint that cannot be written stops the run before it starts, and warns later", {
  expect_error(cp_run(checkpoint = file.path(tempfile(), "x.rds")),
               class = "bq_input_error", regexp = "^`checkpoint`")
  dir <- withr::local_tempdir()
  path <- file.path(dir, "sub", "run.rds")
  dir.create(dirname(path))
  # The directory disappears after the first chunk: the chain still ends.
  withr::local_options(Brannoquil.on_chunk = function(acc) unlink(dirname(path), recursive = TRUE))
  ref <- withr::with_options(list(Brannoquil.on_chunk = NULL), cp_run())
  expect_warning(chain <- cp_run(checkpoint = path), class = "bq_checkpoint_warning")
  expect_chain_identical(chain, ref)
})
