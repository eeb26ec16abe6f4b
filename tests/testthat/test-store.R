# What a chain keeps of its frequencies (store), in every entry point, and
# the bounded samples that a run keeps when every sample would not fit.
local_run_options()

store_fixture <- function() run_fixture(npop = 5L, nal = c(3L, 2L, 4L, 2L))

# Bytes the memory check counts for `held` chains of `nsave` saved samples.
store_bytes <- function(fx, nsave, store, held = 1) {
  data <- Brannoquil:::bq_prepare_data(fx$counts, fx$dist1, fx$dist2)
  held * Brannoquil:::bq_run_bytes(data$npop, data$nloc, data$nalmax, data$nal,
                                   nsave, store)
}

# A memory limit between what the bounded store and every sample need.
between_limit <- function(fx, nsave, held = 1) {
  (store_bytes(fx, nsave, "samples", held) + store_bytes(fx, nsave, "bounded", held)) / 2
}

# The chains an entry point's result holds.
result_chains <- function(x) {
  if (inherits(x, "bq_chain")) return(list(x))
  if (inherits(x, "bq_chains")) return(x$chains)
  unlist(lapply(attr(x, "fits"), function(f) f$chains), recursive = FALSE)
}

store_entry_points <- list(
  bq_run = function(fx, ...) bq_run(fx$counts, fx$dist1, fx$dist2, nit = 200, thin = 2, ...),
  bq_chains = function(fx, ...) {
    bq_chains(fx$counts, fx$dist1, fx$dist2, chains = 2, nit = 200, thin = 2, seed = 1, ...)
  },
  bq_compare = function(fx, ...) {
    bq_compare(fx$counts, fx$dist1, fx$dist2, folds = 2, chains = 2, nit = 200,
               warmup = 20, thin = 2, seed = 1, models = c("both", "none"), keep = TRUE, ...)
  }
)

test_that("every entry point keeps what `store` asks for", {
  fx <- store_fixture()
  withr::local_options(list(Brannoquil.bounded_samples = 10))
  elements <- sum(c(3, 2, 4, 2)) * 5
  cases <- expand.grid(entry = names(store_entry_points),
                       store = c("samples", "means", "bounded"), stringsAsFactors = FALSE)
  for (r in seq_len(nrow(cases))) {
    entry <- cases$entry[r]
    store <- cases$store[r]
    label <- sprintf("%s, store = \"%s\"", entry, store)
    if (entry == "bq_compare" && store == "means") {
      # Running means cannot score held-out counts.
      expect_input_error(store_entry_points[[entry]](fx, store = store), "store",
                         "need samples", label)
      next
    }
    chains <- result_chains(store_entry_points[[entry]](fx, store = store))
    for (ch in chains) {
      expect_identical(ch$settings$store, store, label = label)
      freq <- unclass(ch)$freq
      switch(store,
        samples = expect_equal(Brannoquil:::bq_samples_count(freq), ch$samples,
                                   label = label),
        means = {
          expect_null(freq, label = label)
          expect_identical(length(ch$means$freq$mean), 5L * 4L * 4L, label = label)
        },
        bounded = {
          n <- Brannoquil:::bq_samples_count(freq)
          expect_true(n >= 5L && n <= 10L, label = label)
          expect_true(all(freq$iterations > ch$warmup), label = label)
          expect_identical(nrow(Brannoquil:::bq_samples_matrix(freq)), as.integer(elements),
                           label = label)
          expect_false(is.null(ch$means), label = label)
        })
    }
  }
})

test_that("where every sample does not fit, runs keep bounded samples and say so once", {
  fx <- store_fixture()
  withr::local_options(list(Brannoquil.bounded_samples = 10))
  held <- c(bq_run = 1, bq_chains = 2, bq_compare = 8)
  nsave <- c(bq_run = 100, bq_chains = 100, bq_compare = (5 + 200) %/% 2)
  for (entry in names(store_entry_points)) {
    limit <- between_limit(fx, nsave[[entry]], held[[entry]])
    withr::with_options(list(Brannoquil.max_memory = limit), {
      said <- 0L
      text <- NULL
      result <- withCallingHandlers(
        withr::with_seed(1, store_entry_points[[entry]](fx)),
        bq_store_message = function(m) {
          said <<- said + 1L
          text <<- conditionMessage(m)
          invokeRestart("muffleMessage")
        })
      expect_identical(said, 1L, label = entry)
      for (what in c('store = "bounded"', "up to 10 evenly spaced samples",
                     "options(Brannoquil.bounded_samples", 'store = "means"')) {
        expect_match(text, what, fixed = TRUE, label = entry)
      }
      for (ch in result_chains(result)) {
        expect_identical(ch$settings$store, "bounded", label = entry)
      }
      # Asked for, every sample is refused, with the ways out.
      err <- expect_error(store_entry_points[[entry]](fx, store = "samples"),
                          class = "bq_input_error")
      for (what in c('store = "bounded"', 'store = "means"', "Brannoquil.max_memory")) {
        expect_match(conditionMessage(err), what, fixed = TRUE, label = entry)
      }
    })
  }
  # With the memory, every sample is kept and nothing is said.
  expect_silent(fit <- store_entry_points$bq_run(fx))
  expect_identical(fit$settings$store, "samples")
})

test_that("where not even bounded samples fit, a run keeps running means and says so; a comparison refuses", {
  fx <- store_fixture()
  withr::local_options(list(Brannoquil.bounded_samples = 10))
  nsave <- 100
  between <- (store_bytes(fx, nsave, "bounded") + store_bytes(fx, nsave, "means")) / 2
  expect_lt(between, store_bytes(fx, nsave, "samples"))
  withr::local_options(list(Brannoquil.max_memory = between))
  said <- character(0)
  fit <- withCallingHandlers(
    withr::with_seed(1, store_entry_points$bq_run(fx)),
    bq_store_message = function(m) {
      said <<- c(said, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  expect_identical(fit$settings$store, "means")
  expect_length(said, 1L)
  expect_match(said, 'store = "means"', fixed = TRUE)
  expect_match(said, "no frequency samples", fixed = TRUE)
  # The scores need samples: a comparison is refused, with the ways out.
  err <- expect_error(withr::with_seed(1, store_entry_points$bq_compare(fx)),
                      class = "bq_input_error")
  expect_match(conditionMessage(err), "Brannoquil.max_memory", fixed = TRUE)
})

test_that("bounded samples are states of the chain, the same however it is run", {
  fx <- store_fixture()
  withr::local_options(list(Brannoquil.bounded_samples = 8))
  run <- function(nit, ...) {
    withr::with_seed(4, bq_run(fx$counts, fx$dist1, fx$dist2, nit = nit, warmup = 40, ...))
  }
  full <- run(400)
  bounded <- run(400, store = "bounded")
  expect_identical(bounded$trace, full$trace)
  kept <- unclass(bounded)$freq
  # The state after t iterations, which the sample at iteration t + 1 holds;
  # halved whenever full, so evenly spaced by a power of two.
  expect_identical(kept$iterations, seq(64, 384, by = 64))
  every <- Brannoquil:::bq_samples_matrix(unclass(full)$freq)
  expect_identical(Brannoquil:::bq_samples_matrix(kept), every[, kept$iterations + 1])
  expect_identical(Brannoquil:::bq_samples_matrix(unclass(bounded)$latent),
                   Brannoquil:::bq_samples_matrix(unclass(full)$latent)[, kept$iterations + 1])
  # Its running means are those of every sample after the warm-up.
  means <- as.vector(bounded$means$freq$mean)
  expect_equal(means[!is.na(means)], rowMeans(every[, Brannoquil:::bq_kept(full)]))
  # In chunks, and continued, the chain keeps the samples of one run.
  whole <- run(700, store = "bounded")
  expect_identical(unclass(run(700, store = "bounded", chunk = 6))$freq, unclass(whole)$freq)
  continued <- bq_continue(bounded, 300)
  expect_identical(continued$trace, whole$trace)
  expect_identical(unclass(continued)$freq, unclass(whole)$freq)
  expect_identical(continued$means, whole$means)

  # Downstream: the predictive check and the draws use the bounded samples.
  chk <- bq_ppc(whole, draws = 50, seed = 1)
  expect_identical(chk$settings$draws, Brannoquil:::bq_samples_count(unclass(whole)$freq))
  expect_identical(chk$settings$used$iteration, unclass(whole)$freq$iterations)
  d <- posterior::as_draws_array(whole, include = c("parameters", "freq"))
  expect_identical(posterior::niterations(d), chk$settings$draws)
  expect_identical(unname(as.vector(d[, 1, "shape"])),
                   unname(unclass(whole)$freq$par[1, ]))
  expect_s3_class(summary(whole), "summary.bq_chain")
  expect_match(paste(utils::capture.output(print(whole)), collapse = " "),
               "kept as means and [0-9]+ samples")
})

test_that("a checkpointed run with bounded samples resumes to the run it was", {
  fx <- store_fixture()
  withr::local_options(list(Brannoquil.bounded_samples = 4))
  path <- withr::local_tempfile(fileext = ".rds")
  run <- function(...) {
    withr::with_seed(5, bq_run(fx$counts, fx$dist1, nit = 300, warmup = 20,
                               store = "bounded", chunk = 10, ...))
  }
  whole <- run()
  # A run killed at iteration 170, whose last change of its bounded samples
  # (at 160) halved them without taking a sample: the log must say so.
  stop_at <- function(acc) if (acc$state$iter >= 170) stop("killed")
  withr::with_options(list(Brannoquil.on_chunk = stop_at),
                      expect_error(run(checkpoint = path), "killed"))
  expect_true(file.exists(paste0(path, ".bounded")))
  resumed <- bq_resume(path)
  expect_identical(resumed$trace, whole$trace)
  expect_identical(unclass(resumed)$freq, unclass(whole)$freq)
  expect_identical(resumed$means, whole$means)
  # A continuation with a checkpoint logs the samples it goes on from.
  half <- withr::with_seed(5, bq_run(fx$counts, fx$dist1, nit = 150, warmup = 20,
                                     store = "bounded", chunk = 10))
  other <- withr::local_tempfile(fileext = ".rds")
  continued <- bq_continue(half, 150, checkpoint = other)
  expect_identical(unclass(continued)$freq, unclass(whole)$freq)
  expect_identical(unclass(bq_resume(other))$freq, unclass(whole)$freq)

  # Continuing and resuming check memory with the store the chain keeps.
  withr::with_options(list(Brannoquil.max_memory = 1e5), {
    for (case in list(quote(bq_continue(half, 150)), quote(bq_resume(other)))) {
      err <- expect_error(eval(case), class = "bq_input_error")
      expect_match(conditionMessage(err), "Brannoquil.max_memory", fixed = TRUE)
    }
  })
})
