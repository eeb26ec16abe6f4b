# How the host finds the routines: the .C and .Fortran tables, the shared
# library's dynamic symbols, and the two call forms giving the same run.

registered <- list(
  tangle_ = 33L, tangle_threads_ = 34L, init_ = 17L, anam_ = 2L,
  buildcov_ = 6L, mhcov_ = 31L, mhzed_ = 27L, rndstart_ = 0L, rndend_ = 0L
)
exported <- c(names(registered), "normrnd_", "bqrunif_", "bqrbinom_",
              "bqrnorm_", "bqpnorm_", "bqdnorm_", "bqrgam_", "bqqgam_",
              "bqqexp_", "bqgammafn_", "bqlgammafn_", "bqbesselk_",
              "bqlog1p_", "bqpois_", "bqlngamma_")

test_that("the sampler routines are registered for .C and for .Fortran", {
  tables <- getDLLRegisteredRoutines("Brannoquil")
  arity <- function(table) {
    vapply(table, function(r) r$numParameters, integer(1))
  }
  expect_identical(as.list(arity(tables$.C))[names(registered)], registered)
  fortran <- registered
  names(fortran) <- sub("_$", "", names(fortran))
  expect_identical(as.list(arity(tables$.Fortran))[names(fortran)], fortran)
})

test_that("every exported routine resolves by name", {
  for (name in exported) {
    info <- getNativeSymbolInfo(name, PACKAGE = "Brannoquil")
    expect_s3_class(info, "NativeSymbolInfo")
  }
})

test_that("the shared library defines every routine as a dynamic symbol", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "no nm")
  path <- getLoadedDLLs()[["Brannoquil"]][["path"]]
  out <- suppressWarnings(system2(nm, c("-D", "--defined-only", shQuote(path)),
                                  stdout = TRUE, stderr = FALSE))
  skip_if(length(out) == 0, "nm could not read the library")
  symbols <- vapply(strsplit(trimws(out), "[[:space:]]+"),
                    function(f) f[length(f)], "")
  expect_true(all(exported %in% symbols),
              label = paste(setdiff(exported, symbols), collapse = ", "))
})

test_that(".C and .Fortran run the same chain", {
  for (name in c("several_populations", "tiny_shape", "singular_start",
                 "no_loci")) {
    case <- bq_test_cases()[[name]]
    expect_same_call(bq_call_tangle(case, interface = "Fortran"),
                     bq_call_tangle(case), name)
  }
})

test_that(".C and .Fortran call the stages and the random-state bracket alike", {
  case <- bq_test_cases()$several_populations
  state <- case
  init <- bq_call("init_", bq_stage_args(case, "init_"))$result
  state[intersect(names(init), bq_tangle_args)] <-
    init[intersect(names(init), bq_tangle_args)]
  for (routine in c("init_", "buildcov_", "mhcov_", "mhzed_")) {
    args <- bq_stage_args(state, routine)
    bracket <- routine %in% c("mhcov_", "mhzed_")
    expect_same_call(
      bq_call(routine, args, seed = 3, bracket = bracket, interface = "Fortran"),
      bq_call(routine, args, seed = 3, bracket = bracket),
      routine
    )
  }
})

test_that("draws reach R's random state only when rndend_ stores it", {
  case <- bq_test_cases()$several_populations
  args <- bq_stage_args(case, "mhzed_")
  withr::local_seed(6)
  start <- .Random.seed
  .C("rndstart_", PACKAGE = "Brannoquil")
  utils::capture.output(do.call(.C, c(list("mhzed_"), args, list(
    NAOK = TRUE, PACKAGE = "Brannoquil"))))
  expect_identical(.Random.seed, start)
  .C("rndend_", PACKAGE = "Brannoquil")
  expect_identical(.Random.seed, bq_seed_after(6, function() {
    for (l in seq_len(case$nloc)) {
      rnorm(case$npop * max(case$nal[l], 0))
      runif(1)
    }
  }))
})
