# Distances from per-population covariates: standardised differences,
# category mismatches and a geographic distance from coordinate columns.

# Four sites; temperature 2, 4, 6, 8 has mean 5 and sd sqrt(20 / 3).
sites <- function() {
  data.frame(temperature = c(2, 4, 6, 8), rain = c(500, 900, 700, 1300),
             habitat = factor(c("wood", "wood", "field", "marsh")),
             grazed = c(TRUE, FALSE, TRUE, TRUE),
             row.names = c("S1", "S2", "S3", "S4"))
}

pairs_matrix <- function(upper, pops) {
  d <- matrix(0, length(pops), length(pops), dimnames = list(pops, pops))
  d[upper.tri(d)] <- upper
  d + t(d)
}

test_that("a covariate table gives the distances computed by hand", {
  env <- bq_environment(sites())
  expect_s3_class(env, "bq_distances")
  expect_identical(names(env), c("temperature", "rain", "habitat", "grazed"))
  pops <- c("S1", "S2", "S3", "S4")
  # Upper triangles in column order: (1,2), (1,3), (2,3), (1,4), (2,4), (3,4).
  expect_equal(env$temperature, pairs_matrix(c(2, 4, 2, 6, 4, 2) / sqrt(20 / 3), pops))
  # rain: mean 850, sd sqrt((350^2 + 50^2 + 150^2 + 450^2) / 3).
  expect_equal(env$rain, pairs_matrix(c(400, 200, 200, 800, 400, 600) /
                                        sqrt(350000 / 3), pops))
  expect_identical(env$habitat, pairs_matrix(c(0, 1, 1, 1, 1, 1), pops))
  expect_identical(env$grazed, pairs_matrix(c(1, 0, 1, 0, 1, 0), pops))
  for (d in env) expect_identical(d, t(d))

  # Standardised, a variable in other units gives the same distance.
  fahrenheit <- sites()
  fahrenheit$temperature <- fahrenheit$temperature * 1.8 + 32
  expect_equal(bq_environment(fahrenheit)$temperature, env$temperature)
  # Text is a category as a factor is.
  text <- sites()
  text$habitat <- as.character(text$habitat)
  expect_identical(bq_environment(text)$habitat, env$habitat)
})

test_that("combine = \"euclidean\" gives one distance over the numeric columns", {
  separate <- bq_environment(sites())
  joint <- bq_environment(sites(), combine = "euclidean")
  expect_identical(names(joint), c("environment", "habitat", "grazed"))
  expect_equal(joint$environment, sqrt(separate$temperature^2 + separate$rain^2))
  expect_identical(joint$habitat, separate$habitat)
  expect_match(attr(joint, "about")[["environment"]], "temperature, rain")
})

test_that("rows are matched to populations by name, in any order", {
  reference <- bq_environment(sites())
  shuffled <- sites()[c(3, 1, 4, 2), ]
  got <- bq_environment(shuffled)
  expect_identical(rownames(got$temperature), c("S3", "S1", "S4", "S2"))
  for (v in names(reference)) {
    expect_equal(got[[v]][rownames(reference[[v]]), rownames(reference[[v]])], reference[[v]],
                 label = v)
  }
  # A column may name the populations instead of the row names.
  by_column <- cbind(site = rownames(shuffled), shuffled)
  rownames(by_column) <- NULL
  expect_equal(unclass(bq_environment(by_column, population = "site")), unclass(got))

  # Named, the distances are reordered to the populations of the counts.
  covariates <- data.frame(t = c(5, 1, 2), row.names = c("P3", "P1", "P2"))
  d <- Brannoquil:::bq_prepare_data(fixture_counts(), bq_environment(covariates))$dist1
  expect_equal(d, pairs_matrix(c(1, 4, 3) / stats::sd(c(1, 2, 5)), c("P1", "P2", "P3")))
})

test_that("coordinate columns give one geographic distance, not standardised", {
  table <- cbind(sites(), lat = c(0, 0, 90, 0), lon = c(100, 101, 100, 102))
  env <- bq_environment(table)
  expect_identical(names(env), c("geography", "temperature", "rain", "habitat", "grazed"))
  expect_equal(env$geography, bq_distance(table[c("lon", "lat")]))
  expect_equal(env$geography["S1", "S2"], pi * 6371.0088 / 180)
  expect_match(attr(env, "about")[["geography"]], "great-circle distance in km")
  planar <- bq_environment(cbind(sites(), Y = c(0, 0, 4, 4), X = c(0, 3, 0, 3)))
  expect_equal(planar$geography["S2", "S3"], 5)
})

test_that("tables bq_environment() cannot read are refused with the place named", {
  s <- sites()
  with_na <- `[<-`(s, 3, "rain", NA)
  unnamed <- `rownames<-`(s, NULL)
  cases <- list(
    "missing value" = list(list(with_na), "df",
                           "missing value in column 'rain' for population 'S3' \\(row 3\\)"),
    "constant column" = list(list(cbind(s, depth = 4)), "df", "'depth' that is 4 for every"),
    "single category" = list(list(cbind(s, soil = "clay")), "df", "'soil' that is clay"),
    "no population names" = list(list(unnamed), "df", "row names.*`population`"),
    "unknown population column" = list(list(s, population = "site"), "population", "must name"),
    "repeated population" = list(list(cbind(s, site = c("a", "a", "b", "c")), population = "site"),
                                 "df", "'a' more than once"),
    "dates" = list(list(cbind(s, when = as.Date("2020-01-01") + 0:3)), "df", "'when'"),
    "half a pair of coordinates" = list(list(cbind(s, latitude = 1:4)), "df", "no longitude"),
    "name taken by coordinates" = list(list(cbind(s, x = 1:4, y = 4:1, geography = 1:4)),
                                       "df", "'geography'.*rename"),
    "one population" = list(list(s[1, ]), "df", "at least two"),
    "not a table" = list(list(1:4), "df", "must be a data frame"),
    "unknown combination" = list(list(s, combine = "mean"), "combine", "euclidean"),
    "extra argument" = list(list(s, "euclidean", "site"), "...", "must be empty")
  )
  for (case in names(cases)) {
    cs <- cases[[case]]
    expect_input_error(do.call(bq_environment, cs[[1]]), cs[[2]], cs[[3]], case)
  }
})

test_that("correlations between distances are reported and strong ones flagged", {
  pops <- c("a", "b", "c", "d", "e")
  # Orthonormal centred directions over the 10 pairs: b is built to have a
  # correlation of exactly 0.95 with a, and c none with either.
  basis <- qr.Q(qr(cbind(1, withr::with_seed(1, matrix(stats::rnorm(30), 10)))))[, 2:4]
  upper <- list(a = basis[, 1], b = 0.95 * basis[, 1] + sqrt(1 - 0.95^2) * basis[, 2],
                c = basis[, 3])
  dists <- lapply(upper, function(u) pairs_matrix(u + 1, pops))
  r <- bq_distance_correlations(dists)
  expect_equal(r, matrix(c(1, 0.95, 0, 0.95, 1, 0, 0, 0, 1), 3,
                         dimnames = list(names(dists), names(dists))))
  # Matched by population names, whatever their order.
  shuffled <- dists
  shuffled$b <- shuffled$b[5:1, 5:1]
  expect_equal(bq_distance_correlations(shuffled), r)
  # A distance the same for every pair correlates with nothing.
  flat <- bq_distance_correlations(list(a = dists$a, flat = pairs_matrix(rep(2, 10), pops)))
  expect_identical(flat[1, 2], NA_real_)

  x <- Brannoquil:::bq_new_distances(dists, c(a = "first", b = "second", c = "third"))
  out <- paste(utils::capture.output(print(x)), collapse = "\n")
  expect_match(out, "3 distances between 5 populations")
  expect_match(out, "b +second")
  expect_match(out, "Hard to separate \\(\\|r\\| > 0.7\\):\n  a and b: 0.95$")
  expect_identical(names(x["b"]), "b")
  expect_identical(attr(x["b"], "about"), c(b = "second"))

  expect_input_error(bq_distance_correlations(list(dists$a, dists$a[1:3, 1:3])), "distances",
                     "same populations", "different sizes")
  expect_input_error(bq_distance_correlations(dists["a"]), "distances", "two or more",
                     "one distance")
})

test_that("microbov breeds give species and country mismatches that a chain matches by name", {
  skip_if_not_installed("adegenet")
  env <- new.env()
  utils::data("microbov", package = "adegenet", envir = env)
  other <- env$microbov@other
  breeds <- unique(data.frame(breed = other$breed, species = other$spe, country = other$coun))
  # In reverse, so that only the names can put them in the order of the counts.
  distances <- bq_environment(breeds[rev(seq_len(nrow(breeds))), ], population = "breed")
  expect_identical(names(distances), c("species", "country"))
  counts <- adegenet::genind2genpop(env$microbov, pop = other$breed, quiet = TRUE)
  d <- Brannoquil:::bq_prepare_data(counts, distances["species"], distances["country"])
  expect_setequal(d$pops, levels(other$breed))
  expect_identical(rownames(d$dist1), d$pops)
  # Zebu and Borgou are both Bos indicus from Africa; Salers a French taurine.
  expect_identical(d$dist1[c("Zebu", "Salers"), "Borgou"], c(Zebu = 0, Salers = 1))
  expect_identical(d$dist2[c("Zebu", "Salers"), "Borgou"], c(Zebu = 0, Salers = 1))
})
