local_run_options()

geo_env <- c("geography", "environment")

# bq_example's populations placed by longitude and latitude, so that the
# package computes great-circle km itself.
lonlat_sites <- function() {
  xy <- bq_example$coords
  cbind(lon = 5 * xy[, 1], lat = 45 + 5 * xy[, 2])
}

autoplot_chains <- function(nit = 60, warmup = 20, ...) {
  bq_chains(bq_example$counts, lonlat_sites(), bq_example$dist2, chains = 2, nit = nit,
            warmup = warmup, seed = 2, names = geo_env, ...)
}

# The layers of a picture drawn by a geom, and their data as ggplot2 built
# them (after facetting and scales).
geom_layers <- function(p, geom) {
  which(vapply(p$layers, function(l) inherits(l$geom, geom), logical(1)))
}

built_data <- function(p, geom) {
  at <- geom_layers(p, geom)
  expect_length(at, 1L)
  ggplot2::layer_data(p, at)
}

facet_levels <- function(p, var) levels(p$data[[var]])

test_that("prior bounds near the draws are drawn on traces and densities, with their values", {
  # The nugget held near 0 and the power near 2: both bounds within reach.
  # The fixed sampler's steps of at most 0.01 keep them there for 40 iterations.
  fit <- bq_chains(bq_example$counts, bq_example$dist1, chains = 2, nit = 40, seed = 3,
                   start = c(nugget = 0.002, power = 1.995), sampler = "fixed",
                   update = c("shape", "power", "nugget"), names = "geography")
  support <- Brannoquil:::bq_settings_support(fit$chains[[1]]$settings)
  cases <- list(list(type = "trace", geom = "GeomHline", value = "yintercept"),
                list(type = "density", geom = "GeomVline", value = "xintercept"))
  for (case in cases) {
    p <- autoplot(fit, type = case$type)
    bounds <- p$layers[[geom_layers(p, case$geom)]]$data
    at <- function(par, side) bounds$value[bounds$par == par & bounds$side == side]
    expect_identical(at("nugget", "lower"), 0, label = case$type)
    expect_identical(at("power", "upper"), support$upper[["power"]], label = case$type)
    expect_identical(support$upper[["power"]], 2)
    # The shape's bounds (0 and 10) are far from draws near 1: not drawn.
    expect_length(at("shape", "upper"), 0L)
    expect_match(p$labels$caption, "prior bounds")
  }
})

test_that("densities stay within the prior bounds and reflect the mass a bound would cut", {
  fit <- autoplot_chains()
  p <- autoplot(fit, type = "density")
  curves <- p$data
  support <- Brannoquil:::bq_settings_support(fit$chains[[1]]$settings)
  for (par in c("nugget", "power")) {
    v <- curves$value[curves$parameter == par]
    expect_gte(min(v), support$lower[[par]])
    expect_lte(max(v), support$upper[[par]])
  }
  # Uniform draws on [0, 1]: a plain kernel halves the density at each
  # bound, the reflected one keeps it near 1 and integrates to 1 inside.
  u <- withr::with_seed(1, stats::runif(4000))
  d <- Brannoquil:::bq_bounded_density(u, 0, 1)
  expect_identical(range(d$x), c(0, 1))
  expect_gt(min(d$y), 0.8)
  expect_equal(sum(diff(d$x) * (utils::head(d$y, -1) + utils::tail(d$y, -1)) / 2), 1,
               tolerance = 1e-3)
  plain <- stats::density(u, from = 0, to = 1)
  expect_lt(plain$y[1], 0.7)
  expect_null(Brannoquil:::bq_bounded_density(rep(0.3, 10), 0, 1))
})

test_that("the warm-up is shaded on traces only, and traces count iterations", {
  fit <- autoplot_chains(nit = 60, warmup = 20, thin = 2)
  traced <- autoplot(fit, warmup = TRUE)
  shade <- traced$layers[[geom_layers(traced, "GeomRect")]]$data
  expect_identical(shade$xmax, 20L)
  expect_match(traced$labels$caption, "warm-up")
  # Iterations, not draw numbers: thin 2 saves at 2, 4, ..., 60.
  expect_identical(sort(unique(traced$data$iteration)), as.numeric(seq(2, 60, by = 2)))
  expect_identical(traced$labels$x, "iteration")
  plain <- autoplot(fit)
  expect_length(geom_layers(plain, "GeomRect"), 0L)
  expect_identical(min(plain$data$iteration), 22)
  # Densities leave the warm-up out whatever `warmup` says.
  for (warmup in c(FALSE, TRUE)) {
    dens <- autoplot(fit, type = "density", warmup = warmup)
    expect_length(geom_layers(dens, "GeomRect"), 0L)
    curve <- dens$data[dens$data$parameter == "power" & dens$data$chain == "1", ]
    kept <- fit$chains[[1]]$trace[stats::time(fit$chains[[1]]$trace) > 20, "power"]
    expect_equal(curve$density, Brannoquil:::bq_bounded_density(as.numeric(kept), 0, 2)$y)
  }
  pairs <- autoplot(fit, type = "pairs", warmup = TRUE)
  expect_identical(nrow(pairs$data), 10L * 2L * 20L)
})

test_that("a scale spanning orders of magnitude is drawn as its log10, bound included", {
  fit <- autoplot_chains()
  chain <- fit$chains[[1]]
  d <- Brannoquil:::bq_parameter_draws(fit)
  d$draws[, "scale[environment]"] <- 10^seq(0, 6, length.out = nrow(d$draws))
  labels <- Brannoquil:::bq_parameter_axis_labels(fit, colnames(d$draws), c(dist1 = "km", dist2 = NA))
  shown <- Brannoquil:::bq_displayed(fit, d, colnames(d$draws), labels)
  expect_identical(shown$logged, "scale[environment]")
  expect_identical(unname(shown$labels[c("scale[environment]", "scale[geography]")]),
                   c("log10 scale[environment]", "scale[geography] (km)"))
  expect_equal(shown$d$draws[, "scale[environment]"], seq(0, 6, length.out = nrow(d$draws)))
  # Under the rate prior a scale's one bound is its lower one.
  lower <- Brannoquil:::bq_settings_support(chain$settings)$lower[["scale2"]]
  expect_gt(lower, 0)
  b <- shown$bounds[shown$bounds$par == "scale[environment]", ]
  expect_identical(b$side, "lower")
  expect_equal(b$value, log10(lower))
  expect_identical(shown$d$draws[, "power"], d$draws[, "power"])
})

test_that("labels carry the distance names and their units, km when computed here", {
  fit <- autoplot_chains()
  cases <- list(
    list(units = NULL, geography = "scale[geography] (km)", environment = "scale[environment]"),
    list(units = c(environment = "SD"), geography = "scale[geography] (km)",
         environment = "scale[environment] (SD)"),
    list(units = c(dist1 = "m"), geography = "scale[geography] (m)",
         environment = "scale[environment]"),
    list(units = "u", geography = "scale[geography] (u)", environment = "scale[environment] (u)"))
  for (case in cases) {
    for (type in c("trace", "density")) {
      lev <- facet_levels(autoplot(fit, type = type, units = case$units), "parameter")
      label <- paste(type, format(case$units))
      expect_true(any(grepl(case$geography, lev, fixed = TRUE)), label = label)
      expect_true(any(grepl(case$environment, lev, fixed = TRUE)), label = label)
    }
  }
  p <- autoplot(fit, type = "pairs")
  expect_true("scale[geography] (km)" %in% levels(p$data$xpar))
  err <- expect_error(autoplot(fit, units = c(altitude = "m")), class = "bq_input_error")
  expect_identical(err$argument, "units")
  expect_match(conditionMessage(err), "altitude")
  expect_error(autoplot(fit, units = c("a", "b")), class = "bq_input_error")
  e <- autoplot(bq_effects(fit))
  expect_true("geography (km)" %in% levels(e$data$row))
  expect_true("geography (per km)" %in% levels(e$data$row))
  # A row resting on a parameter at its prior bound is told apart.
  eff <- bq_effects(fit)
  attr(eff, "bound") <- replace(rep("", nrow(eff)), 2, "scale[geography]")
  expect_identical(as.character(autoplot(eff)$data$source) == "set by a prior bound",
                   seq_len(nrow(eff)) == 2)
  rate <- e$data$row[grepl("^rate", e$data$quantity)]
  expect_identical(sort(as.character(rate)), c("environment", "geography (per km)"))
  expect_true(any(grepl("^[0-9.]+ km apart in geography$", levels(e$data$row))))
})

test_that("the predictive check draws every distance, observed against the predictive band", {
  fit <- autoplot_chains()
  chk <- bq_ppc(fit, draws = 30, seed = 1)
  for (statistic in c("fst", "linear")) {
    p <- autoplot(chk, statistic = statistic)
    expect_identical(facet_levels(p, "distance"), c("geography (km)", "environment"))
    expect_identical(nrow(p$data), 2L * 66L)
    one <- p$data[p$data$distance == "environment", ]
    to <- if (statistic == "linear") function(f) f / (1 - f) else identity
    expect_equal(one$observed, to(chk$pairs$observed))
    expect_equal(one$d, chk$pairs$dist2)
    expect_equal(one$x, one$d)
    expect_equal(one$median, unname(apply(to(chk$replicated), 2, stats::median)))
    expect_equal(one$upper, unname(apply(to(chk$replicated), 2, stats::quantile, 0.95)))
    expect_identical(p$labels$y, if (statistic == "linear") "Fst / (1 - Fst)" else "pairwise Fst")
  }
  expect_match(autoplot(chk)$labels$title, "Isolation by distance")
  expect_identical(facet_levels(autoplot(chk, distance = "environment", units = "x"), "distance"),
                   "environment (x)")
  # A distance of two values spreads its pairs side by side at each.
  spread <- Brannoquil:::bq_spread_ties(c(0, 1, 0, 1, 1))
  expect_equal(spread, c(-0.2 / 6, 1 - 0.05, 0.2 / 6, 1, 1.05))
  # The model of one distance: the other is drawn, marked.
  set.seed(4)
  one <- bq_run(bq_example$counts, bq_example$dist1, bq_example$dist2, nit = 30,
                model = "dist1", names = geo_env)
  lev <- facet_levels(autoplot(bq_ppc(one, draws = 10, seed = 1)), "distance")
  expect_identical(lev, c("geography", "environment - not in the model"))
  # The chain's picture of isolation by distance is the check's.
  expect_equal(autoplot(fit, type = "isolation", check = chk)$data, autoplot(chk)$data)
  expect_warning(old <- autoplot(fit, type = "correlation", check = chk), class = "bq_deprecated")
  expect_equal(old$data, autoplot(chk)$data)
})

test_that("the map draws the populations and a segment for each flagged pair", {
  fit <- autoplot_chains()
  chk <- bq_ppc(fit, draws = 30, seed = 1)
  # Two pairs made to fall outside their band, one each way.
  chk$pairs$observed[3] <- chk$pairs$q95[3] + 0.1
  chk$pairs$observed[7] <- chk$pairs$q05[7] / 2
  chk$pairs$observed[-c(3, 7)] <- (chk$pairs$q05 + chk$pairs$q95)[-c(3, 7)] / 2
  p <- autoplot(chk, type = "map")
  segs <- p$layers[[geom_layers(p, "GeomSegment")]]$data
  sites <- lonlat_sites()
  expect_identical(paste(segs$pop1, segs$pop2), paste(chk$pairs$pop1, chk$pairs$pop2)[c(3, 7)])
  expect_identical(as.character(segs$side), c("above", "below"))
  expect_equal(segs$x, unname(sites[chk$pairs$pop1[c(3, 7)], "lon"]))
  expect_equal(segs$yend, unname(sites[chk$pairs$pop2[c(3, 7)], "lat"]))
  expect_identical(p$data$pop, rownames(bq_example$coords))
  expect_length(geom_layers(p, "GeomText"), 1L)
  expect_identical(c(p$labels$x, p$labels$y), c("longitude (degrees)", "latitude (degrees)"))
  expect_match(p$labels$subtitle, "^2 of 66 pairs")
  # Without a check the chain's map draws the populations only.
  bare <- autoplot(fit, type = "map")
  expect_length(geom_layers(bare, "GeomSegment"), 0L)
  # Distances given as matrices carry no coordinates.
  set.seed(4)
  plain <- bq_run(bq_example$counts, bq_example$dist1, nit = 20)
  err <- expect_error(autoplot(plain, type = "map"), class = "bq_input_error")
  expect_identical(err$argument, "type")
  expect_match(conditionMessage(err), "coordinates")
})

test_that("the comparison names the models in full, best first, under a title", {
  cells <- cbind(both = c(-3.1, -2.0, -4.2, -3.3), dist1 = c(-3.2, -2.1, -4.3, -3.2),
                 none = c(-3.9, -2.6, -4.4, -3.9))
  cmp <- Brannoquil:::bq_comparison_table(cells, distances = c(dist1 = "geography",
                                                               dist2 = "environment"))
  p <- autoplot(cmp)
  expect_identical(rev(levels(p$data$label)),
                   c("geography + environment", "geography only",
                     "no distance (shared correlation)"))
  expect_match(p$labels$title, "distance model")
  expect_match(p$labels$x, "elpd difference")
  # Two paired standard errors each way, the best model at the top.
  bars <- built_data(p, "GeomErrorbarh")
  bars <- bars[order(bars$y), ]
  expect_equal(bars$xmax - bars$xmin, 4 * rev(ifelse(is.na(cmp$se_diff), 0, cmp$se_diff)))
})

test_that("plot() draws the autoplot() picture and returns it invisibly", {
  fit <- autoplot_chains()
  chk <- bq_ppc(fit, draws = 10, seed = 1)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  cases <- list(list(x = fit, args = list(type = "density")),
                list(x = fit$chains[[1]], args = list(type = "pairs")),
                list(x = chk, args = list(type = "observed")),
                list(x = bq_effects(fit), args = list()))
  for (case in cases) {
    drawn <- expect_invisible(do.call(plot, c(list(case$x), case$args)))
    expect_s3_class(drawn, "ggplot")
    expect_equal(drawn$data, do.call(autoplot, c(list(case$x), case$args))$data)
  }
})
