# Runs tests/testthat against the installed package and ends with one
# "N passed, N failed" line; exits non-zero on any failure or error.
args <- commandArgs(trailingOnly = TRUE)
filter <- if (length(args)) args[[1]] else NULL
library(testthat)
res <- test_dir("tests/testthat", package = "Brannoquil",
                load_package = "installed", filter = filter,
                reporter = if (interactive()) ProgressReporter$new(show_praise = FALSE)
                           else SummaryReporter$new(show_praise = FALSE),
                stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$nb) - sum(df$failed) - sum(df$skipped)
cat(sprintf("\ntestthat: %d passed, %d failed, %d skipped\n",
            passed, failed, sum(df$skipped)))
quit(status = if (failed > 0) 1 else 0)
