# Combined samples of several chains and their convergence summary.

# Parameter traces of every chain as coda::mcmc objects, samples saved at
# iterations up to `burnin` left out.
bq_chain_traces <- function(x, burnin = 0) {
  burnin <- bq_whole_number(burnin, "burnin", lower = 0)
  lapply(x$chains, function(ch) {
    tr <- ch$trace
    if (!nrow(tr)) {
      bq_fail("The chains saved no samples: run them for at least `thin` iterations.")
    }
    keep <- stats::time(tr) > burnin
    if (!any(keep)) {
      bq_abort("burnin", "must leave samples: every sample was saved at an ",
               "iteration up to ", burnin, ".")
    }
    first <- min(stats::time(tr)[keep])
    coda::mcmc(unclass(tr)[keep, , drop = FALSE], start = first,
               thin = coda::thin(tr))
  })
}

#' Combined samples of several chains
#'
#' Converts the parameter samples of a [bq_chains()] result to a
#' [coda::mcmc.list()] or to one of the draws formats of the posterior package.
#'
#' @param x A `bq_chains` object.
#' @param burnin Number of iterations at the start of every chain whose
#'   samples are left out.
#' @param ... Not used.
#' @return A `mcmc.list` with one `mcmc` per chain, or a `draws_array` /
#'   `draws_df` / `draws` object with one chain per chain and the five
#'   parameters as variables (fixed ones included, constant).
#' @examples
#' fit <- bq_chains(bq_example$counts, bq_example$dist1, bq_example$dist2,
#'                  chains = 2, nit = 100, seed = 1)
#' coda::as.mcmc.list(fit, burnin = 50)
#' posterior::as_draws_df(fit)
#' @name bq_chains-draws
NULL

#' @rdname bq_chains-draws
#' @rawNamespace S3method(coda::as.mcmc.list, bq_chains)
as.mcmc.list.bq_chains <- function(x, burnin = 0, ...) {
  coda::mcmc.list(bq_chain_traces(x, burnin))
}

#' @rdname bq_chains-draws
#' @exportS3Method posterior::as_draws_array
as_draws_array.bq_chains <- function(x, burnin = 0, ...) {
  traces <- bq_chain_traces(x, burnin)
  first <- unclass(traces[[1L]])
  arr <- array(NA_real_, dim = c(nrow(first), length(traces), ncol(first)),
               dimnames = list(iteration = NULL, chain = NULL,
                               variable = colnames(first)))
  for (k in seq_along(traces)) arr[, k, ] <- unclass(traces[[k]])
  posterior::as_draws_array(arr)
}

#' @rdname bq_chains-draws
#' @exportS3Method posterior::as_draws_df
as_draws_df.bq_chains <- function(x, burnin = 0, ...) {
  posterior::as_draws_df(as_draws_array.bq_chains(x, burnin))
}

#' @rdname bq_chains-draws
#' @exportS3Method posterior::as_draws
as_draws.bq_chains <- function(x, burnin = 0, ...) {
  as_draws_array.bq_chains(x, burnin)
}

#' Convergence summary of several chains
#'
#' Summarises each parameter over all chains: mean, standard deviation, 5 and
#' 95 per cent quantiles, the rank-normalised split R-hat and the bulk and
#' tail effective sample sizes of Vehtari et al. (2021), all computed by
#' [posterior::summarise_draws()].
#'
#' @section Reading the flags:
#' A parameter is flagged when its R-hat is `rhat_max` (1.01) or more, that
#' is when the chains have not yet mixed into one distribution, or when its
#' bulk or tail effective sample size is below `ess_min` (100) per chain,
#' the point below which R-hat and the quantiles themselves are too noisy to
#' trust. Run the chains longer (or discard more `burnin`) until nothing is
#' flagged. Parameters the chains do not update have constant traces; they
#' are reported as `"fixed"`, not as failures.
#'
#' @param object A `bq_chains` object.
#' @param burnin Number of iterations at the start of every chain whose
#'   samples are left out.
#' @param rhat_max R-hat at or above which a parameter is flagged.
#' @param ess_min Smallest acceptable bulk and tail effective sample size,
#'   per chain.
#' @param ... Not used.
#' @return A data frame of class `summary.bq_chains`, one row per parameter,
#'   with columns `variable`, `mean`, `sd`, `q5`, `q95`, `rhat`, `ess_bulk`,
#'   `ess_tail` and `status` (`"ok"`, `"fixed"`, or what failed:
#'   `"rhat"`, `"ess"` or `"rhat, ess"`).
#' @references Vehtari, A., Gelman, A., Simpson, D., Carpenter, B. and
#'   Bürkner, P.-C. (2021). Rank-normalization, folding, and localization: an
#'   improved R-hat for assessing convergence of MCMC. Bayesian Analysis 16,
#'   667-718.
#' @examples
#' fit <- bq_chains(bq_example$counts, bq_example$dist1, bq_example$dist2,
#'                  chains = 2, nit = 200, seed = 1)
#' s <- summary(fit, burnin = 100)
#' s
#' s$variable[s$status != "ok" & s$status != "fixed"]
#' @export
summary.bq_chains <- function(object, burnin = 0, rhat_max = 1.01,
                              ess_min = 100, ...) {
  draws <- as_draws_array.bq_chains(object, burnin)
  tab <- as.data.frame(posterior::summarise_draws(
    draws, "mean", "sd",
    ~ stats::quantile(.x, probs = c(0.05, 0.95), names = FALSE),
    "rhat", "ess_bulk", "ess_tail"))
  names(tab)[4:5] <- c("q5", "q95")
  nchain <- length(object$chains)
  fixed <- !tab$variable %in% object$updated
  bad_rhat <- !fixed & (is.na(tab$rhat) | tab$rhat >= rhat_max)
  low_ess <- !fixed & (is.na(tab$ess_bulk) | is.na(tab$ess_tail) |
                         pmin(tab$ess_bulk, tab$ess_tail) < ess_min * nchain)
  tab$status <- ifelse(fixed, "fixed",
                       ifelse(bad_rhat & low_ess, "rhat, ess",
                              ifelse(bad_rhat, "rhat",
                                     ifelse(low_ess, "ess", "ok"))))
  structure(tab, class = c("summary.bq_chains", "data.frame"),
            nchain = nchain, niter = posterior::niterations(draws),
            rhat_max = rhat_max, ess_min = ess_min)
}

#' @export
print.summary.bq_chains <- function(x, digits = 3, ...) {
  cat(sprintf("%d chains, %d samples each\n", attr(x, "nchain"),
              attr(x, "niter")))
  print(format(as.data.frame(unclass(x)), digits = digits), right = TRUE,
        row.names = FALSE)
  flagged <- x$variable[!x$status %in% c("ok", "fixed")]
  if (length(flagged)) {
    cat(sprintf(paste0("Not converged (R-hat >= %s or ESS < %s per chain): ",
                       "%s\n"), format(attr(x, "rhat_max")),
                format(attr(x, "ess_min")), paste(flagged, collapse = ", ")))
  }
  invisible(x)
}

#' @export
print.bq_chains <- function(x, ...) {
  cat(sprintf("%d Brannoquil chains of %d iterations (thin %d), seed %d\n",
              length(x$chains), x$nit, x$thin, x$seed))
  cat("Updated: ", paste(x$updated, collapse = ", "), "\n", sep = "")
  cat("Use summary() for R-hat and effective sample sizes.\n")
  invisible(x)
}

#' Trace plots of several chains
#'
#' Draws the trace and density of every updated parameter, one colour per
#' chain, through coda's plot method.
#'
#' @param x A `bq_chains` object.
#' @param burnin Number of iterations at the start of every chain left out.
#' @param ... Passed to [coda::plot.mcmc()].
#' @return `x`, invisibly.
#' @examples
#' fit <- bq_chains(bq_example$counts, bq_example$dist1, bq_example$dist2,
#'                  chains = 2, nit = 100, seed = 1)
#' plot(fit)
#' @export
plot.bq_chains <- function(x, burnin = 0, ...) {
  traces <- as.mcmc.list.bq_chains(x, burnin)
  graphics::plot(traces[, x$updated, drop = FALSE], ...)
  invisible(x)
}
