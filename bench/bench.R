#!/usr/bin/env Rscript
# Benchmark of the vornakite model: how taping, evaluation, the Laplace fit
# and sdreport grow with the problem, what the settings a TMB user can choose
# buy on a medium problem, what the choice of random effects costs, and what
# the input checks cost next to the model's own factorisation of Q.
#
#   Rscript bench/bench.R [sizes|settings|random|checks|all|extra]   (default: all)
#
# `checks` runs at the large size and on a 200 x 200 grid of regions.
#
# Run from the repository root with vornakite installed (R_LIBS pointing at
# its library). Every measurement runs in a fresh child Rscript, so that the
# peak memory (VmHWM, a process-wide high-water mark) belongs to one job and
# the BLAS can be chosen per job. Progress goes to stderr, the tables to stdout.
#
# Environment:
#   VK_BENCH_CAP      seconds after which a capped fit stops (default 90);
#                     0 runs every fit to the end, which takes much longer.
#   VK_BENCH_ONLY     regular expression: run only the jobs whose id matches.
#   VK_BENCH_TIMEOUT  seconds after which a child is killed (default 1800).
#   VK_BENCH_JOBS     jobs run side by side (default 2 with 6 or more cores, else 1).
#   VK_BENCH_LIBDIR   directory holding blas/, lapack/ and openblas-pthread/
#                     (default: the usual Debian multiarch directories).

now <- function() proc.time()[["elapsed"]]
say <- function(...) message(sprintf("[bench %s] ", format(Sys.time(), "%H:%M:%S")), ...)

env_num <- function(name, default) {
  v <- suppressWarnings(as.numeric(Sys.getenv(name, "")))
  if (is.na(v)) default else v
}
CAP <- env_num("VK_BENCH_CAP", 90)
CHILD_TIMEOUT <- env_num("VK_BENCH_TIMEOUT", 1800)
# Children are single-threaded but for the two-thread BLAS job; with cores to
# spare, two run side by side (their timings were found unaffected).
N_JOBS <- env_num("VK_BENCH_JOBS", if (parallel::detectCores() >= 6) 2 else 1)

SIZES <- list(
  small  = c(R = 20,  L = 3, K = 4,  T = 4),
  medium = c(R = 50,  L = 5, K = 12, T = 5),
  large  = c(R = 100, L = 8, K = 12, T = 8)
)
# Many regions and few steps, for the cost of the checks of D and W: a 200 x
# 200 grid (the simulator's dense distances would not fit).
GRID <- c(R = 40000, L = 16, K = 1, T = 2)
RANDOM_ALL <- c("gamma", "sreg", "sdyn", "u")
HYPER <- c("sd_u", "phi", "rho", "sd_d", "sd_s", "sd_w")

script_path <- function() {
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  normalizePath(f[1])
}

# The simulator of this checkout if there is one, else the installed copy.
simulator_path <- function() {
  here <- file.path(dirname(script_path()), "..", "inst", "sim", "simulate.R")
  if (file.exists(here)) return(normalizePath(here))
  f <- system.file("sim", "simulate.R", package = "vornakite")
  if (!nzchar(f)) stop("cannot find the simulator (inst/sim/simulate.R)")
  f
}

# ---------------------------------------------------------------------------
# BLAS selection. Matrix's CHOLMOD (TMB's R-side Newton and sdreport) calls
# R's BLAS, which R loads as libblas.so.3 through its library path. A child
# started with R_LD_LIBRARY_PATH led by another BLAS directory loads that one,
# with no change to the machine's alternatives; the child reports what it got.

blas_dirs <- function() {
  roots <- unique(c(Sys.getenv("VK_BENCH_LIBDIR", ""), "/usr/lib/x86_64-linux-gnu",
                    "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib"))
  roots <- roots[nzchar(roots)]
  find <- function(sub, lib) {
    for (r in roots) if (file.exists(file.path(r, sub, lib))) return(file.path(r, sub))
    NA_character_
  }
  list(reference = c(find("blas", "libblas.so.3"), find("lapack", "liblapack.so.3")),
       openblas = find("openblas-pthread", "libblas.so.3"))
}

blas_available <- function(blas) blas == "system" || !anyNA(blas_dirs()[[blas]])

child_env <- function(job) {
  env <- c(OPENBLAS_NUM_THREADS = as.character(job$threads))
  if (job$blas != "system") {
    base <- c(R.home("lib"), strsplit(Sys.getenv("LD_LIBRARY_PATH"), ":")[[1]])
    env["R_LD_LIBRARY_PATH"] <- paste(unique(c(blas_dirs()[[job$blas]], base[nzchar(base)])),
                                      collapse = ":")
  }
  env
}

# ---------------------------------------------------------------------------
# Child: one job, results saved after every stage so that a job stopped by
# the time-out still reports what it measured.

peak_mb <- function() {
  s <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", s)) / 1024
}

# Seconds per call of each function of the list fs: blocks of calls to each
# in turn, so that a cost that drifts during the run falls on all alike, each
# block of at least min_block seconds, and the median over the blocks per
# function. The blocks are returned too, so that a difference can be taken
# pair by pair.
time_blocks <- function(fs, blocks = 11L, min_block = 0.05) {
  n <- vapply(fs, function(f) {
    f()
    n <- 1L
    repeat {
      if (system.time(for (i in seq_len(n)) f())[["elapsed"]] >= min_block || n >= 1e5) break
      n <- n * 4L
    }
    n
  }, 1L)
  per <- matrix(vapply(seq_len(blocks), function(b) vapply(seq_along(fs), function(k)
    system.time(for (i in seq_len(n[k])) fs[[k]]())[["elapsed"]] / n[k], 0),
    numeric(length(fs))), nrow = length(fs), dimnames = list(names(fs), NULL))
  list(median = apply(per, 1, median), blocks = per)
}

# Seconds per call of f, as the median of 5 blocks of calls, each block
# long enough (>= 0.25 s) for the clock's resolution not to matter.
time_call <- function(f) time_blocks(list(f), blocks = 5L, min_block = 0.25)$median[[1]]

# Optimiser run that stops once `cap` seconds have passed (cap = 0: never),
# recording the objective and the clock at every call.
fit_capped <- function(obj, cap, optimizer) {
  st <- new.env()
  st$kind <- character(0); st$value <- numeric(0); st$clock <- numeric(0)
  t0 <- now()
  # The cap is checked before each call, once the first fn and gr are done.
  check <- function() {
    if (cap > 0 && "gr" %in% st$kind && now() - t0 > cap)
      stop(errorCondition("time cap reached", class = "vk_cap"))
  }
  log_call <- function(kind, v) {
    st$kind <- c(st$kind, kind)
    st$value <- c(st$value, if (kind == "fn") v else NA)
    st$clock <- c(st$clock, now() - t0)
  }
  fn <- function(p) { check(); v <- obj$fn(p); log_call("fn", v); v }
  gr <- function(p) { check(); g <- obj$gr(p); log_call("gr", NA); g }
  out <- tryCatch({
    if (optimizer == "nlminb") {
      o <- nlminb(obj$par, fn, gr)
      list(finished = TRUE, objective = o$objective, par = o$par,
           message = o$message, iterations = o$iterations)
    } else {
      o <- optim(obj$par, fn, gr, method = "BFGS")
      list(finished = TRUE, objective = o$value, par = o$par,
           message = if (o$convergence == 0) "converged" else
             sprintf("optim code %d", o$convergence),
           iterations = o$counts[["gradient"]])
    }
  }, vk_cap = function(e) {
    list(finished = FALSE, objective = suppressWarnings(min(st$value, na.rm = TRUE)),
         par = NULL, message = sprintf("stopped at the %g s cap", cap), iterations = NA)
  }, error = function(e) {
    list(finished = FALSE, objective = NA, par = NULL, iterations = NA,
         message = paste("failed:", conditionMessage(e)), failed = TRUE)
  })
  c(out, list(time = now() - t0, calls = st$kind, values = st$value, clock = st$clock))
}

# Derived scalars from the fixed parameters, as the model maps them.
hyper_of <- function(p) {
  c(sd_u = exp(p[["log_sd_u"]]), phi = 0.99 * plogis(p[["logit_phi"]]),
    rho = 0.99 * plogis(p[["logit_rho"]]), sd_d = exp(p[["log_sd_d"]]),
    sd_s = exp(p[["log_sd_s"]]), sd_w = exp(p[["log_sd_w"]]))
}

# ---- cost of the input checks ----------------------------------------------

# A problem on a side x side grid of regions with rook neighbours, D the
# degrees (so Q is positive definite for every rho < 1), parents in bands of
# rows, random data and the simulator's start values.
grid_problem <- function(side, L, K, T, seed = 1) {
  set.seed(seed)
  R <- side * side; KT <- K * T
  cell <- matrix(seq_len(R), side, side)
  pairs <- rbind(cbind(as.vector(cell[-side, ]), as.vector(cell[-1, ])),
                 cbind(as.vector(cell[, -side]), as.vector(cell[, -1])))
  W <- Matrix::sparseMatrix(i = c(pairs[, 1], pairs[, 2]), j = c(pairs[, 2], pairs[, 1]),
                            x = 1, dims = c(R, R), repr = "T")
  D <- Matrix::sparseMatrix(i = seq_len(R), j = seq_len(R), x = Matrix::rowSums(W),
                            dims = c(R, R), repr = "T")
  rmat <- function(r, c) matrix(rnorm(r * c), r, c)
  data <- list(K = as.double(K), A = matrix(exp(rnorm(R * T)), R, T), z = rmat(R, KT),
               parent = as.double(floor((row(cell) - 1) * L / side)), logP = rmat(L, KT),
               Pobs = matrix(1, L, KT), offset = matrix(0, L, T), D = D, W = W,
               logYanchor = rmat(R, KT),
               anchor = matrix(as.double(runif(R * KT) < 0.25), R, KT),
               sd_anchor = 0.01, prior_sd = c(10, 10), pc_u = c(1, 0.01), pc_d = c(1, 0.01))
  parameters <- list(beta = numeric(L), gamma = matrix(0, L, KT), log_sd_u = 0,
                     logit_phi = 0, logit_rho = 0, log_sd_d = 0, log_sd_s = 0,
                     sreg = matrix(0, R, K), log_sd_w = 0, sdyn = matrix(0, R, KT),
                     u = matrix(0, R, KT))
  list(data = data, parameters = parameters, truth = list(rho = 0.9))
}

# One factorisation of Q as the model's log determinant does it in a plain
# evaluation: TMB's default sparse Cholesky, analysis and numeric factor,
# constructed on Q. Returns the log determinant of the last of n, so that the
# work cannot be dropped and can be compared with Matrix's.
LLT_CODE <- '
// [[Rcpp::depends(RcppEigen)]]
#include <RcppEigen.h>
// [[Rcpp::export]]
double vk_llt(const Eigen::Map<Eigen::SparseMatrix<double> > Qm, int n) {
  const Eigen::SparseMatrix<double> Q(Qm);
  double logdet = NA_REAL;
  for (int r = 0; r < n; r++) {
    Eigen::SimplicialLLT<Eigen::SparseMatrix<double> > llt(Q);
    if (llt.info() != Eigen::Success) Rcpp::stop("Q is not positive definite");
    logdet = 2 * llt.matrixL().nestedExpression().diagonal().array().log().sum();
  }
  return logdet;
}
'

# The lists as TMB's front end hands them to the model: triplet sparse
# matrices, doubles, and marked as checked.
tmb_form <- function(l) {
  l <- lapply(l, function(x) {
    if (methods::is(x, "sparseMatrix")) return(as(as(x, "TsparseMatrix"), "generalMatrix"))
    storage.mode(x) <- "double"
    x
  })
  attr(l, "check.passed") <- TRUE
  l
}

# The checks before taping are timed on calls that they refuse, so that no
# tape is built: once at the last test before the precision test, once at
# the last test of all. A call that TMB's own reading refuses past its set-up
# of the run leaks TMB's copy of the parameter vector (the error long-jumps
# past its destructor), about 0.3 MB at the large size, and the cost of later
# calls grows with the leak; so the refused calls are timed in alternating
# blocks, and the precision test is the median of the blocks' differences.
# `baseline`: also time the calls refused before the checks; the one refused
# at K leaks, which on the grid would be megabytes a call.
check_costs <- function(sim, d, keep, stage, baseline = TRUE) {
  data <- tmb_form(sim$data)
  pars <- tmb_form(sim$parameters)
  R <- d[["R"]]; KT <- d[["K"]] * d[["T"]]
  rho <- sim$truth$rho
  Q <- as(as(sim$data$D - rho * sim$data$W, "CsparseMatrix"), "generalMatrix")
  keep(rho = rho, nnz = length(Q@x))

  stage("compiling the factorisation of Q")
  llt <- tryCatch({
    e <- new.env()
    Rcpp::sourceCpp(code = LLT_CODE, env = e)
    e$vk_llt
  }, error = function(err) {
    say("checks: compiling failed, no factorisation timed: ", conditionMessage(err))
    NULL
  })
  if (!is.null(llt)) {
    stage("timing one factorisation of Q")
    ref <- as.numeric(Matrix::determinant(Q, logarithm = TRUE)$modulus)
    keep(llt_logdet_error = abs(llt(Q, 1L) - ref) / abs(ref))
    reps <- max(1L, as.integer(round(1e4 / R)))
    keep(llt = time_call(function() llt(Q, reps)) / reps)
  }

  stage("timing a plain evaluation")
  # As TMB's front end makes it: the evaluation reads `data` afresh from the
  # enclosure. The object keeps the environment unprotected, so it is held
  # here for as long as the object lives.
  encl <- new.env()
  encl$data <- data
  report <- new.env(parent = encl)
  fun <- .Call("MakeDoubleFunObject", data, pars, report, NULL, PACKAGE = "vornakite")
  theta <- unlist(pars)
  ctl <- list(do_simulate = 0L, get_reportdims = 0L)
  keep(eval_rho = 0.99 * plogis(pars$logit_rho),
       eval = time_call(function() .Call("EvalDoubleFunObject", fun$ptr, theta, ctl,
                                         PACKAGE = "vornakite")))
  .Call("FreeADFunObject", fun$ptr, PACKAGE = "vornakite")

  stage("taping without random effects")
  t <- now()
  obj <- MakeADFun(sim$data, sim$parameters, DLL = "vornakite", silent = TRUE)
  keep(tape_plain = now() - t)
  rm(obj); invisible(gc())

  # The refused calls come last, as one of them leaks.
  make <- function(dat, par)
    try(.Call("MakeADFunObject", dat, par, new.env(), list(report = 0L),
              PACKAGE = "vornakite"), silent = TRUE)
  # A refused call, kept for timing once it fails with the expected message.
  notes <- character(0)
  calls <- list()
  refused <- function(name, dat, par, expect) {
    r <- make(dat, par)
    msg <- if (inherits(r, "try-error")) conditionMessage(attr(r, "condition")) else "no error"
    if (grepl(expect, msg, fixed = TRUE)) {
      calls[[name]] <<- function() make(dat, par)
    } else {
      say("checks: ", name, " not timed, expected \"", expect, "\", got: ", msg)
      notes <<- c(notes, sprintf("%s not timed: expected \"%s\", got \"%s\"",
                                 name, expect, msg))
    }
  }
  # What every refused call pays besides the checks: R's error path alone
  # (refused by TMB before the model runs), then with TMB's set-up of the run,
  # which copies the parameter vector (refused at the model's first read).
  if (baseline) {
    refused("tmb", 0, pars, "'data' must be a list")
    text_k <- data
    text_k$K <- "a"
    refused("k", text_k, pars, "Error when reading the variable: 'K'")
  }
  wide <- pars
  wide$u <- cbind(wide$u, 0)
  refused("u", data, tmb_form(wide),
          sprintf("`u` is %d x %d, and the model reads %d x %d", R, KT + 1, R, KT))
  # Degrees times 0.989: positive definite at rho = 0, and not at 0.99, where
  # Q = 0.99 (degrees - W) - 0.001 degrees has 1'Q1 < 0.
  bad <- data
  bad$D <- Matrix::sparseMatrix(i = seq_len(R), j = seq_len(R),
                                x = 0.989 * Matrix::rowSums(sim$data$W),
                                dims = c(R, R), repr = "T")
  refused("q", tmb_form(bad), pars, "not positive definite at rho = 0.99")
  keep(notes = notes)

  if (length(calls)) {
    stage("timing the checks before taping")
    tb <- time_blocks(calls)
    keep(refused = tb$median)
    if (all(c("u", "q") %in% names(calls)))
      keep(precision = median(tb$blocks["q", ] - tb$blocks["u", ]))
  }
}

child_main <- function(spec_file, out_file) {
  job <- readRDS(spec_file)
  res <- list(id = job$id)
  keep <- function(...) {
    v <- list(...)
    res[names(v)] <<- v
    saveRDS(res, out_file)
  }
  stage <- function(what) say(job$id, ": ", what)
  suppressPackageStartupMessages({ library(TMB); library(vornakite) })
  keep(blas = sessionInfo()$BLAS, threads = Sys.getenv("OPENBLAS_NUM_THREADS"))
  source(job$simulator)
  d <- job$size
  sim <- if (isTRUE(job$grid))
    grid_problem(sqrt(d[["R"]]), L = d[["L"]], K = d[["K"]], T = d[["T"]])
  else vk_simulate(R = d[["R"]], L = d[["L"]], K = d[["K"]], T = d[["T"]],
                   anchor_frac = 0.25, seed = 1)
  keep(RKT = d[["R"]] * d[["K"]] * d[["T"]])
  if (isTRUE(job$checks)) {
    check_costs(sim, d, keep, stage, baseline = !isTRUE(job$grid))
    keep(peak_mb = peak_mb(), done = TRUE)
    return(invisible())
  }

  # Both are read when the tape is made, so they are set before MakeADFun.
  if (isTRUE(job$compress))
    TMB::config(tmbad.sparse_hessian_compress = 1, DLL = "vornakite")
  if (!is.null(job$autopar))
    TMB::openmp(job$autopar, autopar = TRUE, DLL = "vornakite")

  if (isTRUE(job$plain)) {
    # The joint objective with every parameter fixed: its cost is the work
    # of one pass over the model, which should grow linearly in R*KT.
    stage("taping without random effects")
    t <- now()
    obj0 <- MakeADFun(sim$data, sim$parameters, DLL = "vornakite", silent = TRUE)
    keep(tape_plain = now() - t)
    # TMB re-evaluates only what changed since the last call, so alternate
    # between two points that differ in every coordinate.
    set.seed(2)
    p1 <- obj0$par + stats::rnorm(length(obj0$par), 0, 0.01)
    p2 <- p1 + 0.001
    k <- 0L
    stage("timing obj$fn and obj$gr")
    keep(fn = time_call(function() { k <<- k + 1L; obj0$fn(if (k %% 2L) p1 else p2) }),
         gr = time_call(function() { k <<- k + 1L; obj0$gr(if (k %% 2L) p1 else p2) }))
    rm(obj0); invisible(gc())
  }

  random <- job$random
  stage(sprintf("taping with random = %s%s", paste(random, collapse = ", "),
                if (isTRUE(job$intern)) " (intern)" else ""))
  t <- now()
  obj <- MakeADFun(sim$data, sim$parameters, random = random, DLL = "vornakite",
                   silent = TRUE, intern = isTRUE(job$intern),
                   inner.control = c(list(maxit = 1000), job$inner))
  keep(tape_random = now() - t, n_random = length(obj$env$random),
       n_fixed = length(obj$par))
  if (!isTRUE(job$intern)) {
    # The sparse Hessian of the inner problem is taped on first use; force it
    # here so that its cost is not hidden in the first Laplace evaluation.
    stage("taping the inner Hessian")
    t <- now()
    invisible(obj$env$spHess)
    keep(tape_hessian = now() - t)
  }

  stage(sprintf("fitting with %s%s", job$optimizer,
                if (job$cap > 0) sprintf(" (capped at %g s)", job$cap) else ""))
  if (isTRUE(job$profile)) {
    prof <- tempfile(fileext = ".out")
    Rprof(prof, interval = 0.02)
  }
  fit <- fit_capped(obj, job$cap, job$optimizer)
  keep(fit = fit[setdiff(names(fit), "par")])
  if (isTRUE(job$profile)) {
    Rprof(NULL)
    # Where the fit's time goes: the sparse Cholesky of the inner Newton and
    # of the Laplace determinant, the sparse Hessian's evaluations and the
    # inverse subset that the Laplace gradient needs (disjoint calls).
    tot <- summaryRprof(prof)$by.total
    rownames(tot) <- gsub('"', "", rownames(tot))
    share <- function(f) if (f %in% rownames(tot)) tot[f, "total.time"] else 0
    keep(phases = c(cholesky = share("updateCholesky"), hessian = share("spHess"),
                    inverse_subset = share("solveSubset2")) / max(tot[, "total.time"]))
    unlink(prof)
  }

  # Estimates at the best point reached (the optimum when the fit finished).
  best <- obj$env$last.par.best
  rnd <- obj$env$random
  keep(hyper = hyper_of(if (is.null(rnd)) best else best[-rnd]))
  if (isTRUE(job$errors)) {
    # Accuracy of the fitted fields, against the simulated truth.
    logy <- obj$report(best)$logy
    pick <- function(nm) best[names(best) == nm]
    keep(rmse = c(logy = sqrt(mean((logy - sim$truth$logy)^2)),
                  gamma = sqrt(mean((pick("gamma") - as.vector(sim$truth$gamma))^2)),
                  sreg = sqrt(mean((pick("sreg") - as.vector(sim$truth$sreg))^2))),
         truth = unlist(sim$truth[HYPER]))
  }
  # One fn and gr at an optimum with the inner Newton started at its inner
  # optimum: the typical late call of a fit. A finished fit does it at its
  # own optimum; a stopped one at its reference's, where the same value and a
  # vanishing gradient say that it would reach the same optimum.
  warm_check <- function(par, full) {
    stage("evaluating at the optimum")
    if (!is.null(rnd) && length(full) == length(obj$env$par)) obj$env$last.par.best <- full
    t <- now()
    f <- obj$fn(par)
    g <- obj$gr(par)
    keep(check = list(value = f, max_grad = max(abs(g)), time = now() - t))
  }
  if (fit$finished) {
    keep(par = fit$par, par_full = best)
    warm_check(fit$par, best)
    if (isTRUE(job$sdreport)) {
      stage("sdreport")
      t <- now()
      sdr <- sdreport(obj)
      keep(sdreport = now() - t, report = summary(sdr, "report"))
    }
  } else if (!is.null(job$check_par)) {
    warm_check(job$check_par, job$check_full)
  }
  keep(peak_mb = peak_mb(), done = TRUE)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# ---------------------------------------------------------------------------
# Parent: job lists, running children, tables.

run_job <- function(job) {
  if (!blas_available(job$blas)) {
    say(job$id, ": skipped, no ", job$blas, " BLAS found",
        if (job$blas == "openblas") " (apt-get install libopenblas0-pthread)")
    return(list(id = job$id, skipped = TRUE))
  }
  job$simulator <- simulator_path()
  spec <- tempfile("vkjob", fileext = ".rds")
  out <- tempfile("vkres", fileext = ".rds")
  on.exit(unlink(c(spec, out)))
  saveRDS(job, spec)
  env <- child_env(job)
  say(job$id, ": start (", job$blas, " BLAS, ", job$threads, " thread",
      if (job$threads > 1) "s", ")")
  t <- now()
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(SCRIPT), "--child", shQuote(spec), shQuote(out)),
                    env = sprintf("%s=%s", names(env), shQuote(env)),
                    timeout = CHILD_TIMEOUT)
  res <- if (file.exists(out)) readRDS(out) else list(id = job$id)
  res$status <- status
  res$wall <- now() - t
  if (!isTRUE(res$done))
    say(job$id, ": child ended early (status ", status, ")")
  say(job$id, sprintf(": done in %.0f s", res$wall))
  res
}

new_job <- function(id, size, blas = "openblas", threads = 1, plain = FALSE,
                    random = RANDOM_ALL, intern = FALSE, compress = FALSE,
                    autopar = NULL, inner = list(), optimizer = "nlminb",
                    cap = 0, sdreport = FALSE, errors = FALSE) {
  list(id = id, size = SIZES[[size]], size_name = size, blas = blas,
       threads = threads, plain = plain, random = random, intern = intern,
       compress = compress, autopar = autopar, inner = inner,
       optimizer = optimizer, cap = cap, sdreport = sdreport, errors = errors)
}

# Setting used for the size table and as the reference of the others: TMB's
# defaults with OpenBLAS on one thread when it is there (the fastest found),
# else with whatever BLAS R loads.
BASE_BLAS <- if (blas_available("openblas")) "openblas" else "system"
# Only the largest size is capped: its full fit takes far longer than all the
# rest of the run.
size_job <- function(size) {
  j <- new_job(paste0("size-", size), size, blas = BASE_BLAS, plain = TRUE,
               sdreport = TRUE, errors = TRUE, cap = if (size == "large") CAP else 0)
  j$profile <- TRUE
  j
}

# What the input checks cost, at the largest size and on the grid.
checks_job <- function() {
  j <- new_job("checks-large", "large", blas = BASE_BLAS)
  j$checks <- TRUE
  j
}
checks_grid_job <- function() {
  j <- new_job("checks-grid", "large", blas = BASE_BLAS)
  j$size <- GRID
  j$size_name <- "grid"
  j$checks <- j$grid <- TRUE
  j
}

# Setting rows: what a user changes, the BLAS, the job measuring it (NULL:
# the reference job itself) and the job it is compared with.
setting_rows <- function(extra = FALSE) {
  m <- "medium"
  row <- function(setting, blas, job, ref = "size-medium")
    list(setting = setting, blas = blas, job = job, ref = ref)
  if (!extra) return(list(
    row("TMB defaults", "reference", new_job("set-ref", m, blas = "reference", cap = CAP)),
    row("TMB defaults", "OpenBLAS x1", NULL),
    row("TMB defaults", "OpenBLAS x2", new_job("set-ob2", m, threads = 2, cap = CAP)),
    row("sparse_hessian_compress = 1", "OpenBLAS x1",
        new_job("set-compress", m, compress = TRUE, cap = CAP)),
    row("intern = TRUE", "OpenBLAS x1", new_job("set-intern", m, intern = TRUE, cap = CAP))
  ))
  list(
    row("TMB defaults", "OpenBLAS x1", NULL),
    row("optim(method = \"BFGS\")", "OpenBLAS x1",
        new_job("set-optim", m, optimizer = "optim", cap = CAP)),
    row("openmp(2, autopar = TRUE)", "OpenBLAS x1",
        new_job("set-autopar", m, autopar = 2, cap = CAP)),
    row("intern = TRUE, decompose = 0", "OpenBLAS x1",
        new_job("set-intern-nodecomp", m, intern = TRUE, inner = list(decompose = 0), cap = CAP)),
    # More threads pay only once the supernodes are large enough.
    row("TMB defaults, large size", "OpenBLAS x1", NULL, ref = "size-large"),
    row("TMB defaults, large size", "OpenBLAS x2",
        new_job("set-large-ob2", "large", threads = 2, cap = CAP), ref = "size-large")
  )
}

# The all-random row is the size job itself; the others move effects out of
# the Laplace approximation into the outer problem, as penalised fixed effects.
random_rows <- function(size) {
  cap <- if (size == "small") 0 else CAP
  alt <- function(id, random) new_job(sprintf("random-%s-%s", size, id), size,
                                      blas = BASE_BLAS, random = random, errors = TRUE,
                                      sdreport = size == "small", cap = cap)
  list(
    list(label = "random: gamma, sreg, sdyn, u", job = size_job(size)),
    list(label = "random: sreg, sdyn, u", job = alt("no-gamma", c("sreg", "sdyn", "u"))),
    list(label = "random: sdyn, u", job = alt("no-gamma-sreg", c("sdyn", "u")))
  )
}

# ---- formatting ------------------------------------------------------------

fmt_s <- function(x, digits = 3) {
  if (is.null(x) || length(x) == 0 || is.na(x)) return("-")
  if (x >= 100) sprintf("%.0f", x) else formatC(x, digits = digits, format = "fg")
}
fmt_ms <- function(x) if (is.null(x)) "-" else fmt_s(1000 * x)

# Times of the first fn and first gr of a fit.
first_calls <- function(fit) {
  if (is.null(fit) || !length(fit$calls)) return(c(fn = NA, gr = NA))
  d <- diff(c(0, fit$clock))
  c(fn = d[match("fn", fit$calls)], gr = d[match("gr", fit$calls)])
}

fit_cell <- function(fit, proj = NA) {
  if (is.null(fit)) return("-")
  n <- sprintf("%d fn + %d gr", sum(fit$calls == "fn"), sum(fit$calls == "gr"))
  if (isTRUE(fit$failed)) sprintf("%s after %s s (%s)", fit$message, fmt_s(fit$time), n)
  else if (fit$finished) sprintf("%s (%s)", fmt_s(fit$time), n)
  else if (!is.na(proj)) sprintf("~%s projected (stopped after %s)", fmt_s(proj), n)
  else sprintf("> %s (stopped after %s)", fmt_s(fit$time), n)
}

# A stopped fit is projected from the finished reference fit: the same
# optimiser visits the same points when the objective agrees, so the total is
# the reference's total scaled by the ratio of times over the calls both made.
project <- function(r, ref) {
  fit <- r$fit; rf <- ref$fit
  if (is.null(fit) || fit$finished || isTRUE(fit$failed) || !isTRUE(rf$finished)) return(NA)
  n <- length(fit$clock)
  if (n < 2 || n > length(rf$clock)) return(NA)
  rf$time * fit$clock[n] / rf$clock[n]
}

print_table <- function(m, title) {
  cat("\n", title, "\n", strrep("=", nchar(title)), "\n", sep = "")
  w <- pmax(nchar(colnames(m)), apply(nchar(m), 2, max))
  lw <- max(nchar(rownames(m)))
  line <- function(lab, cells) cat(formatC(lab, width = -lw), "  ",
                                   paste(sprintf("%*s", w, cells), collapse = "  "), "\n", sep = "")
  line("", colnames(m))
  for (i in seq_len(nrow(m))) line(rownames(m)[i], m[i, ])
}

# Growth exponent b in t ~ (R*KT)^b between consecutive sizes.
growth <- function(t, n) {
  ok <- which(!is.na(t) & t > 0)
  out <- rep("-", length(t))
  for (j in seq_along(ok)[-1]) {
    a <- ok[j - 1]; b <- ok[j]
    out[b] <- sprintf("%.2f", log(t[b] / t[a]) / log(n[b] / n[a]))
  }
  out
}

sizes_table <- function(res) {
  nm <- names(res)
  n <- vapply(res, function(r) r$RKT %||% NA_real_, 0)
  g <- function(f) vapply(res, function(r) { v <- f(r); if (is.null(v)) NA_real_ else v }, 0)
  fn <- g(function(r) r$fn); gr <- g(function(r) r$gr)
  first <- lapply(res, function(r) first_calls(r$fit))
  lap_fn <- vapply(first, `[[`, 0, "fn")
  lap_gr <- vapply(first, `[[`, 0, "gr")
  per_call <- g(function(r) if (isTRUE(r$fit$finished)) r$fit$time / length(r$fit$calls))
  rows <- list(
    "R, L, K, T" = vapply(res, function(r) paste(r$job_size, collapse = ", "), ""),
    "R*KT" = ifelse(is.na(n), "-", sprintf("%.0f", n)),
    "random effects / fixed" = vapply(res, function(r)
      sprintf("%s / %s", r$n_random %||% "-", r$n_fixed %||% "-"), ""),
    "BLAS" = vapply(res, function(r) blas_label(r), ""),
    "tape, no random (s)" = vapply(res, function(r) fmt_s(r$tape_plain), ""),
    "tape, random: MakeADFun (s)" = vapply(res, function(r) fmt_s(r$tape_random), ""),
    "tape, random: inner Hessian (s)" = vapply(res, function(r) fmt_s(r$tape_hessian), ""),
    "obj$fn, no random (ms)" = vapply(fn, fmt_ms, ""),
    "obj$gr, no random (ms)" = vapply(gr, fmt_ms, ""),
    "gradient / evaluation" = ifelse(is.na(gr / fn), "-", sprintf("%.2f", gr / fn)),
    "obj$fn per R*KT (us)" = vapply(1e3 * fn / n, fmt_ms, ""),
    "obj$gr per R*KT (us)" = vapply(1e3 * gr / n, fmt_ms, ""),
    "growth exponent of obj$fn" = growth(fn, n),
    "growth exponent of obj$gr" = growth(gr, n),
    "first Laplace fn (s)" = vapply(lap_fn, fmt_s, ""),
    "first Laplace gr (s)" = vapply(lap_gr, fmt_s, ""),
    "growth exponent of first Laplace fn" = growth(lap_fn, n),
    "warm fn + gr at the optimum (s)" = vapply(res, function(r) fmt_s(r$check$time), ""),
    "full fit, nlminb (s)" = vapply(res, function(r) fit_cell(r$fit), ""),
    "fit time per outer call (s)" = vapply(per_call, fmt_s, ""),
    "fit time in sparse Cholesky (%)" = phase_pct(res, "cholesky"),
    "fit time in Hessian evaluation (%)" = phase_pct(res, "hessian"),
    "fit time in inverse subset (%)" = phase_pct(res, "inverse_subset"),
    "growth exponent per outer call" = growth(per_call, n),
    "objective" = vapply(res, function(r) if (isTRUE(r$fit$finished))
      sprintf("%.6f", r$fit$objective) else "-", ""),
    "sdreport (s)" = vapply(res, function(r) fmt_s(r$sdreport), ""),
    "peak memory, VmHWM (MB)" = vapply(res, function(r) fmt_s(r$peak_mb, 4), "")
  )
  m <- do.call(rbind, rows)
  colnames(m) <- nm
  m
}

phase_pct <- function(res, what) vapply(res, function(r)
  if (is.null(r$phases)) "-" else sprintf("%.0f", 100 * r$phases[[what]]), "")

# Growth exponent from the smallest to the largest size measured.
overall_growth <- function(res) {
  n <- vapply(res, function(r) r$RKT %||% NA_real_, 0)
  one <- function(t, what) {
    ok <- which(!is.na(t) & t > 0 & !is.na(n))
    if (length(ok) < 2) return(NULL)
    a <- ok[1]; b <- ok[length(ok)]
    sprintf("%s ^%.2f (%s to %s)", what, log(t[b] / t[a]) / log(n[b] / n[a]),
            names(res)[a], names(res)[b])
  }
  g <- function(f) vapply(res, function(r) { v <- f(r); if (is.null(v)) NA_real_ else v }, 0)
  lines <- c(one(g(function(r) r$fn), "obj$fn"), one(g(function(r) r$gr), "obj$gr"),
             one(g(function(r) first_calls(r$fit)[["fn"]]), "first Laplace fn"),
             one(g(function(r) r$tape_hessian), "inner Hessian tape"),
             one(g(function(r) if (isTRUE(r$fit$finished)) r$fit$time / length(r$fit$calls)),
                 "fit time per outer call"))
  if (length(lines))
    cat("\nGrowth in R*KT: ", paste(lines, collapse = "; "), "\n", sep = "")
}

blas_label <- function(r) {
  b <- r$blas %||% "?"
  lab <- if (grepl("openblas", b)) "OpenBLAS" else if (grepl("/blas/", b)) "reference" else basename(b)
  if (grepl("openblas", b)) sprintf("%s x%s", lab, r$threads) else lab
}

settings_table <- function(rows) {
  out <- lapply(rows, function(x) {
    r <- x$res
    ref <- x$ref_res
    if (is.null(r) || isTRUE(r$skipped))
      return(c(x$setting, x$blas, "skipped", rep("-", 6), ""))
    ref_obj <- if (isTRUE(ref$fit$finished)) ref$fit$objective else NA
    fc <- first_calls(r$fit)
    proj <- project(r, ref)
    same <- if (isTRUE(r$fit$finished) && !is.na(ref_obj)) {
      d <- abs(r$fit$objective - ref_obj)
      sprintf("%s (%.1e)", if (d <= 1e-6) "yes" else "NO", d)
    } else if (!is.null(r$check) && !is.na(ref_obj) && !isTRUE(r$fit$finished)) {
      d <- abs(r$check$value - ref_obj)
      sprintf("%s at ref. optimum (%.1e, max|grad| %.1e)",
              if (d <= 1e-6 && r$check$max_grad < 1e-2) "yes" else "NO", d, r$check$max_grad)
    } else "-"
    tape <- if (is.null(r$tape_random)) NA else r$tape_random + (r$tape_hessian %||% 0)
    c(x$setting, blas_label(r), fmt_s(tape), fmt_s(fc[["fn"]]), fmt_s(fc[["gr"]]),
      fmt_s(r$check$time), fit_cell(r$fit, proj), fmt_s(if (isTRUE(r$fit$finished)) r$fit$time else proj),
      same, if (isTRUE(r$done)) "" else "child stopped early")
  })
  m <- do.call(rbind, out)
  colnames(m) <- c("setting", "BLAS", "tape (s)", "first fn (s)", "first gr (s)",
                   "warm fn+gr (s)", "fit", "fit (s)", "same optimum", "note")
  rownames(m) <- rep("", nrow(m))
  m
}

# The fastest medium-size fit, finished or projected, against TMB's defaults
# with the reference BLAS.
fastest_line <- function(rows) {
  rows <- Filter(function(x) x$ref == "size-medium" && !is.null(x$res$fit), rows)
  tt <- vapply(rows, function(x) if (isTRUE(x$res$fit$finished)) x$res$fit$time
               else project(x$res, x$ref_res), 0)
  ok <- !is.na(tt)
  if (!any(ok)) return(invisible())
  rows <- rows[ok]; tt <- tt[ok]
  lab <- vapply(rows, function(x) paste0(x$setting, ", ", blas_label(x$res)), "")
  i <- which.min(tt)
  base <- which(vapply(rows, function(x) x$setting == "TMB defaults" &&
                         blas_label(x$res) == "reference", FALSE))
  cat(sprintf("\nFastest medium fit: %s, %s s%s", lab[i], fmt_s(tt[i]),
              if (isTRUE(rows[[i]]$res$fit$finished)) "" else " projected"),
      if (length(base)) sprintf(" (TMB defaults with the reference BLAS: %s s%s, %.1fx slower)",
                                fmt_s(tt[base]), if (isTRUE(rows[[base]]$res$fit$finished)) "" else
                                  " projected", tt[base] / tt[i]),
      "\n", sep = "")
}

random_table <- function(rows) {
  cols <- lapply(rows, function(x) {
    r <- x$res
    fit <- r$fit
    h <- r$hyper %||% setNames(rep(NA, 6), HYPER)
    c("random / fixed" = sprintf("%s / %s", r$n_random %||% "-", r$n_fixed %||% "-"),
      "tape incl. inner Hessian (s)" = fmt_s((r$tape_random %||% NA) + (r$tape_hessian %||% 0)),
      "fit (s)" = fit_cell(fit),
      "optimiser message" = if (is.null(fit)) "-" else fit$message,
      "objective (not comparable)" = if (isTRUE(fit$finished)) sprintf("%.4f", fit$objective) else "-",
      "sdreport (s)" = fmt_s(r$sdreport),
      setNames(vapply(h, function(v) fmt_s(v, 4), ""), HYPER),
      "RMSE logy vs truth" = fmt_s(r$rmse[["logy"]], 4),
      "RMSE gamma vs truth" = fmt_s(r$rmse[["gamma"]], 4),
      "RMSE sreg vs truth" = fmt_s(r$rmse[["sreg"]], 4))
  })
  m <- do.call(cbind, cols)
  truth <- rows[[1]]$res$truth
  m <- cbind(m, truth = c(rep("", 6), vapply(HYPER, function(h)
    if (is.null(truth)) "-" else fmt_s(truth[[h]], 4), ""), rep("", 3)))
  colnames(m) <- c(vapply(rows, `[[`, "", "label"), "truth")
  m
}

# Times per call, in the unit that fits.
fmt_time <- function(x) {
  if (is.null(x) || length(x) == 0 || is.na(x)) return("-")
  if (abs(x) < 1e-3) sprintf("%s us", fmt_s(1e6 * x))
  else if (abs(x) < 1) sprintf("%s ms", fmt_s(1e3 * x))
  else sprintf("%s s", fmt_s(x))
}

checks_table <- function(r) {
  rho <- function(v) if (is.null(v)) "?" else sprintf("%.3g", v)
  refused <- function(k) if (k %in% names(r$refused)) r$refused[[k]] else NULL
  rows <- list(
    c("nnz of Q = D - rho W (both triangles)", if (is.null(r$nnz)) "-" else sprintf("%d", r$nnz)),
    c(sprintf("1. one factorisation of Q at the simulated rho = %s (SimplicialLLT: analysis + factor)",
              rho(r$rho)), fmt_time(r$llt)),
    c("   MakeADFunObject refused by TMB before the model runs (data not a list)",
      fmt_time(refused("tmb"))),
    c("   ... refused at the model's first read (K a string): + TMB's set-up of the run",
      fmt_time(refused("k"))),
    c("2. checks before taping, refused just before the precision test (u too wide)",
      fmt_time(refused("u"))),
    c("3. checks before taping, refused at their last test (Q at rho = 0.99)",
      fmt_time(refused("q"))),
    c("   precision test (3 - 2): D and W built, symmetry, Q's diagonal, 2 factorisations",
      fmt_time(r$precision)),
    c(sprintf("4. plain evaluation, EvalDoubleFunObject at rho = %s (check + model)",
              rho(r$eval_rho)), fmt_time(r$eval)),
    c("5. MakeADFun without random effects (one run: front end, checks, tape)",
      fmt_time(r$tape_plain))
  )
  m <- do.call(rbind, rows)
  rownames(m) <- m[, 1]
  m <- m[, 2, drop = FALSE]
  colnames(m) <- "per call"
  m
}

# ---- main ------------------------------------------------------------------

parent_main <- function(part) {
  parts <- switch(part,
    all = c("sizes", "settings", "random", "checks"),
    sizes = , settings = , random = , checks = , extra = part,
    stop("unknown part '", part, "'; use sizes, settings, random, checks, all or extra"))
  only <- Sys.getenv("VK_BENCH_ONLY", "")
  t_all <- now()
  say("parts: ", paste(parts, collapse = ", "), "; fit cap ", CAP, " s; ", N_JOBS,
      " job(s) at a time; BLAS of the base setting: ", BASE_BLAS)

  sets <- if ("settings" %in% parts) setting_rows() else if ("extra" %in% parts) setting_rows(TRUE)
  rand <- c(if ("random" %in% parts) list(small = random_rows("small")),
            if ("extra" %in% parts) list(medium = random_rows("medium")))

  # First the jobs that need nothing else, longest first; then the setting
  # jobs, which are checked at the optimum of their reference.
  first <- c(if ("sizes" %in% parts) lapply(c("medium", "large", "small"), size_job),
             if (length(sets)) lapply(unique(vapply(sets, `[[`, "", "ref")),
                                      function(id) size_job(sub("^size-", "", id))),
             unlist(lapply(rand, function(rows) lapply(rows, `[[`, "job")), recursive = FALSE),
             if ("checks" %in% parts) list(checks_job(), checks_grid_job()))
  cache <- list()
  run_batch <- function(jobs) {
    ids <- vapply(jobs, `[[`, "", "id")
    keep <- !duplicated(ids) & !ids %in% names(cache)
    jobs <- jobs[keep]; ids <- ids[keep]
    skip <- nzchar(only) & !grepl(only, ids)
    for (id in ids[skip]) cache[[id]] <<- list(id = id, skipped = TRUE)
    jobs <- jobs[!skip]
    if (!length(jobs)) return(invisible())
    res <- if (N_JOBS > 1 && length(jobs) > 1)
      parallel::mclapply(jobs, run_job, mc.cores = N_JOBS, mc.preschedule = FALSE)
    else lapply(jobs, run_job)
    for (i in seq_along(jobs)) {
      r <- res[[i]]
      if (inherits(r, "try-error")) r <- list(id = jobs[[i]]$id)
      r$job_size <- jobs[[i]]$size
      cache[[jobs[[i]]$id]] <<- r
    }
  }
  run_batch(first)
  second <- lapply(Filter(function(x) !is.null(x$job), sets), function(x) {
    ref <- cache[[x$ref]]
    x$job$check_par <- ref$par
    x$job$check_full <- ref$par_full
    x$job
  })
  run_batch(second)

  out <- character(0)
  capture <- function(expr) out <<- c(out, capture.output(expr))
  if ("sizes" %in% parts) {
    res <- lapply(paste0("size-", names(SIZES)), function(id) cache[[id]])
    names(res) <- names(SIZES)
    capture(print_table(sizes_table(res), sprintf(
      "Sizes (TMB defaults, %s BLAS; nlminb from the simulator's start values)",
      if (BASE_BLAS == "openblas") "OpenBLAS x1" else "R's")))
    capture(overall_growth(res))
  }
  if (length(sets)) {
    rows <- lapply(sets, function(x) {
      x$res <- cache[[if (is.null(x$job)) x$ref else x$job$id]]
      x$ref_res <- cache[[x$ref]]
      x
    })
    if (BASE_BLAS != "openblas")
      for (i in seq_along(rows)) if (is.null(rows[[i]]$job)) rows[[i]]$setting <- "TMB defaults (R's BLAS)"
    capture(print_table(settings_table(rows), sprintf(
      "Settings (medium size unless said; R = 50, L = 5, K = 12, T = 5)%s",
      if (CAP > 0) sprintf("; fits stopped at the %g s cap are projected from the calls they made", CAP) else "")))
    capture(fastest_line(rows))
  }
  for (s in names(rand)) {
    rows <- lapply(rand[[s]], function(x) { x$res <- cache[[x$job$id]]; x })
    capture(print_table(random_table(rows), sprintf(
      "Choice of random effects, %s size (R, L, K, T = %s)%s", s,
      paste(SIZES[[s]], collapse = ", "),
      if (s == "small" || CAP == 0) "" else sprintf("; fits capped at %g s", CAP))))
  }
  if ("checks" %in% parts) {
    g <- cache[["checks-grid"]]
    capture(print_table(checks_table(g), sprintf(
      "Input checks, 200 x 200 grid (R, L, K, T = %s)", paste(GRID, collapse = ", "))))
    if (!isTRUE(g$done)) capture(cat(sprintf("Note: the grid checks job %s\n",
                                             if (isTRUE(g$skipped)) "was skipped" else "stopped early")))
    if (!is.null(g$peak_mb))
      capture(cat(sprintf("Peak memory of the grid job: %s MB.\n", fmt_s(g$peak_mb, 4))))
    if (length(g$notes)) capture(cat(paste0("Note: ", g$notes, "\n"), sep = ""))
    r <- cache[["checks-large"]]
    capture(print_table(checks_table(r), sprintf(
      "Input checks, large size (R, L, K, T = %s)", paste(SIZES$large, collapse = ", "))))
    if (!is.null(r$llt_logdet_error))
      capture(cat(sprintf(paste0("Row 1 is compiled by Rcpp::sourceCpp with R's flags, as the model ",
                                 "is; its log determinant agrees with Matrix's to %.1e.\n"),
                          r$llt_logdet_error)))
    capture(cat("The four refused calls are timed in alternating blocks (median of 11): the one\n",
                "refused by TMB's reading of K leaks TMB's copy of the parameters, and the cost of\n",
                "the calls grows with the leak; (3 - 2) is the median of the blocks' differences.",
                if (!is.null(r$peak_mb)) sprintf(" Peak memory of the job: %s MB.",
                                                 fmt_s(r$peak_mb, 4)), "\n", sep = ""))
    if (length(r$notes)) capture(cat(paste0("Note: ", r$notes, "\n"), sep = ""))
    if (!isTRUE(r$done)) capture(cat(sprintf("Note: the checks job %s\n",
                                             if (isTRUE(r$skipped)) "was skipped" else "stopped early")))
  }
  say(sprintf("all done in %.1f min", (now() - t_all) / 60))
  cat(out, sep = "\n")
}

SCRIPT <- script_path()
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1 && args[1] == "--child") {
  child_main(args[2], args[3])
} else {
  parent_main(if (length(args)) args[1] else "all")
}
