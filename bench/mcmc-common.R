# Shared by the benchmarks in bench/: locating bench/,
# loading the package, post-warm-up draws, markdown tables, the ranks and
# coverage of calibration, and paired differences of comparisons.

bench_directory <- function() {
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) normalizePath(dirname(file[1])) else normalizePath("bench")
}

# Installs the package into bench/build/lib unless BRANNOQUIL_BENCH_LIB names
# a library that already holds it.  The source is copied first: others build
# in the checkout's src/ at the same time, and an in-place build would share
# (and preclean) their object files.
bench_load_package <- function(bench_dir) {
  build_dir <- file.path(bench_dir, "build")
  dir.create(build_dir, showWarnings = FALSE, recursive = TRUE)
  lib <- Sys.getenv("BRANNOQUIL_BENCH_LIB")
  if (!nzchar(lib)) {
    lib <- file.path(build_dir, "lib")
    dir.create(lib, showWarnings = FALSE)
    root <- dirname(bench_dir)
    copy <- file.path(tempfile("brannoquil-src-"), "Brannoquil")
    dir.create(copy, recursive = TRUE)
    keep <- setdiff(list.files(root, all.files = TRUE, no.. = TRUE),
                    c(".git", "build", "bench"))
    file.copy(file.path(root, keep), copy, recursive = TRUE)
    unlink(list.files(file.path(copy, "src"), pattern = "\\.(o|so|dll)$",
                      recursive = TRUE, full.names = TRUE))
    log <- file.path(build_dir, "install.log")
    status <- system2(file.path(R.home("bin"), "R"),
                      c("CMD", "INSTALL", "--no-test-load",
                        paste0("--library=", shQuote(lib)), shQuote(copy)), stdout = log, stderr = log)
    unlink(dirname(copy), recursive = TRUE)
    if (status != 0 || !dir.exists(file.path(lib, "Brannoquil"))) {
      stop("installing the package into ", lib, " failed; see ", log)
    }
  }
  .libPaths(c(lib, .libPaths()))
  # Worker processes (future's multisession) look for the package here too.
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  suppressPackageStartupMessages(library(Brannoquil))
  lib
}

# Parameter draws of a chain after its warm-up (iterations > fit$warmup), or
# after `burnin` iterations when given.
post_warmup <- function(fit, vars, burnin = fit$warmup) {
  keep <- stats::time(fit$trace) > burnin
  as.matrix(fit$trace)[keep, vars, drop = FALSE]
}

# iterations x chains x variables, for posterior's diagnostics.
draws_from_chains <- function(mats) {
  n <- min(vapply(mats, nrow, integer(1)))
  arr <- simplify2array(lapply(mats, function(m) m[seq_len(n), , drop = FALSE]))
  posterior::as_draws_array(aperm(arr, c(1, 3, 2)))
}

md_table <- function(df, digits = 3) {
  cells <- lapply(df, function(col) {
    if (is.integer(col)) {
      ifelse(is.na(col), "NA", formatC(col, format = "d", big.mark = ","))
    } else if (is.numeric(col)) {
      ifelse(is.na(col), "NA", formatC(col, digits = digits, format = "fg", flag = "#",
                                       big.mark = ","))
    } else as.character(col)
  })
  cells <- lapply(cells, function(col) sub("\\.$", "", col))
  rows <- do.call(paste, c(cells, sep = " | "))
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    paste("|", rows, "|"))
}

format_minutes <- function(seconds) sprintf("%.1f min", seconds / 60)

# adegenet's eHGDP (79 populations, 678 loci, 8,170 alleles) and its
# geography as great-circle km from the populations' coordinates.  Needs
# the package loaded; bench scripts pass it to their child processes.
ehgdp_with_geography <- function() {
  e <- new.env()
  utils::data("eHGDP", package = "adegenet", envir = e)
  info <- e$eHGDP@other$popInfo
  xy <- data.frame(longitude = info$Longitude, latitude = info$Latitude,
                   row.names = as.character(info$Label))
  list(counts = e$eHGDP, geography = bq_distance(xy))
}

# The source a run measured: the commit, and whether the package's own code
# differed from it (others edit the checkout while benchmarks run).
source_description <- function(bench_dir) {
  root <- dirname(bench_dir)
  git <- function(...) tryCatch(suppressWarnings(system2("git", c("-C", shQuote(root), ...),
                                                         stdout = TRUE, stderr = FALSE)),
                                error = function(e) character(0))
  head <- git("rev-parse", "--short", "HEAD")
  if (!length(head)) return("source not under git")
  dirty <- git("status", "--porcelain", "--", "R", "src", "DESCRIPTION", "NAMESPACE")
  sprintf("package source at commit %s%s", head,
          if (length(dirty)) sprintf(" with uncommitted changes to %d files in R/ and src/",
                                     length(dirty)) else "")
}

# Ranks 0..L into `bins` equal bins, numbered from 0.
rank_bin <- function(rank, L, bins) pmin(rank %/% ((L + 1) / bins), bins - 1)

# One rank histogram per column of `ranks`, with the central 99% band of a
# bin count under uniform ranks drawn over the bars.
plot_ranks <- function(file, ranks, L, bins, pvalues) {
  R <- nrow(ranks)
  band <- stats::qbinom(c(0.005, 0.5, 0.995), R, 1 / bins)
  width <- (L + 1) / bins
  grDevices::png(file, width = 1400, height = 1000, res = 150)
  on.exit(grDevices::dev.off())
  graphics::par(mfrow = c(2, ceiling(ncol(ranks) / 2)), mar = c(4, 4, 4, 1))
  for (p in colnames(ranks)) {
    counts <- tabulate(rank_bin(ranks[, p], L, bins) + 1L, nbins = bins)
    graphics::plot(NULL, xlim = c(0, L + 1), ylim = c(0, max(counts, band[3]) * 1.1),
                   xlab = sprintf("rank of the true value among %d draws", L),
                   ylab = "replicates",
                   main = sprintf("%s\nchi-square p = %.3f, R = %d", p, pvalues[[p]], R))
    graphics::rect((seq_len(bins) - 1) * width, 0, seq_len(bins) * width, counts,
                   col = "steelblue", border = "white")
    graphics::rect(0, band[1], L + 1, band[3],
                   col = grDevices::adjustcolor("grey60", 0.35), border = NA)
    graphics::abline(h = band, col = c("grey30", "grey30", "grey30"), lty = c(2, 1, 2))
  }
  invisible(file)
}

# ---- calibration ------------------------------------------------------------

# The rank of each true value among the kept draws (columns named as
# `truth`), ties broken at random.
true_ranks <- function(kept, truth) {
  vapply(names(truth), function(p) {
    below <- sum(kept[, p] < truth[[p]])
    ties <- sum(kept[, p] == truth[[p]])
    below + if (ties > 0) sample.int(ties + 1L, 1L) - 1L else 0L
  }, numeric(1))
}

# Whether each central posterior interval of `level` covers the true value.
covers <- function(draws, truth, level) {
  a <- (1 - level) / 2
  vapply(names(truth), function(p) {
    q <- stats::quantile(draws[, p], c(a, 1 - a), names = FALSE)
    truth[[p]] >= q[1] && truth[[p]] <= q[2]
  }, logical(1))
}

# ---- comparisons --------------------------------------------------------------

# How far model `a` of a comparison is ahead of `b`: the difference of their
# scores over the held-out cells, its paired standard error widened by the
# Monte Carlo error of both (as the table's se_diff), and their ratio.
paired_ahead <- function(tab, a, b) {
  cells <- attr(tab, "cells")
  mc <- attr(tab, "cells_mcse")
  d <- cells[, a] - cells[, b]
  se <- sqrt(length(d) * stats::var(d) +
               if (is.null(mc)) 0 else sum(mc[, a]^2 + mc[, b]^2))
  c(diff = sum(d), se = se, z = sum(d) / se)
}

# Parameters from `draw()` and data from `simulate(par)`, drawn again while
# the simulation fails (a covariance that does not factorise): the chain
# rejects such states too, so both see the prior restricted to valid
# covariances.  `redraws` counts the failed draws.
draw_valid <- function(draw, simulate, tries = 1000L) {
  for (redraws in seq(0L, tries)) {
    par <- draw()
    sim <- tryCatch(simulate(par), error = function(e) NULL)
    if (!is.null(sim)) return(list(par = par, sim = sim, redraws = redraws))
  }
  stop("no valid prior draw")
}

# The value of `expr` and the distinct messages of the warnings it gave,
# which are muffled.
with_warnings <- function(expr) {
  warnings <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = unique(warnings))
}

# The rows of the post-warm-up `draws` of `fit` at every `thin`-th
# iteration after the warm-up: the L near-independent draws a true value is
# ranked among.
kept_draws <- function(fit, draws, thin, L) {
  iter <- stats::time(fit$trace)[stats::time(fit$trace) > fit$warmup]
  kept <- draws[iter %in% (fit$warmup + thin * seq_len(L)), , drop = FALSE]
  stopifnot(nrow(kept) == L)
  kept
}

# Chi-square test of uniform ranks 0..L in `bins` equal bins.
rank_chisq_p <- function(rank, L, bins) {
  expected <- length(rank) / bins
  counts <- tabulate(rank_bin(rank, L, bins) + 1L, nbins = bins)
  stats::pchisq(sum((counts - expected)^2 / expected), df = bins - 1, lower.tail = FALSE)
}
