#' Saved samples of the frequencies and latent values
#'
#' A chain run with `store = "samples"` keeps its frequencies and latent
#' values packed: only the model's elements (a population and one of a
#' locus' alleles), one column per saved sample, in blocks (one per run or
#' continuation, so that [bq_continue()] adds a block and copies nothing).
#' That is what `unclass(fit)$freq` holds, and what [saveRDS()] writes.
#'
#' `fit$freq` and `fit$latent` (and `fit[["freq"]]`) unpack them on access
#' into the sample x population x locus x allele array, with `NA` in the
#' slots beyond a locus' alleles; so does [as.array()] on the packed
#' object. On large data that array is several times larger than the
#' packed samples (every locus padded to the largest number of alleles):
#' keep it in a variable rather than unpacking it again, or use
#' [posterior::as_draws_array()][as_draws_array.bq_chain], which works on
#' the packed samples directly.
#'
#' @param x Packed samples (class `bq_samples`), or a `bq_chain`.
#' @param name,i Which element of the chain.
#' @param ... For `[[`, `exact` as for lists; otherwise not used.
#' @return `as.array()`: the sample x population x locus x allele array.
#' @name bq_samples
NULL

bq_samples_new <- function(blocks, layout) {
  blocks <- Filter(function(b) ncol(b) > 0L, blocks)
  structure(list(blocks = unname(blocks), nal = layout$nal,
                 dims = c(layout$npop, layout$nloc, layout$nalmax),
                 dimnames = bq_slot_dimnames(layout)),
            class = "bq_samples")
}

bq_samples_count <- function(s) {
  sum(vapply(s$blocks, ncol, integer(1)))
}

#' @rdname bq_samples
#' @export
as.array.bq_samples <- function(x, ...) {
  out <- .Call("bq_samples_expand", x$blocks, x$nal, as.integer(x$dims),
               PACKAGE = "Brannoquil")
  n <- bq_samples_count(x)
  dim(out) <- c(n, x$dims)
  # A bounded store's samples are named by their iterations.
  labels <- if (is.null(x$iterations)) seq_len(n) else x$iterations
  dimnames(out) <- c(list(sample = as.character(labels)), x$dimnames)
  out
}

#' @export
print.bq_samples <- function(x, ...) {
  cat(sprintf(paste0("<bq_samples: %d samples of %s elements (%d populations, ",
                     "%d loci); as.array() gives the sample x population x ",
                     "locus x allele array>\n"),
              bq_samples_count(x), format(bq_elements(x$nal, x$dims[1])),
              x$dims[1], x$dims[2]))
  invisible(x)
}

#' @rdname bq_samples
#' @export
`$.bq_chain` <- function(x, name) {
  bq_unpack_samples(.subset2(x, name, exact = FALSE), x)
}

#' @rdname bq_samples
#' @export
`[[.bq_chain` <- function(x, i, ...) {
  bq_unpack_samples(.subset2(x, i, ...), x)
}

# Packed samples as arrays; the running means (kept once, packed, in the
# chain state) as labelled arrays. A chain saved by an earlier version
# holds the arrays themselves.
bq_unpack_samples <- function(v, chain) {
  if (inherits(v, "bq_samples")) return(as.array(v))
  if (inherits(v, "bq_means_view")) {
    return(bq_moments_result(.subset2(chain, "state")$moments, .subset2(chain, "layout")))
  }
  v
}

# The packed samples of `what` ("freq" or "latent") of a chain, or NULL;
# a chain saved by an earlier version holds the unpacked array instead.
bq_chain_samples <- function(chain, what) {
  v <- .subset2(chain, what)
  if (is.null(v) || inherits(v, "bq_samples")) return(v)
  bq_samples_from_array(v, .subset2(chain, "layout"))
}

bq_samples_from_array <- function(arr, layout) {
  n <- dim(arr)[1]
  used <- bq_used_slots(layout$nal, layout$npop, layout$nalmax)
  m <- matrix(arr, n)[, used, drop = FALSE]
  bq_samples_new(list(t(m)), layout)
}

# Position of every used slot (i, l, k) of a population x locus x allele
# array among the packed elements, by slot; NA for the others.
bq_packed_position <- function(nal, npop, nalmax) {
  used <- bq_used_slots(nal, npop, nalmax)
  pos <- rep(NA_integer_, length(used))
  pos[used] <- seq_len(sum(used))
  pos
}

# Elements x samples matrix of the samples `keep` (logical or indices).
bq_samples_matrix <- function(s, keep = TRUE) {
  all <- if (length(s$blocks) == 1L) s$blocks[[1L]] else do.call(cbind, s$blocks)
  if (isTRUE(keep)) all else all[, keep, drop = FALSE]
}

# A function of (l, k) giving the samples `keep` x populations of the
# values of allele k at locus l.
bq_samples_slicer <- function(s, keep) {
  values <- bq_samples_matrix(s, keep)
  pos <- bq_packed_position(s$nal, s$dims[1], s$dims[3])
  slots <- array(seq_along(pos), s$dims)
  function(l, k) t(values[pos[slots[, l, k]], , drop = FALSE])
}

# Population x locus x allele array of sample j; NA beyond a locus' alleles.
bq_samples_one <- function(s, j) {
  counts <- vapply(s$blocks, ncol, integer(1))
  b <- findInterval(j - 1L, cumsum(c(0L, counts)))
  values <- s$blocks[[b]][, j - sum(counts[seq_len(b - 1L)])]
  out <- array(NA_real_, s$dims)
  out[bq_used_slots(s$nal, s$dims[1], s$dims[3])] <- values
  out
}

# Bytes of the frequency and latent samples a chain holds, whatever its
# store keeps them in.
bq_held_sample_bytes <- function(chain) {
  bytes <- function(what) {
    v <- .subset2(chain, what)
    if (is.null(v)) return(0)
    blocks <- if (inherits(v, "bq_samples")) v$blocks else list(v)
    8 * sum(vapply(blocks, function(b) as.double(length(b)), numeric(1)))
  }
  bytes("freq") + bytes("latent")
}
