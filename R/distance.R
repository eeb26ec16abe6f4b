# Distances between populations: validated matrices, and matrices computed
# from coordinates.  Only the upper triangle reaches the sampler, so a matrix
# is accepted only when both triangles agree up to rounding: otherwise the
# chain would silently use half of what the user gave.

#' Distances between populations from their coordinates
#'
#' Computes the matrix of distances between every pair of locations, for use
#' as `dist1` or `dist2` of a chain.
#'
#' Coordinate columns are recognised by their names, in any order and any
#' case: `x` and `y` are planar; `lon`, `long`, `longitude` or `lng` with
#' `lat` or `latitude` are degrees and give great-circle distances. Columns
#' named otherwise (or not named) are read in their order, x or longitude
#' first.
#'
#' @param coords Coordinates, one row per population (or per individual,
#'   with `pop`): a two-column numeric matrix or data frame, or an sf object
#'   of points (the sf package must be installed). Row names, if any, name
#'   the populations; those of an sf object only when they are not all
#'   numbers, as sf numbers its rows (even anew when subsetting): to name
#'   its populations by a column, give that column as `pop`.
#' @param type `"planar"` for Euclidean distances in the units of the
#'   coordinates; `"lonlat"` for great-circle distances in kilometres
#'   (haversine formula on a sphere of radius 6371.0088 km, the mean Earth
#'   radius), longitude in \[-180, 360\] and latitude in \[-90, 90\]
#'   degrees. `NULL` (the default) takes it from the column names:
#'   `"lonlat"` for columns named as longitude and latitude, `"planar"`
#'   otherwise. Columns named as longitude and latitude are never planar;
#'   columns named `x` and `y` may be given `type = "lonlat"` (as
#'   `sf::st_coordinates()` names them `X` and `Y`). For an sf object the
#'   CRS decides: a geographic CRS gives great-circle kilometres, a projected
#'   one planar distances in the units of the CRS (usually metres), no CRS
#'   planar distances in the units of the coordinates; `type`, if given,
#'   must agree.
#' @param pop `NULL`, or the population of each row of `coords` (a vector
#'   or factor, such as `adegenet::pop()` of a genind): the rows of each
#'   population are averaged into one position, with a message (class
#'   `bq_average_message`) saying how many. Planar coordinates are averaged
#'   as they are; longitudes and latitudes as points on the sphere (the mean
#'   of their 3-D unit vectors), so that individuals on both sides of the
#'   date line average near it. Populations follow the levels of a factor,
#'   or the order of first appearance. When every population has one row,
#'   `pop` only names them. Without `pop`, a population named in more than
#'   one row is an error.
#' @return A symmetric numeric matrix with a zero diagonal, named by the
#'   populations.
#' @examples
#' xy <- cbind(x = c(0, 3, 0), y = c(0, 0, 4))
#' bq_distance(xy)
#' cities <- rbind(Paris = c(lat = 48.86, lon = 2.35), Berlin = c(52.52, 13.40))
#' bq_distance(cities)
#'
#' # Individuals averaged per population, across the date line.
#' ind <- cbind(lon = c(179, -179, 10, 12), lat = c(0, 0, 45, 47))
#' bq_distance(ind, pop = c("Fiji", "Fiji", "Alps", "Alps"))
#' @export
bq_distance <- function(coords, type = NULL, pop = NULL) {
  type <- bq_match_coordinate_type(type)
  co <- bq_read_coordinates(coords, "coords", type)
  xy <- if (is.null(pop)) bq_one_per_population(co$xy, "coords")
        else bq_average_coordinates(co$xy, co$type, pop)
  bq_distance_from(xy, co$type, "coords")
}

bq_distance_from <- function(xy, type, arg) {
  n <- as.double(nrow(xy))
  bq_check_size(arg, n * n, 8 * 4 * n * n, "a distance matrix")
  d <- if (type == "planar") {
    sqrt(outer(xy[, 1], xy[, 1], "-")^2 + outer(xy[, 2], xy[, 2], "-")^2)
  } else {
    bq_great_circle(xy[, 1], xy[, 2])
  }
  diag(d) <- 0
  dimnames(d) <- if (!is.null(rownames(xy))) list(rownames(xy), rownames(xy))
  d
}

bq_great_circle <- function(lon, lat) {
  radius <- 6371.0088
  rad <- pi / 180
  phi <- lat * rad
  half_dphi <- outer(phi, phi, "-") / 2
  half_dlambda <- outer(lon * rad, lon * rad, "-") / 2
  h <- sin(half_dphi)^2 + outer(cos(phi), cos(phi)) * sin(half_dlambda)^2
  2 * radius * asin(sqrt(pmin(h, 1)))
}

# Whether a distance argument (a matrix, a data frame read from a file or an
# sf object) holds coordinates: two columns named as coordinates. Names
# alone decide, as shape cannot: two covariates also make two columns, and
# with two populations a distance matrix is 2 x 2 too.
bq_is_coordinates <- function(d, arg) {
  if (inherits(d, c("sf", "sfc"))) return(TRUE)
  if (inherits(d, "dist")) return(FALSE)
  if (is.data.frame(d)) d <- bq_frame_matrix(d, arg)
  if (!is.matrix(d) || !is.numeric(d) || ncol(d) != 2L) return(FALSE)
  if (!is.null(rownames(d)) && identical(rownames(d), colnames(d))) return(FALSE)
  if (!is.null(bq_find_coordinates(colnames(d), arg))) return(TRUE)
  if (nrow(d) == 2L) {
    bq_abort(arg, paste(
      "is 2 x 2, which could be a distance matrix of two populations or their",
      "coordinates, and the two give different distances. Give it the",
      "population names as both row and column names for a distance matrix,",
      "or name its columns x and y (or lon and lat) for coordinates; a dist",
      "object (stats::as.dist()) is always read as distances."))
  }
  bq_abort(arg, sprintf(paste(
    "has two columns%s that are not named as coordinates, and is not a square",
    "distance matrix; it is not guessed to be either. %s"),
    bq_column_names_shown(colnames(d)), bq_table_ways_out))
}

bq_column_names_shown <- function(cn) {
  if (is.null(cn)) "" else sprintf(" (%s)", bq_quote_some(cn))
}

# A data frame as a numeric matrix: square for a distance matrix (what
# read.csv(..., row.names = 1) gives), two columns for coordinates. Any other
# shape is most likely a table of covariates, which bq_environment() reads.
bq_frame_matrix <- function(d, arg) {
  if (nrow(d) != ncol(d) && ncol(d) != 2L) {
    hint <- if (ncol(d) == nrow(d) + 1L && !is.numeric(d[[1]])) {
      "; if its first column names the populations, read the file with row.names = 1"
    } else ""
    bq_abort(arg, sprintf(paste0(
      "as a data frame must be square (a distance matrix) or have two columns ",
      "named as coordinates; it is %d x %d%s. %s"), nrow(d), ncol(d), hint,
      bq_table_ways_out))
  }
  numeric <- vapply(d, is.numeric, logical(1))
  if (!all(numeric)) {
    col <- which(!numeric)[1]
    bq_abort(arg, sprintf(
      "as a data frame must have numeric columns only; column '%s' is %s. %s",
      names(d)[col], bq_describe(d[[col]]), bq_table_ways_out))
  }
  m <- as.matrix(d)
  # read.csv() makes column names syntactic ("1" becomes "X1", "pop a"
  # "pop.a"), so the names a square file gives its rows and columns differ.
  rn <- rownames(m)
  cn <- colnames(m)
  if (nrow(m) == ncol(m) && !is.null(rn) && !identical(rn, cn) &&
      identical(make.names(rn, unique = TRUE), cn)) {
    colnames(m) <- rn
  }
  m
}

# A distance argument as the sampler needs it: a double npop x npop matrix.
bq_as_distance <- function(d, arg, npop) {
  if (inherits(d, "bq_distances")) d <- bq_single_distance(d, arg)
  if (inherits(d, c("sf", "sfc"))) return(bq_coordinates_distance(d, arg, npop))
  if (inherits(d, "dist")) {
    d <- bq_dist_matrix(d, arg)
  } else {
    if (is.data.frame(d)) d <- bq_frame_matrix(d, arg)
    if (bq_is_coordinates(d, arg)) return(bq_coordinates_distance(d, arg, npop))
  }
  if (!is.matrix(d) || !is.numeric(d)) {
    bq_abort(arg, "must be a numeric distance matrix, a dist object or coordinates, not ",
             bq_describe(d), ".")
  }
  if (nrow(d) != ncol(d)) {
    bq_abort(arg, sprintf("must be a square matrix; it is %d x %d. %s", nrow(d), ncol(d),
                          bq_table_ways_out))
  }
  rn <- rownames(d)
  cn <- colnames(d)
  if (!is.null(rn) && !is.null(cn) && !identical(rn, cn)) {
    bq_abort(arg, sprintf(paste(
      "must have the same row and column names, the populations; its rows are",
      "named %s and its columns %s. %s"), bq_quote_some(rn), bq_quote_some(cn),
      bq_table_ways_out))
  }
  if (nrow(d) != npop) {
    bq_abort(arg, sprintf("is %d x %d but the counts have %d populations.",
                          nrow(d), ncol(d), npop))
  }
  bq_check_distance_values(d, arg)
}

# A bq_distances object stands for one distance argument only when it holds
# one distance: which of several was meant cannot be guessed.
bq_single_distance <- function(d, arg) {
  if (length(d) == 1L) return(bq_with_site(d[[1L]], attr(d, "sites")[[names(d)[1L]]]))
  if (length(d) == 0L) bq_abort(arg, "holds no distance.")
  bq_abort(arg, sprintf(paste(
    "holds %d distances (%s) where one is expected; give one of them, such as",
    "x[\"%s\"]."), length(d), bq_quote_some(names(d), 5L), names(d)[1L]))
}

bq_coordinates_distance <- function(d, arg, npop) {
  co <- bq_read_coordinates(d, arg)
  xy <- bq_one_per_population(co$xy, arg)
  if (nrow(xy) != npop) {
    bq_abort(arg, sprintf("has coordinates of %d populations but the counts have %d.",
                          nrow(xy), npop))
  }
  bq_with_site(bq_distance_from(xy, co$type, arg), bq_site(xy, co))
}

# Where the populations are and in which unit their distance is, kept with
# a distance computed from coordinates so that pictures can draw a map and
# label axes in km. bq_prepare_data() takes it off the matrix the sampler
# reads.
bq_site <- function(xy, co) list(xy = xy, type = co$type, unit = co$unit)

bq_with_site <- function(d, site) {
  attr(d, "bq_site") <- site
  d
}

# A dist object names its populations only through its Labels; as.matrix()
# would number them otherwise, and numbers are no names to match by.
bq_dist_matrix <- function(d, arg) {
  n <- attr(d, "Size")
  well_formed <- is.numeric(d) && is.numeric(n) && length(n) == 1L && is.finite(n) &&
    n >= 1 && length(d) == n * (n - 1) / 2
  if (!well_formed) {
    bq_abort(arg, "is a damaged dist object: it needs Size * (Size - 1) / 2 numeric values.")
  }
  labels <- attr(d, "Labels")
  if (!is.null(labels) && length(labels) != n) {
    bq_abort(arg, "is a dist object whose Labels do not match its Size.")
  }
  m <- as.matrix(d)
  if (is.null(labels)) dimnames(m) <- NULL
  m
}

# How far apart two triangles may be: what a round trip through text
# (write.csv, 15 significant digits) or a different order of summation
# leaves, relative to the largest distance.
bq_symmetry_tolerance <- 1e-8

bq_check_distance_values <- function(d, arg) {
  storage.mode(d) <- "double"
  if (!all(is.finite(d))) {
    at <- which(!is.finite(d), arr.ind = TRUE)[1, ]
    bq_abort(arg, sprintf("must be finite; element [%d, %d] is %s.", at[1], at[2],
                          format(d[at[1], at[2]])))
  }
  if (any(d < 0)) {
    at <- which(d < 0, arr.ind = TRUE)[1, ]
    bq_abort(arg, sprintf("must be non-negative; element [%d, %d] is %s.", at[1], at[2],
                          format(d[at[1], at[2]])))
  }
  if (any(diag(d) != 0)) {
    i <- which(diag(d) != 0)[1]
    bq_abort(arg, sprintf("must have a zero diagonal; element [%d, %d] is %s.", i, i,
                          format(d[i, i])))
  }
  gap <- abs(d - t(d))
  if (max(gap) > bq_symmetry_tolerance * max(d)) {
    at <- which(gap == max(gap), arr.ind = TRUE)[1, ]
    bq_abort(arg, sprintf(paste(
      "must be symmetric; elements [%d, %d] and [%d, %d] differ the most, by %s",
      "(%s and %s), more than %g times the largest distance (%s)."),
      at[1], at[2], at[2], at[1], format(max(gap), digits = 4),
      format(d[at[1], at[2]], digits = 15), format(d[at[2], at[1]], digits = 15),
      bq_symmetry_tolerance, format(max(d), digits = 4)))
  }
  rn <- rownames(d)
  cn <- colnames(d)
  if (!is.null(rn) && !is.null(cn) && !identical(rn, cn)) {
    bq_abort(arg, "must have the same row and column names.")
  }
  labels <- if (is.null(rn)) cn else rn
  if (!is.null(labels)) bq_labels(labels, nrow(d), arg, "population")
  # The sampler reads the upper triangle only; make the lower one its mirror.
  d[lower.tri(d)] <- t(d)[lower.tri(d)]
  dimnames(d) <- if (is.null(labels)) NULL else list(labels, labels)
  d
}

# A distance that is the same (zero) for every pair of populations puts
# them all at one place: it cannot explain why some differ more than others.
bq_check_informative_distance <- function(d, arg) {
  if (is.null(d) || any(d != 0)) return(invisible())
  bq_abort(arg, paste0(
    "is zero between every pair of populations: a distance that puts them all ",
    "at one place cannot explain why some differ more than others. Give ",
    "distances that differ between populations",
    if (arg == "dist2") ", or leave `dist2` out to fit `dist1` alone" else "",
    "."))
}
