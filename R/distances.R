# Several named distances between the same populations, each with a line
# that says what it measures, and how much they overlap: two distances that
# rise and fall together over the pairs of populations leave the chain no
# way to tell which of them explains the differentiation.

# Above this absolute correlation two distances are hard to separate.
bq_correlation_alert <- 0.7

# `sites`: for the distances computed from coordinates, where the
# populations are (see bq_site()).
bq_new_distances <- function(dists, about, sites = NULL) {
  sites <- sites[intersect(names(sites), names(dists))]
  structure(dists, class = "bq_distances", about = about[names(dists)],
            sites = if (length(sites)) sites)
}

#' @export
`[.bq_distances` <- function(x, i) {
  bq_new_distances(unclass(x)[i], attr(x, "about"), attr(x, "sites"))
}

#' Correlations between distances
#'
#' Pearson correlations between distances over the pairs of populations
#' (the upper triangles of the matrices, which is what a chain reads).
#' Distances whose correlation is far from 0 are hard to separate: a fit
#' cannot tell which of them explains the differentiation.
#'
#' @param distances A list of two or more distance matrices or `dist`
#'   objects between the same populations, such as a `bq_distances` object
#'   from [bq_environment()]. When every matrix names its populations they
#'   are matched by name, otherwise by position.
#' @return A symmetric matrix of correlations, named by the distances (`1`,
#'   `2`, ... for unnamed ones), with 1 on the diagonal and `NA` for a
#'   distance that is the same for every pair of populations (or when there
#'   is a single pair).
#' @examples
#' xy <- cbind(x = c(0, 1, 2, 3), y = c(0, 1, 0, 1))
#' rownames(xy) <- c("a", "b", "c", "d")
#' bq_distance_correlations(list(geography = bq_distance(xy),
#'                               east_west = bq_distance(cbind(x = xy[, "x"], y = 0))))
#' @export
bq_distance_correlations <- function(distances) {
  arg <- "distances"
  if (!is.list(distances) || is.data.frame(distances) || length(distances) < 2L) {
    bq_abort(arg, "must be a list of two or more distance matrices, not ",
             bq_describe(distances), ".")
  }
  labels <- names(distances)
  if (is.null(labels)) labels <- rep("", length(distances))
  labels[labels == ""] <- as.character(seq_along(distances))[labels == ""]
  mats <- lapply(seq_along(distances), function(k) {
    d <- distances[[k]]
    if (inherits(d, "dist")) d <- bq_dist_matrix(d, arg)
    if (!is.matrix(d) || !is.numeric(d) || nrow(d) != ncol(d)) {
      bq_abort(arg, sprintf("must hold square numeric matrices; '%s' is %s.",
                            labels[k], bq_describe(d)))
    }
    d
  })
  n <- vapply(mats, nrow, integer(1))
  if (any(n != n[1])) {
    k <- which(n != n[1])[1]
    bq_abort(arg, sprintf("must be between the same populations; '%s' has %d and '%s' %d.",
                          labels[1], n[1], labels[k], n[k]))
  }
  pops <- rownames(mats[[1]])
  if (!is.null(pops) && all(vapply(mats, function(m) !is.null(rownames(m)), logical(1)))) {
    mats <- lapply(seq_along(mats), function(k) {
      absent <- setdiff(pops, rownames(mats[[k]]))
      if (length(absent)) {
        bq_abort(arg, sprintf("must be between the same populations; '%s' lacks %s.",
                              labels[k], bq_quote_some(absent)))
      }
      mats[[k]][pops, pops, drop = FALSE]
    })
  }
  pairs <- matrix(unlist(lapply(mats, function(m) m[upper.tri(m)])), ncol = length(mats))
  varies <- apply(pairs, 2L, function(v) length(v) > 1L && any(v != v[1L]))
  centred <- sweep(pairs, 2L, colMeans(pairs))
  spread <- sqrt(colSums(centred^2))
  r <- crossprod(centred) / outer(spread, spread)
  r[!varies, ] <- NA
  r[, !varies] <- NA
  diag(r) <- 1
  dimnames(r) <- list(labels, labels)
  r
}

# The pairs of distances whose correlation is above `above` in absolute
# value, most correlated first: a data frame of `first`, `second` and `r`.
bq_correlated_pairs <- function(r, above = bq_correlation_alert) {
  at <- which(upper.tri(r) & !is.na(r) & abs(r) > above, arr.ind = TRUE)
  out <- data.frame(first = rownames(r)[at[, 1]], second = colnames(r)[at[, 2]],
                    r = r[at], stringsAsFactors = FALSE)
  out[order(-abs(out$r)), , drop = FALSE]
}

#' @export
print.bq_distances <- function(x, digits = 2, ...) {
  npop <- if (length(x)) nrow(x[[1L]]) else 0L
  cat(sprintf("<bq_distances> %d %s between %d populations\n", length(x),
              bq_plural(length(x), "distance", "distances"), npop))
  about <- attr(x, "about")
  if (length(x)) {
    cat(sprintf("  %-*s  %s\n", max(nchar(names(x))), names(x), about[names(x)]), sep = "")
  }
  if (length(x) >= 2L) {
    r <- bq_distance_correlations(x)
    cat("Correlations over the pairs of populations:\n")
    print(round(r, digits))
    close <- bq_correlated_pairs(r)
    if (nrow(close)) {
      cat(sprintf("Hard to separate (|r| > %g):\n", bq_correlation_alert))
      cat(sprintf("  %s and %s: %s\n", close$first, close$second,
                  format(round(close$r, digits), nsmall = digits)), sep = "")
    }
  }
  invisible(x)
}
