#' Running chains and comparisons on several cores or a cluster
#'
#' [bq_chains()] runs each chain, and [bq_compare()] each fit of one model on
#' one fold, as a task of the `future` framework: the tasks run wherever
#' [future::plan()] points when the function is called. Brannoquil starts no
#' workers of its own, and the default plan, `sequential`, runs the tasks one
#' after the other in the calling session.
#'
#' @section The same results on any plan:
#' Every task has its own L'Ecuyer-CMRG random stream, derived from the
#' `seed` and the task's position alone (see Reproducibility in
#' [bq_chains()]). The same seed therefore gives the same chains and the same
#' comparison table bit for bit, on one core or on a hundred nodes, whatever
#' the order in which the tasks finish. A run can be tried out short and on
#' one machine, and then repeated on a cluster.
#'
#' @section On the cores of one machine:
#' `future::plan(future::multisession, workers = 4)` runs up to four tasks
#' at a time in background R sessions. On Linux and macOS, outside RStudio,
#' `future::plan(future::multicore, workers = 4)` forks the session instead,
#' which starts faster. `future::plan(future::sequential)` goes back to one
#' task at a time.
#'
#' @section On several machines:
#' `future::plan(future::cluster, workers = c("node1", "node1", "node2"))`
#' starts R sessions on the named machines over SSH, one per name (a machine
#' named twice runs two tasks at a time). The calling session sends every
#' task its data and collects the results, so the machines need no shared
#' file system, only SSH access without a password.
#'
#' @section Through a batch scheduler:
#' With the `future.batchtools` package the tasks run as jobs of the
#' scheduler: each task a job of its own when there are no more tasks than
#' the plan's `workers` (100 by default), otherwise the tasks shared out
#' evenly among that many jobs (whose `walltime` must then cover all of
#' theirs). For Slurm, Brannoquil ships a job template
#' (`system.file("batchtools", "slurm.tmpl", package = "Brannoquil")`) that
#' reads these resources, all optional: `walltime` (seconds, or a Slurm time
#' such as `"2:00:00"`; default one hour), `memory` (megabytes for the job;
#' default 2000), `ncpus` (cores of the job; default 1), `partition`,
#' `account`, and `modules` (environment modules to load before R, such as
#' `"R/4.3.1"`). Copy and edit it if the cluster needs more.
#'
#' The calling R session submits the jobs and waits for their results, so it
#' must stay alive until they are done: run it in a small job of its own, or
#' in a terminal multiplexer on the login node. The jobs exchange data with
#' it through files under `.future/` in its working directory (or the
#' directory of the option `future.cache.path`), which must be on a file
#' system the compute nodes see.
#'
#' @section What every worker needs:
#' Each worker (a background session, a machine of the cluster or a batch
#' job) loads Brannoquil itself, so Brannoquil must be installed where the
#' workers' R finds it: for a cluster, in a library on a shared file system
#' (for example the `R_LIBS_USER` of a shared home directory), built for the
#' nodes' R and the same version as in the calling session.
#'
#' @section Threads multiply:
#' A chain can itself run on several threads (`threads` of [bq_run()], passed
#' on by [bq_chains()] and [bq_compare()]), which pays on large data. The
#' cores a plan keeps busy are its workers times `threads`: four workers of
#' four threads need sixteen free cores, and more only makes the threads
#' wait for each other. In a batch job, ask for as many cores (`ncpus`) as
#' the chain has threads. The chains are the same for any number of
#' threads.
#'
#' @section Progress in batch jobs:
#' `progress = TRUE` reports every finished chain or fit on one line, also in
#' a non-interactive session such as an `Rscript` job, so the job's log shows
#' how far the run is. Chains ([bq_chains()], [bq_continue()] and
#' [bq_resume()] of several) also count their iterations while they run, on
#' any plan: a line every `getOption("Brannoquil.progress_seconds", 10)`
#' seconds at most gives the iterations done over all the chains. Workers
#' that cannot send updates while they run (batch jobs) report when their
#' results are collected.
#'
#' @examples
#' ex <- bq_example
#' \donttest{
#' # Two chains side by side on this machine, the same as one after the other
#' oplan <- future::plan(future::multisession, workers = 2)
#' fit <- bq_chains(ex$counts, ex$dist1, ex$dist2, chains = 2, nit = 200,
#'                  seed = 1)
#' future::plan(oplan)
#' }
#' \dontrun{
#' # A script for Rscript, run in a small Slurm job or on the login node:
#' # every fit of the comparison is a job of its own, with four cores for
#' # its four threads, and the log reports every finished fit.
#' library(Brannoquil)
#' future::plan(future.batchtools::batchtools_slurm,
#'              template = system.file("batchtools", "slurm.tmpl",
#'                                     package = "Brannoquil"),
#'              resources = list(walltime = 4 * 3600, memory = 4000,
#'                               ncpus = 4))
#' cmp <- bq_compare(ex$counts, ex$dist1, ex$dist2, folds = 10, budget = 64000,
#'                   thin = 10, seed = 1, threads = 4, progress = TRUE)
#' saveRDS(cmp, "comparison.rds")
#' }
#' @seealso [future::plan()], [bq_chains()], [bq_compare()].
#' @name bq-parallel
NULL
