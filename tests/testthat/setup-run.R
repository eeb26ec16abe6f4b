# Short test chains would warn about slow mixing, and progress bars only
# clutter test output.
withr::local_options(
  list(Brannoquil.warn_mixing = FALSE, Brannoquil.progress = FALSE),
  .local_envir = testthat::teardown_env()
)
