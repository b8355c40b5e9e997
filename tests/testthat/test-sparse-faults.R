# TMB builds D and W from their slots as soon as it reads them, writing at
# every (i, j) unchecked. A corrupt slot must therefore be caught when the
# matrix is reached, even when an item read later would stop TMB anyway.

# R = 4 regions: D is diagonal, W links a ring. Each fault with a part of
# the message it must give, after the matrix's name.
slot_faults <- list(
  list("an index far past Dim", function(M) { M@i[1] <- 100000000L; M },
       "holds an entry at 0-based row 100000000, column"),
  list("a negative index", function(M) { M@j[2] <- -1L; M }, "column -1, outside"),
  list("1-based indices", function(M) { M@i <- M@i + 1L; M@j <- M@j + 1L; M },
       "outside its 4 x 4 dimensions"),
  list("Dim smaller than the entries", function(M) { M@Dim <- c(3L, 3L); M },
       "outside its 3 x 3 dimensions"),
  list("index slots shorter than x", function(M) { M@i <- M@i[-1]; M },
       "values in slot \"x\" but"),
  list("a negative Dim", function(M) { M@Dim <- c(-1L, 4L); M },
       "is -1 x 4; the model needs exactly 4 x 4"),
  list("an NA Dim", function(M) { M@Dim <- c(4L, NA); M },
       "is 4 x NA; the model needs exactly 4 x 4"),
  list("a Dim of length 3", function(M) { M@Dim <- c(4L, 4L, 1L); M },
       "has a slot \"Dim\" of length 3"),
  list("an NA row index", function(M) { M@i[2] <- NA_integer_; M },
       "holds an entry at 0-based row NA, column"),
  list("an NA column index", function(M) { M@j[1] <- NA_integer_; M },
       ", column NA, outside its 4 x 4 dimensions")
)

# Faults in items that TMB reads after D and W and refuses itself (or that
# the module names for it).
later_faults <- list(
  "nothing else" = function(p) p,
  "u missing" = function(p) { p$parameters$u <- NULL; p },
  "anchor as a plain vector" = function(p) { p$data$anchor <- as.vector(p$data$anchor); p },
  "anchor stored as integer" = function(p) { storage.mode(p$data$anchor) <- "integer"; p },
  "sd_anchor of length 2" = function(p) { p$data$sd_anchor <- c(1, 1); p },
  "log_sd_u of length 2" = function(p) { p$parameters$log_sd_u <- c(0, 0); p },
  "pc_d missing" = function(p) { p$data$pc_d <- NULL; p }
)

expect_names_fault <- function(msg, nm, fault, info) {
  expect_match(msg, sprintf("`%s` ", nm), fixed = TRUE, info = info)
  expect_match(msg, fault, fixed = TRUE, info = info)
}

test_that("a corrupt D or W next to a later refused item gives an error naming it", {
  base <- vk_problem(R = 4, L = 2, K = 2, T = 3)
  for (nm in c("D", "W")) for (sf in slot_faults) for (later in names(later_faults)) {
    info <- sprintf("%s with %s, and %s", nm, sf[[1]], later)
    p <- base
    p$data[[nm]] <- sf[[2]](p$data[[nm]])
    p <- later_faults[[later]](p)
    # the plain front end, and the lists passed on as they are
    expect_names_fault(error_of(function() vk_obj(p)), nm, sf[[3]], info)
    expect_names_fault(error_of(function() vk_obj(with_check_passed(p))), nm,
                       sf[[3]], info)
  }
  # a fault in D is reported before one in W
  p <- base
  p$data$D@i[1] <- 9L
  p$data$W@Dim <- c(4L, NA)
  expect_error(vk_obj(p), "`D` holds an entry at 0-based row 9", fixed = TRUE)
})

test_that("a corrupt D or W is caught by every routine that reads it", {
  base <- vk_problem(R = 4, L = 2, K = 2, T = 3)
  for (nm in c("D", "W")) for (sf in slot_faults[c(1, 5, 7)]) {
    info <- paste(nm, "with", sf[[1]])
    p <- base
    p$data[[nm]] <- sf[[2]](p$data[[nm]])
    p$data$sd_anchor <- c(1, 1)
    p <- with_check_passed(p)
    runs <- list(
      function() vk_double(p$data, p$parameters),
      function() vk_call("getParameterOrder", p$data, p$parameters, new.env(), NULL),
      function() vk_call("MakeADFunObject", p$data, p$parameters, new.env(),
                         list(report = 0L)),
      function() vk_call("MakeADGradObject", p$data, p$parameters, new.env(), list()))
    for (run in runs) expect_names_fault(error_of(run), nm, sf[[3]], info)
  }
  expect_true(is.finite(vk_double(base$data, base$parameters)$value))
})

test_that("a Dim other than regions x regions stops before TMB allocates it", {
  base <- vk_problem(R = 4, L = 2, K = 2, T = 3)
  # huge but consistent Dims, no entries: TMB would allocate by Dim (8 GB
  # and more) before refusing a later item
  empty <- function(d) new("dgTMatrix", i = integer(0), j = integer(0),
                           x = numeric(0), Dim = as.integer(d))
  dims <- list(c(2e9, 4), c(4, 2e9), c(2e9, 2e9), c(5, 5))
  for (nm in c("D", "W")) for (d in dims) for (later in names(later_faults)) {
    info <- sprintf("%s of %s with %s", nm, paste(d, collapse = " x "), later)
    p <- base
    p$data[[nm]] <- empty(d)
    p <- later_faults[[later]](p)
    msg <- sprintf("`%s` is %d x %d; the model needs exactly 4 x 4 (regions x regions)",
                   nm, as.integer(d[1]), as.integer(d[2]))
    expect_match(error_of(function() vk_obj(with_check_passed(p))), msg, fixed = TRUE,
                 info = info)
  }
  # an empty 4 x 4 W is sound, so a later fault is TMB's to report
  p <- base
  p$data$W <- empty(c(4, 4))
  p$data$anchor <- as.vector(p$data$anchor)
  expect_match(error_of(function() vk_obj(with_check_passed(p))),
               "Error when reading the variable: 'anchor'", fixed = TRUE)
  p$data$anchor <- base$data$anchor
  expect_true(is.finite(vk_double(p$data, p$parameters)$value))
})
