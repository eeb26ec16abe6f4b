# Which saved samples the summaries use. A chain keeps every sample it
# saved, warm-up included, so that it can be continued and inspected whole;
# the warm-up samples come from a sampler whose scales were still changing
# and from a chain still on its way from the start, so no estimate should
# rest on them unless asked.

# Iterations of the warm-up; chains made before there was one have none.
bq_warmup_length <- function(chain) {
  w <- chain$warmup
  if (is.null(w)) 0L else w
}

# TRUE for the samples kept, in the order of the chain's traces and arrays.
bq_kept <- function(chain, warmup = FALSE) {
  warmup <- bq_check_flag(warmup, "warmup")
  times <- bq_sample_times(chain$trace)
  if (warmup) return(rep(TRUE, length(times)))
  times > bq_warmup_length(chain)
}

# The parameter trace of the kept samples. They are the tail of the trace,
# so the thinning stays and the start moves to the first kept sample.
bq_kept_trace <- function(chain, warmup = FALSE) {
  tr <- chain$trace
  keep <- bq_kept(chain, warmup)
  if (all(keep)) return(tr)
  thin <- coda::thin(tr)
  times <- bq_sample_times(tr)
  first <- if (any(keep)) min(times[keep]) else
    (bq_warmup_length(chain) %/% thin + 1) * thin
  coda::mcmc(unclass(tr)[keep, , drop = FALSE], start = first, thin = thin)
}

# Iterations at which the samples of a trace were saved; time() itself fails
# on a trace without samples.
bq_sample_times <- function(trace) {
  if (!nrow(trace)) return(numeric(0))
  as.numeric(stats::time(trace))
}
