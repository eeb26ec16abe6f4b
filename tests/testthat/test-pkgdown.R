# The site's index must list every exported topic and every article, so
# that a newly documented function cannot drop out of the reference pages
# unnoticed. It reads the source tree, which an installed or built package
# (R CMD check) does not carry.
test_that("the pkgdown index lists every exported topic and article", {
  skip_if_not_installed("pkgdown")
  root <- normalizePath(file.path(test_path(), "..", ".."), mustWork = FALSE)
  skip_if_not(file.exists(file.path(root, "_pkgdown.yml")) &&
                file.exists(file.path(root, "man")),
              "the source tree with _pkgdown.yml is not here")
  expect_message(pkgdown::check_pkgdown(root), "No problems found")
})
