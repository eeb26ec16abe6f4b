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
# the pages it drew.
count_pages <- function(expr) {
  dir <- withr::local_tempdir()
  grDevices::pdf(file.path(dir, "page%03d.pdf"), onefile = FALSE)
  value <- tryCatch(force(expr), finally = grDevices::dev.off())
  list(pages = length(list.files(dir, pattern = "^page")), value = value)
}

panels_of <- function(p) levels(p$data$parameter)

test_that("every type draws every panel on one page, for one chain and several", {
  fits <- list(chain = plot_chain(), chains = plot_chains())
  for (name in names(fits)) {
    fit <- fits[[name]]
    # Five parameters, a panel each: a device that keeps one page keeps
    # them all.
    for (type in c("trace", "density", "pairs")) {
      drawn <- count_pages(plot(fit, type = type))
      expect_identical(drawn$pages, 1L, label = paste(name, type))
    }
    drawn <- count_pages(plot(fit))$value
    # A scale may be drawn on a log scale (see the tests of autoplot()).
    expect_match(panels_of(drawn),
                 "^(shape|scale\\[geography\\]|(log10 )?scale\\[environment\\]|power|nugget)$")
    expect_length(panels_of(drawn), 5L)
    pairs <- count_pages(plot(fit, type = "pairs"))$value
    expect_true(any(grepl("scale[environment]", levels(pairs$data$ypar), fixed = TRUE)))
    # Every pair of five parameters once.
    expect_identical(nrow(unique(pairs$data[c("xpar", "ypar")])), 10L)
    expect_identical(panels_of(count_pages(plot(fit, pars = "power", warmup = TRUE))$value),
                     "power")
    expect_identical(count_pages(plot(fit, type = "isolation"))$pages, 1L)
  }
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(fits$chains, burnin = 30))
  expect_true(all(plot(fits$chains, burnin = 30)$data$iteration > 30))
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
    list(args = list(type = "histogram"), arg = "type", msg = "trace.*density.*isolation"),
    list(args = list("scale1"), arg = "type", msg = "use `pars`"),
    list(args = list(warmup = NA), arg = "warmup", msg = "TRUE or FALSE"),
    list(args = list(type = "isolation", check = list()), arg = "check", msg = "bq_ppc")
  )
  for (case in cases) {
    err <- expect_error(do.call(plot, c(list(fit), case$args)), class = "bq_input_error")
    expect_identical(err$argument, case$arg)
    expect_match(conditionMessage(err), case$msg)
  }
  expect_identical(panels_of(plot(fit, pars = c("nugget", "shape"))), c("nugget", "shape"))
  expect_identical(panels_of(plot(fit, pars = c("scale2", "scale[geography]"))),
                   c("scale[environment]", "scale[geography]"))
  # The former name of pars still works.
  expect_warning(drawn <- plot(fit, which = "nugget"), class = "bq_deprecated")
  expect_identical(panels_of(drawn), "nugget")
})

test_that("isolation by distance shows the pairs' observed Fst, alike populations at 0", {
  # Two populations with the same counts are as alike as can be.
  fx <- run_fixture(npop = 5)
  for (l in seq_along(fx$counts)) fx$counts[[l]][2, ] <- fx$counts[[l]][1, ]
  set.seed(1)
  known <- c(scale1 = 0.4, power = 1.2, nugget = 0.3)
  fit <- bq_run(fx$counts, fx$dist1, nit = 10, update = "shape", start = known)
  seed <- .Random.seed
  p <- autoplot(fit, type = "isolation")
  # The check behind it is replicated with its own seed.
  expect_identical(.Random.seed, seed)
  obs <- p$data
  pair <- function(a, b) obs$observed[obs$pop1 == a & obs$pop2 == b]
  expect_equal(pair("pop1", "pop2"), 0)
  for (other in sprintf("pop%d", 3:5)) expect_equal(pair("pop1", other), pair("pop2", other))
  expect_false(isTRUE(all.equal(pair("pop1", "pop3"), pair("pop1", "pop4"))))
  expect_equal(obs$d, fx$dist1[cbind(match(obs$pop1, rownames(fx$dist1)),
                                     match(obs$pop2, rownames(fx$dist1)))])
  expect_true(all(obs$lower <= obs$median & obs$median <= obs$upper))
  expect_identical(levels(obs$distance), "dist1")
})

test_that("the pictures of the posterior need samples after the warm-up", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  warm <- plot_chain(nit = 10, warmup = 10)
  # A trace of nothing says why; a density or pairs of the warm-up is refused.
  expect_match(plot(warm)$layers[[1]]$aes_params$label, "warm-up")
  expect_error(plot(warm, type = "pairs"), "after it only", class = "bq_error")
  expect_error(plot(warm, type = "density", warmup = TRUE), "after it only", class = "bq_error")
  expect_identical(sort(unique(plot(warm, warmup = TRUE)$data$iteration)), as.numeric(1:10))

  set.seed(1)
  none <- bq_run(bq_example$counts, bq_example$dist1, nit = 10, model = "independent")
  expect_identical(panels_of(plot(none)), "shape")
  lev <- levels(autoplot(none, type = "isolation")$data$distance)
  expect_identical(lev, "dist1 - not in the model")
})
