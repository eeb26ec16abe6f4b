# store = "file": every saved sample in the checkpoint's data file, the
# chain in memory keeping what store = "means" keeps, and slices of the
# file equal to those of the samples kept in memory.

withr::local_options(Brannoquil.warn_convergence = FALSE)

# The same chain with each store: 300 iterations, thin 3, so 100 samples
# over ten chunks of 30 (or chunks cut by the file store's buffer).
fs_run <- function(store, checkpoint = NULL, nit = 300, warmup = 150, seed = 9) {
  withr::local_options(Brannoquil.warn_mixing = FALSE)
  local_short_batches()
  set.seed(seed)
  bq_run(bq_example$counts, bq_example$dist1, bq_example$dist2, nit = nit, thin = 3,
         chunk = 30, warmup = warmup, store = store, checkpoint = checkpoint,
         progress = FALSE)
}

# The records of a data file: its bytes after the header and state slots.
fs_records <- function(path) {
  file <- paste0(path, ".data")
  con <- file(file, "rb")
  on.exit(close(con))
  header <- readBin(con, "raw", 128)
  slot <- sum(as.numeric(header[41:48]) * 256^(0:7))
  start <- 128 + 2 * slot
  seek(con, start)
  readBin(con, "raw", file.size(file) - start)
}

# Every part of a chain but its call and where its file is.
fs_parts <- function(chain) {
  x <- unclass(chain)[setdiff(names(chain), "call")]
  x$settings$file <- NULL
  x
}

fs_slices <- function(fit, ref, label) {
  lay <- ref$layout
  cases <- list(
    all = list(),
    by_index = list(populations = c(7, 2, 11), loci = c(8, 1), samples = c(100, 3, 50)),
    by_name = list(populations = lay$pops[c(4, 5)], loci = lay$loci[c(2, 3, 6)]),
    one = list(populations = "P12", loci = 8L, samples = 1))
  for (what in c("freq", "latent")) {
    full <- ref[[what]]
    for (case in names(cases)) {
      a <- cases[[case]]
      got <- do.call(bq_file_samples, c(list(fit, what), a))
      pick <- function(v, names) if (is.null(v)) TRUE else v
      want <- full[pick(a$samples), pick(a$populations), pick(a$loci), , drop = FALSE]
      expect_identical(got, want, label = sprintf("%s: %s, %s", label, what, case))
    }
  }
}

test_that("a file store's slices are the samples a samples store keeps, and its chain is the means store's", {
  dir <- withr::local_tempdir()
  path <- file.path(dir, "run.rds")
  ref <- fs_run("samples")
  fit <- fs_run("file", path)
  means <- fs_run("means")
  expect_identical(fit$settings$store, "file")
  expect_null(unclass(fit)$freq)
  expect_null(unclass(fit)$latent)
  expect_equal(fit$samples, 100)
  for (part in c("trace", "latent_trace", "means", "iterations", "adaptation", "seed")) {
    expect_identical(fit[[part]], means[[part]], label = part)
  }
  expect_identical(fit$state$moments, means$state$moments)
  fs_slices(fit, ref, "chain")
  fs_slices(path, ref, "checkpoint path")
  # The checkpoint of a samples store holds the same records.
  ref_path <- file.path(dir, "samples.rds")
  fs_run("samples", ref_path)
  expect_identical(fs_records(ref_path), fs_records(path))
})

test_that("a file store continued or resumed after a kill appends to its file the records of one run", {
  skip_if_not_installed("callr")
  pkg <- find.package("Brannoquil")
  skip_if_not(dir.exists(file.path(pkg, "Meta")), "the package is not installed")
  dir <- withr::local_tempdir()
  whole <- file.path(dir, "whole.rds")
  ref <- fs_run("samples")
  uninterrupted <- fs_run("file", whole)

  # Continued: 150 iterations (warm-up included), then 150 more.
  split <- file.path(dir, "split.rds")
  first <- fs_run("file", split, nit = 150)
  continued <- bq_continue(first, 150, progress = FALSE)
  expect_identical(fs_parts(continued), fs_parts(uninterrupted))
  fs_slices(continued, ref, "continued")
  expect_identical(fs_records(split), fs_records(whole))
  # The first half is no longer the chain its file goes on from.
  expect_error(bq_continue(first, 10, progress = FALSE), class = "bq_input_error")

  # Killed part-way in a child process, then resumed here.
  killed <- file.path(dir, "killed.rds")
  child <- callr::r_bg(function(lib, path) {
    library(Brannoquil, lib.loc = lib)
    options(Brannoquil.warn_mixing = FALSE, Brannoquil.warn_convergence = FALSE,
            Brannoquil.tuning = list(batch = 2, centred_start = 1),
            # Slow the chunks down so that the run is surely killed part-way.
            Brannoquil.on_chunk = function(acc) Sys.sleep(0.2))
    set.seed(9)
    bq_run(bq_example$counts, bq_example$dist1, bq_example$dist2, nit = 300, thin = 3,
           chunk = 30, warmup = 150, store = "file", checkpoint = path, progress = FALSE)
  }, args = list(lib = dirname(pkg), path = killed))
  on.exit(child$kill(), add = TRUE)
  written <- function() {
    file.exists(killed) && readRDS(killed)$iterations >= 90
  }
  waited <- 0
  while (!written() && waited < 120 && child$is_alive()) {
    Sys.sleep(0.05)
    waited <- waited + 0.05
  }
  expect_true(written(), info = paste(child$read_all_error_lines(), collapse = "\n"))
  child$kill()
  counted <- readRDS(killed)$data$records
  expect_lt(counted, 100)
  # As if the kill had come while a chunk's records were being appended.
  data_file <- paste0(killed, ".data")
  cat("a record cut short", file = data_file, append = TRUE)
  partial <- bq_file_samples(killed, "latent", populations = 3:4)
  expect_identical(partial, ref$latent[seq_len(counted), 3:4, , , drop = FALSE])
  expect_error(bq_file_samples(killed, samples = counted + 1), class = "bq_input_error")
  resumed <- bq_resume(killed, progress = FALSE)
  expect_identical(fs_parts(resumed), fs_parts(uninterrupted))
  fs_slices(resumed, ref, "resumed")
  expect_identical(fs_records(killed), fs_records(whole))
})

test_that("several chains keep their samples in their own checkpoints, continued in place", {
  dir <- withr::local_tempdir()
  chains <- function(store, checkpoint = NULL) {
    withr::local_options(Brannoquil.warn_mixing = FALSE)
    local_short_batches()
    bq_chains(bq_example$counts, bq_example$dist1, chains = 2, nit = 40, thin = 2,
              warmup = 20, seed = 4, store = store, checkpoint = checkpoint, chunk = 10)
  }
  ref <- chains("samples")
  fits <- chains("file", dir)
  longer <- bq_continue(fits, 20, progress = FALSE, checkpoint = dir)
  ref_longer <- bq_continue(ref, 20, progress = FALSE)
  for (k in 1:2) {
    expect_identical(bq_file_samples(longer$chains[[k]]), ref_longer$chains[[k]]$freq,
                     label = k)
    expect_identical(longer$chains[[k]]$trace, ref_longer$chains[[k]]$trace, label = k)
  }
  again <- bq_resume(dir, progress = FALSE)
  expect_identical(lapply(again$chains, fs_parts), lapply(longer$chains, fs_parts))
  expect_error(chains("file"), class = "bq_input_error")
})

test_that("a file store holds one chunk's samples, and the memory check counts only those", {
  dir <- withr::local_tempdir()
  lay <- fs_run("means", nit = 3, warmup = 0)$layout
  elements <- sum(lay$nal) * lay$npop
  nit <- 1500
  bytes <- function(store) {
    Brannoquil:::bq_run_bytes(lay$npop, lay$nloc, lay$nalmax, lay$nal, nit, store)
  }
  withr::local_options(Brannoquil.file_buffer = 16 * elements * 40)
  limit <- (bytes("file") + bytes("samples")) / 2
  expect_lt(bytes("file"), limit)
  withr::local_options(Brannoquil.max_memory = limit, Brannoquil.warn_mixing = FALSE)
  local_short_batches()
  run <- function(store, checkpoint = NULL) {
    bq_run(bq_example$counts, bq_example$dist1, bq_example$dist2, nit = nit,
           warmup = 0, store = store, checkpoint = checkpoint, progress = FALSE)
  }
  expect_error(run("samples"), class = "bq_input_error")
  held <- numeric(0)
  withr::local_options(Brannoquil.on_chunk = function(acc) {
    held <<- c(held, acc$state$nsaved - acc$base)
  })
  fit <- run("file", file.path(dir, "big.rds"))
  expect_equal(fit$samples, nit)
  expect_lte(max(held), 40)
  expect_equal(sum(held), nit)
})

test_that("store = \"file\" and its reader refuse what they cannot do, naming the argument", {
  dir <- withr::local_tempdir()
  path <- file.path(dir, "run.rds")
  fit <- fs_run("file", path, nit = 30, warmup = 15)
  means <- fs_run("means", nit = 30, warmup = 15)
  cases <- list(
    list(quote(fs_run("file")), "checkpoint"),
    list(quote(bq_continue(fit, 3, progress = FALSE, checkpoint = file.path(dir, "b.rds"))),
         "checkpoint"),
    list(quote(bq_resume(path, checkpoint = NULL, progress = FALSE)), "checkpoint"),
    list(quote(bq_file_samples(fit, populations = c("P01", "nowhere"))), "populations"),
    list(quote(bq_file_samples(fit, populations = 13)), "populations"),
    list(quote(bq_file_samples(fit, loci = c(1, 1))), "loci"),
    list(quote(bq_file_samples(fit, samples = 0)), "samples"),
    list(quote(bq_file_samples(fit, loci = TRUE)), "loci"),
    list(quote(bq_file_samples(means)), "fit"),
    list(quote(bq_file_samples(1)), "fit"),
    list(quote(bq_file_samples(file.path(dir, "none.rds"))), "fit"),
    list(quote(bq_ppc(fit)), "fit"))
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = "bq_input_error", label = deparse(case[[1]]))
    expect_identical(err$argument, case[[2]], label = deparse(case[[1]]))
    expect_match(conditionMessage(err), paste0("`", case[[2]], "`"), fixed = TRUE)
  }
  expect_error(bq_ppc(fit), "bq_file_samples()", fixed = TRUE)
  # A damaged record is refused, with the file named.
  data_file <- paste0(path, ".data")
  bytes <- readBin(data_file, "raw", file.size(data_file))
  bytes[length(bytes) - 20] <- xor(bytes[length(bytes) - 20], as.raw(1))
  writeBin(bytes, data_file)
  expect_error(bq_file_samples(fit, samples = fit$samples), "damaged",
               class = "bq_checkpoint_error")
})
