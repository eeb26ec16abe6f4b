# The bridge as another package's compiled code sees it: the installed
# header, compiled as C and as C++, and every routine reached through
# R_GetCCallable.

bq_routines <- list(
  sampler = c("tangle_", "init_", "anam_", "buildcov_", "mhcov_", "mhzed_"),
  bridge = c("rndstart_", "rndend_", "normrnd_", "bqrunif_", "bqrbinom_",
             "bqrnorm_", "bqpnorm_", "bqdnorm_", "bqrgam_", "bqqgam_",
             "bqqexp_", "bqgammafn_", "bqlgammafn_", "bqbesselk_",
             "bqlog1p_", "bqpois_", "bqlngamma_")
)

r_config <- function(var) {
  r <- file.path(R.home("bin"), "R")
  suppressWarnings(system2(r, c("CMD", "config", var), stdout = TRUE,
                           stderr = FALSE))
}

# Builds the client as C (".c") or C++ (".cpp") with the compiler R uses;
# skips when there is none.
build_client <- function(ext) {
  compiler <- r_config(if (ext == ".c") "CC" else "CXX")
  skip_if(length(compiler) == 0 || !nzchar(Sys.which(strsplit(compiler[1],
                                                                " ")[[1]][1])),
          "no compiler")
  dir <- withr::local_tempdir(.local_envir = parent.frame())
  name <- paste0("bqclient", sub(".", "", ext, fixed = TRUE))
  src <- file.path(dir, paste0(name, ext))
  file.copy(test_path("bridge", "bridge_check.c"), src)
  so <- file.path(dir, paste0(name, .Platform$dynlib.ext))
  include <- system.file("include", package = "Brannoquil")
  log <- withr::with_envvar(
    c(PKG_CPPFLAGS = paste0("-I", shQuote(include))),
    suppressWarnings(system2(file.path(R.home("bin"), "R"),
                             c("CMD", "SHLIB", "-o", shQuote(so), shQuote(src)),
                             stdout = TRUE, stderr = TRUE))
  )
  expect(file.exists(so), paste(c("client did not build:", log),
                                collapse = "\n"))
  dll <- dyn.load(so)
  withr::defer(dyn.unload(so), envir = parent.frame())
  dll
}

for (ext in c(".c", ".cpp")) {
  test_that(paste0("the header builds as ", ext, " and every routine is a C-callable"), {
    dll <- build_client(ext)
    callable <- function(name) {
      tryCatch(.Call(getNativeSymbolInfo("bridge_callable", dll), name),
               error = function(e) FALSE)
    }
    for (name in unlist(bq_routines)) {
      expect_true(callable(name), label = name)
    }
    expect_false(callable("no_such_routine_"))

    values <- NULL
    expect_silent(values <- .Call(getNativeSymbolInfo("bridge_values", dll)))
    expected <- c(
      pnorm(0.3, 0.1, 1.7), pnorm(0.3, 0.1, 1.7), 0.5, dnorm(0.3, 0.1, 1.7),
      qgamma(0.25, 2.5, scale = 1.5), qexp(0.25, rate = 0.5), gamma(2.5),
      lgamma(-0.5), NA, besselK(1.2, 0.4), log1p(0.25), -Inf, NaN
    )
    expect_bits(values[-c(9, 13)], expected[-c(9, 13)])
    # The maths library's lgamma: the same quantity, computed elsewhere.
    expect_equal(values[9], lgamma(-0.5), tolerance = 1e-14)
    expect_true(values[8] > 0)
    expect_true(is.nan(values[13]))

    anam <- function(v, shape) {
      .Call(getNativeSymbolInfo("bridge_anam", dll), v, shape)
    }
    expect_equal(anam(0, 1), log(2), tolerance = 1e-12)
    expect_bits(anam(c(-40, 40), 1), c(0, Inf))
    v <- c(-1.7, 0.3, 2.2)
    expect_bits(anam(v, 0.7), qgamma(pnorm(v), 0.7))
    # A NaN passes through as arithmetic passes it (sign and payload kept,
    # NA quietened but still NA), as the reference assumes.
    nans <- c(NA, NaN, 0 * Inf)
    expect_bits(anam(nans, 2), nans + 0 + 1)
    expect_true(is.na(anam(NA_real_, 2)) && !is.nan(anam(NA_real_, 2)))

    draws <- withr::with_seed(7, list(
      values = .Call(getNativeSymbolInfo("bridge_draws", dll)),
      seed = .Random.seed
    ))
    expected <- withr::with_seed(7, list(
      values = c(rnorm(1), runif(1, 2, 5), 2, rnorm(1, 1, 3),
                 rbinom(1, 10, 0.3), rgamma(1, 2.5, scale = 1.5),
                 rpois(1, 3.5)),
      seed = .Random.seed
    ))
    expect_bits(draws$values, expected$values)
    expect_identical(draws$seed, expected$seed)
  })
}
