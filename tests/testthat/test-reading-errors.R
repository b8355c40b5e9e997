# The module's own reading of the data and parameter lists, called directly so
# that TMB's R front end does not convert integers or sparse classes first.

read_msgs <- function(data, parameters)
  conditions_of(vk_call("getParameterOrder", data, parameters, new.env(), NULL))

err <- function(name)
  sprintf("error: Error when reading the variable: '%s'. Please check data and parameters.", name)
note <- function(name)
  sprintf("warning: NOTE: 'storage.mode(%s)' must be 'double' when attribute 'check.passed' is set for 'data'.", name)
got_null <- "warning: Expected object. Got NULL."
not_scalar <- function(n) sprintf("warning: Expected scalar. Got length=%d", n)
not_dgT <- "warning: Expected sparse matrix of class 'dgTMatrix'."

test_that("faults in the data list draw TMB's warnings and error, in order", {
  base <- vk_problem()
  cases <- list(
    list("K missing", function(d) { d$K <- NULL; d },
         c(not_scalar(0), got_null, err("K"))),
    list("K stored as integer", function(d) { d$K <- 2L; d },
         c(note("K"), err("K"))),
    list("K of length 2", function(d) { d$K <- c(2, 2); d },
         c(not_scalar(2), err("K"))),
    list("K of length 2, integer", function(d) { d$K <- c(2L, 2L); d },
         c(not_scalar(2), note("K"), err("K"))),
    list("K as text", function(d) { d$K <- "2"; d }, err("K")),
    list("only a lower-case k", function(d) { d$k <- d$K; d$K <- NULL; d },
         c(not_scalar(0), got_null, err("K"))),
    list("sd_anchor missing", function(d) { d$sd_anchor <- NULL; d },
         c(not_scalar(0), got_null, err("sd_anchor"))),
    list("parent stored as integer", function(d) { d$parent <- as.integer(d$parent); d },
         c(note("parent"), err("parent"))),
    list("A as a plain vector", function(d) { d$A <- as.vector(d$A); d },
         err("A")),
    list("Pobs as an integer vector", function(d) { d$Pobs <- as.integer(d$Pobs); d },
         c(note("Pobs"), err("Pobs"))),
    list("D column-compressed", function(d) { d$D <- as(d$D, "CsparseMatrix"); d },
         c(not_dgT, err("D"))),
    list("W missing", function(d) { d$W <- NULL; d },
         c(not_dgT, got_null, err("W"))),
    list("prior_sd stored as integer", function(d) { d$prior_sd <- c(2L, 3L); d },
         c(note("prior_sd"), err("prior_sd"))),
    list("pc_d missing from both lists", function(d) { d$pc_d <- NULL; d },
         c(got_null, err("pc_d"))),
    # reading stops at the first failing item: logP is never looked up
    list("z and logP missing", function(d) { d$z <- NULL; d$logP <- NULL; d },
         c(got_null, err("z")))
  )
  for (cs in cases) {
    expect_identical(read_msgs(cs[[2]](base$data), base$parameters), cs[[3]],
                     info = cs[[1]])
  }
})

test_that("faults in the parameter list draw TMB's warnings and error", {
  base <- vk_problem()
  cases <- list(
    list("log_sd_u of length 2", function(p) { p$log_sd_u <- c(0, 0); p },
         c(not_scalar(2), err("log_sd_u"))),
    list("u missing", function(p) { p$u <- NULL; p }, c(got_null, err("u"))),
    list("sreg as a plain vector", function(p) { p$sreg <- as.vector(p$sreg); p },
         err("sreg")),
    list("logit_rho missing", function(p) { p$logit_rho <- NULL; p },
         c(not_scalar(0), got_null, err("logit_rho")))
  )
  for (cs in cases) {
    expect_identical(read_msgs(base$data, cs[[2]](base$parameters)), cs[[3]],
                     info = cs[[1]])
  }
})

test_that("a non-double component of the parameter list is refused up front", {
  prob <- vk_problem()
  pars <- c(list(prior_sd = NULL), prob$parameters)
  pars["prior_sd"] <- list(NULL)
  expect_error(vk_call("MakeDoubleFunObject", prob$data, pars, new.env(), NULL),
               "PARAMETER COMPONENT NOT A VECTOR!", fixed = TRUE)
})

test_that("look-up takes the first element of a name; K and parent truncate", {
  prob <- vk_problem(R = 4, L = 2, K = 2, T = 3)
  ref <- vk_double(prob$data, prob$parameters)$value
  # a second element named A is never read
  d2 <- c(prob$data, list(A = prob$data$A * 100))
  expect_identical(vk_double(d2, prob$parameters)$value, ref)
  # K = 2.9 reads as 2; parents 0.9, 1.9 read as 0, 1
  d3 <- prob$data
  d3$K <- 2.9
  d3$parent <- d3$parent + 0.9
  expect_identical(vk_double(d3, prob$parameters)$value, ref)
  # -0.9 truncates to parent 0
  d4 <- prob$data
  d4$parent[d4$parent == 0] <- -0.9
  expect_identical(vk_double(d4, prob$parameters)$value, ref)
})

test_that("duplicate triplets in D are summed", {
  prob <- vk_problem(R = 3, L = 1, K = 1, T = 2)
  D <- prob$data$D
  dup <- D
  # split every stored entry into two halves
  dup@i <- c(D@i, D@i); dup@j <- c(D@j, D@j); dup@x <- c(D@x, D@x) / 2
  d2 <- prob$data
  d2$D <- dup
  expect_equal(vk_double(d2, prob$parameters)$value,
               vk_double(prob$data, prob$parameters)$value, tolerance = 1e-14)
})

test_that("any kind of object in place of a data item gives an error naming it", {
  base <- vk_problem()
  # a one-element sparse Matrix reaches the module as TMB's front end leaves it
  s4 <- Matrix::Matrix(2, sparse = TRUE)
  # a dense matrix of any storage passes TMB's matrix test
  stored_as <- function(mode) { m <- matrix(1, 4, 6); storage.mode(m) <- mode; m }
  kinds <- list(
    "an S4 sparse Matrix" = as(as(s4, "TsparseMatrix"), "generalMatrix"),
    "an environment" = new.env(),
    "a function" = function() 2,
    "NULL" = NULL,
    "a list" = list(2),
    "an integer matrix" = stored_as("integer"),
    "a logical matrix" = stored_as("logical"),
    "a character matrix" = stored_as("character"),
    "a complex matrix" = stored_as("complex"))
  dense <- c("A", "z", "logP", "Pobs", "offset", "logYanchor", "anchor")
  for (item in c("K", "sd_anchor", "parent", "D", dense)) {
    named <- sprintf("'%s'|`%s`", item, item)
    for (kind in names(kinds)) {
      info <- paste(item, "as", kind)
      q <- base
      q$data[item] <- kinds[kind]
      q <- with_check_passed(q)
      d <- q$data
      p <- q$parameters
      runs <- list(
        function() MakeADFun(d, p, DLL = "vornakite", silent = TRUE),
        function() vk_double(d, p),
        function() vk_call("MakeADFunObject", d, p, new.env(), list(report = 0L)),
        function() vk_call("MakeADGradObject", d, p, new.env(), list()))
      for (run in runs) {
        msg <- error_of(run)
        expect_match(msg, named, info = info)
        expect_no_match(msg, "LENGTH or similar", fixed = TRUE, info = info)
        expect_no_match(msg, "can only be applied to", fixed = TRUE, info = info)
        if (item %in% dense && grepl("matrix$", kind))
          expect_match(msg, substring(err(item), 8), fixed = TRUE, info = info)
      }
    }
    # the user's own path: the front end converts the Matrix itself
    d <- base$data
    d[[item]] <- s4
    expect_error(MakeADFun(d, base$parameters, DLL = "vornakite", silent = TRUE),
                 named, info = paste(item, "given to the front end as a Matrix"))
  }
  expect_true(is.finite(vk_double(base$data, base$parameters)$value))
})
