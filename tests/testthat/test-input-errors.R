# Every bad input must stop in R with a bq_input_error whose message starts
# with the name of the argument at fault, before any compiled code runs.

data_cases <- function() {
  z <- fixture_counts()
  d <- fixture_dist()
  long <- fixture_long()
  with_value <- function(x, i, v) do.call(`[<-`, c(list(x), as.list(i), list(value = v)))
  list(
    # types
    "counts is text" = list(function() letters, "counts", "must be a populations x loci"),
    "counts is logical array" = list(function() array(TRUE, c(3, 2, 2)), "counts", "numeric"),
    "counts is a matrix" = list(function() z[, 1, ], "counts", "is a matrix"),
    "counts list of vectors" = list(function() list(A = 1:3), "counts", "locus 'A'"),
    "counts list empty" = list(function() list(), "counts", "empty list"),
    "long count is text" = list(function() transform(long, count = as.character(count)),
                                "counts", "numeric"),
    "long lacks columns" = list(function() long[, 1:3], "counts", "needs columns"),
    "long has no columns" = list(function() long[, 0], "counts", "has none"),
    "expression fails" = list(function() stop("no such file"), "counts",
                              "could not be evaluated: no such file"),
    # shapes
    "no populations" = list(function() z[0, , , drop = FALSE], "counts", "no populations"),
    "no loci" = list(function() z[, 0, , drop = FALSE], "counts", "no loci"),
    "no alleles" = list(function() z[, , 0, drop = FALSE], "counts", "no alleles"),
    "locus all NA" = list(function() with_value(z, list(1:3, 2, 1:3), NA), "counts",
                          "no alleles at locus 'B'"),
    "list rows differ" = list(function() list(A = z[, 1, ], B = z[1:2, 2, 1:2]), "counts",
                              "2 populations"),
    "list locus without alleles" = list(function() list(A = z[, 1, ], B = z[, 2, 0]),
                                        "counts", "no alleles"),
    "long has no rows" = list(function() long[0, ], "counts", "no rows"),
    "long duplicated row" = list(function() rbind(long, long[1, ]), "counts",
                                 "more than one row"),
    "long NA label" = list(function() with_value(long, list(2, "allele"), NA), "counts",
                           "missing allele label"),
    "duplicated population" = list(function() {
      dimnames(z)[[1]] <- c("P1", "P1", "P3")
      z
    }, "counts", "'P1' more than once"),
    # values
    "NA count" = list(function() with_value(z, 1, NA), "counts", "missing \\(NA\\) count"),
    "negative count" = list(function() with_value(z, 2, -1), "counts",
                            "negative count.*population 'P2'"),
    "fractional count" = list(function() with_value(z, 1, 0.5), "counts", "whole number"),
    "infinite count" = list(function() with_value(z, 1, Inf), "counts", "too large"),
    "huge count" = list(function() with_value(z, 1, 3e9), "counts", "too large"),
    "long NA count" = list(function() with_value(long, list(1, "count"), NA), "counts",
                           "missing \\(NA\\) count")
  )
}

test_that("malformed counts are rejected with the argument named", {
  for (case in names(data_cases())) {
    bad <- data_cases()[[case]]
    expect_input_error(Brannoquil:::bq_prepare_data(bad[[1]](), fixture_dist()),
                       bad[[2]], bad[[3]], case)
  }
})

test_that("an object that only claims to be from adegenet is rejected", {
  skip_if_not_installed("adegenet")
  expect_input_error(Brannoquil:::bq_prepare_data(structure(list(), class = "genpop"),
                                                  fixture_dist()),
                     "counts", "not a valid adegenet genpop", "fake genpop")
  no_pop <- adegenet::df2genind(data.frame(A = c("a1/a2", "a1/a1")), sep = "/")
  expect_input_error(Brannoquil:::bq_prepare_data(no_pop, fixture_dist()[1:2, 1:2]),
                     "counts", "without populations", "genind without populations")
})

test_that("malformed distances are rejected with the argument named", {
  d <- fixture_dist()
  covariates <- data.frame(temperature = c(8, 11, 9), rain = c(700, 1200, 900),
                           elevation = c(300, 20, 150), lat = c(45, 46, 47),
                           habitat = c("wood", "field", "wood"),
                           row.names = c("P1", "P2", "P3"))
  ways_out <- "bq_distance\\(\\).*bq_environment\\(\\)"
  bad <- function(i, v) {
    d[i] <- v
    d
  }
  cases <- list(
    "text" = list(letters, "numeric distance matrix"),
    "list" = list(list(d), "numeric distance matrix"),
    "logical" = list(d > 0, "numeric distance matrix"),
    "not square" = list(d[, 1:3, drop = FALSE][1:2, ], "square"),
    "wrong size" = list(d[1:2, 1:2], "3 populations"),
    "coordinates of wrong size" = list(fixture_coords()[1:2, ] + 1, "2 populations"),
    "coordinates with NA" = list(`[<-`(fixture_coords(), 1, NA), "missing"),
    "damaged dist object" = list(structure(c("3", "4", "5"), Size = 3L, class = "dist"),
                                 "damaged dist"),
    "data frame neither square nor of two columns" = list(
      data.frame(a = 1:3, b = 1:3, c = 1:3, d = 1:3), "square .* or have two columns"),
    "NA" = list(bad(2, NA), "finite"),
    "Inf" = list(bad(2, Inf), "finite"),
    "negative" = list(bad(c(2, 4), -1), "non-negative"),
    "nonzero diagonal" = list(bad(1, 1), "zero diagonal"),
    "asymmetric" = list(bad(2, 2), "symmetric"),
    "latitude beyond a pole" = list(cbind(lon = c(0, 1, 2), lat = c(0, 91, 0)), "latitude"),
    # Shapes that coordinates and covariates share: refused, never guessed.
    "two unnamed columns" = list(unname(fixture_coords()), ways_out),
    "two covariates" = list(covariates[c("temperature", "rain")], ways_out),
    "two covariates as a matrix" = list(as.matrix(covariates[c("temperature", "rain")]),
                                        ways_out),
    "one covariate" = list(covariates["temperature"], ways_out),
    "more covariates" = list(covariates, ways_out),
    "square table of covariates" = list(covariates[c("temperature", "rain", "elevation")],
                                        paste("rows are named 'P1', 'P2', 'P3' and its columns",
                                              "'temperature'.*", ways_out)),
    "covariates with a habitat" = list(covariates[c("rain", "habitat")], ways_out),
    "half a pair of coordinates" = list(covariates[c("lat", "rain")], "'lat'.*no longitude"),
    "a population in two rows" = list(`rownames<-`(fixture_coords(), c("P1", "P1", "P2")),
                                      "'P1' in more than one row.*`pop`"),
    "several distances" = list(bq_environment(covariates[c("temperature", "rain")]),
                               "holds 2 distances"),
    "other populations" = list(`dimnames<-`(d, list(c("P1", "P2", "Q"), c("P1", "P2", "Q"))),
                               "lacks 'P3'")
  )
  for (case in names(cases)) {
    expect_input_error(Brannoquil:::bq_prepare_data(fixture_counts(), cases[[case]][[1]]),
                       "dist1", cases[[case]][[2]], case)
    expect_input_error(Brannoquil:::bq_prepare_data(fixture_counts(), d, cases[[case]][[1]]),
                       "dist2", cases[[case]][[2]], case)
  }
  expect_input_error(Brannoquil:::bq_prepare_data(fixture_counts()), "dist1", "missing",
                     "no distance")
  expect_input_error(bq_distance(fixture_coords(), type = "sphere"), "type", "planar",
                     "unknown type")
})

test_that("coordinates out of range or at odds with `type` name the column at fault", {
  cases <- list(
    "latitude first, beyond a pole" = list(cbind(lat = c(0, -95), lon = c(0, 1)), NULL,
                                           "coords", "latitude \\(column 'lat'\\).*-95 in row 2"),
    "longitude beyond 360" = list(cbind(longitude = c(400, 1), lat = 0), NULL,
                                  "coords", "longitude \\(column 'longitude'\\)"),
    "degrees read as planar" = list(cbind(lat = 0:1, lon = 0:1), "planar",
                                    "type", "named as longitude and latitude"),
    "two pairs" = list(data.frame(x = 1:2, lon = 1:2), NULL, "coords", "both planar"),
    "two latitudes" = list(cbind(lat = 1:2, latitude = 1:2), NULL, "coords",
                           "more than one latitude")
  )
  for (case in names(cases)) {
    cs <- cases[[case]]
    expect_input_error(bq_distance(cs[[1]], cs[[2]]), cs[[3]], cs[[4]], case)
  }
})

test_that("malformed settings are rejected with the argument named", {
  data <- fixture_data()
  settings <- function(...) {
    withr::with_options(list(Brannoquil.warn_mixing = FALSE),
                        Brannoquil:::bq_prepare_settings(data, ...))
  }
  cases <- list(
    "nit missing" = list(list(), "nit", "missing"),
    "nit text" = list(list(nit = "10"), "nit", "single number"),
    "nit vector" = list(list(nit = c(10, 20)), "nit", "single number"),
    "nit negative" = list(list(nit = -1), "nit", "at least 0"),
    "nit fractional" = list(list(nit = 10.5), "nit", "whole number"),
    "nit NA" = list(list(nit = NA_real_), "nit", "whole number"),
    "nit beyond 32 bits" = list(list(nit = 2^31), "nit", "at most"),
    "thin zero" = list(list(nit = 10, thin = 0), "thin", "at least 1"),
    "thin Inf" = list(list(nit = 10, thin = Inf), "thin", "whole number"),
    "model unknown" = list(list(nit = 10, model = "geo"), "model", "one of"),
    "model needs dist2" = list(list(nit = 10, model = "both"), "model", "dist2"),
    "start unnamed" = list(list(nit = 10, start = c(1, 2)), "start", "name every value"),
    "start unknown name" = list(list(nit = 10, start = c(shap = 1)), "start", "unknown parameter 'shap'"),
    "start text" = list(list(nit = 10, start = c(shape = "1")), "start", "named numeric"),
    "start repeated" = list(list(nit = 10, start = c(shape = 1, shape = 2)), "start", "more than once"),
    "start above bound" = list(list(nit = 10, start = c(shape = 11)), "start", "shape is 11"),
    "start zero shape" = list(list(nit = 10, start = c(shape = 0)), "start", "shape is 0"),
    "start negative nugget" = list(list(nit = 10, start = c(nugget = -0.1)), "start", "nugget"),
    "start NA" = list(list(nit = 10, start = c(power = NA_real_)), "start", "power is NA"),
    "start above user bound" = list(list(nit = 10, start = c(scale1 = 2), bounds = c(scale1 = 1),
                                         prior = "scale"), "start", "scale1 is 2"),
    "start below shortest scale" = list(list(nit = 10, start = c(scale1 = 0.5),
                                             bounds = c(scale1 = 1)), "start", "scale1 is 0.5"),
    "bound negative" = list(list(nit = 10, bounds = c(scale1 = -1)), "bounds", "scale1"),
    "bound infinite" = list(list(nit = 10, bounds = c(shape = Inf)), "bounds", "finite"),
    "power bound above 2" = list(list(nit = 10, bounds = c(power = 3)), "bounds", "at most 2"),
    "nugget bound above 1" = list(list(nit = 10, bounds = c(nugget = 2)), "bounds", "at most 1"),
    "update unknown" = list(list(nit = 10, update = "rate"), "update", "unknown parameter 'rate'"),
    "update unused" = list(list(nit = 10, update = "scale2"), "update", "does not use"),
    "update not text" = list(list(nit = 10, update = 1:2), "update", "character"),
        "samples too many" = list(list(nit = 1e9, thin = 2), "thin", "more than the"),
    "samples too big" = list(list(nit = 1e8), "nit", "GB")
  )
  for (case in names(cases)) {
    bad <- cases[[case]]
    expect_input_error(do.call(settings, bad[[1]]), bad[[2]], bad[[3]], case)
  }
})

test_that("sizes that could not be allocated are refused before allocation", {
  # 40000 rows naming 40000 populations and 40000 loci would need 1.6e9
  # count cells.
  n <- 40000
  long <- data.frame(population = seq_len(n), locus = seq_len(n), allele = 1L, count = 1L)
  expect_input_error(Brannoquil:::bq_prepare_data(long, matrix(0, 1, 1)), "counts",
                     "GB|elements", "sparse long counts")
  expect_input_error(bq_distance(cbind(seq_len(1e5), 0)), "coords", "GB|elements",
                     "many coordinates")
})
