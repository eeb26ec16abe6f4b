local_run_options()

methods_fit <- function(nit = 30, ...) {
  fx <- run_fixture()
  set.seed(4)
  bq_run(fx$counts, fx$dist1, nit = nit, update = c("shape", "scale1", "power"), ...)
}

test_that("summary gives posterior summaries of every parameter after the warm-up", {
  fit <- methods_fit()
  s <- summary(fit)
  st <- s$statistics
  expect_s3_class(s, "summary.bq_chain")
  expect_identical(rownames(st), c("shape", "scale1", "power", "nugget"))
  expect_identical(st$updated, c(TRUE, TRUE, TRUE, FALSE))
  trace <- as.matrix(fit$trace)[stats::time(fit$trace) > fit$warmup, ]
  expect_equal(st$mean, unname(colMeans(trace)))
  expect_equal(st[["50%"]], unname(apply(trace, 2, stats::median)))
  # Fixed parameters never move and have no effective size.
  expect_identical(st$moved[!st$updated], 0)
  expect_true(all(is.na(st$ess[!st$updated])))
  expect_true(all(st$moved[st$updated] > 0 & st$moved[st$updated] <= 1))
  expect_equal(st$ess[1], unname(coda::effectiveSize(trace[, "shape"])))
  expect_output(print(s), "No numerical faults")
})

test_that("print, plot and as.mcmc work, also on a chain without samples", {
  expect_warning(unsaved <- methods_fit(nit = 2, thin = 3), class = "bq_no_samples_warning")
  for (fit in list(methods_fit(), unsaved, methods_fit(store = "means"))) {
    expect_output(print(fit), "Brannoquil chain: model dist1, 4 populations, 3 loci")
    expect_output(print(summary(fit)), "Parameters")
    grDevices::pdf(NULL)
    expect_invisible(plot(fit))
    grDevices::dev.off()
    m <- as.mcmc(fit)
    expect_s3_class(m, "mcmc")
    expect_identical(colnames(m), c("shape", "scale1", "power", "nugget"))
    expect_equal(coda::thin(m), fit$state$args$thin)
  }
})

test_that("the result carries the labels of the input", {
  fit <- methods_fit(thin = 2)
  fx <- run_fixture()
  expect_identical(names(dimnames(fit$freq)), c("sample", "population", "locus", "allele"))
  expect_identical(dimnames(fit$freq)$population, rownames(fx$dist1))
  expect_identical(dimnames(fit$freq)$locus, names(fx$counts))
  expect_identical(dimnames(fit$freq)$allele, as.character(1:4))
  expect_identical(fit$layout$alleles[[2]], colnames(fx$counts[[2]]))
  # Locus 2 has two alleles: its slots 3 and 4 are NA, the others add to 1.
  expect_true(all(is.na(fit$freq[, , 2, 3:4])))
  expect_equal(apply(fit$freq, 1:3, sum, na.rm = TRUE),
               array(1, dim(fit$freq)[1:3]), ignore_attr = TRUE)
  expect_identical(colnames(fit$latent_trace)[1:3],
                   sprintf("x[pop1,loc%d,1]", 1:3))
})

test_that("a chain whose moves mostly fail is flagged unusable, in the words of the model", {
  fx <- run_fixture()
  # Two populations at the same place and no nugget: no covariance factorises.
  fx$dist1[2, ] <- fx$dist1[1, ]
  fx$dist1[, 2] <- fx$dist1[, 1]
  fx$dist1[1, 2] <- fx$dist1[2, 1] <- 0
  for (sampler in c("fixed", "adaptive")) {
    set.seed(4)
    warned <- NULL
    fit <- withCallingHandlers(
      bq_run(fx$counts, fx$dist1, nit = 20, start = c(nugget = 0),
             update = c("shape", "scale1", "power"), sampler = sampler),
      bq_numerical_warning = function(w) {
        warned <<- conditionMessage(w)
        invokeRestart("muffleWarning")
      })
    shown <- c(utils::capture.output(print(fit)),
               utils::capture.output(print(summary(fit))), warned)
    expect_identical(sum(grepl("This chain is unusable", shown)), 2L, label = sampler)
    expect_match(gsub("\\s+", " ", paste(shown, collapse = " ")),
                 "not positive definite.*increase the nugget or check for populations at the same place",
                 label = sampler)
    # The words are the model's; the compiled routines' labels stay inside.
    expect_false(any(grepl("dpofa|mhcov|AAA|BBB", shown)), label = sampler)
    expect_true(summary(fit)$unusable)
  }
  expect_identical(fit$diagnostics$labels[["proposal_factorisation"]] > 0, TRUE)
  expect_identical(names(fit$diagnostics$labels), names(Brannoquil:::bq_fault_meaning))

  healthy <- methods_fit()
  expect_false(summary(healthy)$unusable)
  expect_false(any(grepl("unusable", utils::capture.output(print(healthy)))))
})
