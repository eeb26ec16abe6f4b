local_run_options()

short_chains <- function(...) {
  bq_chains(bq_example$counts, bq_example$dist1, bq_example$dist2, chains = 2,
            nit = 20, seed = 8, ...)
}

# Every progression condition `expr` signals, seen from inside a
# with_progress() of the caller's: its type and message.
progressions <- function(expr) {
  seen <- list()
  value <- progressr::with_progress(
    withCallingHandlers(expr, progression = function(p) {
      seen[[length(seen) + 1L]] <<- list(type = p$type, message = p$message)
    }),
    handlers = progressr::handler_void(), enable = TRUE)
  list(value = value,
       types = vapply(seen, `[[`, "", "type"),
       ticks = unlist(lapply(seen, function(p) if (p$type == "update") p$message)))
}

test_that("an Rscript-like session shows one line per finished chain and fit only with progress = TRUE", {
  skip_if_not_installed("callr")
  in_child <- function(progress) {
    out <- tempfile()
    on.exit(unlink(out))
    value <- callr::r(function(progress) {
      options(Brannoquil.warn_mixing = FALSE, Brannoquil.warn_convergence = FALSE)
      ex <- Brannoquil::bq_example
      fit <- Brannoquil::bq_chains(ex$counts, ex$dist1, ex$dist2, chains = 2,
                                   nit = 20, seed = 8, progress = progress)
      Brannoquil::bq_compare(ex$counts, ex$dist1, ex$dist2, folds = 2, chains = 2,
                             nit = 20, warmup = 20, thin = 2, seed = 8,
                             models = c("both", "dist1"), progress = progress)
      coda::as.mcmc.list(fit)
    }, args = list(progress = progress), stdout = out, stderr = "2>&1")
    list(value = value, lines = readLines(out))
  }
  shown <- in_child(TRUE)
  quiet <- in_child(FALSE)

  expect_identical(quiet$lines, character())
  expected <- c("chain 1 of 2", "chain 2 of 2",
                "tuning 1 of 4: model both, chain 1", "tuning 2 of 4: model both, chain 2",
                "tuning 3 of 4: model dist1, chain 1", "tuning 4 of 4: model dist1, chain 2",
                "fit 1 of 4: model both, fold 1", "fit 2 of 4: model dist1, fold 1",
                "fit 3 of 4: model both, fold 2", "fit 4 of 4: model dist1, fold 2")
  # "[done/total, elapsed] task", nothing else: a bar redrawn with carriage
  # returns would garble a job's log.
  expect_match(shown$lines, "^\\[[1-4]/[24], [0-9]+s\\] (chain|tuning|fit) ")
  expect_setequal(sub("^\\[[^]]*\\] ", "", shown$lines), expected)
  expect_length(shown$lines, length(expected))

  expect_identical(shown$value, quiet$value)
  expect_identical(shown$value, coda::as.mcmc.list(short_chains()))
})

test_that("progress = TRUE hands the ticks to the caller's progressr handlers; FALSE creates no progressor", {
  on <- progressions(short_chains(progress = TRUE))
  off <- progressions(short_chains(progress = FALSE))
  expect_setequal(on$ticks, c("chain 1 of 2", "chain 2 of 2"))
  expect_identical(off$types, character())
  expect_identical(coda::as.mcmc.list(on$value), coda::as.mcmc.list(off$value))

  fx <- run_fixture()
  cmp <- progressions(bq_compare(fx$counts, fx$dist1, fx$dist2, folds = 3, chains = 2,
                                 nit = 12, warmup = 12, thin = 2, seed = 2,
                                 models = c("dist2", "both"), progress = TRUE))
  expect_setequal(cmp$ticks, c(
    sprintf("tuning %d of 4: model %s, chain %d", 1:4, rep(c("dist2", "both"), each = 2),
            c(1, 2)),
    sprintf("fit %d of 6: model %s, fold %d", 1:6, c("dist2", "both"), rep(1:3, each = 2))))
})

test_that("handlers the user chose are used, and shown outside an interactive session", {
  skip_if(interactive())
  seen <- character()
  recorder <- function(...) {
    progressr::make_progression_handler("recorder", list(
      update = function(config, state, progression, ...) {
        if (isTRUE(progression$amount > 0)) seen <<- c(seen, state$message)
      }), ...)
  }
  withr::local_options(progressr.handlers = list(recorder))
  stderr_lines <- utils::capture.output(invisible(short_chains(progress = TRUE)),
                                        type = "message")
  expect_setequal(seen, c("chain 1 of 2", "chain 2 of 2"))
  # Theirs instead of Brannoquil's lines, not as well.
  expect_identical(stderr_lines, character())
})

test_that("bq_chains and bq_compare want progress as TRUE or FALSE", {
  ex <- bq_example
  for (bad in list(NA, "yes", 1, c(TRUE, FALSE), NULL)) {
    err <- expect_error(short_chains(progress = bad), class = "bq_input_error")
    expect_identical(err$argument, "progress")
    err <- expect_error(bq_compare(ex$counts, ex$dist1, ex$dist2, nit = 10,
                                   progress = bad), class = "bq_input_error")
    expect_identical(err$argument, "progress")
  }
})

test_that("chains run as batchtools jobs equal the sequential chains and report back", {
  skip_if_not_installed("future.batchtools")
  sequential <- short_chains()

  # batchtools keeps its registries under the working directory unless told
  # otherwise: both point into a temporary directory, so that nothing is
  # left in the package or the user's directory.
  home <- getwd()
  had_cache <- dir.exists(file.path(home, ".future"))
  scratch <- withr::local_tempdir()
  withr::local_dir(scratch)
  withr::local_options(future.cache.path = file.path(scratch, ".future"))
  oplan <- future::plan(future.batchtools::batchtools_local)
  withr::defer(future::plan(oplan))

  jobs <- progressions(short_chains(progress = TRUE))
  expect_identical(coda::as.mcmc.list(jobs$value), coda::as.mcmc.list(sequential))
  expect_identical(jobs$value$start, sequential$start)
  expect_setequal(jobs$ticks, c("chain 1 of 2", "chain 2 of 2"))
  expect_true(dir.exists(file.path(scratch, ".future")))
  expect_identical(dir.exists(file.path(home, ".future")), had_cache)
})

test_that("the Slurm template turns the resources into #SBATCH lines", {
  skip_if_not_installed("batchtools")
  template <- system.file("batchtools", "slurm.tmpl", package = "Brannoquil")
  expect_true(nzchar(template))
  reg <- suppressMessages(batchtools::makeRegistry(file.dir = NA, make.default = FALSE))
  withr::defer(unlink(reg$file.dir, recursive = TRUE))
  suppressMessages(batchtools::batchMap(identity, 1, reg = reg))
  script <- function(resources) {
    jc <- batchtools::makeJobCollection(resources = resources, reg = reg)
    lines <- readLines(batchtools::cfBrewTemplate(
      reg, batchtools::cfReadBrewTemplate(template), jc))
    list(lines = lines, uri = jc$uri)
  }
  cases <- list(
    list(resources = list(walltime = 7200, memory = 4000, ncpus = 4,
                          partition = "short", account = "lab",
                          modules = c("R/4.3", "gcc")),
         sbatch = c("--time=120", "--mem=4000", "--ntasks=1", "--cpus-per-task=4",
                    "--partition=short", "--account=lab"),
         modules = c("module load R/4.3", "module load gcc")),
    list(resources = list(walltime = "1-12:00:00"),
         sbatch = c("--time=1-12:00:00", "--mem=2000", "--ntasks=1",
                    "--cpus-per-task=1"),
         modules = character()),
    # Slurm counts minutes: a shorter limit is rounded up, not to zero.
    list(resources = list(walltime = 30),
         sbatch = c("--time=1", "--mem=2000", "--ntasks=1", "--cpus-per-task=1"),
         modules = character())
  )
  for (case in cases) {
    job <- script(case$resources)
    sbatch <- grep("^#SBATCH ", job$lines, value = TRUE)
    own <- sbatch[!grepl("^#SBATCH --(job-name|output|error)=", sbatch)]
    expect_identical(sub("^#SBATCH ", "", own), case$sbatch)
    expect_identical(grep("^module ", job$lines, value = TRUE), case$modules)
    expect_identical(job$lines[1], "#!/bin/bash")
    # Every directive comes before the first command, or Slurm ignores it.
    commands <- grep("^[^#]", job$lines)
    expect_true(all(grep("^#SBATCH", job$lines) < min(commands)))
    expect_identical(job$lines[length(job$lines)],
                     sprintf("Rscript -e 'batchtools::doJobCollection(\"%s\")'", job$uri))
  }
})
