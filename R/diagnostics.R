# The compiled chain reports numerical faults by printing fixed labels and
# carries on. The run captures them instead of flooding the console, counts
# them as one uninterrupted run would have printed them, and warns once.

bq_fault_labels <- c(
  factorisation = "non-0 exit of dpofa in mhcov",
  start_zero_sum = "BBB all freq = 0",
  latent_zero_sum = "AAA all freq = 0")

bq_fault_meaning <- c(
  factorisation = "covariance matrix not positive definite",
  start_zero_sum = "gamma values summing to zero in the starting state",
  latent_zero_sum = "gamma values summing to zero in a latent-field proposal",
  other = "other output of the compiled code",
  proposal_factorisation = "proposed covariance matrices not positive definite (rejected)",
  zero_sum = "gamma sums of zero or infinity (rejected proposals)",
  ratio = "acceptance ratios that were not numbers (rejected proposals)")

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
  printed <- bq_fault_labels[names(found)]
  out <- paste0(sprintf("%d x %s", found, bq_fault_meaning[names(found)]),
                ifelse(is.na(printed), "", sprintf(' ("%s")', printed)))
  if (diag$nonfinite) out <- c(out, "non-finite frequencies")
  out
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
  bq_warn(paste0("The chain met numerical faults: ",
                 paste(bq_diagnostics_lines(new), collapse = "; "),
                 ". See `summary()` and `$diagnostics`."),
          class = "bq_numerical_warning")
}
