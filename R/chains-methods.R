# Combined samples of several chains and their convergence summary.

# Parameter traces of every chain as coda::mcmc objects, samples saved at
# iterations up to `burnin`, and those of the warm-up unless `warmup`, left
# out.
bq_chain_traces <- function(x, burnin = 0, warmup = FALSE) {
  burnin <- bq_whole_number(burnin, "burnin", lower = 0)
  warmup <- bq_check_flag(warmup, "warmup")
  lapply(x$chains, function(ch) {
    tr <- ch$trace
    if (!nrow(tr)) {
      bq_fail("The chains saved no samples: run them for at least `thin` iterations.")
    }
    skip <- if (warmup) 0L else bq_warmup_length(ch)
    times <- bq_sample_times(tr)
    keep <- times > max(burnin, skip)
    if (!any(keep)) {
      if (burnin >= skip) {
        bq_abort("burnin", "must leave samples: every sample was saved at an ",
                 "iteration up to ", burnin, ".")
      }
      bq_abort("warmup", "is FALSE, and every sample was saved in the warm-up ",
               "(iterations up to ", skip, "): run the chains longer, or set ",
               "`warmup = TRUE` to use the warm-up samples.")
    }
    coda::mcmc(unclass(tr)[keep, , drop = FALSE], start = min(times[keep]),
               thin = coda::thin(tr))
  })
}

bq_chains_sampler <- function(x) {
  if (!is.null(x$sampler)) return(x$sampler)
  s <- x$chains[[1L]]$sampler
  if (is.null(s)) "fixed" else s
}

bq_chains_warmup <- function(x) {
  if (!is.null(x$warmup)) return(x$warmup)
  bq_warmup_length(x$chains[[1L]])
}

#' Combined samples of several chains
#'
#' Converts the parameter samples of a [bq_chains()] result to a
#' [coda::mcmc.list()] or to one of the draws formats of the posterior package.
#'
#' @param x A `bq_chains` object.
#' @param burnin Number of iterations at the start of every chain whose
#'   samples are left out, in addition to the warm-up: samples saved at
#'   iterations up to the larger of `burnin` and the warm-up length are
#'   dropped.
#' @param warmup `TRUE` to keep the samples of the warm-up (those saved at
#'   iterations up to `x$warmup`), `FALSE` (the default) to leave them out.
#' @param ... Not used.
#' @return A `mcmc.list` with one `mcmc` per chain, or a `draws_array` /
#'   `draws_df` / `draws` object with one chain per chain and the five
#'   parameters as variables (fixed ones included, constant).
#' @examples
#' fit <- bq_chains(bq_example$counts, bq_example$dist1, bq_example$dist2,
#'                  chains = 2, nit = 100, seed = 1)
#' coda::as.mcmc.list(fit)
#' coda::as.mcmc.list(fit, burnin = 80)
#' posterior::as_draws_df(fit)
#' posterior::as_draws_array(fit, warmup = TRUE)
#' @name bq_chains-draws
NULL

#' @rdname bq_chains-draws
#' @rawNamespace S3method(coda::as.mcmc.list, bq_chains)
as.mcmc.list.bq_chains <- function(x, burnin = 0, warmup = FALSE, ...) {
  coda::mcmc.list(bq_chain_traces(x, burnin, warmup))
}

#' @rdname bq_chains-draws
#' @exportS3Method posterior::as_draws_array
as_draws_array.bq_chains <- function(x, burnin = 0, warmup = FALSE, ...) {
  traces <- bq_chain_traces(x, burnin, warmup)
  first <- unclass(traces[[1L]])
  arr <- array(NA_real_, dim = c(nrow(first), length(traces), ncol(first)),
               dimnames = list(iteration = NULL, chain = NULL,
                               variable = colnames(first)))
  for (k in seq_along(traces)) arr[, k, ] <- unclass(traces[[k]])
  posterior::as_draws_array(arr)
}

#' @rdname bq_chains-draws
#' @exportS3Method posterior::as_draws_df
as_draws_df.bq_chains <- function(x, burnin = 0, warmup = FALSE, ...) {
  posterior::as_draws_df(as_draws_array.bq_chains(x, burnin, warmup))
}

#' @rdname bq_chains-draws
#' @exportS3Method posterior::as_draws
as_draws.bq_chains <- function(x, burnin = 0, warmup = FALSE, ...) {
  as_draws_array.bq_chains(x, burnin, warmup)
}

#' Convergence summary of several chains
#'
#' Summarises each parameter over all chains: mean, standard deviation, 5 and
#' 95 per cent quantiles, the rank-normalised split R-hat and the bulk and
#' tail effective sample sizes of Vehtari et al. (2021), all computed by
#' [posterior::summarise_draws()] on the samples after each chain's warm-up
#' (and after `burnin`).
#'
#' @section Reading the flags:
#' A parameter is flagged when its R-hat is above `rhat_max` (1.01), that
#' is when the chains have not yet mixed into one distribution, or when its
#' bulk or tail effective sample size over all the chains is below
#' `ess_min` (400), the point below which R-hat and the quantiles themselves
#' are too noisy to trust. These are the thresholds the package uses
#' wherever it judges convergence ([bq_run()]'s warning, [bq_compare()]).
#' Run the chains longer (or discard more `burnin`), or let [bq_chains()]
#' grow them (`nit = "auto"`), until nothing is flagged. Parameters the chains do not update have constant traces; they
#' are reported as `"fixed"`, not as failures.
#'
#' @param object A `bq_chains` object.
#' @param burnin Number of iterations at the start of every chain whose
#'   samples are left out, in addition to the warm-up (samples saved at
#'   iterations up to the larger of the two are dropped).
#' @param rhat_max R-hat above which a parameter is flagged.
#' @param ess_min Smallest acceptable bulk and tail effective sample size,
#'   over all the chains.
#' @param warmup `TRUE` to include the warm-up samples, `FALSE` (the
#'   default) to leave them out.
#' @param ... Not used.
#' @return A data frame of class `summary.bq_chains`, one row per parameter,
#'   with columns `variable`, `mean`, `sd`, `q5`, `q95`, `rhat`, `ess_bulk`,
#'   `ess_tail`, `status` (`"ok"`, `"fixed"`, or what failed:
#'   `"rhat"`, `"ess"` or `"rhat, ess"`) and `bound`: `"upper"` or `"lower"`
#'   for an updated parameter whose pooled draws pile against a bound of its
#'   prior, as in [summary.bq_chain()] (section What the data cannot tell),
#'   else `""`.
#' @references Vehtari, A., Gelman, A., Simpson, D., Carpenter, B. and
#'   Bürkner, P.-C. (2021). Rank-normalization, folding, and localization: an
#'   improved R-hat for assessing convergence of MCMC. Bayesian Analysis 16,
#'   667-718.
#' @examples
#' fit <- bq_chains(bq_example$counts, bq_example$dist1, bq_example$dist2,
#'                  chains = 2, nit = 200, seed = 1)
#' s <- summary(fit)
#' s
#' s$variable[s$status != "ok" & s$status != "fixed"]
#' @export
summary.bq_chains <- function(object, burnin = 0, rhat_max = bq_rhat_max,
                              ess_min = bq_ess_min, warmup = FALSE, ...) {
  draws <- as_draws_array.bq_chains(object, burnin, warmup)
  tab <- as.data.frame(bq_uncapped(posterior::summarise_draws(
    draws, "mean", "sd",
    ~ stats::quantile(.x, probs = c(0.05, 0.95), names = FALSE),
    "rhat", "ess_bulk", "ess_tail")))
  names(tab)[4:5] <- c("q5", "q95")
  nchain <- length(object$chains)
  tab$status <- bq_convergence_status(!tab$variable %in% object$updated,
                                      tab$rhat, tab$ess_bulk, tab$ess_tail,
                                      rhat_max, ess_min)
  tab <- bq_chains_tell(tab, draws, object)
  structure(tab, class = c("summary.bq_chains", "data.frame"),
            nchain = nchain, niter = posterior::niterations(draws),
            rhat_max = rhat_max, ess_min = ess_min,
            skipped = bq_skipped_phrase(object, burnin, warmup),
            labels = bq_parameter_labels(object, tab$variable),
            tell = attr(tab, "tell"))
}

# What the summary left out at the start of every chain, for its header.
bq_skipped_phrase <- function(x, burnin, warmup) {
  w <- if (warmup) 0L else bq_chains_warmup(x)
  if (max(w, burnin) == 0L) return("")
  sprintf(", iterations up to %d left out (%s)", max(w, burnin),
          if (w >= burnin) "warm-up" else "burn-in")
}

#' @export
print.summary.bq_chains <- function(x, digits = 3, ...) {
  skipped <- attr(x, "skipped")
  cat(sprintf("%d chains, %d samples each%s\n", attr(x, "nchain"),
              attr(x, "niter"), if (is.null(skipped)) "" else skipped))
  tab <- bq_plain_summary(x)
  labels <- attr(x, "labels")
  if (!is.null(labels)) tab$variable <- labels[tab$variable]
  print(format(tab, digits = digits), right = TRUE, row.names = FALSE)
  flagged <- tab$variable[!x$status %in% c("ok", "fixed")]
  if (length(flagged)) {
    cat(sprintf(paste0("Not converged (R-hat above %s or ESS below %s over the chains): ",
                       "%s\n"), format(attr(x, "rhat_max")),
                format(attr(x, "ess_min")), paste(flagged, collapse = ", ")))
  }
  cat(bq_chains_tell_lines(x, labels), sep = "\n")
  invisible(x)
}

#' @export
print.bq_chains <- function(x, ...) {
  cat(sprintf("%d Brannoquil chains of %d iterations (thin %d), seed %d\n",
              length(x$chains), x$nit, x$thin, x$seed))
  w <- bq_chains_warmup(x)
  cat(sprintf("%s sampler, %s\n",
              if (bq_chains_sampler(x) == "adaptive") "Adaptive" else "Fixed",
              if (w > 0L) sprintf("%d warm-up iterations (left out of summaries and draws)", w)
              else "no warm-up"))
  cat(sprintf("Model %s\n", bq_model_phrase(x$chains[[1L]])))
  cat("Updated: ", paste(bq_parameter_labels(x, x$updated), collapse = ", "), "\n", sep = "")
  cat("Use summary() for R-hat and effective sample sizes.\n")
  invisible(x)
}
