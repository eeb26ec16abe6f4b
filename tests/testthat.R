library(testthat)
library(Brannoquil)

test_check("Brannoquil")
