library(testthat)
library(vornakite)
test_check("vornakite")
