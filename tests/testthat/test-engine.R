# The engine runs a chain in place, chunk after chunk, and writes its
# samples packed where the result keeps them: none of that may show in the
# chain, in the objects users hold, or in what the memory check promises.
local_run_options()

engine_run <- function(..., nit = 14, thin = 2, seed = 3) {
  fx <- run_fixture()
  set.seed(seed)
  suppressWarnings(bq_run(fx$counts, fx$dist1, fx$dist2, nit = nit, thin = thin, ...))
}

test_that("chunks sized by time give the chain of one call, whatever their sizes", {
  local_short_batches()
  cases <- list(
    list(sampler = "fixed", threads = 1L, store = "samples"),
    list(sampler = "adaptive", threads = 2L, store = "samples"),
    list(sampler = "adaptive", threads = 1L, store = "means"),
    list(sampler = "fixed", threads = 2L, store = "means", thin = 3))
  for (case in cases) {
    thin <- if (is.null(case$thin)) 2L else case$thin
    run <- function(...) {
      engine_run(sampler = case$sampler, threads = case$threads, store = case$store,
                 thin = thin, nit = 15, warmup = 5, ...)
    }
    whole <- run(chunk = 15 %/% thin * thin + thin)
    sizes <- integer(0)
    last <- 0
    record <- function(acc) {
      sizes <<- c(sizes, acc$state$iter - last)
      last <<- acc$state$iter
    }
    # A pace that cannot be met keeps every chunk at one save interval; the
    # default grows them from there.
    for (seconds in c(0, 1)) {
      last <- 0
      sizes <- integer(0)
      timed <- withr::with_options(
        list(Brannoquil.chunk_seconds = seconds, Brannoquil.on_chunk = record), run())
      info <- paste(case$sampler, case$store, "at", seconds, "s per chunk")
      expect_same_chain(timed, whole)
      # The running means too, bit for bit: each sample is folded in alone.
      expect_same_values(timed$means, whole$means)
      expect_identical(timed$state$moments, whole$state$moments, label = info)
      expect_true(all(cumsum(sizes)[-length(sizes)] %% thin == 0), label = info)
      if (seconds == 0) expect_true(all(sizes <= thin), label = info)
    }
  }
})

test_that("a continuation and a chain read during a run leave the objects they read as they were", {
  fit <- engine_run(nit = 8)
  before <- serialize(fit, NULL)
  more <- bq_continue(fit, 6)
  expect_identical(serialize(fit, NULL), before)
  # The continuation shares the first run's samples and adds a block.
  blocks <- unclass(more)$freq$blocks
  expect_length(blocks, 2L)
  expect_identical(blocks[[1]], unclass(fit)$freq$blocks[[1]])

  taken <- NULL
  frozen <- NULL
  take <- function(acc) {
    if (acc$state$iter == 4) {
      taken <<- Brannoquil:::bq_chain_build(acc)
      frozen <<- serialize(taken, NULL)
    }
  }
  withr::with_options(list(Brannoquil.on_chunk = take), engine_run(nit = 10, chunk = 2))
  expect_identical(serialize(taken, NULL), frozen)
  expect_identical(taken$iterations, 4)
})

test_that("after a run its engine holds nothing, and says so", {
  for (sampler in c("fixed", "adaptive")) {
    kept <- NULL
    withr::with_options(list(Brannoquil.on_chunk = function(acc) kept <<- acc),
                        engine_run(nit = 4, sampler = sampler))
    expect_error(Brannoquil:::bq_chain_build(kept), "handed its state over")
    expect_error(Brannoquil:::bq_tangle(kept, 2, 1L), "handed its state over")
  }
})

test_that("an adaptive engine keeps its own workspace: other chains between its chunks change nothing", {
  local_short_batches()
  other <- run_fixture(npop = 3L, nal = c(5L, 2L), seed = 4L)
  # After every chunk, a chain of other dimensions and the other transform
  # runs whole, in chunks of its own.
  interleave <- function(transform) {
    function(acc) {
      withr::with_options(list(Brannoquil.on_chunk = NULL), suppressWarnings(
        bq_run(other$counts, other$dist1, nit = 3, chunk = 1, sampler = "adaptive",
               transform = transform)))
    }
  }
  cases <- list(list(transform = "table", threads = 1L), list(transform = "exact", threads = 2L),
                list(transform = "table", threads = 2L))
  for (case in cases) {
    run <- function(chunk) {
      engine_run(sampler = "adaptive", transform = case$transform, threads = case$threads,
                 nit = 15, thin = 1, warmup = 8, chunk = chunk)
    }
    whole <- run(15)
    # The shape moves, so chunks begin with tables of another shape.
    expect_gt(length(unique(whole$trace[, "shape"])), 2)
    for (chunk in c(1, 3)) {
      other_transform <- setdiff(c("table", "exact"), case$transform)
      cut <- withr::with_options(list(Brannoquil.on_chunk = interleave(other_transform)),
                                 run(chunk))
      info <- paste(case$transform, case$threads, "threads, chunks of", chunk)
      expect_same_chain(cut, whole)
      expect_identical(cut$state$adapt, whole$state$adapt, label = info)
    }
  }
})

test_that("an adaptive engine left by a failed run goes on from its chain, and is freed when dropped", {
  local_short_batches()
  run <- function(...) engine_run(sampler = "adaptive", transform = "table", nit = 10, ...)
  whole <- run(chunk = 10)
  left <- NULL
  fail <- function(acc) {
    left <<- acc
    if (acc$state$iter >= 4) stop("a hook fails")
  }
  expect_error(withr::with_options(list(Brannoquil.on_chunk = fail), run(chunk = 2)),
               "a hook fails")
  # Its engine still holds the chain and the workspace of its first chunks.
  Brannoquil:::bq_acc_step(left, 6, 2L)
  expect_same_chain(Brannoquil:::bq_chain_build(left, final = TRUE), whole)
  # Emptied, then collected; and a run's engine collected with its workspace.
  left <- NULL
  expect_error(withr::with_options(list(Brannoquil.on_chunk = fail), run(chunk = 2)),
               "a hook fails")
  left <- NULL
  gc()
  expect_same_chain(run(chunk = 4), whole)
})

test_that("R exits cleanly with adaptive engines that still hold their workspaces", {
  pkg <- find.package("Brannoquil")
  skip_if_not(dir.exists(file.path(pkg, "Meta")), "the package is not installed")
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(c(sprintf('library(Brannoquil, lib.loc = "%s")', dirname(pkg)),
               "kept <- list()",
               "keep <- function(acc) { kept[[length(kept) + 1]] <<- acc; stop('kept') }",
               "options(Brannoquil.on_chunk = keep)",
               "for (transform in c('table', 'exact'))",
               "  try(bq_run(bq_example$counts, bq_example$dist1, nit = 4, chunk = 1,",
               "             sampler = 'adaptive', transform = transform, progress = FALSE),",
               "      silent = TRUE)",
               "stopifnot(length(kept) == 2)",
               "cat('held\\n')"),
             script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                 stdout = TRUE, stderr = TRUE)
  expect_identical(attr(out, "status"), NULL)
  expect_true("held" %in% out)
})

test_that("samples are kept packed and unpack to the padded, labelled array", {
  fx <- run_fixture()
  fit <- engine_run(nit = 6, thin = 1)
  packed <- unclass(fit)$freq
  expect_s3_class(packed, "bq_samples")
  elements <- 4 * sum(c(3, 2, 4))
  expect_identical(dim(packed$blocks[[1]]), c(as.integer(elements), 6L))
  freq <- fit$freq
  expect_identical(freq, as.array(packed))
  expect_identical(fit[["latent"]], as.array(unclass(fit)$latent))
  expect_identical(dim(freq), c(6L, 4L, 3L, 4L))
  expect_identical(dimnames(freq)$locus, names(fx$counts))
  # Slots beyond a locus' alleles are NA, the others are the samples.
  one <- unname(freq[1, , , ])
  expect_identical(is.na(one), slice.index(one, 3) > c(3, 2, 4)[slice.index(one, 2)])
  expect_identical(freq[!is.na(freq)], as.vector(t(packed$blocks[[1]])))
  # 16 bytes per element and sample for both stores, beside small headers.
  per_sample <- as.numeric(object.size(packed$blocks) + object.size(unclass(fit)$latent$blocks)) / 6
  expect_lt(per_sample, 16 * elements + 200)
  expect_output(print(packed), "6 samples of 36 elements")
})

test_that("a chain saved by an earlier version, with unpacked samples, continues the same", {
  fit <- engine_run(nit = 6)
  old <- unclass(fit)
  old$freq <- fit$freq
  old$latent <- fit$latent
  old <- structure(old, class = "bq_chain")
  expect_same_chain(bq_continue(old, 4), bq_continue(fit, 4))
  expect_identical(posterior::as_draws_array(old, include = "freq"),
                   posterior::as_draws_array(fit, include = "freq"))
})

test_that("the memory check counts what a run holds, packed samples and all", {
  # One locus of many alleles among loci of two: padded arrays would be
  # nearly ten times the model's elements.
  fx <- run_fixture(npop = 10L, nal = c(20L, rep(2L, 9)))
  need <- function(nit) {
    data <- Brannoquil:::bq_prepare_data(fx$counts, fx$dist1)
    Brannoquil:::bq_run_bytes(data$npop, data$nloc, data$nalmax, data$nal, nit, "samples")
  }
  fit <- bq_run(fx$counts, fx$dist1, nit = 400)
  held <- as.numeric(object.size(fit))
  expect_gt(need(400), held)
  expect_lt(need(400), 1.3 * held + 1e6)
  withr::with_options(list(Brannoquil.max_memory = need(400) - 1), {
    err <- expect_error(bq_run(fx$counts, fx$dist1, nit = 400, store = "samples"),
                        class = "bq_input_error", regexp = "GB")
    # The refusal names the ways out, the thinning that fits among them.
    expect_match(conditionMessage(err), 'store = "bounded"', fixed = TRUE)
    expect_match(conditionMessage(err), 'store = "means"', fixed = TRUE)
    expect_match(conditionMessage(err), "thin = 2 or more", fixed = TRUE)
    expect_match(conditionMessage(err), "options(Brannoquil.max_memory", fixed = TRUE)
    expect_s3_class(bq_run(fx$counts, fx$dist1, nit = 400, thin = 2), "bq_chain")
    expect_s3_class(bq_run(fx$counts, fx$dist1, nit = 300), "bq_chain")
    # Running means fit, in bq_run() and in bq_chains(), which counts the
    # store its chains keep.
    expect_s3_class(bq_run(fx$counts, fx$dist1, nit = 400, store = "means"), "bq_chain")
    expect_error(bq_chains(fx$counts, fx$dist1, chains = 2, nit = 400, seed = 1,
                           store = "samples"),
                 class = "bq_input_error", regexp = "GB")
    fits <- bq_chains(fx$counts, fx$dist1, chains = 2, nit = 400, seed = 1, store = "means")
    expect_s3_class(fits, "bq_chains")
  })
  # A continuation keeps the chain's samples beside its own: 300 more after
  # 300 need about what 600 would, so a limit that lets 400 through refuses it.
  fit <- bq_run(fx$counts, fx$dist1, nit = 300)
  withr::with_options(list(Brannoquil.max_memory = need(400)), {
    expect_error(bq_continue(fit, 300), class = "bq_input_error", regexp = "GB")
    expect_s3_class(bq_continue(fit, 50), "bq_chain")
  })
})

test_that("a run allocates no array of the data's size that its result does not keep", {
  skip_if_not(capabilities("profmem"), "R was built without memory profiling")
  # One locus of many alleles among loci of two, so that the padded arrays
  # are several times the model's elements and every large vector a run
  # makes passes the threshold below.
  nal <- c(20L, rep(2L, 9))
  fx <- run_fixture(npop = 10L, nal = nal)
  padded <- array(NA_integer_, c(10L, length(nal), max(nal)))
  for (l in seq_along(nal)) padded[, l, seq_len(nal[l])] <- fx$counts[[l]]
  forms <- list(list = fx$counts, array = padded)
  log <- withr::local_tempfile()
  withr::defer(utils::Rprofmem(NULL))
  for (form in names(forms)) {
    run <- function() bq_run(forms[[form]], fx$dist1, nit = 10, sampler = "fixed")
    # The first run compiles what it calls, which allocates too.
    run()
    utils::Rprofmem(log, threshold = 4 * length(padded))
    fit <- run()
    utils::Rprofmem(NULL)
    large <- grep("^[0-9]+ *:", readLines(log), value = TRUE)
    allocated <- sum(as.numeric(sub(" *:.*", "", large)))
    expect_lt(allocated, as.numeric(object.size(unclass(fit))), label = form)
  }
})

test_that("a run's peak memory does not grow with its number of chunks", {
  skip_if_not_installed("callr")
  skip_if_not(file.exists("/proc/self/clear_refs"), "no resident-size peak to read")
  # A sanitizer's allocator holds freed memory back on purpose, so resident
  # sizes under it say nothing of R's.
  skip_if(nzchar(Sys.getenv("ASAN_OPTIONS")), "resident sizes under a sanitizer")
  # Padded arrays of 180,000 slots: large enough that the threaded chain's
  # work arrays of each chunk are worth collecting.
  nal <- rep(c(20L, 5L), c(10L, 290L))
  fx <- run_fixture(npop = 30L, nal = nal)
  peak <- function(chunk) {
    callr::r(function(counts, dist, chunk) {
      options(Brannoquil.warn_mixing = FALSE, Brannoquil.warn_convergence = FALSE,
              Brannoquil.progress = FALSE)
      run <- function(nit, chunk) {
        Brannoquil::bq_run(counts, dist, nit = nit, chunk = chunk, sampler = "fixed",
                           threads = 2L)
      }
      # Loads and compiles what a run uses.
      run(2, 1)
      status_mb <- function(field) {
        line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
        as.numeric(sub("\\D*(\\d+).*", "\\1", line)) / 1024
      }
      invisible(gc())
      reset <- tryCatch({
        cat("5", file = "/proc/self/clear_refs")
        TRUE
      }, error = function(e) FALSE)
      if (!reset) return(NA_real_)
      before <- status_mb("VmRSS")
      run(80, chunk)
      status_mb("VmHWM") - before
    }, list(counts = fx$counts, dist = fx$dist1, chunk = chunk))
  }
  one <- peak(80)
  skip_if(is.na(one), "the resident-size peak cannot be reset")
  # A chunk's work arrays come to about one saved sample: 16 bytes an element.
  sample_mb <- 16 * 30 * sum(nal) / 2^20
  expect_lt(peak(1) - one, 3 * sample_mb)
})
