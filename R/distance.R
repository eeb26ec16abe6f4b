# Distances between populations: validated matrices, and matrices computed
# from coordinates.  Only the upper triangle reaches the sampler, so a matrix
# is accepted only when both triangles agree: otherwise the chain would
# silently use half of what the user gave.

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

# Coordinates are recognised as a data frame, as a two-column matrix that is
# not square, or as a 2 x 2 matrix whose columns are named x/y or lon/lat.
bq_is_coordinates <- function(d) {
  is.data.frame(d) ||
    (is.matrix(d) && ncol(d) == 2L && (nrow(d) != 2L || bq_looks_like_coordinates(d)))
}

# A distance argument as the sampler needs it: a double npop x npop matrix.
bq_as_distance <- function(d, arg, npop) {
  if (inherits(d, "dist")) d <- bq_dist_matrix(d, arg)
  if (bq_is_coordinates(d)) {
    xy <- bq_check_coordinates(d, arg, "planar")
    if (nrow(xy) != npop) {
      bq_abort(arg, sprintf("has coordinates of %d populations but the counts have %d.",
                            nrow(xy), npop))
    }
    type <- bq_coordinate_type(xy)
    if (type == "lonlat") xy <- bq_check_coordinates(xy, arg, type)
    return(bq_distance_from(xy, type, arg))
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

bq_dist_matrix <- function(d, arg) {
  n <- attr(d, "Size")
  well_formed <- is.numeric(d) && is.numeric(n) && length(n) == 1L && is.finite(n) &&
    n >= 1 && length(d) == n * (n - 1) / 2
  if (!well_formed) {
    bq_abort(arg, "is a damaged dist object: it needs Size * (Size - 1) / 2 numeric values.")
  }
  if (!is.null(attr(d, "Labels")) && length(attr(d, "Labels")) != n) {
    bq_abort(arg, "is a dist object whose Labels do not match its Size.")
  }
  as.matrix(d)
}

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
  tolerance <- 100 * .Machine$double.eps * max(d)
  asym <- abs(d - t(d)) > tolerance
  if (any(asym)) {
    at <- which(asym, arr.ind = TRUE)[1, ]
    bq_abort(arg, sprintf("must be symmetric; elements [%d, %d] and [%d, %d] differ.",
                          at[1], at[2], at[2], at[1]))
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
