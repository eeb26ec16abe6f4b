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

# A checkpoint is its state file and the data file beside it.
cp_files <- function(path) c(path, paste0(path, ".data"))

cp_copy <- function(from, to) {
  stopifnot(all(file.copy(cp_files(from), cp_files(to), overwrite = TRUE)))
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
      cp_copy(path, copy)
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
    # Only the checkpoints and the copies remain: no temporary file is left.
    expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                    basename(c(cp_files(path), unlist(lapply(copies, cp_files)))))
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
  data_file <- paste0(good, ".data")
  data_bytes <- readBin(data_file, "raw", file.size(data_file))
  # A state file with the good data file beside it, or the given bytes.
  write_rds <- function(x, beside = data_bytes) {
    p <- tempfile(tmpdir = dir)
    saveRDS(x, p)
    if (!is.null(beside)) writeBin(beside, paste0(p, ".data"))
    p
  }
  write_raw <- function(x) { p <- tempfile(tmpdir = dir); writeBin(x, p); p }
  # An altered state file carries the checksum of what it now holds, so the
  # checks behind the checksum are reached; `edited` ones do not.
  resign <- function(x) {
    x$checksum <- NULL
    x$checksum <- Brannoquil:::bq_content_checksum(x)
    x
  }
  altered <- function(f) { x <- content; write_rds(resign(f(x))) }
  edited <- function(f) write_rds(f(content))
  overwritten <- bytes
  overwritten[length(bytes) %/% 2 + 0:49] <- as.raw(0x41)
  with_data <- function(f) write_rds(content, f(data_bytes))
  other_run <- file.path(dir, "other.rds")
  cp_run(nit = 6, chunk = 3, checkpoint = other_run, seed = 6)
  cases <- list(
    truncated = list(write_raw(bytes[seq_len(length(bytes) %/% 2)]), "cannot be read"),
    empty = list(write_raw(raw(0)), "cannot be read"),
    text = list({ p <- tempfile(tmpdir = dir); writeLines("population,locus", p); p },
                "cannot be read"),
    data_frame = list(write_rds(data.frame(a = 1)), "a data.frame|class 'data.frame'"),
    chain = list(write_rds(cp_run(nit = 3)), "bq_chain"),
    newer = list(altered(function(x) { x$version <- 99L; x }), "version 99"),
    older = list(altered(function(x) { x$version <- 2L; x }), "version 2.*started again"),
    wrong_length = list(altered(function(x) { x$state$args$par <- x$state$args$par[-1]; x }),
                        "`par`"),
    slot_length = list(altered(function(x) { x$data$lengths[1] <- x$data$lengths[1] - 1; x }),
                       "chain state is not the one"),
    slot_sequence = list(altered(function(x) { x$data$sequence <- x$data$sequence + 1; x }),
                         "chain state is not the one"),
    slot_parts = list(altered(function(x) { x$data$parts[2] <- "x"; x }), "`fprop`"),
    reordered = list(altered(function(x) { x$state$args <- rev(x$state$args); x }),
                     "incomplete"),
    extents = list(altered(function(x) { x$state$args$nal[1] <- 99L; x }), "extents"),
    chunk = list(altered(function(x) { x$info$settings$chunk <- 0L; x }), "settings"),
    count = list(altered(function(x) { x$data$records <- x$data$records + 1; x }),
                 "samples"),
    adaptation = list(altered(function(x) { x$state$adapt <- x$state$adapt[-1]; x }),
                      "sampler state"),
    sampler = list(altered(function(x) { x$state$sampler <- "other"; x }), "sampler"),
    no_data = list(write_rds(content, beside = NULL), "chain state cannot be read"),
    short_samples = list(with_data(function(b) b[-length(b)]), "fewer samples"),
    damaged_samples = list(with_data(function(b) {
      b[length(b) - 100L] <- xor(b[length(b) - 100L], as.raw(1))
      b
    }), "sample record is damaged"),
    damaged_state = list(with_data(function(b) {
      # Inside the first slot, where the first state was written.
      b[200L] <- xor(b[200L], as.raw(1))
      b
    }), "chain state is damaged|not the one"),
    header = list(with_data(function(b) { b[1] <- as.raw(0); b }), "not a checkpoint data file"),
    edited_value = list(edited(function(x) { x$state$args$par[1] <- x$state$args$par[1] * 2; x }),
                        "do not match their checksum"),
    edited_settings = list(edited(function(x) { x$info$settings$nit <- x$info$settings$nit + 6L; x }),
                           "do not match their checksum"),
    overwritten = list(write_raw(overwritten), "do not match their checksum|cannot be read"),
    inconsistent = list(altered(function(x) {
      x$state$args$par[1] <- x$state$args$shapemax * 2; x }), "outside its prior interval"),
    other_run = list(write_rds(content, readBin(paste0(other_run, ".data"), "raw",
                                                file.size(paste0(other_run, ".data")))),
                     "another run"))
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

test_that("samples appended after the last complete checkpoint are dropped, and cut off when it goes on", {
  dir <- withr::local_tempdir()
  path <- file.path(dir, "run.rds")
  copies <- character(0)
  keep <- function(acc) {
    copy <- file.path(dir, sprintf("copy-%02d.rds", length(copies) + 1L))
    cp_copy(path, copy)
    copies <<- c(copies, copy)
  }
  ref <- cp_run(thin = 1, nit = 12, chunk = 3)
  withr::with_options(list(Brannoquil.on_chunk = keep), cp_run(thin = 1, nit = 12, chunk = 3,
                                                                 checkpoint = path))
  data_of <- function(p) readBin(paste0(p, ".data"), "raw", file.size(paste0(p, ".data")))
  # Past the 128-byte header and the two state slots, whose size it gives.
  records_of <- function(bytes) {
    slot <- sum(readBin(bytes[41:48], "integer", n = 2, size = 4) * c(1, 2^32))
    bytes[-seq_len(128 + 2 * slot)]
  }
  for (k in seq_len(length(copies) - 1L)) {
    # Killed after the next chunk appended its samples and began its state,
    # halfway through one more record: the state of chunk k beside the data
    # file of chunk k + 1.
    crash <- file.path(dir, sprintf("crash-%02d.rds", k))
    file.copy(copies[k], crash)
    writeBin(c(data_of(copies[k + 1L]), as.raw(1:37)), paste0(crash, ".data"))
    expect_chain_identical(cp_quiet(bq_resume(crash, progress = FALSE, checkpoint = NULL)), ref)
    expect_chain_identical(cp_quiet(bq_resume(crash, progress = FALSE)), ref)
    # Going on into its own files cut the extra records off: its samples end
    # as the uninterrupted run's (the states in the slots before them were
    # written at other moments).
    expect_identical(records_of(data_of(crash)), records_of(data_of(path)))
  }
})

test_that("the checkpoint of a continuation holds the chain it continues", {
  dir <- withr::local_tempdir()
  path <- file.path(dir, "more.rds")
  for (store in c("samples", "means")) {
    first <- cp_run(nit = 9, thin = 3, chunk = 3, store = store)
    more <- cp_quiet(bq_continue(first, 12, chunk = 6, checkpoint = path))
    expect_same_chain(cp_quiet(bq_resume(path, progress = FALSE, checkpoint = NULL)), more)
  }
})

test_that("a state whose values no chain could make is refused", {
  fit <- cp_run(update = c("shape", "scale1", "power"))
  expect_null(Brannoquil:::bq_state_values_fault(fit$state, fit$settings))
  damage <- list(
    list(what = "fixed parameter nugget has moved", edit = function(a) {
      a$par[5] <- a$par[5] / 2; a }),
    list(what = "parameter shape is outside", edit = function(a) {
      a$par[1] <- a$shapemax * 2; a }),
    list(what = "between 0 and 1", edit = function(a) { a$f[1] <- -0.25; a }),
    list(what = "do not sum to 1", edit = function(a) { a$f[1] <- a$f[1] / 2; a }),
    list(what = "not all finite", edit = function(a) { a$f[2] <- NaN; a }))
  for (d in damage) {
    bad <- fit
    bad$state$args <- d$edit(bad$state$args)
    expect_match(Brannoquil:::bq_state_values_fault(bad$state, bad$settings), d$what,
                 fixed = TRUE)
    expect_error(bq_continue(bad, 2, progress = FALSE), class = "bq_input_error",
                 regexp = d$what, fixed = TRUE)
  }
})

test_that("one run at a time writes a checkpoint, and a killed run's lock is no obstacle", {
  skip_if_not_installed("callr")
  dir <- withr::local_tempdir()
  path <- file.path(dir, "run.rds")
  lib <- .libPaths()
  holder <- callr::r_bg(function(path) {
    held <- Brannoquil:::bq_checkpoint_lock(path)
    Sys.sleep(60)
  }, args = list(path = normalizePath(path, mustWork = FALSE)), libpath = lib)
  on.exit(holder$kill(), add = TRUE)
  lock <- paste0(normalizePath(path, mustWork = FALSE), ".lock")
  for (i in 1:100) if (!file.exists(lock)) Sys.sleep(0.1)
  expect_true(file.exists(lock))
  Sys.sleep(0.5)
  err <- expect_error(cp_run(checkpoint = path), class = "bq_checkpoint_error")
  expect_identical(err$argument, "checkpoint")
  expect_match(conditionMessage(err), "in use by another run")
  expect_false(file.exists(path))

  # Killed, the holder leaves its lock file, which the next run takes.
  holder$kill()
  holder$wait()
  expect_true(file.exists(lock))
  fit <- cp_run(checkpoint = path)
  expect_chain_identical(bq_resume(path, progress = FALSE), fit)
  expect_false(file.exists(lock))
})
