local_run_options()

geo_env <- c("geography", "environment")

plot_chain <- function(nit = 40, ...) {
  set.seed(5)
  bq_run(bq_example$counts, bq_example$dist1, bq_example$dist2, nit = nit,
         names = geo_env, ...)
}

plot_chains <- function(nit = 40, ...) {
  bq_chains(bq_example$counts, bq_example$dist1, bq_example$dist2, chains = 2,
            nit = nit, seed = 2, names = geo_env, ...)
}

# Draws `expr` to a pdf device that writes one file per page, and counts
# the pages and the panels (plot.new calls) it drew.
count_pages <- function(expr) {
  dir <- withr::local_tempdir()
  panels <- 0L
  old <- getHook("plot.new")
  setHook("plot.new", function() panels <<- panels + 1L)
  on.exit(setHook("plot.new", old, "replace"), add = TRUE)
  grDevices::pdf(file.path(dir, "page%03d.pdf"), onefile = FALSE)
  value <- tryCatch(force(expr), finally = grDevices::dev.off())
  list(pages = length(list.files(dir, pattern = "^page")), panels = panels, value = value)
}

test_that("every type draws every panel on one page, for one chain and several", {
  fits <- list(chain = plot_chain(), chains = plot_chains())
  for (name in names(fits)) {
    fit <- fits[[name]]
    drawn <- count_pages(plot(fit))
    # Five parameters, a trace and a density each: a device that keeps one
    # page keeps them all.
    expect_identical(drawn$pages, 1L, label = name)
    expect_identical(drawn$panels, 10L, label = name)
    expect_identical(drawn$value$titles[3:4],
                     c("Trace of scale[geography]", "Density of scale[geography]"))
    expect_identical(count_pages(plot(fit, type = "correlation"))$pages, 1L)
    pairs <- count_pages(plot(fit, type = "pairs"))
    expect_identical(pairs$pages, 1L)
    expect_identical(pairs$value$labels[["scale[environment]"]], "scale[environment]")
    expect_identical(count_pages(plot(fit, pars = "power", warmup = TRUE))$panels, 2L)
  }
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(fits$chains, burnin = 30))
})

test_that("pars and type are checked and named", {
  fit <- plot_chain(nit = 10)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  cases <- list(
    list(args = list(pars = "scale3"), arg = "pars",
         msg = "shape, scale\\[geography\\], scale\\[environment\\], power, nugget.*scale3"),
    list(args = list(pars = 2), arg = "pars", msg = "double"),
    list(args = list(type = "pairs", pars = "power"), arg = "pars", msg = "at least two"),
    list(args = list(type = "density"), arg = "type", msg = "trace"),
    list(args = list("scale1"), arg = "type", msg = "use `pars`"),
    list(args = list(warmup = NA), arg = "warmup", msg = "TRUE or FALSE")
  )
  for (case in cases) {
    err <- expect_error(do.call(plot, c(list(fit), case$args)), class = "bq_input_error")
    expect_identical(err$argument, case$arg)
    expect_match(conditionMessage(err), case$msg)
  }
  expect_identical(plot(fit, pars = c("nugget", "shape"))$pars, c("nugget", "shape"))
  # The former name of pars still works.
  expect_warning(drawn <- plot(fit, which = "nugget"), class = "bq_deprecated")
  expect_identical(drawn$pars, "nugget")
})

test_that("the correlation plot draws the fitted curve through bq_effects and the pairs' similarity", {
  fits <- plot_chains()
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  drawn <- plot(fits, type = "correlation")
  e <- bq_effects(fits)
  for (name in geo_env) {
    rows <- e[e$quantity == "correlation" & e$distance == name, ]
    curve <- drawn$curves[drawn$curves$distance == name, ]
    expect_equal(curve$median[match(rows$at, curve$d)], rows[["50%"]], label = name)
    expect_true(all(curve$lower <= curve$median & curve$median <= curve$upper))
    expect_equal(range(curve$d), c(0, max(bq_example[[if (name == "geography") "dist1" else "dist2"]])))
  }
  expect_identical(drawn$xlab, geo_env)
  expect_identical(drawn$titles, c("Correlation against geography (environment held at 0)",
                                   "Correlation against environment (geography held at 0)"))
  expect_identical(nrow(drawn$points), 2L * 66L)
  first <- drawn$points[drawn$points$distance == "environment", ][1, ]
  expect_equal(first$d, bq_example$dist2[first$pop1, first$pop2])

  # Two populations with the same counts are as alike as can be.
  fx <- run_fixture(npop = 5)
  for (l in seq_along(fx$counts)) fx$counts[[l]][2, ] <- fx$counts[[l]][1, ]
  set.seed(1)
  known <- c(scale1 = 0.4, power = 1.2, nugget = 0.3)
  fit <- bq_run(fx$counts, fx$dist1, nit = 10, update = "shape", start = known)
  drawn <- plot(fit, type = "correlation")
  sim <- drawn$points$similarity
  pair <- function(a, b) sim[drawn$points$pop1 == a & drawn$points$pop2 == b]
  expect_equal(pair("pop1", "pop2"), 1)
  for (other in sprintf("pop%d", 3:5)) expect_equal(pair("pop1", other), pair("pop2", other))
  expect_false(isTRUE(all.equal(pair("pop1", "pop3"), pair("pop1", "pop4"))))
  # Fixed covariance parameters: one curve, no band.
  expect_equal(drawn$curves$median, 0.7 * exp(-(drawn$curves$d / 0.4)^1.2))
  expect_equal(drawn$curves$lower, drawn$curves$upper)
  expect_identical(drawn$titles, "Correlation against dist1")
})

test_that("the pictures of the posterior need samples after the warm-up", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  warm <- plot_chain(nit = 10, warmup = 10)
  expect_identical(plot(warm)$titles, character(0))
  err <- expect_error(plot(warm, type = "pairs"), class = "bq_input_error")
  expect_identical(err$argument, "warmup")
  expect_identical(plot(warm, type = "pairs", warmup = TRUE)$type, "pairs")

  set.seed(1)
  none <- bq_run(bq_example$counts, bq_example$dist1, nit = 10, model = "independent")
  err <- expect_error(plot(none, type = "correlation"), class = "bq_input_error")
  expect_identical(err$argument, "type")
  expect_match(conditionMessage(err), "no distance")
  expect_identical(plot(none)$titles, c("Trace of shape", "Density of shape"))
})
