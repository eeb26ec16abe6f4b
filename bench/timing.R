# Side-by-side timing of the compiled chain, its floor and the plain-R
# chain on one data set.  The three run in turn within every round (the
# order rotating), so that a slow spell of the machine hits all of them;
# ratios are taken within a round and summarised by their median.

# One call of the floor: the chain's host calls over the chain's own
# correlated values (from a run of no iterations) and scaled distances.
floor_inputs <- function(d, start) {
  y <- run_chain(chain_args(d, start, 0L))$y
  list(y = y, t = d$dist1 / start$par[2])
}

run_floor <- function(d, start, inputs, nit) {
  .C("bench_floor", as.integer(d$npop), as.integer(d$nloc), d$nal,
     inputs$y, inputs$t, start$par, as.integer(nit), double(d$npop^2),
     sink = double(1), NAOK = TRUE)$sink
}

elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

# Iterations per timed call: enough for `target` seconds of floor work,
# at least `min_nit` so that the initial state (half an iteration's work)
# weighs little, never more than the start state keeps inside the support.
min_nit <- 10L
choose_nit <- function(d, start, inputs, target) {
  t1 <- elapsed(run_floor(d, start, inputs, 2L)) / 2
  as.integer(max(min_nit, min(max_safe_nit, round(target / max(t1, 1e-6)))))
}

# The floor must make the very draws the chain makes: from one seed both
# must leave the generator in the same state.  That also shows every
# proposal of the timed calls passed the support check.
check_same_draws <- function(d, start, inputs, nit) {
  set.seed(11)
  run_chain(chain_args(d, start, nit))
  after_chain <- .Random.seed
  set.seed(11)
  run_floor(d, start, inputs, nit)
  if (!identical(after_chain, .Random.seed))
    stop("the floor does not make the chain's draws; its call counts are wrong")
  set.seed(11)
  plain_chain(d, start, nit)
  identical(after_chain, .Random.seed)
}

time_size <- function(d, start, rounds, target, plain = TRUE) {
  inputs <- floor_inputs(d, start)
  nit <- choose_nit(d, start, inputs, target)
  same <- check_same_draws(d, start, inputs, nit)
  runners <- list(
    chain = function() run_chain(chain_args(d, start, nit)),
    floor = function() run_floor(d, start, inputs, nit),
    plain = function() plain_chain(d, start, nit))
  if (!plain) runners$plain <- NULL
  times <- matrix(NA_real_, rounds, length(runners),
                  dimnames = list(NULL, names(runners)))
  for (r in seq_len(rounds)) {
    order <- (seq_along(runners) + r - 2L) %% length(runners) + 1L
    for (w in names(runners)[order]) {
      set.seed(r)
      times[r, w] <- elapsed(runners[[w]]()) / nit
    }
  }
  per_it <- apply(times, 2, stats::median)
  list(nit = nit, rounds = rounds, per_iteration = per_it,
       chain_vs_floor = stats::median(times[, "chain"] / times[, "floor"]),
       plain_vs_chain = if (plain)
         stats::median(times[, "plain"] / times[, "chain"]) else NA_real_,
       same_draws_plain = same, times = times)
}
