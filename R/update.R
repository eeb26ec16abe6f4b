#' Run chains again with other settings
#'
#' Runs a new chain, or new chains, on the data of a result of [bq_run()] or
#' [bq_chains()], with the settings of that result except those given here.
#' Nothing of the session that made the result is needed: the data come
#' from the result itself (for a `bq_chain`, the counts and distances its
#' state holds; for a `bq_chains`, the evaluated arguments it keeps), so a
#' result read back with [readRDS()] in a new session can be updated where
#' the variables of its call no longer exist. The original call is never
#' evaluated again.
#'
#' `update()` starts new chains: `update(fit, nit = 2000)` runs 2,000
#' iterations from the start, with the default warm-up (half of them) unless
#' the original call gave one. To run the same chains further, use
#' [bq_continue()].
#'
#' For a `bq_chain`, the settings the original call gave are taken from the
#' chain (its iterations, thinning, model, starting values, bounds, updated
#' parameters, sampler, warm-up, prior, transform, storage, chunks and
#' threads); the others keep their defaults, as in the original call. The
#' new chain draws from the random state the old one started from, so
#' `update(fit)` repeats `fit` and `update(fit, nit = n)` is the run of `n`
#' iterations that [set.seed()] before the original call would give; R's
#' random stream is left as it was. Models may be changed among those of the
#' distances the chain read: a chain of the model `"none"` keeps no distance
#' and cannot be updated to one that has. A starting latent field
#' (`x_start`) that the chain does not keep must be given again.
#'
#' For a `bq_chains`, every argument of the original call is kept as it was
#' evaluated then, the seed included, so `update(fits, nit = n)` gives the
#' chains of `bq_chains(..., nit = n)` with the same seed, bit for bit.
#'
#' @param object A `bq_chain` from [bq_run()] or a `bq_chains` from
#'   [bq_chains()].
#' @param ... New values of arguments of [bq_run()] (for a `bq_chain`) or
#'   [bq_chains()] (for a `bq_chains`), such as `nit`, `thin`, `warmup`,
#'   `model`, `start`, `bounds`, `update`, `store`, `seed` or `chains`; not
#'   the data (`counts`, the distances, `names`, `unobserved`), which are
#'   the result's own.
#' @param evaluate Run the chains (`TRUE`, the default), or return the
#'   arguments they would be run with as a list.
#' @return A new `bq_chain` or `bq_chains`; with `evaluate = FALSE`, the
#'   list of arguments.
#' @seealso [bq_continue()] to run the same chains further.
#' @examples
#' fits <- bq_chains(bq_example$counts, bq_example$dist1, chains = 2,
#'                   nit = 40, seed = 1)
#' longer <- update(fits, nit = 80, thin = 2)
#' longer$nit
#' set.seed(3)
#' fit <- bq_run(bq_example$counts, bq_example$dist1, bq_example$dist2,
#'               nit = 40, progress = FALSE)
#' one <- update(fit, model = "dist1", progress = FALSE)
#' one$settings$model
#' @name update.bq_chain
NULL

# Arguments that name the data: a result is updated on its own data.
bq_data_arguments <- c("counts", "dist1", "dist2", "distances", "names", "unobserved")

bq_check_changes <- function(changes) {
  if (length(changes) && (is.null(names(changes)) || any(!nzchar(names(changes))))) {
    bq_abort("...", "must name every new setting, as in `update(fit, nit = 1000)`.")
  }
  data <- intersect(names(changes), bq_data_arguments)
  if (length(data)) {
    bq_abort(data[1L], "cannot be changed by update(), which runs on the result's own ",
             "data; run bq_run() or bq_chains() on other data instead.")
  }
  changes
}

#' @rdname update.bq_chain
#' @export
update.bq_chains <- function(object, ..., evaluate = TRUE) {
  changes <- bq_check_changes(list(...))
  inputs <- object$inputs
  if (is.null(inputs)) {
    bq_abort("object", "keeps no inputs: it was made by a version of Brannoquil ",
             "before update() ran chains again; call bq_chains() again.")
  }
  args <- utils::modifyList(inputs, changes, keep.null = TRUE)
  if (!isTRUE(evaluate)) return(args)
  do.call(bq_chains, args)
}

#' @rdname update.bq_chain
#' @export
update.bq_chain <- function(object, ..., evaluate = TRUE) {
  changes <- bq_check_changes(list(...))
  args <- utils::modifyList(c(bq_chain_data(object), bq_chain_given(object)), changes,
                            keep.null = TRUE)
  if (!isTRUE(evaluate)) return(args)
  user_seed <- bq_current_seed()
  on.exit(bq_put_seed(user_seed), add = TRUE)
  bq_put_seed(object$seed$start)
  do.call(bq_run, args)
}

# The counts and distances a chain read, as bq_run() takes them: a list of
# population x allele matrices per locus and the model's distance matrices,
# named as the chain names them.
bq_chain_data <- function(chain) {
  layout <- chain$layout
  a <- chain$state$args
  z <- array(a$z, c(a$npop, a$nloc, a$nalmax))
  counts <- lapply(seq_len(layout$nloc), function(l) {
    matrix(z[, l, seq_len(layout$nal[l])], layout$npop,
           dimnames = list(layout$pops, layout$alleles[[l]]))
  })
  names(counts) <- layout$loci
  labelled <- function(m) {
    m <- matrix(m, layout$npop, dimnames = list(layout$pops, layout$pops))
    storage.mode(m) <- "double"
    m
  }
  out <- list(counts = counts)
  if (is.null(chain$settings$distances)) {
    # The two-distance layout keeps its own (and its bits): both matrices
    # as given, a missing dist2 held as zeros.
    if (identical(chain$settings$model, "none")) {
      bq_abort("object", "is a chain of the model \"none\", which keeps no distance: ",
               "run bq_run() again on the data.")
    }
    out$dist1 <- labelled(a$dist1)
    if (any(a$dist2 > 0)) out$dist2 <- labelled(a$dist2)
    given <- layout$distances
    if (!is.null(given) && !identical(unname(given), names(given))) {
      out$names <- unname(given[seq_len(1L + !is.null(out$dist2))])
    }
  } else {
    # Several distances: those the model read, under their names.
    out$distances <- lapply(bq_chain_distances(chain), labelled)
  }
  # Alleles the chain kept though no population had a copy stay.
  c(out, list(unobserved = "keep"))
}

# The settings the chain's call gave, as the chain holds them evaluated.
bq_chain_given <- function(chain) {
  given <- setdiff(names(as.list(chain$call))[-1L], c("", bq_data_arguments))
  s <- chain$settings
  codes <- names(s$par)
  from_chain <- list(
    nit = chain$iterations, thin = s$thin, sampler = s$sampler, warmup = s$warmup,
    prior = s$prior, transform = s$transform, store = s$store, chunk = s$chunk,
    threads = s$threads,
    model = if (is.null(s$distances)) s$model,
    start = stats::setNames(s$par, codes), bounds = stats::setNames(s$bounds, codes),
    update = codes[s$updpar == 1L])
  out <- list()
  # Progress and checkpoints are the new run's own.
  for (arg in setdiff(given, c("progress", "checkpoint"))) {
    if (arg %in% names(from_chain)) {
      out[arg] <- list(from_chain[[arg]])
    } else {
      value <- tryCatch(eval(chain$call[[arg]], baseenv()), error = function(e) e)
      if (inherits(value, "error")) {
        bq_abort(arg, sprintf(paste(
          "of the original call (`%s`) is not kept in the chain and cannot be",
          "found now; give it to update()."), paste(deparse(chain$call[[arg]]), collapse = " ")))
      }
      out[arg] <- list(value)
    }
  }
  out
}
