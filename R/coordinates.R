# Coordinates of populations: which columns hold them (by name, in any order
# and case), read from a table or an sf object, and averaged per population
# when they were taken per individual.  A two-column table whose columns are
# not named as coordinates is never taken for them: two covariates have that
# shape too, and reading them as planar coordinates would give unscaled,
# silently wrong distances.

bq_coordinate_roles <- list(
  x = "x", y = "y",
  longitude = c("lon", "long", "longitude", "lng"),
  latitude = c("lat", "latitude"))

# What to do with a table that is neither a distance matrix nor coordinates
# named as such; appended to the messages that refuse one.
bq_table_ways_out <- paste(
  "For coordinates, name the columns x and y, or lon and lat (in any order),",
  "or compute the distances with bq_distance(); for per-population",
  "covariates, compute the distances with bq_environment().")

# The coordinate columns among the column names `cn`: NULL when none is named
# as one, else the positions of the first (x or longitude) and the second
# column, and the type of distance they give.  Half a pair is an error rather
# than a covariate, as a lone "lat" is most likely a misspelt partner.
bq_find_coordinates <- function(cn, arg) {
  if (is.null(cn)) return(NULL)
  at <- lapply(bq_coordinate_roles, function(set) which(tolower(cn) %in% set))
  found <- lengths(at) > 0L
  if (!any(found)) return(NULL)
  if (any(lengths(at) > 1L)) {
    role <- names(at)[lengths(at) > 1L][1]
    bq_abort(arg, sprintf("has more than one %s column (%s); keep one.", role,
                          bq_quote_some(cn[at[[role]]])))
  }
  geographic <- any(found[c("longitude", "latitude")])
  if (geographic && any(found[c("x", "y")])) {
    bq_abort(arg, sprintf(
      "has both planar (%s) and longitude/latitude (%s) columns; keep one pair.",
      bq_quote_some(cn[unlist(at[c("x", "y")])]),
      bq_quote_some(cn[unlist(at[c("longitude", "latitude")])])))
  }
  pair <- if (geographic) c("longitude", "latitude") else c("x", "y")
  if (!all(found[pair])) {
    has <- pair[found[pair]]
    lacks <- pair[!found[pair]]
    bq_abort(arg, sprintf(paste(
      "has a column '%s', named as the %s coordinate, but no %s column (%s) to",
      "pair it with. Rename it if it holds something else."),
      cn[at[[has]]], has, lacks, paste(bq_coordinate_roles[[lacks]], collapse = ", ")))
  }
  list(cols = c(at[[pair[1]]], at[[pair[2]]]),
       type = if (geographic) "lonlat" else "planar")
}

bq_match_coordinate_type <- function(type) {
  if (is.null(type)) return(NULL)
  if (!is.character(type) || length(type) != 1L || !type %in% c("planar", "lonlat")) {
    bq_abort("type", "must be \"planar\", \"lonlat\" or NULL (from the column names), not ",
             bq_describe(type), ".")
  }
  type
}

# Coordinates as a list of `xy`, a double matrix of two columns (x or
# longitude first), the `type` of distance they give and the `unit` of that
# distance.  A NULL `type` is taken from the column names, and is planar
# when they name no coordinate.
bq_read_coordinates <- function(coords, arg, type = NULL) {
  if (inherits(coords, c("sf", "sfc"))) return(bq_sf_coordinates(coords, arg, type))
  if (is.data.frame(coords)) {
    numeric_cols <- vapply(coords, is.numeric, logical(1))
    if (ncol(coords) != 2L || !all(numeric_cols)) {
      bq_abort(arg, "as coordinates must have exactly two numeric columns.")
    }
    coords <- as.matrix(coords)
  }
  if (!is.matrix(coords) || !is.numeric(coords) || ncol(coords) != 2L) {
    bq_abort(arg, "as coordinates must be a two-column numeric matrix or data frame, not ",
             bq_describe(coords), ".")
  }
  found <- bq_find_coordinates(colnames(coords), arg)
  if (!is.null(found)) coords <- coords[, found$cols, drop = FALSE]
  named <- if (!is.null(found)) found$type
  if (is.null(type)) type <- if (is.null(named)) "planar" else named
  # Columns named x and y may hold degrees when asked (sf::st_coordinates()
  # names them X and Y), but named lon/lat they are never planar.
  if (identical(named, "lonlat") && type == "planar") {
    bq_abort("type", sprintf(paste(
      "is \"planar\" but the columns of `%s` are named as longitude and latitude",
      "(%s); leave `type` out for great-circle distances in km."), arg,
      bq_quote_some(colnames(coords))))
  }
  list(xy = bq_check_coordinate_values(coords, arg, type), type = type,
       unit = if (type == "lonlat") "km" else NULL)
}

bq_check_coordinate_values <- function(xy, arg, type) {
  if (nrow(xy) == 0L) bq_abort(arg, "has no rows (populations).")
  if (!all(is.finite(xy))) {
    r <- which(!is.finite(xy), arr.ind = TRUE)[1, 1]
    bq_abort(arg, sprintf("has a missing or infinite coordinate in row %d.", r))
  }
  if (type == "lonlat") {
    cn <- if (is.null(colnames(xy))) c("first", "second") else sprintf("'%s'", colnames(xy))
    bad <- which(abs(xy[, 2]) > 90)
    if (length(bad)) {
      bq_abort(arg, sprintf("has a latitude (column %s) outside [-90, 90] degrees: %s in row %d.",
                            cn[2], format(xy[bad[1], 2]), bad[1]))
    }
    bad <- which(xy[, 1] < -180 | xy[, 1] > 360)
    if (length(bad)) {
      bq_abort(arg, sprintf("has a longitude (column %s) outside [-180, 360] degrees: %s in row %d.",
                            cn[1], format(xy[bad[1], 1]), bad[1]))
    }
  }
  storage.mode(xy) <- "double"
  if (!is.null(rownames(xy))) bq_labels(rownames(xy), nrow(xy), arg, "population", unique = FALSE)
  xy
}

# Rows of one population each: a name given twice means coordinates taken
# per individual, which only `pop` of bq_distance() may average.
bq_one_per_population <- function(xy, arg) {
  twice <- anyDuplicated(rownames(xy))
  if (twice) {
    bq_abort(arg, sprintf(paste(
      "names the population '%s' in more than one row. For coordinates of",
      "individuals, give the population of each row as `pop` of bq_distance(),",
      "which averages them per population."), rownames(xy)[twice]))
  }
  xy
}

# Mean position of the individuals of each population. Longitudes and
# latitudes are averaged as points on the sphere (their unit vectors), so that
# individuals on both sides of the date line average near it, not near
# longitude 0.
bq_average_coordinates <- function(xy, type, pop) {
  if (!(is.atomic(pop) || is.factor(pop)) || !is.null(dim(pop)) || length(pop) != nrow(xy)) {
    bq_abort("pop", sprintf(
      "must be a vector or factor with one population per row of `coords` (%d), not %s.",
      nrow(xy), bq_describe(pop)))
  }
  bq_labels(pop, length(pop), "pop", "population", unique = FALSE)
  groups <- if (is.factor(pop)) levels(droplevels(pop)) else unique(as.character(pop))
  g <- match(as.character(pop), groups)
  n <- tabulate(g, length(groups))
  if (all(n == 1L)) {
    # One row each: `pop` only names (and orders) the populations.
    return(`dimnames<-`(xy[order(g), , drop = FALSE], list(groups, colnames(xy))))
  }
  means <- if (type == "planar") {
    rowsum(xy, g, reorder = TRUE) / n
  } else {
    rad <- pi / 180
    lon <- xy[, 1] * rad
    lat <- xy[, 2] * rad
    v <- rowsum(cbind(cos(lat) * cos(lon), cos(lat) * sin(lon), sin(lat)), g,
                reorder = TRUE) / n
    flat <- sqrt(v[, 1]^2 + v[, 2]^2)
    cancel <- which(sqrt(flat^2 + v[, 3]^2) < 1e-9)
    if (length(cancel)) {
      bq_abort("pop", sprintf(paste(
        "puts individuals whose positions cancel out (such as antipodal points) in",
        "population '%s': their mean position is undefined."), groups[cancel[1]]))
    }
    cbind(atan2(v[, 2], v[, 1]), atan2(v[, 3], flat)) / rad
  }
  dimnames(means) <- list(groups, colnames(xy))
  bq_inform(cli::format_inline(
    "Averaged the coordinates of {nrow(xy)} individual{?s} into {length(groups)} population{?s}."),
    class = c("bq_average_message", "bq_input_message"))
  means
}

# Points of an sf object: a geographic CRS gives great-circle kilometres, a
# projected one (or none) planar distances in its units.
bq_sf_coordinates <- function(x, arg, type) {
  if (!requireNamespace("sf", quietly = TRUE)) {
    bq_abort(arg, paste(
      "is an sf object but the sf package is not installed; install it, or give",
      "the coordinates as a matrix with columns lon and lat (or x and y)."))
  }
  geometry <- sf::st_geometry(x)
  if (length(geometry) == 0L) bq_abort(arg, "has no rows (populations).")
  kinds <- as.character(sf::st_geometry_type(geometry))
  if (any(kinds != "POINT")) {
    i <- which(kinds != "POINT")[1]
    bq_abort(arg, sprintf(paste(
      "must hold points, one per population; geometry %d is a %s. Give each",
      "population a point, for instance with sf::st_point_on_surface()."), i, kinds[i]))
  }
  empty <- which(sf::st_is_empty(geometry))
  if (length(empty)) bq_abort(arg, sprintf("has an empty point in row %d.", empty[1]))
  lonlat <- isTRUE(sf::st_is_longlat(geometry))
  crs_type <- if (lonlat) "lonlat" else "planar"
  if (!is.null(type) && type != crs_type) {
    bq_abort("type", sprintf(
      "is \"%s\" but the CRS of `%s` is %s; leave `type` out to follow the CRS.",
      type, arg, if (lonlat) "geographic (degrees)" else "projected or missing"))
  }
  xy <- sf::st_coordinates(geometry)[, 1:2, drop = FALSE]
  # sf numbers the rows it makes (and keeps the numbers through subsetting),
  # so only row names that are not all numbers name populations.
  labels <- if (is.data.frame(x)) rownames(x) else names(geometry)
  if (!is.null(labels) && !anyNA(labels) && all(grepl("^[0-9]+$", labels))) labels <- NULL
  dimnames(xy) <- list(labels, if (lonlat) c("lon", "lat") else c("x", "y"))
  unit <- if (lonlat) "km" else sf::st_crs(geometry)$units_gdal
  if (!is.null(unit) && (is.na(unit) || !nzchar(unit))) unit <- NULL
  list(xy = bq_check_coordinate_values(xy, arg, crs_type), type = crs_type, unit = unit)
}
