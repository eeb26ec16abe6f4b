# The three failure labels reach the console whole, each on a line of its
# own, with nothing else printed and no warning.

test_that("each failure label is one whole console line", {
  singular <- bq_make_case(2, 1, 1, dist1 = matrix(0, 2, 2), modtype = 2,
                           par = c(1, 1, 1, 1, 0))
  no_alleles <- bq_make_case(1, 1, 0)
  rows <- list(
    list(routine = "init_", case = singular, label = bq_labels[["factor"]]),
    list(routine = "init_", case = no_alleles,
         label = bq_labels[["init_zero"]]),
    list(routine = "mhzed_", case = no_alleles,
         label = bq_labels[["latent_zero"]])
  )
  for (row in rows) {
    args <- bq_stage_args(row$case, row$routine)
    lines <- NULL
    expect_no_warning(lines <- utils::capture.output(withr::with_seed(1, {
      .C("rndstart_", PACKAGE = "Brannoquil")
      do.call(.C, c(list(row$routine), args,
                    list(NAOK = TRUE, PACKAGE = "Brannoquil")))
      .C("rndend_", PACKAGE = "Brannoquil")
      invisible()
    })))
    expect_identical(lines, row$label)
  }
  expect_identical(nchar(bq_labels), c(factor = 28L, init_zero = 16L,
                                       latent_zero = 16L))
})
