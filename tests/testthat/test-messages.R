# The model's own refusals read as their text alone, whichever run finds
# them: a guarded double run throws, and TMB's guard gives the text; the
# counting pass before a tape raises R's error itself. Any other exception
# keeps TMB's wording, which names the routine.

test_that("a refusal reads the same whichever run finds it", {
  p <- vk_problem(R = 4, L = 2, K = 2, T = 3)
  p$parameters$u <- p$parameters$u[, 1:5]
  want <- "`u` is 4 x 5; the model needs at least 4 x 6 (regions x fine steps)"
  msgs <- c(
    order = error_of(function() vk_call("getParameterOrder", p$data, p$parameters,
                                        new.env(), NULL)),
    double = error_of(function() vk_double(p$data, p$parameters)),
    tape = error_of(function() vk_call("MakeADFunObject", p$data, p$parameters,
                                       new.env(), list(report = 0L))),
    front = error_of(function() vk_obj(p)))
  expect_identical(msgs, c(order = want, double = want, tape = want, front = want))
})

test_that("a failed allocation keeps TMB's wording", {
  skip_on_cran()
  skip_if(!nzchar(Sys.which("prlimit")), "prlimit is not available")
  # In a child R: a sound problem of 1000 x 5000 cells, then an address
  # space limit 100 MB above what the process holds, too little for TMB's
  # copies of the data (40 MB a matrix).
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    'library(vornakite); library(Matrix)',
    'R <- 1000L; KT <- 5000L; m <- function(r) matrix(0, r, KT)',
    'sp <- function(x) new("dgTMatrix", i = seq_len(length(x)) - 1L, j = seq_len(length(x)) - 1L,',
    '                      x = x, Dim = c(R, R))',
    'd <- list(K = 1, A = matrix(1, R, KT), z = m(R), parent = rep(0, R), logP = m(1),',
    '          Pobs = m(1), offset = m(1), D = sp(rep(1, R)), W = sp(rep(0, R)),',
    '          logYanchor = m(R), anchor = m(R), sd_anchor = 1, prior_sd = c(1, 1),',
    '          pc_u = c(1, 0.1), pc_d = c(1, 0.1))',
    'p <- list(beta = 0, gamma = m(1), log_sd_u = 0, logit_phi = 0, logit_rho = 0,',
    '          log_sd_d = 0, log_sd_s = 0, sreg = matrix(0, R, 1), log_sd_w = 0,',
    '          sdyn = m(R), u = m(R))',
    'kb <- as.numeric(sub("kB", "", sub("VmSize:", "", grep("^VmSize", readLines("/proc/self/status"), value = TRUE))))',
    'system2("prlimit", c("--pid", Sys.getpid(), sprintf("--as=%.0f", (kb + 100 * 1024) * 1024)))',
    'msg <- tryCatch({ .Call("MakeDoubleFunObject", d, p, new.env(), NULL, PACKAGE = "vornakite"); "" },',
    '                error = function(e) conditionMessage(e))',
    'cat("MESSAGE:", msg, "\\n", sep = "")'), script)
  out <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE,
    env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":")))))
  expect_true(any(out == "MESSAGE:Caught exception 'std::bad_alloc' in function 'MakeDoubleFunObject'"),
              info = paste(out, collapse = "\n"))
})
