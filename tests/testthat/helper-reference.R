# A plain-R reference of the compiled sampler, written independently of the
# C++ code, and the helpers that call the library the way the host does.
#
# The reference must reproduce the library bit for bit, so:
# - every sum that decides a result is a sequential for loop from 0.0
#   (sum() accumulates in long double, %*% goes through BLAS);
# - every random number is drawn through R's own runif()/rnorm() with the
#   library's arguments and in the library's order, one draw per call;
# - the Cholesky factor comes from the library's bq_dpofa(), i.e. from the
#   same LINPACK routine the sampler factorises with (its inner products
#   run through whatever BLAS R is linked with).

# Random-walk scale: 0.01 rounded to single precision (ulp 2^-30 there),
# widened to double.
bq_step <- 10737418 / 2^30

bq_labels <- c(
  factor = "non-0 exit of dpofa in mhcov",
  init_zero = "BBB all freq = 0",
  latent_zero = "AAA all freq = 0"
)

# Argument names of the run driver, in order of position.
bq_tangle_args <- c(
  "npop", "nloc", "nal", "nalmax", "z", "dist1", "dist2", "partrace",
  "par", "parprop", "nit", "thin", "f", "fprop", "gam", "gamprop", "y",
  "yprop", "x", "xprop", "chol", "cholprop", "spare", "shapemax",
  "scale1max", "scale2max", "powermax", "nuggetmax", "xtrace", "fsamp",
  "updpar", "xsamp", "modtype"
)

# Argument names of the stages, in order of position.
bq_routine_args <- list(
  init_ = c(
    "npop", "nloc", "nal", "nalmax", "scratch", "dist1", "dist2", "par",
    "nit", "thin", "f", "gam", "y", "x", "chol", "spare", "modtype"
  ),
  buildcov_ = c("cov", "dist1", "dist2", "npop", "par", "modtype"),
  mhcov_ = c(
    "npop", "nloc", "nal", "nalmax", "z", "scratch", "dist1", "dist2",
    "par", "parprop", "f", "fprop", "gam", "gamprop", "y", "yprop", "x",
    "iter", "nsave", "chol", "cholprop", "spare", "shapemax", "scale1max",
    "scale2max", "powermax", "nuggetmax", "updpar", "rank", "nupd",
    "modtype"
  ),
  mhzed_ = c(
    "npop", "nloc", "nal", "nalmax", "z", "scratch", "dist1", "dist2",
    "par", "parprop", "f", "fprop", "gam", "gamprop", "y", "yprop", "x",
    "xprop", "iter", "nsave", "chol", "spare", "shapemax", "scale1max",
    "scale2max", "powermax", "nuggetmax"
  )
)

# ---- calling the library ---------------------------------------------------

# A seed for set.seed(), or a whole .Random.seed saved from an earlier call
# to continue its stream; NULL leaves the random state as it is.
bq_set_seed <- function(seed) {
  if (length(seed) == 1L) {
    set.seed(seed)
  } else if (length(seed) > 1L) {
    assign(".Random.seed", seed, envir = globalenv())
  }
}

# Calls `routine` with `args` (a list in position order) through .C, or
# through .Fortran under the name without its trailing underscore.  With
# `bracket` the call is wrapped in rndstart_/rndend_ as a host drawing
# outside a run must do.  Printed labels are captured line by line; the
# caller's random state is left as it was.
bq_call <- function(routine, args, seed = NULL, bracket = FALSE,
                    interface = c("C", "Fortran")) {
  interface <- match.arg(interface)
  native <- function(name, call_args = list()) {
    if (interface == "C") {
      do.call(.C, c(list(name), call_args,
                    list(NAOK = TRUE, PACKAGE = "Brannoquil")))
    } else {
      do.call(.Fortran, c(list(sub("_$", "", name)), call_args,
                          list(NAOK = TRUE, PACKAGE = "Brannoquil")))
    }
  }
  withr::with_preserve_seed({
    bq_set_seed(seed)
    labels <- utils::capture.output({
      if (bracket) native("rndstart_")
      result <- native(routine, args)
      if (bracket) native("rndend_")
      invisible()
    })
    list(result = result, labels = labels,
         random_seed = get0(".Random.seed", globalenv()))
  })
}

# One whole chain of `case` (33 arguments plus `seed`); arguments in `...`
# follow the 33 (e.g. the thread count of a threaded driver).
bq_call_tangle <- function(case, routine = "tangle_", ...,
                           interface = c("C", "Fortran")) {
  bq_call(routine, c(case[bq_tangle_args], list(...)), seed = case$seed,
          interface = interface)
}

# The reference counterpart of bq_call(): runs `fun` (which returns the
# updated argument list and the labels it printed) from the same seed.
bq_reference_call <- function(fun, args, seed = NULL) {
  withr::with_preserve_seed({
    bq_set_seed(seed)
    out <- fun(args)
    list(result = out$args, labels = out$labels,
         random_seed = get0(".Random.seed", globalenv()))
  })
}

bq_reference_tangle <- function(case) {
  bq_reference_call(bq_ref_tangle, case[bq_tangle_args], case$seed)
}

# The arguments of a stage, taken from a tangle case (stage-only arguments
# such as `scratch` or `rank` get their natural values).
bq_stage_args <- function(case, routine, cov = case$chol) {
  rk <- bq_ref_rank(case$updpar)
  extra <- list(scratch = 0L, iter = 1L, nsave = 0L, rank = rk$rank,
                nupd = rk$nupd, cov = cov)
  all <- c(case[setdiff(names(case), names(extra))], extra)
  all[bq_routine_args[[routine]]]
}

# ---- the reference ---------------------------------------------------------

bq_ref_pos <- function(i, l, k, npop, nloc) {
  i + (l - 1) * npop + (k - 1) * npop * nloc
}

bq_ref_alleles <- function(nal, l) seq_len(max(nal[l], 0L))

bq_ref_rank <- function(updpar) {
  nupd <- 0.0
  rank <- numeric(5)
  for (p in 1:5) {
    if (updpar[p] == 1L) {
      nupd <- nupd + 1.0
      rank[p] <- nupd
    } else {
      rank[p] <- 0.0
    }
  }
  list(rank = rank, nupd = nupd)
}

# Gamma value of a correlated value.  R's vectorised pnorm()/qgamma()
# replace a NaN argument by R's canonical NaN/NA, while the compiled
# functions the library calls hand back `x + mean + sd` (resp.
# `p + shape + scale`), keeping the NaN's bits: reproduce the latter.
bq_ref_anam <- function(v, par) {
  shape <- par[1]
  p <- suppressWarnings(pnorm(v, 0.0, 1.0, TRUE, FALSE))
  nan <- is.na(v)
  p[nan] <- v[nan] + 0.0 + 1.0
  g <- suppressWarnings(qgamma(p, shape, scale = 1.0, lower.tail = TRUE,
                               log.p = FALSE))
  nan <- is.na(p) | is.na(shape)
  g[nan] <- p[nan] + shape + 1.0
  g
}

bq_ref_buildcov <- function(a) {
  n <- a$npop
  cov <- a$cov
  par <- a$par
  known <- a$modtype %in% 1:3
  for (i in seq_len(max(n, 0L))) {
    for (j in i:n) {
      ij <- i + (j - 1) * n
      if (known) {
        t <- switch(a$modtype,
          a$dist1[ij] / par[2] + a$dist2[ij] / par[3],
          a$dist1[ij] / par[2],
          a$dist2[ij] / par[3]
        )
        cov[ij] <- (1 - par[5]) * exp(-(t^par[4]))
      }
      if (j == i) cov[ij] <- cov[ij] + par[5]
    }
  }
  a$cov <- cov
  list(args = a, labels = character())
}

# Covariance of `par` into `m`, factorised in place.
bq_ref_covariance_factor <- function(m, a, par) {
  built <- bq_ref_buildcov(list(cov = m, dist1 = a$dist1, dist2 = a$dist2,
                                npop = a$npop, par = par,
                                modtype = a$modtype))$args$cov
  n <- a$npop
  fac <- .Call("bq_dpofa", matrix(as.double(built), n, n),
               PACKAGE = "Brannoquil")
  m[] <- fac$factor
  list(factor = m,
       labels = if (fac$info != 0L) bq_labels[["factor"]] else character())
}

# Correlation, transform and normalisation over `loci`.  Returns the
# updated Y, G, F and the labels printed (`label` NULL prints none).
bq_ref_construct <- function(npop, nloc, nal, R, X, Y, G, F, par, loci,
                             label) {
  pos <- function(i, l, k) bq_ref_pos(i, l, k, npop, nloc)
  pops <- seq_len(max(npop, 0L))
  labels <- character()
  for (l in loci) {
    for (k in bq_ref_alleles(nal, l)) {
      for (i in pops) {
        if (i == 1) {
          Y[pos(1, l, k)] <- R[1] * X[pos(1, l, k)]
        } else {
          s <- 0.0
          for (m in 1:i) s <- s + R[m + (i - 1) * npop] * X[pos(m, l, k)]
          Y[pos(i, l, k)] <- s
        }
      }
    }
  }
  for (l in loci) {
    for (k in bq_ref_alleles(nal, l)) {
      idx <- pos(pops, l, k)
      G[idx] <- bq_ref_anam(Y[idx], par)
    }
  }
  for (i in pops) {
    for (l in loci) {
      ks <- bq_ref_alleles(nal, l)
      s <- 0.0
      for (k in ks) s <- s + G[pos(i, l, k)]
      if (isTRUE(s > 0)) {
        for (k in ks) F[pos(i, l, k)] <- G[pos(i, l, k)] / s
      } else if (isTRUE(s == 0) && !is.null(label)) {
        labels <- c(labels, label)
      }
    }
  }
  list(Y = Y, G = G, F = F, labels = labels)
}

# A negative quotient (frequencies the host left) gives NaN, quietly, as in
# the library.
bq_ref_log <- function(q) suppressWarnings(log(q))

bq_ref_accept_probability <- function(S) {
  h <- exp(S)
  if (is.na(h) || h > 1.0) 1.0 else h
}

bq_ref_init <- function(a) {
  fac <- bq_ref_covariance_factor(a$chol, a, a$par)
  a$chol <- fac$factor
  cons <- bq_ref_construct(a$npop, a$nloc, a$nal, a$chol, a$x, a$y, a$gam,
                           a$f, a$par, seq_len(max(a$nloc, 0L)),
                           bq_labels[["init_zero"]])
  a$y <- cons$Y
  a$gam <- cons$G
  a$f <- cons$F
  list(args = a, labels = c(fac$labels, cons$labels))
}

bq_ref_mhcov <- function(a) {
  a$parprop[1:5] <- a$par[1:5]
  u <- runif(1, 0.0, 1.0)
  for (p in 1:5) {
    if (a$updpar[p] == 1L && isTRUE((a$rank[p] - 1.0) / a$nupd < u) &&
        isTRUE(u < a$rank[p] / a$nupd)) {
      a$parprop[p] <- a$par[p] + runif(1, -bq_step, bq_step)
      break
    }
  }
  pp <- a$parprop
  upper <- c(a$shapemax, a$scale1max, a$scale2max, a$powermax, a$nuggetmax)
  inside <- isTRUE(pp[1] > 0 && pp[1] <= upper[1]) &&
    isTRUE(pp[2] > 0 && pp[2] <= upper[2]) &&
    isTRUE(pp[3] > 0 && pp[3] <= upper[3]) &&
    isTRUE(pp[4] > 0 && pp[4] <= upper[4]) &&
    isTRUE(pp[5] >= 0 && pp[5] <= upper[5])
  if (!inside) return(list(args = a, labels = character()))

  fac <- bq_ref_covariance_factor(a$cholprop, a, pp)
  a$cholprop <- fac$factor
  cons <- bq_ref_construct(a$npop, a$nloc, a$nal, a$cholprop, a$x, a$yprop,
                           a$gamprop, a$fprop, pp, seq_len(max(a$nloc, 0L)),
                           NULL)
  a$yprop <- cons$Y
  a$gamprop <- cons$G
  a$fprop <- cons$F

  S <- 0.0
  for (i in seq_len(a$npop)) {
    for (l in seq_len(max(a$nloc, 0L))) {
      for (k in bq_ref_alleles(a$nal, l)) {
        p <- bq_ref_pos(i, l, k, a$npop, a$nloc)
        S <- S + as.double(a$z[p]) * bq_ref_log(a$fprop[p] / a$f[p])
      }
    }
  }
  h <- bq_ref_accept_probability(S)
  v <- runif(1, 0.0, 1.0)
  if (h >= v) {
    a$par[1:5] <- a$parprop[1:5]
    for (i in seq_len(a$npop)) {
      for (l in seq_len(max(a$nloc, 0L))) {
        for (k in bq_ref_alleles(a$nal, l)) {
          p <- bq_ref_pos(i, l, k, a$npop, a$nloc)
          a$f[p] <- a$fprop[p]
        }
      }
    }
    a$chol[seq_len(a$npop^2)] <- a$cholprop[seq_len(a$npop^2)]
  }
  list(args = a, labels = fac$labels)
}

bq_ref_mhzed <- function(a) {
  npop <- a$npop
  nloc <- a$nloc
  pops <- seq_len(max(npop, 0L))
  labels <- character()
  for (l in seq_len(max(nloc, 0L))) {
    ks <- bq_ref_alleles(a$nal, l)
    for (i in pops) {
      for (k in ks) {
        p <- bq_ref_pos(i, l, k, npop, nloc)
        a$xprop[p] <- a$x[p] + rnorm(1, 0.0, bq_step)
      }
    }
    cons <- bq_ref_construct(npop, nloc, a$nal, a$chol, a$xprop, a$yprop,
                             a$gamprop, a$fprop, a$par, l,
                             bq_labels[["latent_zero"]])
    a$yprop <- cons$Y
    a$gamprop <- cons$G
    a$fprop <- cons$F
    labels <- c(labels, cons$labels)
    h <- 1.0
    if (npop >= 1) {
      S <- 0.0
      for (i in pops) {
        for (k in ks) {
          p <- bq_ref_pos(i, l, k, npop, nloc)
          S <- S + as.double(a$z[p]) * bq_ref_log(a$fprop[p] / a$f[p])
          S <- S - 0.5 * (a$xprop[p] * a$xprop[p] - a$x[p] * a$x[p])
        }
      }
      h <- bq_ref_accept_probability(S)
    }
    u <- runif(1, 0.0, 1.0)
    if (h >= u) {
      for (i in pops) {
        for (k in ks) {
          p <- bq_ref_pos(i, l, k, npop, nloc)
          a$x[p] <- a$xprop[p]
        }
      }
      for (i in pops) {
        for (k in ks) {
          p <- bq_ref_pos(i, l, k, npop, nloc)
          a$f[p] <- a$fprop[p]
        }
      }
    }
  }
  list(args = a, labels = labels)
}

# Samples a run saves.  With thin > 0 a negative quotient means nit < 0,
# so flooring instead of truncating cannot change the result.
bq_ref_samples <- function(nit, thin) {
  if (thin <= 0L) return(0L)
  as.integer(max(nit %/% thin, 0L))
}

bq_ref_tangle <- function(a) {
  nsave <- bq_ref_samples(a$nit, a$thin)
  rk <- bq_ref_rank(a$updpar)
  labels <- character()
  run <- function(fun, stage_args) {
    out <- fun(stage_args)
    labels <<- c(labels, out$labels)
    out$args
  }
  back <- function(a, stage) {
    a[intersect(names(stage), bq_tangle_args)] <-
      stage[intersect(names(stage), bq_tangle_args)]
    a
  }
  a <- back(a, run(bq_ref_init, c(a, list(scratch = 0L))))
  npop <- a$npop
  nloc <- a$nloc
  xlen <- npop * nloc * a$nalmax
  s <- 1L
  for (iter in seq_len(max(a$nit, 0L))) {
    if (a$thin > 0L && iter %% a$thin == 0L) {
      for (j in 1:5) {
        a$partrace[j + (s - 1) * 5] <- a$par[j]
        p <- 1 + (j - 1) * npop
        a$xtrace[j + (s - 1) * 5] <- if (p <= xlen) a$x[p] else NaN
      }
      for (i in seq_len(npop)) {
        for (l in seq_len(max(nloc, 0L))) {
          for (k in seq_len(a$nalmax)) {
            src <- bq_ref_pos(i, l, k, npop, nloc)
            dst <- s + (src - 1) * nsave
            a$fsamp[dst] <- a$f[src]
            a$xsamp[dst] <- a$x[src]
          }
        }
      }
      s <- s + 1L
    }
    a <- back(a, run(bq_ref_mhcov, c(a, list(
      scratch = 0L, iter = iter, nsave = nsave, rank = rk$rank,
      nupd = rk$nupd))))
    a <- back(a, run(bq_ref_mhzed, c(a, list(
      scratch = 0L, iter = iter, nsave = nsave))))
  }
  list(args = a[bq_tangle_args], labels = labels)
}

# ---- cases -----------------------------------------------------------------

# A small chain.  Data are drawn from `data_seed` (without touching the
# caller's random state); `fill` is what the host leaves in every slot the
# stages must not read: unused allele slots, lower triangles, work arrays.
bq_make_case <- function(npop, nloc, nal, nalmax = max(c(nal, 1L)),
                         nit = 5L, thin = 1L,
                         par = c(1.2, 1.5, 2.0, 0.8, 0.2),
                         updpar = c(1L, 1L, 1L, 1L, 1L), modtype = 1L,
                         upper = c(5, 5, 5, 2, 1), seed = 1L,
                         data_seed = seed + 1000L, fill = -999,
                         dist1 = NULL, dist2 = NULL, x = NULL,
                         chol = NULL, zmax = 6L) {
  nal <- as.integer(nal)
  fill <- as.double(fill)
  used <- array(FALSE, c(npop, nloc, nalmax))
  for (l in seq_len(nloc)) {
    if (nal[l] > 0) used[, l, seq_len(nal[l])] <- TRUE
  }
  square <- function() {
    d <- matrix(fill, npop, npop)
    u <- matrix(stats::runif(npop * npop, 0, 3), npop, npop)
    d[upper.tri(d)] <- u[upper.tri(u)]
    diag(d) <- 0
    d
  }
  withr::with_seed(data_seed, {
    if (is.null(dist1)) dist1 <- square()
    if (is.null(dist2)) dist2 <- square()
    z <- array(-999L, c(npop, nloc, nalmax))
    z[used] <- sample.int(zmax + 1L, sum(used), replace = TRUE) - 1L
    if (is.null(x)) {
      x <- array(fill, c(npop, nloc, nalmax))
      x[used] <- stats::rnorm(sum(used))
    }
  })
  nsave <- bq_ref_samples(nit, thin)
  alleles <- function() array(fill, c(npop, nloc, nalmax))
  samples <- function() array(fill, c(nsave, npop, nloc, nalmax))
  trace <- function() matrix(fill, 5, nsave)
  if (is.null(chol)) chol <- matrix(fill, npop, npop)
  list(
    npop = as.integer(npop), nloc = as.integer(nloc), nal = nal,
    nalmax = as.integer(nalmax), z = z, dist1 = dist1, dist2 = dist2,
    partrace = trace(), par = as.double(par), parprop = rep(fill, 5),
    nit = as.integer(nit), thin = as.integer(thin), f = alleles(),
    fprop = alleles(), gam = alleles(), gamprop = alleles(), y = alleles(),
    yprop = alleles(), x = x, xprop = alleles(), chol = chol,
    cholprop = matrix(fill, npop, npop), spare = 0L,
    shapemax = upper[1], scale1max = upper[2], scale2max = upper[3],
    powermax = upper[4], nuggetmax = upper[5], xtrace = trace(),
    fsamp = samples(), updpar = as.integer(updpar), xsamp = samples(),
    modtype = as.integer(modtype), seed = as.integer(seed)
  )
}

bq_test_cases <- function() {
  # Two populations at distance 0 with no nugget: the covariance is
  # singular, so its factorisation fails.
  singular <- matrix(c(0, NaN, NaN, 0, 0, NaN, 1, 2, 0), 3, 3)
  # NaN inputs of three kinds (R's NaN, the hardware's default NaN, NA)
  # must travel through the transform with their bits.
  nan_x <- array(-999, c(2, 5, 2))
  nan_x[, , 1] <- c(0.3, -0.2, NaN, 0.1, 0 * Inf, 0.5, NA, -1, 0.2, 0.4)
  nan_x[1:2, 1:2, 2] <- c(0.7, -0.4, 0.2, 1.1)
  # An unknown distance model adds the nugget to what the host left on
  # the diagonal and keeps its upper triangle.
  host_chol <- matrix(c(0.8, NA, 0.1, 0.7), 2, 2)
  list(
    one_population = bq_make_case(1, 5, c(2, 3, 1, 2, 2), nalmax = 3,
                                  nit = 6, thin = 2, modtype = 2,
                                  updpar = c(1, 1, 0, 1, 1), seed = 11),
    two_populations_short_trace = bq_make_case(
      2, 2, c(2, 1), nalmax = 2, nit = 5, thin = 1, fill = NA, seed = 12),
    one_locus = bq_make_case(3, 1, 3, nalmax = 5, nit = 4, thin = 2,
                             seed = 33),
    several_populations = bq_make_case(
      5, 4, c(3, 0, 2, 4), nalmax = 4, nit = 8, thin = 3,
      par = c(0.9, 1.1, 2.5, 1.3, 0.1), seed = 13),
    negative_allele_count = bq_make_case(
      3, 3, c(2, -1, 2), nalmax = 3, nit = 4, thin = 2, fill = NA,
      seed = 14),
    no_loci = bq_make_case(3, 0, integer(0), nalmax = 2, nit = 4, seed = 15),
    no_iterations = bq_make_case(3, 5, rep(2, 5), nit = 0, seed = 16),
    negative_iterations = bq_make_case(2, 5, rep(2, 5), nit = -3, thin = 2,
                                       seed = 17),
    thin_above_nit = bq_make_case(2, 5, rep(2, 5), nit = 4, thin = 5,
                                  seed = 18),
    thin_zero = bq_make_case(2, 5, rep(2, 5), nit = 4, thin = 0, seed = 19),
    thin_negative = bq_make_case(2, 5, rep(2, 5), nit = 4, thin = -2,
                                 seed = 20),
    all_fixed = bq_make_case(3, 5, c(2, 3, 2, 1, 2), nalmax = 3, nit = 5,
                             updpar = c(0, 2, 0, 2, 0), seed = 21),
    flag_two_mixed = bq_make_case(3, 5, rep(3, 5), nit = 6, thin = 2,
                                  updpar = c(2, 1, 0, 1, 1), seed = 22),
    distance_one_only = bq_make_case(
      3, 5, rep(2, 5), nit = 5, modtype = 2,
      dist2 = matrix(NaN, 3, 3), par = c(1, 1, 1, 1, 0.3),
      updpar = c(1, 1, 0, 1, 1), seed = 23),
    distance_two_only = bq_make_case(
      3, 5, rep(2, 5), nit = 5, modtype = 3,
      dist1 = matrix(NaN, 3, 3), par = c(1, 1, 1.5, 1, 0.3),
      updpar = c(1, 0, 1, 1, 1), seed = 24),
    invalid_model = bq_make_case(2, 5, rep(2, 5), nit = 6, modtype = 7,
                                 par = c(1, 1, 1, 1, 0.3), chol = host_chol,
                                 seed = 25),
    singular_start = bq_make_case(3, 5, rep(2, 5), nit = 6, dist1 = singular,
                                  modtype = 2, par = c(1.5, 1, 1, 1, 0),
                                  updpar = c(1, 1, 0, 1, 1), seed = 26),
    singular_fixed = bq_make_case(3, 5, rep(2, 5), nit = 3, dist1 = singular,
                                  modtype = 2, par = c(1.5, 1, 1, 1, 0),
                                  updpar = c(1, 0, 0, 0, 0), seed = 27),
    tiny_shape = bq_make_case(3, 5, c(2, 3, 2, 2, 1), nalmax = 3, nit = 8,
                              par = c(0.0005, 1, 1, 1, 0.2),
                              updpar = c(0, 0, 0, 0, 1), seed = 28),
    on_bounds = bq_make_case(2, 5, rep(2, 5), nit = 8,
                             par = c(5, 5, 5, 2, 0), seed = 29),
    outside_bounds = bq_make_case(2, 5, rep(2, 5), nit = 6,
                                  par = c(1, 6, 1, 0, 0.2),
                                  updpar = c(1, 1, 1, 0, 1), seed = 30),
    nan_latent = bq_make_case(2, 5, c(1, 2, 1, 1, 1), nalmax = 2, nit = 5,
                              x = nan_x, seed = 31),
    power_two = bq_make_case(4, 5, rep(2, 5), nit = 4, modtype = 1,
                             par = c(1, 0.7, 1.3, 2, 0.1),
                             updpar = c(1, 1, 1, 0, 1), seed = 32)
  )
}
