# R's random state as the chain and its callers see it: the state itself,
# or NULL when R has none yet (no random number drawn in this session).

bq_current_seed <- function() {
  get0(".Random.seed", envir = globalenv(), inherits = FALSE)
}

bq_put_seed <- function(seed) {
  if (is.null(seed)) {
    if (!is.null(bq_current_seed())) rm(".Random.seed", envir = globalenv())
  } else {
    assign(".Random.seed", seed, envir = globalenv())
  }
}

# The random state a new chain starts from; made now if R has none yet.
bq_start_seed <- function() {
  if (is.null(bq_current_seed())) stats::runif(1)
  bq_current_seed()
}
