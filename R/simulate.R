# Drawing allele counts from the model itself, for checking that a chain
# recovers what it was given and for planning a study.  The frequencies are
# made by the library's own initial-state routine, so they are exactly the
# frequencies a chain started from the returned latent field would see.

#' Simulate allele counts from the model
#'
#' Draws a latent field `x` (standard normal, independent for every
#' population, locus and allele), correlates it across populations with the
#' covariance of the distance model (powered exponential with nugget),
#' transforms each value into a gamma variable of shape `shape`, normalises
#' over the alleles of each locus into frequencies, and draws the counts of
#' each population and locus from a multinomial distribution with those
#' frequencies.
#'
#' The covariance of populations i and j is
#' `(1 - nugget) * exp(-t^power)`, plus `nugget` on the diagonal, with the
#' scaled distance `t = dist1/scale1 + dist2/scale2` (model `"both"`),
#' `dist1/scale1` (`"dist1"`) or `dist2/scale2` (`"dist2"`).
#'
#' Random numbers are drawn in this order: the coordinates when `dist1` is a
#' number of populations (all x, then all y); the latent field, `npop` values
#' at a time, for each locus and, within it, each allele; the counts, for
#' each locus and, within it, each population.
#'
#' @param dist1 Distances between the populations: a distance matrix, a
#'   `dist` object, two-column coordinates (see [bq_distance()]), or a single
#'   number of populations, which are then placed uniformly at random in the
#'   unit square.
#' @param dist2 A second distance matrix (same forms except a number), or
#'   `NULL`.
#' @param distances Instead of `dist1` and `dist2`: a named list of any
#'   number of distances (the first may be a number of populations), as
#'   [bq_run()] takes them; `par` then names the scales `scale[name]`.
#' @param nloc Number of loci.
#' @param nal Number of alleles per locus: one number for all loci, or one
#'   per locus.
#' @param par Named numeric vector of some of `shape`, the scales
#'   (`scale1`, `scale2`, ..., or `scale[name]` with `distances`), `power`
#'   and `nugget`; those not given take the default starting values of
#'   a chain (shape 1, scales the median positive distance, power 1, nugget
#'   0.1). `shape` and the scales must be positive, `power` in (0, 2] and
#'   `nugget` in \[0, 1\].
#' @param size Allele copies sampled per population and locus: one number,
#'   or a populations x loci matrix.
#' @param model `"both"`, `"dist1"`, `"dist2"`, `"none"` (one correlation
#'   shared by every pair, whatever their distance) or `"independent"`
#'   (nugget 1); by default `"both"` when `dist2` is given and `"dist1"`
#'   otherwise.
#' @param seed If not `NULL`, the simulation runs with `set.seed(seed)` and
#'   the caller's random state is restored afterwards.
#' @return An object of class `bq_simulation`, a list with
#'   * `counts`: integer array populations x loci x alleles, in the form
#'     chains accept; allele slots beyond a locus's alleles are `NA`;
#'   * `dist1`, `dist2`: the first two distance matrices (`dist2` may be
#'     `NULL`), with the populations of the counts as row and column names;
#'   * `distances`: with `distances`, all of them, named; else `NULL`;
#'   * `coords`: the coordinates, when given or drawn, else `NULL` (a
#'     matrix without row names gets those of the populations);
#'   * `par`: the parameters used (those of the model's layout); `model`:
#'     the distance model;
#'   * `x`: the latent field (0 beyond a locus's alleles), a valid starting
#'     field for a chain;
#'   * `freq`: the frequencies (`NA` beyond a locus's alleles);
#'   * `size`: the populations x loci matrix of sample sizes.
#' @examples
#' sim <- bq_simulate(10, nloc = 4, nal = c(2, 3, 3, 4),
#'                    par = c(shape = 1, scale1 = 0.4), size = 30, seed = 1)
#' dim(sim$counts)
#' apply(sim$counts, c(1, 2), sum, na.rm = TRUE)[1:3, ]
#' @export
bq_simulate <- function(dist1, dist2 = NULL, nloc = 8, nal = 2, par = NULL, size = 40,
                        model = NULL, seed = NULL, distances = NULL) {
  if (missing(dist1) && is.null(distances)) {
    bq_abort("dist1", "is missing; give distances, coordinates or a number of populations.")
  }
  bq_force_arguments(c("nloc", "nal", "par", "size", "model", "seed", "distances"))
  if (is.null(distances)) bq_force_arguments(c("dist1", "dist2"))
  if (!is.null(distances) && (!missing(dist1) || !is.null(dist2))) {
    bq_abort("distances", "cannot be given with `dist1` or `dist2`; put every distance ",
             "in the list.")
  }
  if (!is.null(seed)) {
    restore <- bq_seed_for_simulation(seed)
    on.exit(restore(), add = TRUE)
  }
  nloc <- bq_whole_number(nloc, "nloc", lower = 1)
  nal <- bq_allele_numbers(nal, nloc)
  given <- if (is.null(distances)) c(list(dist1 = dist1), if (!is.null(dist2)) list(dist2 = dist2))
           else bq_check_distance_list(distances)
  args <- if (is.null(distances)) names(given) else bq_distance_list_labels(given)
  npop <- bq_population_number(given[[1L]])
  coords <- NULL
  first <- given[[1L]]
  if (is.numeric(first) && length(first) == 1L && is.null(dim(first))) {
    bq_check_size(args[1], as.double(npop) * npop, 32 * as.double(npop) * npop,
                  "a distance matrix")
    coords <- cbind(x = stats::runif(npop), y = stats::runif(npop))
    given[[1L]] <- coords
  } else if (bq_is_coordinates(first, args[1])) {
    coords <- first
  }
  # The simulation returns its coordinates as `coords`, not on the matrices.
  mats <- Map(function(d, arg) bq_with_site(bq_as_distance(d, arg, npop), NULL), given, args)
  data <- list(distances = stats::setNames(unname(mats), bq_distance_codes(length(mats))),
               distance_names = if (!is.null(distances))
                 stats::setNames(names(given), bq_distance_codes(length(mats))))
  data$dist2 <- if (length(mats) >= 2L) mats[[2L]]
  model <- bq_resolve_model(model, data)
  lay <- bq_model_layout(model, data)
  size <- bq_sample_sizes(size, npop, nloc)
  nalmax <- max(nal)
  cells <- as.double(npop) * nloc * nalmax
  bq_check_size("nal", cells, 8 * 6 * cells, "simulated arrays")

  names_of <- bq_distance_names_of(data)
  wanted <- bq_named_parameters(par, "par", lay$codes, names_of)
  par <- bq_layout_defaults(data$distances, lay$codes)$start
  par[names(wanted)] <- wanted
  limits <- stats::setNames(rep(Inf, length(par)), names(par))
  limits[c("power", "nugget")] <- c(2, 1)
  bq_check_start(par, limits, arg = "par")
  if (model == "independent") par[["nugget"]] <- 1
  # Every model is simulated as the first distance's model of the scaled
  # distance t, which the covariance builder would add up in the same order
  # (the quotient t / 1 is t), so the frequencies are those of a chain.
  t <- bq_scaled_distance(data$distances, par, lay, model)
  one <- par[c("shape", "power", "nugget")]
  par5 <- c(shape = one[["shape"]], scale1 = 1, scale2 = 1, power = one[["power"]],
            nugget = one[["nugget"]])
  modtype <- bq_model_types[["dist1"]]
  bq_check_positive_definite(t, t, par5, modtype)

  d1 <- mats[[1L]]
  pops <- if (is.null(rownames(d1))) as.character(seq_len(npop)) else rownames(d1)
  # The counts name their populations, so the distances given back name them
  # too: a chain then matches the two by name.
  mats <- lapply(mats, function(m) {
    if (is.null(rownames(m))) dimnames(m) <- list(pops, pops)
    m
  })
  if (!is.null(coords) && is.null(rownames(coords)) && !is.data.frame(coords)) {
    rownames(coords) <- pops
  }
  dn <- list(pops, as.character(seq_len(nloc)), as.character(seq_len(nalmax)))
  x <- array(0, c(npop, nloc, nalmax), dimnames = dn)
  for (l in seq_len(nloc)) for (k in seq_len(nal[l])) x[, l, k] <- stats::rnorm(npop)
  freq <- bq_model_frequencies(x, nal, t, t, par5, modtype)

  counts <- bq_draw_counts(freq, size, nal)
  structure(
    list(counts = counts, dist1 = mats[[1L]], dist2 = if (length(mats) >= 2L) mats[[2L]],
         distances = if (!is.null(distances)) stats::setNames(mats, names(given)),
         coords = coords, par = par, model = model, x = x, freq = freq, size = size),
    class = "bq_simulation"
  )
}

# The scaled distance of model `model` (layout `lay`) under `par`: the
# quotients of the distances it uses, added in their order from the first;
# zero without distance.
bq_scaled_distance <- function(distances, par, lay, model) {
  npop <- nrow(distances[[1L]])
  if (model %in% bq_models_without_distance) return(matrix(0, npop, npop))
  used <- if (lay$two) lay$distances[paste0("scale", lay$distances) %in% lay$used]
          else lay$distances
  t <- NULL
  for (k in used) {
    q <- distances[[k]] / par[[bq_scale_code(k)]]
    t <- if (is.null(t)) q else t + q
  }
  unname(t)
}

# Multinomial counts (populations x loci x slots, NA beyond a locus'
# alleles) of size[i, l] copies with frequencies freq[i, l, ]; drawn locus
# by locus and, within a locus, population by population.
bq_draw_counts <- function(freq, size, nal) {
  counts <- array(NA_integer_, dim(freq), dimnames = dimnames(freq))
  for (l in seq_along(nal)) {
    k <- seq_len(nal[l])
    for (i in seq_len(dim(freq)[1L])) {
      counts[i, l, k] <- stats::rmultinom(1L, size[i, l], freq[i, l, k])
    }
  }
  counts
}

# Frequencies of the latent field x under par, built by the library's
# initial-state routine.  Where every gamma value of a population and locus
# underflows to 0 (tiny shapes) or one overflows to infinity, the library
# leaves the frequencies undefined; the limit of the construction there puts
# all weight on the allele with the largest correlated value.
bq_model_frequencies <- function(x, nal, dist1, dist2, par, modtype) {
  d <- dim(x)
  out <- NULL
  utils::capture.output(out <- .C(
    "init_", npop = d[1], nloc = d[2], nal = as.integer(nal), nalmax = d[3],
    scratch = integer(1), dist1 = dist1, dist2 = dist2, par = unname(par),
    nit = 0L, thin = 1L, f = array(NA_real_, d), gam = array(0, d), y = array(0, d),
    x = x, chol = matrix(0, d[1], d[1]), spare = integer(1),
    modtype = as.integer(modtype), NAOK = TRUE, PACKAGE = "Brannoquil"))
  freq <- array(out$f, d, dimnames = dimnames(x))
  y <- array(out$y, d)
  for (l in seq_len(d[2])) {
    k <- seq_len(nal[l])
    for (i in seq_len(d[1])) {
      if (anyNA(freq[i, l, k])) freq[i, l, k] <- as.numeric(k == which.max(y[i, l, k]))
    }
  }
  freq
}

bq_check_positive_definite <- function(dist1, dist2, par, modtype) {
  npop <- nrow(dist1)
  cov <- .C("buildcov_", cov = matrix(0, npop, npop), dist1, dist2, npop,
            unname(par), as.integer(modtype), PACKAGE = "Brannoquil")$cov
  info <- .Call("bq_dpofa", cov, PACKAGE = "Brannoquil")$info
  if (info != 0L) {
    bq_abort("par", sprintf(paste0(
      "gives a covariance that is not positive definite for these distances ",
      "(leading minor %d); populations at zero distance need a positive nugget."), info))
  }
}

bq_population_number <- function(dist1) {
  if (is.numeric(dist1) && length(dist1) == 1L && is.null(dim(dist1))) {
    return(bq_whole_number(dist1, "dist1", lower = 1))
  }
  if (inherits(dist1, "dist")) return(attr(dist1, "Size"))
  if (is.matrix(dist1) || is.data.frame(dist1)) {
    if (nrow(dist1) == 0L) bq_abort("dist1", "has no populations.")
    return(nrow(dist1))
  }
  bq_abort("dist1", "must be a distance matrix, a dist object, coordinates or a number ",
           "of populations, not ", bq_describe(dist1), ".")
}

bq_allele_numbers <- function(nal, nloc) {
  if (!is.numeric(nal) || !length(nal) %in% c(1L, nloc) || !is.null(dim(nal))) {
    bq_abort("nal", sprintf("must be one number or %d numbers (one per locus), not %s.",
                            nloc, bq_describe(nal)))
  }
  if (anyNA(nal) || any(!is.finite(nal) | nal != round(nal) | nal < 1 | nal > 1e6)) {
    bq_abort("nal", "must hold whole numbers of alleles between 1 and 1e6.")
  }
  rep_len(as.integer(nal), nloc)
}

bq_sample_sizes <- function(size, npop, nloc) {
  if (!is.numeric(size) || !(length(size) == 1L && is.null(dim(size)) ||
                             identical(dim(size), c(npop, nloc)))) {
    bq_abort("size", sprintf("must be one number or a %d x %d (populations x loci) matrix, not %s.",
                             npop, nloc, bq_describe(size)))
  }
  if (anyNA(size) || any(!is.finite(size) | size < 0 | size != round(size) |
                         size > .Machine$integer.max)) {
    bq_abort("size", "must hold whole numbers of allele copies >= 0.")
  }
  matrix(as.numeric(size), npop, nloc)
}

# set.seed(seed); returns the function that puts the caller's random state
# back as it was.
bq_seed_for_simulation <- function(seed) {
  if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed)) {
    bq_abort("seed", "must be a single number or NULL, not ", bq_describe(seed), ".")
  }
  old <- bq_current_seed()
  set.seed(seed)
  function() bq_put_seed(old)
}

#' @export
print.bq_simulation <- function(x, ...) {
  cat(sprintf("<bq_simulation> %d populations, %d loci, model \"%s\"\n",
              dim(x$counts)[1], dim(x$counts)[2], x$model))
  cat("parameters:", paste(sprintf("%s = %s", names(x$par), signif(x$par, 4)),
                           collapse = ", "), "\n")
  invisible(x)
}
