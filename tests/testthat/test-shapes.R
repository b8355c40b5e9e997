# Broken shapes stop with a clear R error instead of reading out of bounds.

# R = 4 regions, L = 2 parents, K = 2, T = 3 (KT = 6)
shape_cases <- list(
  list("K of 0", function(p) { p$data$K <- 0; p },
       "`K` is 0; the model needs at least 1 sub-period per period"),
  list("K not a number", function(p) { p$data$K <- NaN; p }, "`K` is not a number"),
  list("K negative", function(p) { p$data$K <- -2; p }, "`K` is -2; the model needs"),
  list("K beyond 32 bits", function(p) { p$data$K <- 3e9; p }, "`K` is 3e+09"),
  list("K x T beyond 32 bits", function(p) {
    p$data$K <- 1e6; p$data$A <- matrix(1, 4, 3000); p },
    "`K` x periods = 1000000 x 3000 exceeds 2147483647 fine steps"),
  list("A without columns", function(p) { p$data$A <- matrix(0, 4, 0); p },
       "`A` has 4 rows but no columns; the model needs at least one period"),
  list("parent short", function(p) { p$data$parent <- p$data$parent[-1]; p },
       "`parent` has 3 elements; the model needs one per row of `A` (4)"),
  list("parent too large", function(p) { p$data$parent[2] <- 2; p },
       "element 2 of `parent` is 2; the model needs a 0-based parent unit from 0 to 1"),
  list("parent negative", function(p) { p$data$parent[1] <- -1; p },
       "element 1 of `parent` is -1"),
  list("parent NaN", function(p) { p$data$parent[3] <- NaN; p },
       "element 3 of `parent` is not a number"),
  list("z short of rows", function(p) { p$data$z <- p$data$z[-1, ]; p },
       "`z` is 3 x 6; the model needs at least 4 x 6 (regions x fine steps)"),
  list("logP short of columns", function(p) { p$data$logP <- p$data$logP[, -6]; p },
       "`logP` is 2 x 5; the model needs at least 2 x 6 (parents x fine steps)"),
  list("Pobs short of rows", function(p) { p$data$Pobs <- p$data$Pobs[1, , drop = FALSE]; p },
       "`Pobs` is 1 x 6; the model needs at least 2 x 6"),
  list("offset short of columns", function(p) { p$data$offset <- p$data$offset[, 1:2]; p },
       "`offset` is 2 x 2; the model needs at least 2 x 3 (parents x periods)"),
  list("logYanchor short", function(p) { p$data$logYanchor <- p$data$logYanchor[, 1:5]; p },
       "`logYanchor` is 4 x 5"),
  list("anchor short", function(p) { p$data$anchor <- p$data$anchor[1:2, ]; p },
       "`anchor` is 2 x 6"),
  list("D of the wrong size", function(p) { p$data$D <- vk_problem(R = 3)$data$D; p },
       "`D` is 3 x 3; the model needs exactly 4 x 4 (regions x regions)"),
  list("W not square", function(p) { p$data$W@Dim <- c(4L, 5L); p },
       "`W` is 4 x 5; the model needs exactly 4 x 4"),
  list("W with a short index slot", function(p) { p$data$W@j <- p$data$W@j[-1]; p },
       "`W` has 8 values in slot \"x\" but 8 row and 7 column indices"),
  list("D with an entry outside", function(p) { p$data$D@i[2] <- 4L; p },
       "`D` holds an entry at 0-based row 4, column 1, outside its 4 x 4 dimensions"),
  list("prior_sd short", function(p) { p$data$prior_sd <- 1; p },
       "`prior_sd` has 1 element; the model needs 2"),
  list("pc_d empty", function(p) { p$data$pc_d <- numeric(0); p },
       "`pc_d` has 0 elements; the model needs 2 (U and alpha)"),
  list("pc_u short in the parameter list", function(p) {
    p$parameters <- c(list(pc_u = 1), p$parameters); p },
    "`pc_u` has 1 element; the model needs 2 (U and alpha)"),
  list("beta short", function(p) { p$parameters$beta <- 0.1; p },
       "`beta` has 1 element; the model needs one per row of `logP` (2)"),
  list("gamma short", function(p) { p$parameters$gamma <- p$parameters$gamma[, 1:3]; p },
       "`gamma` is 2 x 3; the model needs at least 2 x 6 (parents x fine steps)"),
  list("sreg short", function(p) { p$parameters$sreg <- p$parameters$sreg[, 1, drop = FALSE]; p },
       "`sreg` is 4 x 1; the model needs at least 4 x 2 (regions x sub-periods)"),
  list("sdyn short", function(p) { p$parameters$sdyn <- p$parameters$sdyn[-4, ]; p },
       "`sdyn` is 3 x 6"),
  list("u short", function(p) { p$parameters$u <- p$parameters$u[, 1:4]; p },
       "`u` is 4 x 4; the model needs at least 4 x 6")
)

test_that("each broken shape gives one clear error, in every routine", {
  base <- vk_problem(R = 4, L = 2, K = 2, T = 3)
  for (cs in shape_cases) {
    p <- with_check_passed(cs[[2]](base))
    info <- cs[[1]]
    # TMB's front end: getParameterOrder runs first
    expect_error(MakeADFun(p$data, p$parameters, DLL = "vornakite", silent = TRUE),
                 cs[[3]], fixed = TRUE, info = info)
    # the double objective
    expect_error(vk_double(p$data, p$parameters), cs[[3]], fixed = TRUE, info = info)
    # taping called directly, and the gradient tape
    expect_error(vk_call("MakeADFunObject", p$data, p$parameters, new.env(),
                         list(report = 0L)), cs[[3]], fixed = TRUE, info = info)
    expect_error(vk_call("MakeADGradObject", p$data, p$parameters, new.env(),
                         list()), cs[[3]], fixed = TRUE, info = info)
  }
  # the session goes on, and a sound problem still evaluates
  expect_true(is.finite(vk_double(base$data, base$parameters)$value))
})

test_that("reading faults are still TMB's, ahead of any shape check", {
  p <- vk_problem(R = 4, L = 2, K = 2, T = 3)
  p$parameters$u <- p$parameters$u[, 1:4]          # a shape fault ...
  p$data$W <- NULL                                  # ... behind a reading fault
  msgs <- conditions_of(vk_call("getParameterOrder", p$data, p$parameters,
                                new.env(), NULL))
  expect_identical(msgs[length(msgs)],
    "error: Error when reading the variable: 'W'. Please check data and parameters.")
})

test_that("larger objects, empty sizes and free values are still accepted", {
  base <- vk_problem(R = 4, L = 2, K = 2, T = 3)
  v <- vk_double(base$data, base$parameters)$value
  big <- base
  big$data$z <- rbind(big$data$z, 99)
  big$data$Pobs <- cbind(big$data$Pobs, NaN)
  big$data$offset <- cbind(big$data$offset, 1e6)
  big$parameters$sreg <- cbind(big$parameters$sreg, 5)
  big$parameters$beta <- c(big$parameters$beta, 7)
  big$data$parent <- c(big$data$parent, 99)
  expect_identical(vk_double(big$data, big$parameters)$value, v)
  # empty sizes: no regions (K = 0 or T = 0 allowed then), no parents
  for (s in list(c(0, 2, 0, 3), c(0, 2, 2, 0), c(0, 0, 2, 2))) {
    p <- vk_problem(R = s[1], L = s[2], K = max(s[3], 1), T = s[4])
    p$data$K <- s[3]
    if (s[3] == 0) {
      p$parameters$gamma <- matrix(0, s[2], 0)
      p$parameters$sreg <- matrix(0, 0, 0)
    }
    out <- vk_double(p$data, p$parameters)$value
    expect_equal(out, ref_objective(p$data, p$parameters)$nll, tolerance = 1e-14,
                 info = paste(s, collapse = " "))
  }
  # values the model leaves free go into the objective unchanged
  q <- base
  q$data$prior_sd <- c(0, 1)
  q$data$A[1, 1] <- -2
  expect_true(is.nan(vk_double(q$data, q$parameters)$value))
})

rss <- function() {
  st <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", st[startsWith(st, "VmRSS")])) / 1024
}

# Resident memory gained by run(300), after a warm-up; R's own heap may still
# settle in one round, hence the smaller of two rounds.
growth_of <- function(run) {
  run(100)
  gc()
  min(replicate(2, {
    before <- rss()
    run(300)
    gc()
    rss() - before
  }))
}

test_that("failing calls repeated many times do not grow memory", {
  skip_on_os(c("windows", "mac", "solaris"))
  # a sizeable parameter vector, so that a leak per call would show
  p <- vk_problem(R = 40, L = 3, K = 5, T = 10)
  p$data$parent[5] <- 7
  p <- with_check_passed(p)
  run <- function(n) for (k in seq_len(n)) {
    try(MakeADFun(p$data, p$parameters, DLL = "vornakite", silent = TRUE),
        silent = TRUE)
    try(vk_double(p$data, p$parameters), silent = TRUE)
  }
  # 300 leaked copies of the parameter vector alone would be over 10 MB
  expect_lt(growth_of(run), 4)
})

test_that("calls refused only before taping, repeated, do not grow memory", {
  skip_on_os(c("windows", "mac", "solaris"))
  # The front end's first, plain run passes these; the run before taping
  # refuses them.
  p <- vk_problem(R = 40, L = 3, K = 5, T = 10)
  wide <- p
  wide$parameters$u <- cbind(wide$parameters$u, 0)
  # D = I with a ring W: positive definite at rho = 0.99 * plogis(-2) = 0.118,
  # not for rho near 0.99
  ring <- p
  ring$data$D <- vk_sparse(diag(40))
  ring$parameters$logit_rho <- -2
  for (q in list(wide, ring))
    expect_error(vk_call("getParameterOrder", q$data, q$parameters, new.env(), NULL), NA)
  run <- function(n) for (k in seq_len(n)) {
    try(vk_obj(wide), silent = TRUE)
    try(vk_obj(ring), silent = TRUE)
  }
  # 600 leaked parameter vectors (4359 values and their names) would be 40 MB
  expect_lt(growth_of(run), 4)
})

test_that("a data item of the wrong kind, repeated, does not grow memory", {
  skip_on_os(c("windows", "mac", "solaris"))
  p <- vk_problem(R = 40, L = 3, K = 5, T = 10)
  # a one-element sparse Matrix for K, as a user might give it
  p$data$K <- Matrix::Matrix(5, sparse = TRUE)
  run <- function(n) for (k in seq_len(n))
    try(MakeADFun(p$data, p$parameters, DLL = "vornakite", silent = TRUE),
        silent = TRUE)
  expect_lt(growth_of(run), 4)
})

test_that("random broken problems give a value or a clean error, never a crash", {
  skip_on_cran()
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf('.libPaths(c(%s))', paste(deparse(.libPaths()), collapse = "")),
    sprintf('source(%s)', deparse(test_path("helper-setup.R"))),
    sprintf('source(%s)', deparse(test_path("helper-fuzz.R"))),
    'res <- vk_fuzz(n = 300, seed = 20261216)',
    'cat("FUZZ", res$values, res$errors, "\\n")'), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE,
                 stderr = TRUE)
  status <- attr(out, "status")
  expect_null(status)
  line <- grep("^FUZZ", out, value = TRUE)
  expect_length(line, 1)
  counts <- as.numeric(strsplit(line, " ")[[1]][2:3])
  expect_equal(sum(counts), 300)
  # both outcomes occur: the breaks are not all fatal, nor all harmless
  expect_gt(counts[1], 0)
  expect_gt(counts[2], 0)
})
