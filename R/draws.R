#' Posterior draws of one chain
#'
#' Converts the samples of a [bq_run()] chain after its warm-up to the draws
#' formats of the posterior package (and so to anything built on them, such
#' as bayesplot): the five parameters, and on request the frequencies and
#' latent values of every population, locus and allele, named
#' `freq[population,locus,allele]` and `x[population,locus,allele]`.
#'
#' @param x A `bq_chain`.
#' @param include Which draws: any of `"parameters"`, `"freq"` and
#'   `"latent"`. The latter two need a chain run with `store = "samples"`
#'   or `"bounded"`; the draws of a bounded store are its samples, with the
#'   parameters of the same iterations.
#' @param warmup Include the samples of the warm-up.
#' @param ... Not used.
#' @return A `draws_array` (one chain), `draws_df` or `draws` object.
#' @seealso [as_draws_array.bq_chains()] for several chains.
#' @examples
#' set.seed(1)
#' fit <- bq_run(bq_example$counts, bq_example$dist1, bq_example$dist2,
#'               nit = 200, thin = 2, progress = FALSE)
#' d <- posterior::as_draws_df(fit)
#' posterior::summarise_draws(d)
#' f <- posterior::as_draws_array(fit, include = "freq")
#' posterior::variables(f)[1:3]
#' @name bq_chain-draws
NULL

#' @rdname bq_chain-draws
#' @exportS3Method posterior::as_draws_array
as_draws_array.bq_chain <- function(x, include = "parameters", warmup = FALSE, ...) {
  include <- bq_check_include(include)
  values <- intersect(c("freq", "latent"), include)
  # A bounded store's samples are fewer than the parameter draws: with
  # them, the parameters are those of the same iterations.
  bounded <- length(values) > 0L && bq_is_bounded(x)
  keep <- if (bounded) bq_values_kept(x, warmup) else bq_kept(x, warmup)
  parts <- list()
  if ("parameters" %in% include) {
    parts$parameters <- if (bounded) {
      s <- .subset2(x, "freq")
      p <- t(s$par[bq_shown_parameters(x$settings), keep, drop = FALSE])
      colnames(p) <- colnames(x$trace)
      p
    } else unclass(x$trace)[keep, , drop = FALSE]
    attr(parts$parameters, "mcpar") <- NULL
  }
  for (what in values) {
    parts[[what]] <- bq_slot_draws(x, what, keep)
  }
  m <- do.call(cbind, unname(parts))
  arr <- array(m, c(nrow(m), 1L, ncol(m)),
               dimnames = list(iteration = NULL, chain = NULL, variable = colnames(m)))
  posterior::as_draws_array(arr)
}

#' @rdname bq_chain-draws
#' @exportS3Method posterior::as_draws_df
as_draws_df.bq_chain <- function(x, include = "parameters", warmup = FALSE, ...) {
  posterior::as_draws_df(as_draws_array.bq_chain(x, include, warmup))
}

#' @rdname bq_chain-draws
#' @exportS3Method posterior::as_draws
as_draws.bq_chain <- function(x, include = "parameters", warmup = FALSE, ...) {
  as_draws_array.bq_chain(x, include, warmup)
}

bq_check_include <- function(include) {
  choices <- c("parameters", "freq", "latent")
  if (!is.character(include) || !length(include) || anyNA(include) ||
      !all(include %in% choices)) {
    bq_abort("include", 'must name some of "parameters", "freq" and "latent".')
  }
  unique(include)
}

# Samples x used slots of the frequencies or latent values, with names that
# say which population, locus and allele each column is: locus by locus,
# population fastest within an allele.
bq_slot_draws <- function(chain, what, keep) {
  samples <- bq_chain_samples(chain, what)
  if (is.null(samples)) {
    bq_abort("include", sprintf(paste0(
      "asks for \"%s\", but the chain kept no samples of it in memory (it was run with ",
      "store = \"%s\")%s."), what, .subset2(chain, "settings")$store,
      bq_file_hint(chain)))
  }
  lay <- .subset2(chain, "layout")
  slots <- do.call(rbind, lapply(seq_len(lay$nloc), function(l) {
    expand.grid(i = seq_len(lay$npop), l = l, k = seq_len(lay$nal[l]))
  }))
  slot <- slots$i + lay$npop * (slots$l - 1L + lay$nloc * (slots$k - 1L))
  rows <- bq_packed_position(lay$nal, lay$npop, lay$nalmax)[slot]
  m <- t(bq_samples_matrix(samples, keep)[rows, , drop = FALSE])
  prefix <- if (what == "latent") "x" else "freq"
  allele <- vapply(seq_len(nrow(slots)), function(j) {
    as.character(lay$alleles[[slots$l[j]]][slots$k[j]])
  }, character(1))
  colnames(m) <- sprintf("%s[%s,%s,%s]", prefix, lay$pops[slots$i],
                         lay$loci[slots$l], allele)
  m
}
