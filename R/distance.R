# Distances between populations: validated matrices, and matrices computed
# from coordinates.  Only the upper triangle reaches the sampler, so a matrix
# is accepted only when both triangles agree up to rounding: otherwise the
# chain would silently use half of what the user gave.

#' Distances between populations from their coordinates
#'
#' Computes the matrix of distances between every pair of locations, for use
#' as `dist1` or `dist2` of a chain.
#'
#' @param coords A two-column numeric matrix or data frame, one row per
#'   population: planar x and y, or longitude and latitude in degrees.
#'   Row names, if any, name the populations.
#' @param type `"planar"` for Euclidean distances in the units of the
#'   coordinates; `"lonlat"` for great-circle distances in kilometres
#'   (haversine formula on a sphere of radius 6371.0088 km, the mean Earth
#'   radius), with longitude in the first column.
#' @return A symmetric numeric matrix with a zero diagonal, named by the row
#'   names of `coords`.
#' @examples
#' xy <- cbind(x = c(0, 3, 0), y = c(0, 0, 4))
#' bq_distance(xy)
#' cities <- rbind(Paris = c(2.35, 48.86), Berlin = c(13.40, 52.52))
#' bq_distance(cities, type = "lonlat")
#' @export
bq_distance <- function(coords, type = c("planar", "lonlat")) {
  if (!is.character(type)) bq_abort("type", "must be \"planar\" or \"lonlat\".")
  type <- tryCatch(match.arg(type), error = function(e) {
    bq_abort("type", "must be \"planar\" or \"lonlat\".")
  })
  xy <- bq_check_coordinates(coords, "coords", type)
  bq_distance_from(xy, type, "coords")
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

bq_check_coordinates <- function(coords, arg, type) {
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
  if (nrow(coords) == 0L) bq_abort(arg, "has no rows (populations).")
  if (!all(is.finite(coords))) {
    r <- which(!is.finite(coords), arr.ind = TRUE)[1, 1]
    bq_abort(arg, sprintf("has a missing or infinite coordinate in row %d.", r))
  }
  if (type == "lonlat") {
    if (any(abs(coords[, 2]) > 90)) {
      bq_abort(arg, "has a latitude (second column) outside [-90, 90] degrees.")
    }
    if (any(coords[, 1] < -180 | coords[, 1] > 360)) {
      bq_abort(arg, "has a longitude (first column) outside [-180, 360] degrees.")
    }
  }
  storage.mode(coords) <- "double"
  if (!is.null(rownames(coords))) {
    bq_labels(rownames(coords), nrow(coords), arg, "population")
  }
  coords
}

# Column names that mark longitude/latitude coordinates.
bq_coordinate_type <- function(coords) {
  nm <- tolower(colnames(coords))
  if (length(nm) == 2L && nm[1] %in% c("lon", "long", "longitude", "lng") &&
      nm[2] %in% c("lat", "latitude")) "lonlat" else "planar"
}

bq_looks_like_coordinates <- function(d) {
  nm <- tolower(colnames(d))
  length(nm) == 2L && (all(nm == c("x", "y")) || bq_coordinate_type(d) == "lonlat")
}

# Whether a distance argument (a matrix, or a data frame read from a file)
# holds coordinates: two columns but not square. With two populations both
# readings fit the shape, and they give different distances, so only names
# may decide: the same row and column names make a distance matrix, columns
# named x/y or lon/lat coordinates.
bq_is_coordinates <- function(d, arg) {
  if (is.data.frame(d)) d <- bq_frame_matrix(d, arg)
  if (!is.matrix(d) || !is.numeric(d) || ncol(d) != 2L) return(FALSE)
  if (nrow(d) != 2L) return(TRUE)
  if (!is.null(rownames(d)) && identical(rownames(d), colnames(d))) return(FALSE)
  if (bq_looks_like_coordinates(d)) return(TRUE)
  bq_abort(arg, paste(
    "is 2 x 2, which could be a distance matrix of two populations or their",
    "coordinates, and the two give different distances. Give it the",
    "population names as both row and column names for a distance matrix,",
    "or name its columns x and y (or lon and lat) for coordinates; a dist",
    "object (stats::as.dist()) is always read as distances."))
}

# A data frame as a numeric matrix: square for a distance matrix (what
# read.csv(..., row.names = 1) gives), two columns for coordinates.
bq_frame_matrix <- function(d, arg) {
  if (nrow(d) != ncol(d) && ncol(d) != 2L) {
    hint <- if (ncol(d) == nrow(d) + 1L && !is.numeric(d[[1]])) {
      "; if its first column names the populations, read the file with row.names = 1"
    } else ""
    bq_abort(arg, sprintf(paste0(
      "as a data frame must be square (a distance matrix) or have two columns ",
      "(coordinates); it is %d x %d%s."), nrow(d), ncol(d), hint))
  }
  numeric <- vapply(d, is.numeric, logical(1))
  if (!all(numeric)) {
    col <- which(!numeric)[1]
    bq_abort(arg, sprintf(
      "as a data frame must have numeric columns only; column '%s' is %s.",
      names(d)[col], bq_describe(d[[col]])))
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
  if (inherits(d, "dist")) {
    d <- bq_dist_matrix(d, arg)
  } else {
    if (is.data.frame(d)) d <- bq_frame_matrix(d, arg)
    if (bq_is_coordinates(d, arg)) return(bq_coordinates_distance(d, arg, npop))
  }
  if (!is.matrix(d) || !is.numeric(d)) {
    bq_abort(arg, "must be a numeric distance matrix, a dist object or two-column ",
             "coordinates, not ", bq_describe(d), ".")
  }
  if (nrow(d) != ncol(d)) {
    bq_abort(arg, sprintf("must be a square matrix; it is %d x %d.", nrow(d), ncol(d)))
  }
  if (nrow(d) != npop) {
    bq_abort(arg, sprintf("is %d x %d but the counts have %d populations.",
                          nrow(d), ncol(d), npop))
  }
  bq_check_distance_values(d, arg)
}

bq_coordinates_distance <- function(d, arg, npop) {
  xy <- bq_check_coordinates(d, arg, "planar")
  if (nrow(xy) != npop) {
    bq_abort(arg, sprintf("has coordinates of %d populations but the counts have %d.",
                          nrow(xy), npop))
  }
  type <- bq_coordinate_type(xy)
  if (type == "lonlat") xy <- bq_check_coordinates(xy, arg, type)
  bq_distance_from(xy, type, arg)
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
