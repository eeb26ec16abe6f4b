test_that("an array gives counts, allele numbers and names with zero padding", {
  d <- fixture_data()
  expect_s3_class(d, "bq_data")
  expect_identical(d$nal, c(3L, 2L))
  expect_identical(c(d$npop, d$nloc, d$nalmax), c(3L, 2L, 3L))
  expect_identical(d$z[, "B" == d$loci, 3], c(0L, 0L, 0L))
  expect_identical(d$z[, 1, 2], c(3L, 0L, 1L))
  expect_type(d$z, "integer")
  expect_identical(d$alleles, list(c("a1", "a2", "a3"), c("a1", "a2")))
  expect_identical(d$pops, c("P1", "P2", "P3"))
  expect_null(d$dist2)
})

test_that("every form of counts gives the same data as the array", {
  reference <- fixture_data()
  forms <- list(list = fixture_list(), long = fixture_long())
  for (form in names(forms)) {
    expect_identical(Brannoquil:::bq_prepare_data(forms[[form]], fixture_dist()),
                     reference, label = form)
  }
})

test_that("list rows are matched by population name, not position", {
  counts <- fixture_list()
  counts$B <- counts$B[c(3, 1, 2), ]
  expect_identical(Brannoquil:::bq_prepare_data(counts, fixture_dist()), fixture_data())
})

test_that("long data frames take factor level order and any column names by position", {
  long <- fixture_long()
  long$population <- factor(long$population, levels = c("P3", "P1", "P2"))
  d <- Brannoquil:::bq_prepare_data(long, fixture_dist())
  expect_identical(d$pops, c("P3", "P1", "P2"))
  expect_identical(d$z[1, , ], fixture_data()$z[3, , ])
  expect_identical(d$dist1["P3", "P2"], 5)

  unnamed <- fixture_long()
  names(unnamed) <- c("where", "marker", "variant", "n_copies")
  expect_identical(Brannoquil:::bq_prepare_data(unnamed, fixture_dist()), fixture_data())
})

test_that("adegenet genpop and genind objects give the same data as the array", {
  skip_if_not_installed("adegenet")
  z <- fixture_counts()
  tab <- cbind(z[, "A", ], z[, "B", 1:2])
  colnames(tab) <- c("A.a1", "A.a2", "A.a3", "B.a1", "B.a2")
  gp <- adegenet::genpop(tab, ploidy = 2L, type = "codom")
  expect_identical(Brannoquil:::bq_prepare_data(gp, fixture_dist()), fixture_data())

  # Two diploid individuals in P1 and one in P2, pooled by population.
  ind <- adegenet::df2genind(data.frame(A = c("a1/a2", "a1/a1", "a2/a3"),
                                        B = c("b1/b1", "b2/b1", "b2/b2")),
                             sep = "/", pop = c("P1", "P1", "P2"))
  d <- Brannoquil:::bq_prepare_data(ind, fixture_dist()[1:2, 1:2])
  expect_identical(d$z[, 1, ], matrix(c(3L, 0L, 1L, 1L, 0L, 1L), 2))
  expect_identical(d$z[, 2, 1:2], matrix(c(3L, 0L, 1L, 2L), 2))
})

test_that("distances may be a matrix, a data frame, a dist object or coordinates", {
  reference <- fixture_data()$dist1
  xy <- fixture_coords()
  named_xy <- `rownames<-`(xy, c("P1", "P2", "P3"))
  csv <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(fixture_dist(), csv)
  forms <- list(matrix = fixture_dist(), dist = stats::as.dist(fixture_dist()),
                coordinates = named_xy, coordinates_frame = as.data.frame(named_xy),
                square_frame = as.data.frame(fixture_dist()),
                read_csv = utils::read.csv(csv, row.names = 1),
                # Matched by position, as they name no population.
                unnamed_coordinates = xy, unnamed_coordinates_frame = as.data.frame(xy),
                integer = `storage.mode<-`(unname(fixture_dist()), "integer"),
                unlabelled_dist = stats::dist(xy))
  for (form in names(forms)) {
    got <- collect_conditions(
      Brannoquil:::bq_prepare_data(fixture_counts(), forms[[form]], forms[[form]]))
    expect_identical(got$value$dist1, reference, label = form)
    expect_identical(got$value$dist2, reference, label = form)
    expect_identical(count_class(got, "bq_position_message"),
                     if (startsWith(form, "unnamed") || form %in% c("integer", "unlabelled_dist")) 2L
                     else 0L, label = form)
  }
})

test_that("named distances are reordered to the populations of the counts", {
  shuffled <- fixture_dist()[c(3, 1, 2), c(3, 1, 2)]
  expect_identical(Brannoquil:::bq_prepare_data(fixture_counts(), shuffled), fixture_data())

  # Counts without names take the populations of the distance matrix; a
  # second matrix is then matched to them by name too.
  counts <- fixture_counts()
  dimnames(counts)[1] <- list(NULL)
  d <- Brannoquil:::bq_prepare_data(counts, fixture_dist(), shuffled)
  expect_identical(d$pops, c("P1", "P2", "P3"))
  expect_identical(d$dist2, fixture_dist())
})

test_that("only the upper triangle within rounding may differ from the lower", {
  d <- fixture_dist()
  d[2, 1] <- 3 * (1 + 1e-15)
  got <- Brannoquil:::bq_prepare_data(fixture_counts(), d)$dist1
  expect_identical(got[2, 1], got[1, 2])
})

test_that("bq_distance gives planar and great-circle distances", {
  expect_equal(bq_distance(fixture_coords()), unname(fixture_dist()))
  # One degree of longitude on the equator, and pole to pole.
  lonlat <- rbind(a = c(0, 0), b = c(1, 0), n = c(0, 90), s = c(0, -90))
  d <- bq_distance(lonlat, type = "lonlat")
  radius <- 6371.0088
  expect_equal(d["a", "b"], 2 * pi * radius / 360)
  expect_equal(d["n", "s"], pi * radius)
  expect_identical(d, t(d))
  expect_identical(unname(diag(d)), rep(0, 4))
})

test_that("coordinate columns named lon/lat are read as degrees", {
  lonlat <- cbind(lon = c(0, 1, 0), lat = c(0, 0, 1))
  rownames(lonlat) <- c("P1", "P2", "P3")
  d <- Brannoquil:::bq_prepare_data(fixture_counts(), lonlat)$dist1
  expect_equal(unname(d), unname(bq_distance(lonlat, "lonlat")))
  expect_gt(d[1, 2], 100)
})

test_that("coordinates are recognised by their column names in any order and case", {
  radius <- 6371.0088
  # Longitudes of 100 and 101 degrees cannot pass for latitudes, so a table
  # read in the wrong order fails rather than giving other distances.
  lon <- c(100, 101, 100)
  lat <- c(0, 0, 90)
  km <- matrix(c(0, 1, 90,  1, 0, 90,  90, 90, 0) * pi * radius / 180, 3,
               dimnames = dimnames(fixture_dist()))
  xy <- fixture_coords()
  cases <- list(
    "x, y" = list(cbind(x = xy[, 1], y = xy[, 2]), fixture_dist()),
    "y, x" = list(cbind(y = xy[, 2], x = xy[, 1]), fixture_dist()),
    "X, Y" = list(cbind(X = xy[, 1], Y = xy[, 2]), fixture_dist()),
    "lon, lat" = list(cbind(lon = lon, lat = lat), km),
    "lat, lon" = list(cbind(lat = lat, lon = lon), km),
    "Latitude, LONG" = list(cbind(Latitude = lat, LONG = lon), km),
    "lng, latitude" = list(cbind(lng = lon, latitude = lat), km))
  for (case in names(cases)) {
    coords <- `rownames<-`(cases[[case]][[1]], c("P1", "P2", "P3"))
    expected <- cases[[case]][[2]]
    expect_equal(bq_distance(coords), expected, label = case)
    for (form in list(coords, as.data.frame(coords))) {
      expect_equal(Brannoquil:::bq_prepare_data(fixture_counts(), form)$dist1, expected,
                   label = case)
    }
  }
  # Columns named x and y may hold degrees when asked (sf::st_coordinates()
  # names them X and Y); unnamed columns are read in their order.
  expect_equal(bq_distance(cbind(X = lon, Y = lat), "lonlat"), unname(km))
  expect_equal(bq_distance(cbind(lon, lat), "lonlat"), unname(km))
})

test_that("coordinates of individuals are averaged per population", {
  ind <- rbind(c(0, 0), c(2, 0), c(3, 4), c(-1, 4), c(1, 4))
  colnames(ind) <- c("x", "y")
  pop <- factor(c("b", "b", "a", "a", "a"), levels = c("b", "a"))
  expect_message(d <- bq_distance(ind, pop = pop),
                 "5 individuals into 2 populations", class = "bq_average_message")
  # b averages to (1, 0), a to (1, 4), in the order of the levels.
  expect_equal(d, matrix(c(0, 4, 4, 0), 2, dimnames = list(c("b", "a"), c("b", "a"))))

  # Across the date line the mean lies on it, half the Earth away from
  # longitude 0; averaging the degrees would put it at longitude 0.
  ll <- cbind(lon = c(179, -179, 0), lat = c(0, 0, 0))
  d <- suppressMessages(bq_distance(ll, pop = c("fiji", "fiji", "gulf")))
  expect_equal(d["fiji", "gulf"], pi * 6371.0088)

  # Without `pop`, a population in two rows is refused, and `pop` named.
  named <- `rownames<-`(ind, c("b", "b", "a", "a", "a"))
  expect_input_error(bq_distance(named), "coords", "more than one row.*`pop`", "no pop")
  expect_input_error(Brannoquil:::bq_prepare_data(fixture_counts()[1:2, , ], named),
                     "dist1", "'b' in more than one row.*`pop`", "distance argument")
  expect_input_error(bq_distance(ind, pop = c("a", "b")), "pop", "one population per row",
                     "pop too short")
  expect_input_error(bq_distance(cbind(lon = c(0, 180), lat = 0), pop = c("p", "p")), "pop",
                     "cancel out", "antipodal individuals")
})

test_that("per-individual coordinates of nancycats average to the populations' own", {
  skip_if_not_installed("adegenet")
  env <- new.env()
  utils::data("nancycats", package = "adegenet", envir = env)
  cats <- env$nancycats
  pop <- adegenet::pop(cats)
  xy <- cats@other$xy
  # Each cat a few units off its population's position, the offsets of a
  # population summing to zero.
  offsets <- withr::with_seed(3, matrix(stats::rnorm(2 * length(pop)), ncol = 2))
  offsets <- offsets - rowsum(offsets, pop)[as.character(pop), ] / as.vector(table(pop)[pop])
  ind <- xy[as.character(pop), ] + offsets
  expect_message(d <- bq_distance(ind, pop = pop),
                 sprintf("%d individuals into %d populations", length(pop), nrow(xy)))
  expect_equal(d, bq_distance(xy))
})

test_that("a bq_distances object of one distance is a distance argument", {
  covariates <- data.frame(t = c(1, 2, 4), h = c("a", "a", "b"),
                           row.names = c("P3", "P1", "P2"))
  env <- bq_environment(covariates)
  d <- Brannoquil:::bq_prepare_data(fixture_counts(), env["t"], env["h"])
  expect_equal(d$dist1, env$t[c("P1", "P2", "P3"), c("P1", "P2", "P3")])
  expect_identical(d$dist2["P1", ], c(P1 = 0, P2 = 1, P3 = 0))
})

test_that("sf points give great-circle or planar distances after their CRS", {
  skip_if_not_installed("sf")
  ll <- data.frame(lon = c(100, 101, 100), lat = c(0, 0, 90), row.names = c("P1", "P2", "P3"))
  pts <- sf::st_as_sf(cbind(ll, site = rownames(ll))[3:1, ], coords = c("lon", "lat"),
                      crs = 4326)
  # sf numbers rows it makes or subsets, and numbers name no population; a
  # column may name them instead.
  expect_null(rownames(bq_distance(`rownames<-`(pts, NULL))))
  expect_equal(bq_distance(pts, pop = pts$site), bq_distance(ll)[3:1, 3:1])
  rownames(pts) <- rownames(ll)[3:1]
  expect_equal(Brannoquil:::bq_prepare_data(fixture_counts(), pts)$dist1, bq_distance(ll))
  # A projected CRS gives planar distances in its units, metres here.
  projected <- sf::st_transform(pts[2:3, ], 32647)
  m <- sf::st_coordinates(projected)
  expect_equal(bq_distance(projected)[1, 2], sqrt(sum((m[1, ] - m[2, ])^2)))
  expect_equal(bq_distance(projected)[1, 2], 111e3, tolerance = 0.01)
  expect_input_error(bq_distance(sf::st_buffer(projected, 10)), "coords", "POLYGON",
                     "polygons")
  expect_input_error(bq_distance(pts, type = "planar"), "type", "geographic", "type against CRS")
})

test_that("settings follow the distances given and document defaults", {
  withr::local_options(Brannoquil.warn_mixing = FALSE)
  one <- Brannoquil:::bq_prepare_settings(prior = "scale", fixture_data(), nit = 1e6, thin = 10)
  expect_identical(one$modtype, 2L)
  expect_identical(one$updpar, c(1L, 1L, 0L, 1L, 1L))
  expect_identical(one$par, c(shape = 1, scale1 = 4, scale2 = 1, power = 1, nugget = 0.1))
  expect_identical(one$bounds, c(shape = 10, scale1 = 15, scale2 = 10, power = 2, nugget = 1))
  expect_identical(c(one$nit, one$thin), c(1000000L, 10L))

  env <- matrix(c(0, 1, 1, 1, 0, 1, 1, 1, 0), 3, dimnames = dimnames(fixture_dist()))
  both <- Brannoquil:::bq_prepare_settings(prior = "scale", fixture_data(env), nit = 1e6)
  expect_identical(both$modtype, 1L)
  expect_identical(both$updpar, rep(1L, 5))
  expect_identical(both$par[["scale2"]], 1)
  only2 <- Brannoquil:::bq_prepare_settings(prior = "scale", fixture_data(env), nit = 1e6, model = "dist2")
  expect_identical(c(only2$modtype, only2$updpar), c(3L, 1L, 0L, 1L, 1L, 1L))
})

test_that("given starts, bounds and updates override the defaults", {
  withr::local_options(Brannoquil.warn_mixing = FALSE)
  s <- Brannoquil:::bq_prepare_settings(
    fixture_data(), nit = 1e6, start = list(shape = 2, nugget = 0), prior = "scale",
    bounds = c(scale1 = 1), update = c("shape", "power"))
  expect_identical(s$par[c("shape", "nugget")], c(shape = 2, nugget = 0))
  # The default scale1 start (4) would lie above the chosen bound.
  expect_identical(s$par[["scale1"]], 0.5)
  expect_identical(s$updpar, c(1L, 0L, 0L, 1L, 0L))
  none <- Brannoquil:::bq_prepare_settings(prior = "scale", fixture_data(), nit = 10, update = character(0))
  expect_identical(none$updpar, rep(0L, 5))
})

test_that("a chain too short to cross its prior ranges is warned about", {
  expect_warning(
    Brannoquil:::bq_prepare_settings(fixture_data(), nit = 500, update = "shape",
                                     sampler = "fixed"),
    class = "bq_mixing_warning", regexp = "shape")
  # Steps just under 0.01 never reach 10 in 1000 iterations; 1001 do.
  expect_warning(
    Brannoquil:::bq_prepare_settings(fixture_data(), nit = 1000, update = "shape",
                                     sampler = "fixed"),
    class = "bq_mixing_warning")
  expect_no_warning(
    Brannoquil:::bq_prepare_settings(fixture_data(), nit = 1001, update = "shape",
                                     sampler = "fixed"))
  expect_no_warning(Brannoquil:::bq_prepare_settings(fixture_data(), nit = 0))
  withr::local_options(Brannoquil.warn_mixing = FALSE)
  expect_no_warning(Brannoquil:::bq_prepare_settings(fixture_data(), nit = 1000,
                                                     sampler = "fixed"))
})

test_that("numeric labels of a long data frame keep their numeric order", {
  long <- fixture_long()
  long$population <- match(long$population, c("P1", "P2", "P3")) * 10
  long <- long[order(-long$population), ]
  expect_message(d <- Brannoquil:::bq_prepare_data(long, unname(fixture_dist())),
                 "'10', '20', '30'", class = "bq_position_message")
  expect_identical(d$pops, c("10", "20", "30"))
  expect_identical(unname(d$z), unname(fixture_data()$z))
})

test_that("a starting latent field is checked where the counts have alleles only", {
  data <- fixture_data()
  x <- array(seq_len(18) / 10, c(3, 2, 3))
  x[, 2, 3] <- NA
  got <- Brannoquil:::bq_prepare_latent(x, data)
  expect_identical(got[, 2, 3], c(0, 0, 0))
  expect_identical(got[, 1, ], x[, 1, ])
  expect_null(Brannoquil:::bq_prepare_latent(NULL, data))

  x[2, 1, 3] <- Inf
  expect_input_error(Brannoquil:::bq_prepare_latent(x, data), "x_start",
                     "Inf at population 'P2', locus 'A', allele 'a3'", "infinite x")
  expect_input_error(Brannoquil:::bq_prepare_latent(x[, , 1:2], data), "x_start",
                     "3 x 2 x 3", "wrong extents")
  expect_input_error(Brannoquil:::bq_prepare_latent(as.character(x), data), "x_start",
                     "numeric", "text")
})

test_that("SNP panels become two-allele loci: count matrices and genlight objects", {
  alleles <- rbind(north = c(s1 = 3, s2 = 10, s3 = 0), south = c(8, NA, 5),
                   east = c(1, 2, 3))
  sizes <- rbind(north = c(20, 20, 20), south = c(16, NA, 10), east = c(4, 4, 4))
  counts <- bq_snp_counts(alleles, sizes)
  expect_identical(dim(counts), c(3L, 3L, 2L))
  expect_identical(counts[, , 1], matrix(c(3L, 8L, 1L, 10L, 0L, 2L, 0L, 5L, 3L), 3,
                                         dimnames = dimnames(alleles)))
  expect_identical(counts["south", "s2", ], c(counted = 0L, other = 0L))
  expect_identical(counts["north", , "other"], c(s1 = 17L, s2 = 10L, s3 = 20L))
  # One size per population.
  expect_identical(bq_snp_counts(alleles[c(1, 3), ], c(20, 4)),
                   counts[c("north", "east"), , ])
  errors <- list(
    list(quote(bq_snp_counts(alleles, sizes[, 1:2])), "sizes"),
    list(quote(bq_snp_counts(alleles, sizes - 15)), "sizes"),
    list(quote(bq_snp_counts(alleles + 0.5, sizes)), "alleles"),
    list(quote(bq_snp_counts(alleles * 2, sizes)), "alleles"),
    list(quote(bq_snp_counts(as.data.frame(alleles), sizes)), "alleles")
  )
  for (case in errors) {
    err <- expect_error(eval(case[[1]]), class = "bq_input_error")
    expect_identical(err$argument, case[[2]])
  }

  skip_if_not_installed("adegenet")
  genotypes <- list(a1 = c(0, 1, 2), a2 = c(1, NA, 2), b1 = c(2, 2, 0), b2 = c(0, 0, 1),
                    c1 = c(1, 1, 1))
  gl <- methods::new("genlight", genotypes, pop = c("A", "A", "B", "B", "C"), ploidy = 2L,
                     loc.names = c("s1", "s2", "s3"))
  from_gl <- Brannoquil:::bq_counts_from_genlight(gl)
  expect_identical(from_gl[, , 1], matrix(c(1L, 2L, 1L, 1L, 2L, 1L, 4L, 1L, 1L), 3,
                                          dimnames = list(c("A", "B", "C"),
                                                          c("s1", "s2", "s3"))))
  expect_identical(from_gl[, "s2", 1] + from_gl[, "s2", 2], c(A = 2L, B = 4L, C = 2L))
  d <- as.matrix(stats::dist(cbind(c(0, 1, 3), c(0, 2, 1))))
  dimnames(d) <- list(c("A", "B", "C"), c("A", "B", "C"))
  local_run_options()
  a <- withr::with_seed(1, bq_run(gl, d, nit = 30))
  b <- withr::with_seed(1, bq_run(from_gl, d, nit = 30))
  expect_identical(unclass(a$trace), unclass(b$trace))
  expect_identical(a$state$args$z, b$state$args$z)
})
