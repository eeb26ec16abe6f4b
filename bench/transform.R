# Cost per iteration of the adaptive sampler with the transform's table
# against R's calls, and against the exact fixed chain, side by side in one
# run, single-threaded: R's gamma quantile is nearly all of the fixed
# chain's time, and the table replaces it by a polynomial and an exp.
#
# The shape is held at 1 (R's fast case) or 2.5 (update without it), so the
# table is built once per call; each data set is simulated at that shape and
# every run starts from the simulation's latent field, where the posterior's
# would lie.  Milliseconds per iteration are the difference of two run
# lengths (each one chunk, the best of three runs) over the difference of
# iterations: what an iteration costs beyond a run's setup.  Variants of
# the adaptive sampler with its centred moves or Langevin gradients switched
# off show where the rest of an iteration goes.  Last, where "auto" should take the table: the
# two transforms on small data with every parameter updated, the shape
# moving and tables rebuilt as it does.
#
#   Rscript bench/transform.R
#
# Rewrites bench/transform.md; BRANNOQUIL_BENCH_LIB as in bench/mixing.R.

source(file.path(local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(file[1]) else "bench"
}), "mcmc-common.R"))
bench_dir <- bench_directory()
lib <- bench_load_package(bench_dir)
measured <- source_description(bench_dir)
options(Brannoquil.warn_mixing = FALSE, Brannoquil.warn_convergence = FALSE,
        Brannoquil.progress = FALSE)

shapes <- c(1, 2.5)
held <- c("scale1", "power", "nugget")  # the shape stays at its start

# eHGDP's size (79 populations, 678 loci, about 8,170 alleles) and a
# medium one; alleles per locus drawn from `alleles`.
sizes <- list(
  large = list(npop = 79L, nloc = 678L, alleles = 4:20, lengths = list(exact = c(1L, 4L),
                                                                     table = c(2L, 22L))),
  medium = list(npop = 25L, nloc = 100L, alleles = 4:12, lengths = list(exact = c(5L, 25L),
                                                                      table = c(10L, 90L))))

variants <- list(
  list(name = "fixed chain", sampler = "fixed", transform = "exact"),
  list(name = "adaptive, exact", sampler = "adaptive", transform = "exact"),
  list(name = "adaptive, table", sampler = "adaptive", transform = "table"),
  list(name = "table, no centred moves", sampler = "adaptive", transform = "table",
       tuning = list(centred_rounds = 0)),
  list(name = "table, no centred moves, random-walk latent", sampler = "adaptive",
       transform = "table", tuning = list(centred_rounds = 0, latent_kind = 0)))

simulate_set <- function(size, shape, seed = 3L) {
  nal <- withr::with_seed(seed, sample(size$alleles, size$nloc, replace = TRUE))
  bq_simulate(size$npop, nloc = size$nloc, nal = nal,
              par = c(shape = shape, scale1 = 0.3, nugget = 0.1), size = 40, seed = seed)
}

# Seconds of one run of `nit` iterations in `chunk`-iteration calls.
run_seconds <- function(sim, shape, v, nit, chunk = nit) {
  withr::local_options(Brannoquil.tuning = v$tuning)
  set.seed(1)
  system.time(bq_run(sim$counts, sim$dist1, nit = nit, thin = chunk, chunk = chunk,
                     warmup = 0, update = held, start = c(shape = shape),
                     x_start = sim$x, store = "means", sampler = v$sampler,
                     transform = v$transform))[["elapsed"]]
}

# Each length's best of `rounds` runs: on a shared machine the slowest runs
# measure the neighbours.
cost_row <- function(size_name, size, sim, shape, v, rounds = 3L) {
  n <- size$lengths[[if (v$transform == "table") "table" else "exact"]]
  t <- vapply(n, function(k) min(replicate(rounds, run_seconds(sim, shape, v, k))),
              numeric(1))
  per <- (t[2] - t[1]) / (n[2] - n[1])
  data.frame(data = size_name, shape = shape, run = v$name,
             ms_per_iteration = 1000 * per, setup_s = t[1] - n[1] * per)
}

cost <- list()
data_rows <- list()
for (size_name in names(sizes)) {
  size <- sizes[[size_name]]
  for (shape in shapes) {
    sim <- simulate_set(size, shape)
    alleles <- sum(!is.na(sim$counts[1, , ]))
    data_rows[[length(data_rows) + 1L]] <- data.frame(
      data = size_name, populations = size$npop, loci = size$nloc, alleles = alleles,
      elements = size$npop * alleles)
    for (v in variants) {
      row <- cost_row(size_name, size, sim, shape, v)
      print(row, digits = 3)
      cost[[length(cost) + 1L]] <- row
    }
  }
}
cost <- do.call(rbind, cost)
data_rows <- do.call(rbind, data_rows[!duplicated(vapply(data_rows, `[[`, "", "data"))])

# The same iteration in one-iteration chunks: what a chunk adds.
chunk_overhead <- local({
  size <- sizes$large
  sim <- simulate_set(size, 2.5)
  v <- variants[[3]]
  n <- 6L
  whole <- run_seconds(sim, 2.5, v, n)
  split <- run_seconds(sim, 2.5, v, n, chunk = 1L)
  1000 * (split - whole) / (n - 1L)
})

# The transform alone, per value and per table.
transform_cost <- function(shape, n = 2e6) {
  y <- withr::with_seed(4, stats::rnorm(n))
  exact <- system.time(bq_transform(y, shape, "exact"))[["elapsed"]]
  table <- system.time(for (i in 1:5) bq_transform(y, shape, "table"))[["elapsed"]] / 5
  build <- system.time(for (i in 1:200) bq_transform(0, shape, "table"))[["elapsed"]] / 200
  data.frame(shape = shape, exact_ns = 1e9 * exact / n, table_ns = 1e9 * table / n,
             build_ms = 1000 * build)
}
micro <- do.call(rbind, lapply(shapes, transform_cost))
print(micro, digits = 3)

# Where "auto" switches: ten populations, five alleles per locus, every
# parameter updated (the shape too, so tables are rebuilt as it moves),
# the default warm-up; best of three alternating rounds.
threshold_elements <- c(100, 300, 1000, 3000, 10000)
threshold <- list()
for (N in threshold_elements) {
  nloc <- N / 50
  sim <- bq_simulate(10L, nloc = nloc, nal = 5L, par = c(shape = 2.5, scale1 = 0.3),
                     size = 40, seed = 5)
  nit <- as.integer(max(400, round(2e6 / N)))
  one <- function(transform) {
    set.seed(2)
    system.time(bq_run(sim$counts, sim$dist1, nit = nit, thin = 10, store = "means",
                       start = c(shape = 2.5), x_start = sim$x,
                       transform = transform))[["elapsed"]] * 1000 / nit
  }
  t <- replicate(3, c(exact = one("exact"), table = one("table")))
  best <- apply(t, 1, min)
  row <- data.frame(elements = N, iterations = nit, exact_ms = best[["exact"]],
                    table_ms = best[["table"]], exact_over_table = best[["exact"]] / best[["table"]])
  print(row, digits = 3)
  threshold[[length(threshold) + 1L]] <- row
}
threshold <- do.call(rbind, threshold)

fixed_ms <- stats::setNames(cost$ms_per_iteration[cost$run == "fixed chain"],
                            paste(cost$data[cost$run == "fixed chain"],
                                  cost$shape[cost$run == "fixed chain"]))
cost$fixed_over_this <- fixed_ms[paste(cost$data, cost$shape)] / cost$ms_per_iteration
target <- c(`1` = 6, `2.5` = 10)
ratios <- cost[cost$run == "adaptive, table", c("data", "shape", "fixed_over_this")]
ratios$target <- target[as.character(ratios$shape)]
ratios$met <- ifelse(ratios$fixed_over_this >= ratios$target, "yes", "no")

# Where the adaptive iteration with the table spends its time, from the
# differences of the variants, and what its two transforms per element
# cost at the measured rate.
ms_of <- function(d, sh, run) cost$ms_per_iteration[cost$data == d & cost$shape == sh &
                                                      cost$run == run]
micro_ns <- stats::setNames(micro$table_ns, micro$shape)
cases <- unique(cost[c("data", "shape")])
breakdown <- do.call(rbind, Map(function(d, sh) {
  table <- ms_of(d, sh, "adaptive, table")
  plain <- ms_of(d, sh, "table, no centred moves")
  walk <- ms_of(d, sh, "table, no centred moves, random-walk latent")
  n <- data_rows$elements[data_rows$data == d]
  data.frame(data = d, shape = sh, iteration = table, centred_moves = table - plain,
             langevin_gradients = plain - walk, rest = walk,
             of_which_transforms = 2 * n * micro_ns[[as.character(sh)]] / 1e6)
}, cases$data, cases$shape, USE.NAMES = FALSE))
names(breakdown) <- c("data", "shape", "iteration (ms)", "centred moves", "Langevin gradients",
                      "the rest", "of which the two transforms")

names(cost) <- c("data", "shape", "run", "ms / iteration", "setup + one chunk (s)",
                 "fixed chain / this")
names(micro) <- c("shape", "R's calls (ns / value)", "table (ns / value)",
                  "one table (ms)")
names(threshold) <- c("elements", "iterations", "exact (ms / iteration)",
                      "table (ms / iteration)", "exact / table")
names(ratios) <- c("data", "shape", "fixed chain / adaptive with table", "target", "met")
lines <- c(
  "# The transform's table: cost per iteration", "",
  sprintf("Generated by `Rscript bench/transform.R` on %s (R %s, %d cores, one thread used). Measured: %s.",
          format(Sys.Date()), getRversion(), parallel::detectCores(), measured), "",
  "## Data", "",
  "Simulated with `bq_simulate()` (scale1 0.3, nugget 0.1, 40 copies per population and locus) at the shape each run holds fixed.", "",
  md_table(data_rows), "",
  "## Milliseconds per iteration, shape held fixed", "",
  paste("Each run starts from the simulation's latent field with the shape at its simulated value and",
        "updates scale1, power and nugget, with no warm-up; an iteration's cost is the difference of two",
        "run lengths (each run one chunk, the best of three). The last two rows switch off the centred",
        "moves, then the Langevin gradients too (random-walk latent columns), to show where the adaptive",
        "iteration's time goes."), "",
  md_table(cost), "",
  "### Against the targets", "",
  md_table(ratios), "",
  "### Where the adaptive iteration's time goes", "",
  paste("Milliseconds per iteration of the adaptive sampler with the table, from the differences of the",
        "variants above; the last column is two table transforms per element at the rate measured",
        "below. The centred moves cost one Gram matrix of the correlated field per iteration (npop^2 / 2",
        "per allele column), a factorisation and a pass of npop^3 / 6 per proposal, and one triangular",
        "solve per column after the rounds; the Langevin gradients cost two products with the factor per",
        "column. The rest is, per element, one normal draw from R's stream, two transforms, two or three",
        "logarithms and two correlation products, with the gamma sums and ratios around them."), "",
  md_table(breakdown), "",
  sprintf(paste("One-iteration chunks add %.0f ms per chunk on the large set (the copies in and out of the",
                "compiled call and the R-side bookkeeping); `bq_run()`'s default chunk there is one",
                "iteration, so a long run should give `chunk` explicitly."), chunk_overhead), "",
  "## The transform alone", "",
  "Per value over two million standard normal `y` through `bq_transform()`, and per table built:", "",
  md_table(micro), "",
  "## Where \"auto\" switches", "",
  paste("Ten populations, five alleles per locus, every parameter updated (the shape moves, so tables are",
        "rebuilt), default warm-up; best of three alternating rounds; milliseconds per iteration of the whole run."), "",
  md_table(threshold))
writeLines(lines, file.path(bench_dir, "transform.md"))
