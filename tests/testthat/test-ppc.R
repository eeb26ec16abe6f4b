local_run_options()
local_short_batches()

ppc_fit <- function(nit = 200, model = "dist1", seed = 1, ...) {
  set.seed(seed)
  bq_run(bq_example$counts, bq_example$dist1, bq_example$dist2, nit = nit,
         thin = 2, model = model, names = c("geography", "environment"), ...)
}
fit <- ppc_fit()

observed_fst <- function(counts) {
  nal <- as.integer(rowSums(apply(!is.na(counts), c(2, 3), any)))
  fst <- Brannoquil:::bq_pairwise_fst(Brannoquil:::bq_sample_frequencies(counts, nal))
  fst[lower.tri(fst)]
}

test_that("replicated counts keep the sample size of every population and locus", {
  freq <- array(NA_real_, c(3, 2, 3))
  freq[, 1, 1:2] <- c(0.5, 1, 0, 0.5, 0, 1)
  freq[, 2, ] <- rep(1 / 3, 9)
  size <- matrix(c(10, 7, 0, 4, 25, 3), 3, 2)
  set.seed(4)
  z <- Brannoquil:::bq_draw_counts(freq, size, nal = c(2L, 3L))
  expect_type(z, "integer")
  expect_equal(apply(z, c(1, 2), sum, na.rm = TRUE), size)
  expect_true(all(is.na(z[, 1, 3])))
  expect_false(anyNA(z[, 2, ]))
  # Frequencies of 0 and 1 leave no room for chance.
  expect_identical(z[2, 1, 1:2], c(7L, 0L))
  expect_identical(z[3, 1, 1:2], c(0L, 0L))
})

test_that("tail probabilities count ties on both sides and skip missing values", {
  rep <- cbind(c(1, 2, 3, 4), c(1, 2, 3, 4), c(0, 0, 0, 1), c(NA, 5, 5, 6), c(1, 2, 3, 4))
  tails <- Brannoquil:::bq_tail_probabilities(rep, c(2, 5, 0, 5, NA))
  expect_equal(tails$upper, c(3 / 4, 0, 1, 1, NA))
  expect_equal(tails$two_sided, c(1, 0, 1, 1, NA))
})

test_that("the check compares the observed Fst with Fst of counts drawn from kept samples", {
  chk <- bq_ppc(fit, draws = 30, seed = 5)
  expect_s3_class(chk, "bq_ppc")
  p <- chk$pairs
  expect_identical(nrow(p), 66L)
  expect_identical(dim(chk$replicated), c(30L, nrow(p)))
  expect_equal(p$observed, observed_fst(bq_example$counts))
  expect_equal(p$dist1, bq_example$dist1[lower.tri(bq_example$dist1)], ignore_attr = TRUE)
  expect_equal(p$dist2, bq_example$dist2[lower.tri(bq_example$dist2)], ignore_attr = TRUE)
  expect_identical(p[1, c("pop1", "pop2")], data.frame(pop1 = "P01", pop2 = "P02"))

  # Draws spread evenly over the samples after the warm-up only.
  used <- chk$settings$used
  kept <- Brannoquil:::bq_sample_times(fit$trace)[Brannoquil:::bq_kept(fit)]
  expect_identical(chk$settings$available, length(kept))
  expect_true(all(used$iteration %in% kept))
  expect_identical(range(used$iteration), range(kept))
  expect_false(anyDuplicated(used$iteration) > 0)

  # Tail probabilities and summaries follow from the replicates.
  r <- chk$replicated
  expect_equal(p$p_upper, unname(colMeans(sweep(r, 2, p$observed, ">="))))
  lower <- colMeans(sweep(r, 2, p$observed, "<="))
  expect_equal(p$p_two_sided, unname(pmin(1, 2 * pmin(p$p_upper, lower))))
  expect_equal(p$replicated, unname(colMeans(r)))
  expect_equal(chk$overall["mean_fst", "observed"], mean(p$observed))
  expect_equal(chk$overall["mean_fst", "replicated"], mean(r))
  expect_true(all(p$q05 <= p$replicated & p$replicated <= p$q95))

  # Fewer kept samples than asked: all of them.
  all <- bq_ppc(fit, draws = 1000, seed = 5)
  expect_identical(all$settings$draws, length(kept))
  expect_identical(all$settings$used$iteration, kept)
})

test_that("a seed reproduces the check and leaves the caller's stream alone", {
  set.seed(42)
  before <- .Random.seed
  a <- bq_ppc(fit, draws = 20, seed = 9)
  expect_identical(.Random.seed, before)
  expect_identical(bq_ppc(fit, draws = 20, seed = 9), a)
  expect_false(identical(bq_ppc(fit, draws = 20, seed = 10)$replicated, a$replicated))

  # Without a seed the current stream is used and advanced.
  set.seed(9)
  b <- bq_ppc(fit, draws = 20)
  expect_false(identical(.Random.seed, bq_seed_after(9)))
  expect_identical(b$replicated, a$replicated)
})

test_that("data drawn from the model pass, replicated with their own sample sizes", {
  # Uneven sample sizes, and one population not sampled at one locus.
  size <- matrix(c(10, 20, 30, 40, 50, 15, 25, 35), 8, 6)
  size[3, 2] <- 0
  sim <- bq_simulate(8, nloc = 6, nal = 3, par = c(shape = 1, scale1 = 0.4, nugget = 0.1),
                     size = size, seed = 3)
  set.seed(2)
  good <- bq_run(sim$counts, sim$dist1, nit = 200, thin = 2)
  chk <- bq_ppc(good, seed = 2)

  # The first replicate, redrawn by hand from the first sample used.
  s <- match(chk$settings$used$iteration[1], Brannoquil:::bq_sample_times(good$trace))
  set.seed(2)
  z <- Brannoquil:::bq_draw_counts(good$freq[s, , , ], size, good$layout$nal)
  expect_equal(unname(chk$replicated[1, ]), observed_fst(z))

  p <- chk$pairs
  expect_true(all(p$p_upper > 0 & p$p_upper < 1))
  expect_lt(mean(p$p_two_sided < 0.05), 0.2)
  expect_gt(chk$overall["mean_fst", "p"], 0.05)
  expect_gt(chk$overall["deviation", "p"], 0.05)
})

test_that("frequencies held too even are caught: observed Fst above the replicates", {
  set.seed(3)
  even <- bq_run(bq_example$counts, bq_example$dist1, nit = 200, thin = 2,
                 start = c(shape = 10), update = c("scale1", "power", "nugget"))
  chk <- bq_ppc(even, draws = 50, seed = 1)
  expect_lt(chk$overall["mean_fst", "p"], 0.05)
  expect_lt(chk$overall["deviation", "p"], 0.05)
  expect_lt(chk$overall["mean_fst", "replicated"], chk$overall["mean_fst", "observed"])
  expect_gt(mean(chk$pairs$p_upper < 0.05), 0.5)
  line <- grep("lie outside", capture.output(print(chk)), value = TRUE)
  expect_gt(as.integer(sub(" of 66 pairs.*", "", line)), 33)
})

test_that("several chains are pooled after their warm-ups", {
  fits <- bq_chains(bq_example$counts, bq_example$dist1, chains = 2, nit = 100,
                    thin = 2, seed = 1)
  chk <- bq_ppc(fits, draws = 40, seed = 1)
  kept <- vapply(fits$chains, function(ch) sum(Brannoquil:::bq_kept(ch)), integer(1))
  expect_identical(chk$settings$available, sum(kept))
  expect_identical(chk$settings$draws, 40L)
  expect_setequal(chk$settings$used$chain, 1:2)
  expect_true(all(chk$settings$used$iteration > fits$warmup))
  expect_null(chk$pairs$dist2)
})

test_that("bad input is rejected naming the argument", {
  means <- ppc_fit(nit = 40, store = "means")
  cases <- list(
    list(list(fit = means), "fit", "store = \"samples\""),
    list(list(fit = bq_example), "fit", "bq_chain"),
    list(list(fit = ppc_fit(nit = 40, warmup = 40)), "fit", "no saved samples after the warm-up"),
    list(list(fit = fit, draws = 0), "draws", "at least 1"),
    list(list(fit = fit, draws = 2.5), "draws", "whole number"),
    list(list(fit = fit, seed = "a"), "seed", "single number"),
    list(list(fit = fit, seed = 1.5), "seed", "whole number"),
    list(list(fit = fit, discrepancy = "chisq"), "discrepancy", "\"fst\"")
  )
  for (case in cases) {
    err <- expect_error(do.call(bq_ppc, case[[1]]), class = "bq_input_error")
    expect_identical(err$argument, case[[2]])
    expect_match(conditionMessage(err), case[[3]], fixed = TRUE)
  }
})

test_that("the print speaks of the user's distance names and the worst pairs", {
  chk <- bq_ppc(fit, draws = 30, seed = 1)
  out <- capture.output(print(chk, worst = 3))
  expect_match(out[1], "30 draws, model \"dist1\" \\(geography only\\)")
  expect_match(out[2], "^[0-9]+ of 66 pairs \\([0-9]+%\\) lie outside their 90% replicated interval")
  expect_true(any(grepl("Mean pairwise Fst: observed 0.2", out)))
  header <- grep("geography", out, value = TRUE)
  expect_match(header[length(header)], "pop1 +pop2 +geography +environment +observed")
  worst <- utils::head(chk$pairs[order(chk$pairs$p_two_sided), ], 3)
  rows <- utils::tail(out, 3)
  expect_true(all(mapply(grepl, paste0("^ *", worst$pop1, " +", worst$pop2, " "), rows)))
  expect_false(any(grepl("dist1|dist2", out[-1])))

  set.seed(6)
  plain <- bq_ppc(bq_run(bq_example$counts, bq_example$dist1, nit = 40, thin = 2),
                  draws = 5, seed = 1)
  expect_output(print(plain), "pop1 +pop2 +dist1 +observed")
  expect_output(print(plain, worst = 0), "lie outside", fixed = TRUE)
  expect_no_match(capture.output(print(plain, worst = 0)), "Worst")
})

test_that("the pictures draw, labelled with the distance names", {
  chk <- bq_ppc(fit, draws = 30, seed = 1)
  path <- file.path(tempdir(), "ppc.pdf")
  grDevices::pdf(path)
  expect_invisible(plot(chk))
  observed <- plot(chk, type = "observed")
  plot(chk, type = "distance", distance = "dist2")
  grDevices::dev.off()
  expect_gt(file.size(path), 0)
  unlink(path)

  expect_identical(observed$labels$y, "observed pairwise Fst")
  expect_identical(levels(autoplot(chk)$data$distance),
                   c("geography", "environment - not in the model"))
  expect_identical(autoplot(chk, distance = "dist2")$data,
                   autoplot(chk, distance = "environment")$data)

  err <- expect_error(plot(chk, type = "distance", distance = "altitude"),
                      class = "bq_input_error")
  expect_identical(err$argument, "distance")
  expect_match(conditionMessage(err), "\"geography\"", fixed = TRUE)
  expect_error(plot(chk, type = "map"), class = "bq_input_error")
})
