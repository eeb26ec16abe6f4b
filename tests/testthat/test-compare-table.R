# The comparison table and its verdict, on constructed cell scores: each
# model's cells are a common base plus a shift and a wobble of its own, so
# that the totals and the paired spreads are known in advance.

n_cells <- 40L
base_cells <- -3 + sin(seq_len(n_cells))
wobble <- function(amp, k) amp * cos(k * seq_len(n_cells))
make_cells <- function(...) {
  cols <- list(...)
  do.call(cbind, lapply(cols, function(m) base_cells + m[1] + wobble(m[2], m[3])))
}
geo_env <- c(dist1 = "geo", dist2 = "env")
table_of <- function(cells, ...) {
  Brannoquil:::bq_comparison_table(cells, distances = geo_env, ...)
}
verdict_of <- function(tab) paste(Brannoquil:::bq_comparison_verdict(tab), collapse = " ")
row_of <- function(tab, m) tab[tab$model == m, , drop = FALSE]

# Replaces the package's check for loo for the rest of the calling test.
local_without_loo <- function(env = parent.frame()) {
  ns <- asNamespace("Brannoquil")
  old <- get("bq_has_loo", envir = ns)
  unlockBinding("bq_has_loo", ns)
  assign("bq_has_loo", function() FALSE, envir = ns)
  withr::defer({
    assign("bq_has_loo", old, envir = ns)
    lockBinding("bq_has_loo", ns)
  }, envir = env)
}

test_that("the table sums the cells, pairs them with the best and orders best first", {
  cells <- make_cells(none = c(0, 0.2, 2), both = c(0.5, 0.1, 1),
                      dist1 = c(0.2, 0.3, 3))
  mcse <- matrix(c(0.05, 0.1, 0.02), n_cells, 3, byrow = TRUE,
                 dimnames = list(NULL, colnames(cells)))
  tab <- table_of(cells, cells_mcse = mcse, seed = 7L, split = "cells")
  expect_s3_class(tab, "bq_comparison")
  expect_identical(tab$model, c("both", "dist1", "none"))
  expect_identical(tab$label, c("geo + env", "geo only", "no distance (shared correlation)"))
  expect_equal(tab$elpd, unname(colSums(cells)[tab$model]))
  expect_equal(tab$se, unname(sqrt(n_cells) * apply(cells, 2, sd)[tab$model]))
  expect_equal(tab$elpd_diff, tab$elpd - tab$elpd[1])
  for (m in c("dist1", "none")) {
    mc2 <- sum(mcse[, m]^2 + mcse[, "both"]^2)
    d <- cells[, m] - cells[, "both"]
    expect_equal(row_of(tab, m)$mcse_diff, sqrt(mc2))
    expect_equal(row_of(tab, m)$se_diff, sqrt(n_cells * var(d) + mc2))
  }
  expect_identical(c(tab$se_diff[1], tab$mcse_diff[1]), c(0, 0))
  expect_identical(attr(tab, "cells"), cells)
  expect_identical(attr(tab, "cells_mcse"), mcse)
  expect_identical(attr(tab, "seed"), 7L)
  expect_identical(attr(tab, "distances"), geo_env)
})

test_that("the Monte Carlo error of the cells widens the paired standard error", {
  cells <- make_cells(both = c(0.5, 0.1, 1), none = c(0, 0.1, 2))
  exact <- table_of(cells)
  noisy <- table_of(cells, cells_mcse = cells * 0 + 0.3)
  expect_equal(row_of(exact, "none")$mcse_diff, 0)
  expect_equal(row_of(noisy, "none")$se_diff^2,
               row_of(exact, "none")$se_diff^2 + 2 * n_cells * 0.3^2)
  expect_identical(noisy$se_diff[1], 0)
  # Enough Monte Carlo error hides a gain that the cells alone show clearly.
  expect_match(verdict_of(exact), "^Distance matters")
  expect_match(verdict_of(table_of(cells, cells_mcse = cells * 0 + 2)),
               "^No distance predicts clearly better")
})

test_that("fold standard errors follow how the folds split the cells", {
  cells <- make_cells(both = c(0.5, 0.4, 1), none = c(0, 0.2, 3))
  of <- rep(1:4, length.out = n_cells)
  tab <- table_of(cells, folds_of = of)
  totals <- rowsum(cells, of)
  expect_equal(row_of(tab, "none")$se_folds, sqrt(4) * sd(totals[, "none"]))
  expect_equal(row_of(tab, "none")$se_diff_folds,
               sqrt(4) * sd(totals[, "none"] - totals[, "both"]))
  expect_identical(attr(tab, "folds_of"), of)
  # Folds that each split all the data anew are repetitions: their mean
  # is the score, so its error shrinks with their number.
  folds <- cbind(none = c(-130, -126, -128), both = c(-110, -108, -115))
  rep_tab <- table_of(cells, folds_of = NULL, folds = folds)
  expect_equal(row_of(rep_tab, "both")$se_folds, sd(folds[, "both"]) / sqrt(3))
  expect_equal(row_of(rep_tab, "none")$se_diff_folds,
               sd(folds[, "none"] - folds[, "both"]) / sqrt(3))
  expect_identical(attr(rep_tab, "folds"), folds)
  expect_true(all(is.na(table_of(cells)$se_folds)))
})

test_that("convergence is the worst fold against R-hat 1.01 and ESS 400", {
  cells <- make_cells(both = c(0.5, 0.1, 1), none = c(0, 0.1, 2))
  cases <- list(
    # both's R-hat and ESS per fold, whether both converged
    list(rhat = c(1.00, 1.01), ess = c(400, 900), converged = TRUE),
    list(rhat = c(1.00, 1.02), ess = c(500, 900), converged = FALSE),
    list(rhat = c(1.00, 1.00), ess = c(399, 900), converged = FALSE),
    list(rhat = c(1.00, NA), ess = c(500, 900), converged = FALSE)
  )
  for (case in cases) {
    rhat <- cbind(both = case$rhat, none = c(1, 1))
    ess <- cbind(both = case$ess, none = c(1000, 1000))
    nit <- cbind(both = c(200, 800), none = c(200, 200))
    row <- row_of(table_of(cells, rhat = rhat, ess = ess, nit = nit), "both")
    expect_identical(row$converged, case$converged, info = deparse(case))
    expect_identical(row$nit, 800)
    if (!anyNA(case$rhat)) expect_identical(row$rhat, max(case$rhat))
    expect_identical(row$ess, min(case$ess))
  }
  expect_identical(table_of(cells)$converged, c(NA, NA))
})

test_that("the verdict reads constructed comparisons", {
  cases <- list(
    "distance clearly better than none" = list(
      cells = make_cells(both = c(0.5, 0.1, 1), dist1 = c(0.2, 0.1, 2),
                         dist2 = c(0.05, 0.1, 3), none = c(0, 0.1, 4)),
      distance = "^Distance matters: geo \\+ env predicts the held-out cells better than the model without distance by 20\\.1 \\(paired se 0\\.6\\)",
      best = "geo \\+ env predicts the held-out cells best; every other model predicts clearly worse",
      support = "The data support geo \\+ env: no simpler model"),
    "all tied" = list(
      cells = make_cells(both = c(0, 0.3, 1), dist1 = c(0.001, 0.3, 2),
                         dist2 = c(0, 0.3, 3), none = c(0.002, 0.3, 4)),
      distance = "^No distance predicts clearly better than the model without distance",
      best = "are within two paired standard errors of it",
      support = "The data support no distance \\(shared correlation\\), the simplest"),
    "none best" = list(
      cells = make_cells(both = c(-0.5, 0.1, 1), dist1 = c(-0.4, 0.1, 2),
                         none = c(0, 0.1, 4)),
      distance = "^No distance predicts clearly better .* the best distance model, geo only, differs from it by -16\\.0",
      best = "no distance \\(shared correlation\\) predicts the held-out cells best; every other",
      support = "The data support no distance \\(shared correlation\\): no simpler"),
    "one distance tied with both" = list(
      cells = make_cells(both = c(0.5, 0.3, 1), dist1 = c(0.48, 0.3, 3),
                         dist2 = c(0.1, 0.1, 5), none = c(0, 0.1, 4)),
      distance = "^Distance matters: geo \\+ env",
      best = "best; geo only \\(-0\\.8, paired se [0-9.]+\\) is within two paired",
      support = "The data support geo only, the simplest model within two paired standard errors of the best"),
    "equally simple: the higher score" = list(
      cells = make_cells(both = c(0.5, 0.3, 1), dist1 = c(0.47, 0.3, 3),
                         dist2 = c(0.48, 0.3, 5), none = c(0, 0.1, 4)),
      distance = "^Distance matters",
      best = "env only .* and geo only .* are within",
      support = "The data support env only,"),
    "independent as the reference" = list(
      cells = make_cells(dist2 = c(0.3, 0.1, 1), independent = c(0, 0.1, 2)),
      distance = "^Distance matters: env only predicts the held-out cells better than the model of independent populations",
      best = "env only predicts the held-out cells best; the other predicts clearly worse",
      support = "The data support env only:")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    v <- Brannoquil:::bq_comparison_verdict(table_of(case$cells))
    expect_length(v, 3L)
    expect_match(v[1], case$distance, info = name)
    expect_match(v[2], case$best, info = name)
    expect_match(v[3], case$support, info = name)
  }
})

test_that("no verdict while a fit has not converged", {
  cells <- make_cells(both = c(0.5, 0.1, 1), dist1 = c(0.2, 0.1, 2),
                      none = c(0, 0.1, 4))
  rhat <- cbind(both = c(1, 1), dist1 = c(1.002, 1.05), none = c(1, 1))
  ess <- cbind(both = c(800, 900), dist1 = c(500, 600), none = c(1000, 120))
  tab <- table_of(cells, rhat = rhat, ess = ess)
  v <- Brannoquil:::bq_comparison_verdict(tab)
  expect_length(v, 1L)
  expect_match(v, "^No verdict: the fits of geo only \\(R-hat 1\\.050, ESS 500\\) and no distance \\(shared correlation\\) \\(R-hat 1\\.000, ESS 120\\) have not converged")
  expect_match(v, "R-hat at most 1.01 and bulk ESS at least 400")
  expect_match(v, "larger `budget` \\(longer chains\\) or more `chains`")
  expect_no_match(v, "Distance matters|predicts the held-out|support")
  expect_output(print(tab), "No verdict")
  expect_output(print(tab), "NO")
  withr::local_options(Brannoquil.warn_convergence = TRUE)
  expect_warning(Brannoquil:::bq_warn_unconverged_fits(tab),
                 "geo only \\(R-hat 1.050, bulk ESS 500\\)",
                 class = "bq_convergence_warning")
  withr::local_options(Brannoquil.warn_convergence = FALSE)
  expect_no_warning(Brannoquil:::bq_warn_unconverged_fits(tab))
})

test_that("stacking weights come from loo, follow their models and sum to one", {
  skip_if_not_installed("loo")
  cells <- make_cells(none = c(0, 0.4, 2), both = c(0.3, 0.4, 1),
                      dist1 = c(0.29, 0.4, 3))
  tab <- table_of(cells)
  expect_equal(sum(tab$weight), 1, tolerance = 1e-6)
  expect_true(all(tab$weight >= 0 & tab$weight <= 1))
  w <- as.numeric(loo::stacking_weights(cells))
  expect_equal(tab$weight, w[match(tab$model, colnames(cells))])
  expect_equal(table_of(cells[, "both", drop = FALSE])$weight, 1)
})

test_that("bq_loo gives what loo_compare reads as the table", {
  skip_if_not_installed("loo")
  cells <- make_cells(none = c(0, 0.4, 2), both = c(0.3, 0.4, 1),
                      dist2 = c(0.1, 0.2, 3))
  tab <- table_of(cells)
  lo <- bq_loo(tab)
  expect_identical(names(lo), tab$model)
  cmp <- loo::loo_compare(lo)
  expect_equal(unname(cmp[tab$model, "elpd_diff"]), tab$elpd_diff)
  expect_equal(unname(cmp[tab$model, "se_diff"]), tab$se_diff)
  expect_equal(unname(vapply(lo, function(o) o$estimates["elpd", "Estimate"], 1)),
               tab$elpd)
  err <- expect_error(bq_loo(as.data.frame(tab)), class = "bq_input_error")
  expect_identical(err$argument, "x")
})

test_that("without loo the table still works and bq_loo says what is missing", {
  local_without_loo()
  cells <- make_cells(none = c(0, 0.4, 2), both = c(0.3, 0.4, 1))
  tab <- table_of(cells)
  expect_identical(tab$weight, c(NA_real_, NA_real_))
  expect_match(verdict_of(tab), "Distance matters")
  expect_error(bq_loo(tab), "loo package", class = "bq_missing_package")
})

test_that("as.data.frame gives the plain table with its stable columns", {
  cells <- make_cells(both = c(0.5, 0.1, 1), none = c(0, 0.1, 2))
  df <- as.data.frame(table_of(cells, seed = 1L))
  expect_identical(class(df), "data.frame")
  expect_identical(names(df), c("model", "label", "elpd", "se", "elpd_diff",
                                "se_diff", "mcse_diff", "se_folds", "se_diff_folds",
                                "weight", "nit", "rhat", "ess", "converged"))
  expect_null(attr(df, "cells"))
  expect_identical(df$model, c("both", "none"))
})

test_that("print shows the settings it has, the table and the verdict", {
  cells <- make_cells(both = c(0.5, 0.1, 1), none = c(0, 0.1, 2),
                      independent = c(-0.2, 0.1, 3))
  bare <- capture.output(print(table_of(cells)))
  expect_match(bare[1], "compared by cross-validation")
  expect_true(any(grepl("independent populations", bare)))
  expect_true(any(grepl("^Distance matters", bare)))
  full <- table_of(cells, folds_of = rep(1:5, length.out = n_cells),
                   rhat = matrix(1, 5, 3, dimnames = list(NULL, colnames(cells))),
                   ess = matrix(1000, 5, 3, dimnames = list(NULL, colnames(cells))),
                   split = "cells", chains = 4L, length = 250L, seed = 3L)
  out <- gsub("\\s+", " ", paste(capture.output(print(full)), collapse = " "))
  expect_match(out, "5 folds, every population-locus cell held out in one fold, 4 chains per fit, 250 iterations")
  expect_match(out, "seed 3")
  expect_match(out, "yes")
  expect_no_match(out, "NO")
  expect_match(out, "weight")
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(full))
})

test_that("the help of print states the thresholds the verdict uses", {
  db <- tools::Rd_db("Brannoquil")
  txt <- capture.output(tools::Rd2txt(db[["print.bq_comparison.Rd"]],
                                      options = list(underline_titles = FALSE)))
  txt <- gsub("\\s+", " ", paste(txt, collapse = " "))
  expect_match(txt, "within two paired standard errors", fixed = TRUE)
  expect_match(txt, "R-hat above 1.01 or bulk ESS below 400", fixed = TRUE)
})
