local_run_options()

# Every parameter but the shape held at known values, so every draw implies
# the same effects and they can be worked out by hand.
known <- c(scale1 = 0.5, scale2 = 2, power = 1.5, nugget = 0.2)

known_fit <- function(model = "both", nit = 20, ...) {
  ex <- bq_example
  set.seed(6)
  bq_run(ex$counts, ex$dist1, ex$dist2, nit = nit, model = model, prior = "scale",
         update = "shape", start = known, names = c("geography", "environment"), ...)
}

implied <- function(d, scale) (1 - known[["nugget"]]) * exp(-(d / scale)^known[["power"]])

test_that("effects of known parameters are the correlations, half distances, weight and shares they imply", {
  fit <- known_fit()
  e <- bq_effects(fit)
  expect_s3_class(e, c("bq_effects", "data.frame"))
  expect_identical(names(e), c("distance", "quantity", "at", "mean", "sd", "5%", "50%", "95%"))
  expect_identical(e$quantity, c(rep("correlation", 6), "half_distance", "half_distance",
                                 "weight", "share", "share"))
  expect_identical(e$distance, c(rep("geography", 3), rep("environment", 3), "geography",
                                 "environment", NA, "geography", "environment"))
  # One value in every draw: no spread, every quantile the value itself.
  expect_true(all(e$sd == 0))
  expect_equal(e[["5%"]], e$mean)
  expect_equal(e[["95%"]], e$mean)

  # By default at the 10, 50 and 90% quantiles of the distances between
  # distinct populations.
  d1 <- bq_example$dist1[upper.tri(bq_example$dist1)]
  d1 <- d1[d1 > 0]
  expect_equal(e$at[1:3], unname(stats::quantile(d1, c(0.1, 0.5, 0.9))))
  expect_equal(e$mean[1:3], implied(e$at[1:3], known[["scale1"]]))
  expect_equal(e$mean[4:6], implied(e$at[4:6], known[["scale2"]]))
  half <- known[c("scale1", "scale2")] * log(2)^(1 / known[["power"]])
  expect_equal(e$mean[7:8], unname(half))
  expect_true(all(is.na(e$at[7:11])))

  # One unit of environment adds as much to the scaled distance as `weight`
  # units of geography.
  weight <- e$mean[9]
  expect_equal(weight, 0.25)
  expect_equal(weight / known[["scale1"]], 1 / known[["scale2"]])

  share <- c()
  for (i in 1:11) for (j in (i + 1):12) {
    a <- bq_example$dist1[i, j] / known[["scale1"]]
    b <- bq_example$dist2[i, j] / known[["scale2"]]
    share <- c(share, a / (a + b))
  }
  expect_equal(e$mean[10:11], c(mean(share), 1 - mean(share)))

  # The correlation at the half distance is half the one next to 0.
  e2 <- bq_effects(fit, at = list(environment = c(0, half[[2]]), dist1 = 1))
  rows <- e2[e2$quantity == "correlation", ]
  expect_identical(rows$distance, c("geography", "environment", "environment"))
  expect_equal(rows$mean, c(implied(1, 0.5), 0.8, 0.4))

  out <- paste(utils::capture.output(print(e)), collapse = "\n")
  for (line in c("model geography \\+ environment \\(10 draws after the warm-up\\)",
                 "Correlation of the latent field between two populations",
                 "apart in geography \\(0 in environment\\): ",
                 "Correlation falls to half at a distance of 0\\.392 \\(90% interval 0\\.392-0\\.392\\) in geography",
                 "One unit of environment weighs as much as 0\\.25 \\(90% interval 0\\.25-0\\.25\\) units of geography",
                 "geography accounts for [0-9.]+% \\(90% interval [0-9.]+%-[0-9.]+%\\) of the scaled distance",
                 "half_distance")) {
    expect_match(out, line)
  }
  expect_no_match(out, "dist1|dist2")
})

test_that("only the distances the model uses have rows", {
  cases <- list(
    list(model = "dist1", distance = "geography", scale = "scale1"),
    list(model = "dist2", distance = "environment", scale = "scale2")
  )
  for (case in cases) {
    e <- bq_effects(known_fit(case$model), probs = c(0.1, 0.9), at = c(0.3, 1))
    expect_identical(e$quantity, c("correlation", "correlation", "half_distance"),
                     label = case$model)
    expect_identical(unique(e$distance), case$distance)
    expect_equal(e$mean[1:2], implied(c(0.3, 1), known[[case$scale]]))
    expect_identical(names(e)[6:7], c("10%", "90%"))
    out <- utils::capture.output(print(e))
    expect_true(any(grepl(sprintf("0.3 apart in %s: ", case$distance), out)))
    expect_true(any(grepl("80% interval", out)))
    expect_false(any(grepl("weighs|accounts|held", out)))
    # A subset is printed as the table it is.
    expect_output(print(e[e$quantity == "correlation", c("distance", "at")]),
                  case$distance)
  }

  set.seed(2)
  none <- bq_run(bq_example$counts, bq_example$dist1, nit = 10, model = "none")
  e <- bq_effects(none)
  expect_s3_class(e, "bq_effects")
  expect_identical(nrow(e), 0L)
  expect_output(print(e), "No distance is in the model")
})

test_that("the draws after the warm-up of every chain are pooled", {
  ex <- bq_example
  fits <- bq_chains(ex$counts, ex$dist1, ex$dist2, chains = 2, nit = 40, seed = 3,
                    names = c("geography", "environment"))
  e <- bq_effects(fits, probs = 0.5)
  draws <- posterior::as_draws_df(fits)
  expect_identical(attr(e, "draws"), nrow(draws))
  expect_equal(e$mean[e$quantity == "weight"],
               mean(draws$`scale[geography]` / draws$`scale[environment]`))
  half <- draws$`scale[environment]` * log(2)^(1 / draws$power)
  row <- e$quantity == "half_distance" & e$distance == "environment"
  expect_equal(e[["50%"]][row], stats::median(half))
  expect_equal(e$sd[row], stats::sd(half))
  expect_output(print(e), "2 chains pooled")

  # One chain: its warm-up samples are left out.
  fit <- fits$chains[[1]]
  tr <- as.matrix(fit$trace)[stats::time(fit$trace) > fit$warmup, ]
  e1 <- bq_effects(fit)
  expect_equal(e1$mean[e1$quantity == "weight"],
               mean(tr[, "scale[geography]"] / tr[, "scale[environment]"]))

  # Known parameters: every chain gives the same, so pooling changes nothing.
  known_chains <- bq_chains(ex$counts, ex$dist1, ex$dist2, chains = 2, nit = 20,
                            seed = 1, update = "shape", start = known, prior = "scale",
                            names = c("geography", "environment"))
  pooled <- bq_effects(known_chains)
  expect_identical(attr(pooled, "draws"), 20L)
  expect_equal(pooled[1:8], bq_effects(known_fit())[1:8], ignore_attr = TRUE)
})

test_that("bad arguments are named", {
  fit <- known_fit()
  cases <- list(
    list(args = list(at = c(1, 2)), arg = "at", msg = "list"),
    list(args = list(at = list(1)), arg = "at", msg = "2 elements"),
    list(args = list(at = list(altitude = 1)), arg = "at", msg = "altitude.*geography"),
    list(args = list(at = list(geography = 1, dist1 = 2)), arg = "at", msg = "twice"),
    list(args = list(at = list(geography = -1)), arg = "at", msg = "at least 0"),
    list(args = list(at = list(geography = NA_real_)), arg = "at", msg = "finite"),
    list(args = list(probs = 1.5), arg = "probs", msg = "probabilities"),
    list(fit = list(), arg = "fit", msg = "bq_run")
  )
  for (case in cases) {
    f <- if (is.null(case$fit)) fit else case$fit
    err <- expect_error(do.call(bq_effects, c(list(f), case$args)), class = "bq_input_error")
    expect_identical(err$argument, case$arg)
    expect_match(conditionMessage(err), case$msg)
  }
  set.seed(2)
  none <- bq_run(bq_example$counts, bq_example$dist1, nit = 10, model = "none")
  err <- expect_error(bq_effects(none, at = 1), class = "bq_input_error")
  expect_match(conditionMessage(err), "no distance")
  warm <- known_fit(nit = 10, warmup = 10)
  expect_error(bq_effects(warm), "no samples after its warm-up", class = "bq_error")
})
