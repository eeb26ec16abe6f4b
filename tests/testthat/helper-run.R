# Short test chains would warn about slow mixing and about too few
# effective samples, and progress bars only clutter test output; called at
# the top of a test file, for that file.
local_run_options <- function(env = parent.frame()) {
  withr::local_options(
    list(Brannoquil.warn_mixing = FALSE, Brannoquil.warn_convergence = FALSE,
         Brannoquil.progress = FALSE),
    .local_envir = env)
}

# Adaptation batches of two iterations and centred moves from the second,
# so that a short test chain adapts, and chunk boundaries fall inside the
# warm-up, inside a batch and after the warm-up.
local_short_batches <- function(env = parent.frame()) {
  withr::local_options(list(Brannoquil.tuning = list(batch = 2, centred_start = 1)),
                       .local_envir = env)
}

# Small data sets for chains: loci with different numbers of alleles, and
# distances from coordinates.
run_fixture <- function(npop = 4L, nal = c(3L, 2L, 4L), seed = 11L) {
  withr::with_seed(seed, {
    pops <- sprintf("pop%d", seq_len(npop))
    counts <- lapply(seq_along(nal), function(l) {
      matrix(stats::rpois(npop * nal[l], 6), npop, nal[l],
             dimnames = list(pops, sprintf("a%d", seq_len(nal[l]))))
    })
    names(counts) <- sprintf("loc%d", seq_along(nal))
    xy <- cbind(stats::runif(npop), stats::runif(npop))
    env <- cbind(stats::runif(npop), 0)
    dimnames(xy) <- dimnames(env) <- list(pops, c("x", "y"))
    list(counts = counts, dist1 = as.matrix(stats::dist(xy)),
         dist2 = as.matrix(stats::dist(env)))
  })
}

# One call of the compiled run over the whole chain, from the arrays the R
# layer would start from: the reference every chunked run must equal.
# `more(state)` gives the arguments a routine takes after the run driver's
# 33.
raw_run <- function(fx, nit, thin, ..., routine = "tangle_",
                    more = function(state) list()) {
  data <- Brannoquil:::bq_prepare_data(fx$counts, fx$dist1, fx$dist2)
  # The compiled routines' own priors are the flat priors of the scales.
  settings <- Brannoquil:::bq_prepare_settings(data, nit, thin, prior = "scale", ...)
  state <- Brannoquil:::bq_state_new(data, settings)
  a <- state$args
  nsave <- nit %/% thin
  a$nit <- as.integer(nit)
  a$partrace <- a$xtrace <- double(5 * nsave)
  a$fsamp <- a$xsamp <- double(nsave * length(a$x))
  lines <- utils::capture.output(
    out <- do.call(.C, c(list(routine), a, more(state),
                         list(NAOK = TRUE, PACKAGE = "Brannoquil"))))
  list(out = out, lines = lines, seed = .Random.seed, nsave = nsave,
       data = data, nalmax = state$args$nalmax)
}

# One call of the general sampler over the whole chain, with the given
# configuration and adaptation state (by default the adaptive sampler's).
raw_general_run <- function(fx, nit, thin, ..., config = NULL, adapt = NULL,
                            threads = 1L) {
  raw_run(fx, nit, thin, ..., routine = "bq_sample_", more = function(state) {
    list(nthreads = as.integer(threads),
         config = if (is.null(config)) state$config else config,
         adapt = if (is.null(adapt)) state$adapt else adapt)
  })
}

# Rewrites the checkpoint at `path` as that of a run planned for `nit`
# iterations, as if it had been stopped where it ended; signed anew, as a
# run would have signed it.
plan_checkpoint <- function(path, nit) {
  saved <- readRDS(path)
  saved$info$settings$nit <- nit
  saved$checksum <- NULL
  saved$checksum <- Brannoquil:::bq_content_checksum(saved)
  saveRDS(saved, path)
}

# A run's saved samples in the layout of a chain's arrays: padding slots
# dropped, slots beyond a locus' alleles NA.
raw_samples <- function(ref, name) {
  d <- ref$data
  s <- array(ref$out[[name]], c(ref$nsave, d$npop, d$nloc, ref$nalmax))
  s <- s[, , , seq_len(d$nalmax), drop = FALSE]
  allele <- slice.index(s, 4)
  locus <- slice.index(s, 3)
  s[allele > d$nal[locus]] <- NA_real_
  s
}

bits <- function(x) {
  attributes(x) <- NULL
  x
}

expect_same_values <- function(object, expected) {
  expect_true(identical(bits(object), bits(expected), num.eq = FALSE,
                        single.NA = FALSE))
}

state_arrays <- c("par", "x", "f", "chol", "y", "gam", "parprop", "fprop",
                  "gamprop", "yprop", "xprop", "cholprop")

# Two chains are the same when every saved value, every array of the final
# state and the random state at the end agree bit for bit.
expect_same_chain <- function(fit, other) {
  for (nm in c("trace", "latent_trace", "freq", "latent")) {
    expect_same_values(fit[[nm]], other[[nm]])
  }
  for (nm in state_arrays) expect_same_values(fit$state$args[[nm]], other$state$args[[nm]])
  expect_identical(fit$seed$end, other$seed$end)
  expect_identical(fit$diagnostics$labels, other$diagnostics$labels)
}

fault_count <- function(lines, label) sum(lines == label)
