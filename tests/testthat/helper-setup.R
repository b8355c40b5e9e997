suppressPackageStartupMessages(library(TMB))
library(vornakite)
invisible(utils::capture.output(
  TMB::config(tmbad_deterministic_hash = 1, DLL = "vornakite")))
source(system.file("sim", "simulate.R", package = "vornakite"))

# A triplet matrix, the form TMB reads D and W in, from (i, j, x) rows,
# 1-based, duplicates kept as given.
vk_trip <- function(n, i, j, x)
  new("dgTMatrix", i = as.integer(i - 1), j = as.integer(j - 1), x = as.numeric(x),
      Dim = c(as.integer(n), as.integer(n)))

# A dense matrix as exact triplets, one per non-zero (NA and NaN included),
# in column order. Matrix::Matrix() would make a nearly symmetric matrix
# symmetric, so a one-sided entry of rounding size never reached the model.
vk_sparse <- function(M) {
  nz <- which(M != 0 | is.na(M), arr.ind = TRUE)
  vk_trip(nrow(M), nz[, 1], nz[, 2], M[nz])
}

# A random problem of any size, zero sizes included. Regions sit on a ring:
# W links neighbours, D = diag(row sums of W + 1), so Q = D - rho W is positive
# definite for every rho in [0, 0.99].
vk_problem <- function(R = 4, L = 2, K = 2, T = 3, seed = 1) {
  set.seed(seed)
  KT <- K * T
  rmat <- function(r, c, sd = 1) matrix(rnorm(r * c, sd = sd), r, c)
  Wd <- matrix(0, R, R)
  if (R > 1) for (i in seq_len(R)) {
    j <- i %% R + 1
    if (j != i) Wd[i, j] <- Wd[j, i] <- 1
  }
  Dd <- diag(rowSums(Wd) + 1, R)
  data <- list(
    K = as.numeric(K),
    A = matrix(exp(rnorm(R * T)), R, T),
    z = rmat(R, KT),
    parent = as.numeric(if (L > 0) (seq_len(R) - 1) %% L else rep(0, R)),
    logP = rmat(L, KT),
    Pobs = matrix(1, L, KT),
    offset = rmat(L, T, 0.1),
    D = vk_sparse(Dd),
    W = vk_sparse(Wd),
    logYanchor = rmat(R, KT),
    anchor = matrix(as.numeric(runif(R * KT) < 0.3), R, KT),
    sd_anchor = 0.5,
    prior_sd = c(2, 3),
    pc_u = c(1, 0.05),
    pc_d = c(0.5, 0.1)
  )
  parameters <- list(
    beta = rnorm(L, sd = 0.5),
    gamma = rmat(L, KT, 0.5),
    log_sd_u = -0.5,
    logit_phi = 0.7,
    logit_rho = 1.1,
    log_sd_d = -1,
    log_sd_s = -0.3,
    sreg = rmat(R, K, 0.3),
    log_sd_w = -1.2,
    sdyn = rmat(R, KT, 0.1),
    u = rmat(R, KT, 0.3)
  )
  list(data = data, parameters = parameters)
}

# The module's routines, called directly so that TMB's R front end does not
# convert the inputs first.
vk_call <- function(routine, ...) .Call(routine, ..., PACKAGE = "vornakite")

# A report environment as TMB's front end makes it: EvalDoubleFunObject reads
# the data afresh from `data` in its enclosure.
vk_report_env <- function(data) {
  encl <- new.env()
  encl$data <- data
  new.env(parent = encl)
}

# Double evaluation of the objective; returns the value with the report
# environment and the ADREPORT dimensions attached.
vk_double <- function(data, parameters, theta = unlist(parameters)) {
  env <- vk_report_env(data)
  fun <- vk_call("MakeDoubleFunObject", data, parameters, env, NULL)
  on.exit(vk_call("FreeADFunObject", fun$ptr))
  val <- vk_call("EvalDoubleFunObject", fun$ptr, theta,
                 list(do_simulate = 0L, get_reportdims = 1L))
  list(value = as.vector(val), dims = attr(val, "reportdims"), env = env)
}

# Marks both lists as checked, so that TMB's front end passes them to the
# module as they are.
with_check_passed <- function(p) {
  attr(p$data, "check.passed") <- TRUE
  attr(p$parameters, "check.passed") <- TRUE
  p
}

vk_obj <- function(prob, ...)
  MakeADFun(prob$data, prob$parameters, DLL = "vornakite", silent = TRUE, ...)

# Every warning and the error raised by expr, in order, as "warning: ..." and
# "error: ...".
conditions_of <- function(expr) {
  out <- character()
  withCallingHandlers(
    tryCatch(expr, error = function(e)
      out <<- c(out, paste("error:", conditionMessage(e)))),
    warning = function(w) {
      out <<- c(out, paste("warning:", conditionMessage(w)))
      invokeRestart("muffleWarning")
    })
  out
}

# The message of the error that run() raises, "" if none; warnings muffled.
error_of <- function(run)
  tryCatch({ suppressWarnings(run()); "" }, error = function(e) conditionMessage(e))
