# The compiled chain reports numerical faults by printing fixed labels and
# carries on. The run captures them instead of flooding the console, counts
# them as one uninterrupted run would have printed them, and warns once.

bq_fault_labels <- c(
  factorisation = "non-0 exit of dpofa in mhcov",
  start_zero_sum = "BBB all freq = 0",
  latent_zero_sum = "AAA all freq = 0")

# What each kind of fault means for the model, as users read it; the kinds
# and the labels above stay as they are in `$diagnostics`.
bq_fault_meaning <- c(
  factorisation = paste(
    "the covariance matrix is not positive definite for these parameters;",
    "increase the nugget or check for populations at the same place"),
  start_zero_sum = paste(
    "the frequencies of the starting state cannot be formed, every gamma value",
    "of a population and locus being zero; the shape is too small"),
  latent_zero_sum = paste(
    "the frequencies of a proposed latent field cannot be formed, every gamma",
    "value of a population and locus being zero; the shape is too small"),
  other = "other output of the sampler",
  proposal_factorisation = paste(
    "proposed parameters give a covariance matrix that is not positive",
    "definite (rejected); increase the nugget or check for populations at the",
    "same place"),
  zero_sum = paste(
    "proposed frequencies cannot be formed, the gamma values of a population",
    "and locus summing to zero or infinity (rejected); the shape is too small",
    "or latent values are far in the tails"),
  ratio = "proposals whose acceptance probability is not a number (rejected)")

bq_nonfinite_meaning <- paste(
  "non-finite frequencies: latent values far in the tails of the normal give",
  "infinite gamma values")

# The general sampler's fault counts under the names above.
bq_adaptive_fault_kinds <- c(factorisation = "proposal_factorisation",
                             zero_sum = "zero_sum", ratio = "ratio")

bq_diagnostics_new <- function() {
  list(labels = stats::setNames(integer(length(bq_fault_meaning)),
                                names(bq_fault_meaning)),
       nonfinite = FALSE)
}

# Counts the labels one chunk printed (a chunk goes on from the state the
# last one left, so it prints each fault once, as one call over the whole
# run would). The general sampler prints none: it counts its faults in its
# adaptation state (see bq_diagnostics_adaptive()).
bq_diagnostics_add <- function(diag, res, adaptive = FALSE) {
  if (!adaptive) {
    kind <- names(bq_fault_labels)[match(res$lines, bq_fault_labels)]
    kind[is.na(kind)] <- "other"
    counts <- table(factor(kind, levels = names(diag$labels)))
    diag$labels <- diag$labels + as.integer(counts)
  }
  diag$nonfinite <- diag$nonfinite || res$nonfinite
  diag
}

# Adds the faults the general sampler counted (by kind, as
# bq_adapt_faults() gives them).
bq_diagnostics_adaptive <- function(diag, faults) {
  kinds <- bq_adaptive_fault_kinds[names(faults)]
  missing <- setdiff(kinds, names(diag$labels))
  diag$labels[missing] <- 0L
  diag$labels[kinds] <- diag$labels[kinds] + as.integer(faults)
  diag
}

# Counts of `labels` under the names of `like` (a chain started before a
# kind was known counted none of it).
bq_labels_like <- function(labels, like) {
  out <- stats::setNames(integer(length(like)), names(like))
  known <- intersect(names(labels), names(like))
  out[known] <- labels[known]
  out
}

bq_diagnostics_any <- function(diag) {
  any(diag$labels > 0L) || diag$nonfinite
}

# One line per kind of fault found, for warnings and summaries.
bq_diagnostics_lines <- function(diag) {
  found <- diag$labels[diag$labels > 0L]
  out <- sprintf("%s x %s", format(found), bq_fault_meaning[names(found)])
  if (diag$nonfinite) out <- c(out, bq_nonfinite_meaning)
  out
}

# A chain whose faults outnumber half its iterations met one in most of
# them (the fixed sampler meets at most one covariance fault an iteration):
# its moves mostly fail, and its samples describe the faults, not the
# posterior. Faults of the starting state are not counted, as they are met
# once.
bq_unusable <- function(diag, iterations) {
  if (is.null(diag) || !isTRUE(iterations > 0)) return(FALSE)
  counted <- diag$labels[names(diag$labels) != "start_zero_sum"]
  sum(counted) > iterations / 2
}

bq_unusable_line <- function(diag, iterations) {
  counted <- diag$labels[names(diag$labels) != "start_zero_sum"]
  sprintf(paste(
    "This chain is unusable: it met numerical faults in most of its",
    "iterations (%s faults in %s iterations), so its samples do not describe",
    "the posterior; see the numerical faults below."),
    format(sum(counted)), format(iterations))
}

bq_warn_faults <- function(before, after) {
  if (identical(before, after) || !bq_diagnostics_any(after)) return(invisible())
  new <- after
  new$labels <- after$labels - bq_labels_like(before$labels, after$labels)
  # Proposals the adaptive sampler rejected for a fault leave the chain as
  # it was: they are counted and summarised, but are no cause for alarm.
  new$labels[intersect(names(new$labels), bq_adaptive_fault_kinds)] <- 0L
  new$nonfinite <- after$nonfinite && !before$nonfinite
  if (!bq_diagnostics_any(new)) return(invisible())
  bq_warn(paste0("The chain met numerical faults:\n",
                 paste0("* ", bq_diagnostics_lines(new), "\n", collapse = ""),
                 "See `summary()` and `$diagnostics`."),
          class = "bq_numerical_warning")
}
