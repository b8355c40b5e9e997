# Single terms and edge cases on tiny problems. Hard-coded numbers:
# 0.9189385332046727 = log(sqrt(2*pi)); 5.988816745777465 = -log(sqrt(2*pi))
# - log(0.001), the constant of a last-period sdyn term.
lsq2pi <- 0.9189385332046727

# A tiny problem with every effect at 0, every log sd at 0, no flags, Q = I.
vk_tiny <- function(R = 1, L = 1, K = 1, T = 1) {
  prob <- vk_problem(R, L, K, T)
  d <- prob$data
  d$A[] <- 1
  d$z[] <- 0
  d$Pobs[] <- 0
  d$anchor[] <- 0
  d$logP[] <- 0
  d$offset[] <- 0
  d$D <- as(as(Matrix::Diagonal(R), "TsparseMatrix"), "generalMatrix")
  d$W <- as(as(Matrix::Matrix(0, R, R, sparse = TRUE), "TsparseMatrix"),
            "generalMatrix")
  p <- prob$parameters
  for (nm in names(p)) p[[nm]][] <- 0
  list(data = d, parameters = p)
}

# nll from the double and the taped objective; both must agree exactly in
# value class (NaN, Inf) and to rounding otherwise.
nll_both <- function(prob) {
  dbl <- vk_double(prob$data, prob$parameters)
  tap <- vk_obj(prob)$fn(unlist(prob$parameters))
  if (is.finite(dbl$value)) expect_equal(tap, dbl$value, tolerance = 1e-14)
  else expect_identical(tap, dbl$value)
  list(nll = dbl$value, logy = get("logy", dbl$env))
}

test_that("parent terms: two regions of one parent, one left out", {
  prob <- vk_tiny(R = 2)
  base <- nll_both(prob)$nll
  prob$data$Pobs[] <- 1
  # logAgg = logspace_add(0, 0) = log 2; the term is subtracted from nll
  expect_equal(nll_both(prob)$nll - base, lsq2pi + 0.5 * log(2)^2,
               tolerance = 1e-13)
  prob$data$A[2, 1] <- 0
  prob0 <- prob
  prob0$data$Pobs[] <- 0
  base0 <- nll_both(prob0)$nll
  # region 1 is left out: logAgg is the copy 0 of region 0's value
  expect_equal(nll_both(prob)$nll - base0, lsq2pi, tolerance = 1e-13)
})

test_that("flags: only entries strictly above 0.5 count", {
  prob <- vk_tiny(R = 2, L = 1, K = 2, T = 1)
  base <- nll_both(prob)$nll
  for (flag in c(0.5, NaN, -1, 0)) {
    q <- prob
    q$data$Pobs[] <- flag
    q$data$anchor[] <- flag
    expect_identical(nll_both(q)$nll, base, info = flag)
  }
  q <- prob
  q$data$anchor[1, 2] <- 0.5000001
  expect_false(identical(nll_both(q)$nll, base))
})

test_that("period totals of zero, below zero or NaN", {
  prob <- vk_tiny(R = 2, L = 1, K = 2, T = 2)
  prob$parameters$u[] <- c(0.1, -0.2, 0.3, 0.4)
  cases <- list(
    list(A = 0, logy = -Inf), list(A = -1, logy = NaN), list(A = NaN, logy = NaN))
  for (cs in cases) {
    q <- prob
    q$data$A[1, 2] <- cs$A
    out <- nll_both(q)
    expect_identical(out$logy[1, 3:4], rep(cs$logy, 2), info = cs$A)
    expect_true(all(is.finite(out$logy[-1, ])), info = cs$A)
    expect_equal(out$nll, ref_objective(q$data, q$parameters)$nll,
                 tolerance = 1e-14, info = cs$A)
  }
  # a zero total: its region is left out, so the parent terms stay finite
  q <- prob
  q$data$A[1, 2] <- 0
  q$data$Pobs[] <- 1
  expect_true(is.finite(nll_both(q)$nll))
  # ... but an anchor on that entry makes the objective +Inf
  q$data$anchor[1, 3] <- 1
  expect_identical(nll_both(q)$nll, Inf)
  # a NaN total is not left out: every parent term of its period is NaN
  q <- prob
  q$data$A[1, 2] <- NaN
  q$data$Pobs[] <- 1
  expect_identical(nll_both(q)$nll, NaN)
})

test_that("flagged parent entries that no region reaches add no term", {
  # parent 1 has no region; parent 0's regions are both left out in period 1
  prob <- vk_tiny(R = 2, L = 2, K = 2, T = 2)
  prob$data$parent[] <- 0
  prob$data$A[, 2] <- c(0, -3)
  base <- nll_both(prob)$nll
  q <- prob
  q$data$Pobs[2, ] <- 1
  q$data$Pobs[1, 3:4] <- 1
  expect_identical(nll_both(q)$nll, base)
  q$data$Pobs[1, 1] <- 1
  expect_false(identical(nll_both(q)$nll, base))
  expect_equal(nll_both(q)$nll, ref_objective(q$data, q$parameters)$nll,
               tolerance = 1e-14)
})

test_that("disaggregated values are softmax shares of the period totals", {
  prob <- vk_problem(R = 6, L = 2, K = 5, T = 3, seed = 3)
  prob$parameters$u <- prob$parameters$u * 10    # large predictor: no overflow
  logy <- nll_both(prob)$logy
  K <- 5
  for (t in 1:3) {
    cols <- (t - 1) * K + seq_len(K)
    expect_equal(rowSums(exp(logy[, cols])), prob$data$A[, t], tolerance = 1e-13)
  }
  # K = 1: logy is log(A) up to one addition and subtraction
  one <- vk_problem(R = 3, L = 1, K = 1, T = 4, seed = 2)
  expect_equal(nll_both(one)$logy, log(one$data$A), tolerance = 1e-15)
})

test_that("every flagged term enters: parent and anchor terms together", {
  # R = 1, L = 1, K = 2, T = 1, every flag set: two parent, two anchor terms
  prob <- vk_tiny(R = 1, L = 1, K = 2, T = 1)
  prob$data$A[] <- 3
  prob$data$Pobs[] <- 1
  prob$data$anchor[] <- 1
  prob$data$logYanchor[] <- c(0.2, 0.9)
  prob$data$logP[] <- c(0.1, 0.5)
  prob$parameters$u[] <- c(0.3, -0.1)
  expect_equal(nll_both(prob)$nll, ref_objective(prob$data, prob$parameters)$nll,
               tolerance = 1e-14)
  # the anchor terms use sd_anchor; without flags it enters no term
  base <- prob
  base$data$anchor[] <- 0
  v <- nll_both(base)$nll
  base$data$sd_anchor <- -1
  expect_identical(nll_both(base)$nll, v)
  prob$data$sd_anchor <- -1
  expect_identical(nll_both(prob)$nll, NaN)
})

test_that("priors: the penalised-complexity and logistic terms", {
  # no regions, no parents: only the four pc terms, the two logistic terms and
  # KT field terms of 0 remain
  prob <- vk_tiny(R = 0, L = 0, K = 2, T = 2)
  prob$data$pc_u <- c(1, 0.5)
  prob$data$pc_d <- c(1, 0.5)
  # pc_sd(0, 1, 0.5) = log(log 2) - log 2; dlogis(0) = -2 log 2
  expect_equal(nll_both(prob)$nll, -4 * (log(log(2)) - log(2)) + 4 * log(2),
               tolerance = 1e-14)
  expect_identical(dim(nll_both(prob)$logy), c(0L, 4L))
  # alpha = 1 gives lambda = 0, a term of -Inf and nll = +Inf; so does
  # swapping U and alpha
  for (pc in list(c(1, 1), c(0.5, 1))) {
    q <- prob
    q$data$pc_d <- pc
    expect_identical(nll_both(q)$nll, Inf, info = paste(pc, collapse = ","))
  }
  # settings longer than two entries: the rest is ignored
  q <- prob
  q$data$pc_u <- c(1, 0.5, 99)
  q$data$prior_sd <- c(q$data$prior_sd, -5)
  expect_identical(nll_both(q)$nll, nll_both(prob)$nll)
})

test_that("Gaussian priors: L terms for beta and L x KT for gamma", {
  prob <- vk_tiny(R = 0, L = 3, K = 2, T = 1)
  base <- nll_both(prob)$nll
  prob$parameters$beta[] <- c(1, 2, 3)
  prob$parameters$gamma[] <- 1
  sd <- prob$data$prior_sd
  want <- 0.5 * sum((1:3 / sd[1])^2) + 0.5 * 6 / sd[2]^2
  expect_equal(nll_both(prob)$nll - base, want, tolerance = 1e-13)
  # KT = 0: only the beta terms
  q <- vk_tiny(R = 0, L = 3, K = 2, T = 0)
  expect_equal(ref_objective(q$data, q$parameters)$nll, nll_both(q)$nll,
               tolerance = 1e-14)
})

test_that("sub-period effects: sreg, the random walk and the last period", {
  # R = 1, K = 1, T = 2, everything 0: the sreg term and the one step are
  # -log(sqrt(2 pi)) each, the last-period term 5.988816745777465
  prob <- vk_tiny(R = 1, L = 1, K = 1, T = 2)
  parts <- ref_objective(prob$data, prob$parameters)$parts
  expect_equal(unname(parts["sreg"]), lsq2pi, tolerance = 1e-15)
  expect_equal(unname(parts["sdyn"]), lsq2pi - 5.988816745777465,
               tolerance = 1e-15)
  base <- nll_both(prob)$nll
  expect_equal(base, ref_objective(prob$data, prob$parameters)$nll,
               tolerance = 1e-14)
  # a last-period entry of 0.001 (r = 1) and its neighbour in period 0
  # moving with it: the step is unchanged and nll rises by 0.5
  q <- prob
  q$parameters$sdyn[] <- 0.001
  expect_equal(nll_both(q)$nll - base, 0.5, tolerance = 1e-9)
  # T = 1: every sdyn entry is a last-period one; sd_w enters only its prior
  t1 <- vk_tiny(R = 2, L = 1, K = 2, T = 1)
  a <- t1; a$parameters$log_sd_w <- 0.3
  pa <- ref_objective(a$data, a$parameters)$parts
  expect_identical(pa[["sdyn"]], ref_objective(t1$data, t1$parameters)$parts[["sdyn"]])
  expect_equal(nll_both(a)$nll - nll_both(t1)$nll,
               -(ref_pc_sd(0.3, a$data$pc_u[1], a$data$pc_u[2]) -
                   ref_pc_sd(0, a$data$pc_u[1], a$data$pc_u[2])),
               tolerance = 1e-12)
})

test_that("field: the terms of the AR(1) columns with unit precision", {
  # R = 1, Q = [1], u = 0, log_sd_u = 0, KT = 3: the terms are
  # log(sqrt(2 pi)) - log(sqrt(1 - phi^2)), then log(sqrt(2 pi)) twice
  prob <- vk_tiny(R = 1, L = 1, K = 3, T = 1)
  phi <- 0.99 * plogis(0)
  parts <- ref_objective(prob$data, prob$parameters)$parts
  expect_equal(unname(parts["field"]), 3 * lsq2pi - log(sqrt(1 - phi^2)),
               tolerance = 1e-15)
  expect_equal(nll_both(prob)$nll, ref_objective(prob$data, prob$parameters)$nll,
               tolerance = 1e-14)
  # the recursion crosses period boundaries: column 2 (period 1, sub-period 0)
  # follows column 1 (period 0, sub-period 1)
  q <- vk_tiny(R = 1, L = 1, K = 2, T = 2)
  q$parameters$u[] <- c(0, 0.4, 0.4 * phi, 0.4 * phi^2)
  base <- vk_tiny(R = 1, L = 1, K = 2, T = 2)
  base$parameters$u[] <- c(0, 0.4, 0, 0)
  # with no flags logy enters no term, so the difference is the field's
  # alone: base has the innovation -0.4 phi at column 2, q none
  expect_equal(nll_both(q)$nll - nll_both(base)$nll, -0.5 * (0.4 * phi)^2,
               tolerance = 1e-12)
  expect_equal(nll_both(q)$nll, ref_objective(q$data, q$parameters)$nll,
               tolerance = 1e-14)
})

test_that("no regions: empty D and W, KT field terms of 0", {
  prob <- vk_problem(R = 0, L = 2, K = 2, T = 2)
  out <- nll_both(prob)
  expect_equal(out$nll, ref_objective(prob$data, prob$parameters)$nll,
               tolerance = 1e-14)
  expect_identical(dim(out$logy), c(0L, 4L))
})

test_that("the value does not depend on the atomic sparse log-determinant", {
  prob <- vk_problem(R = 9, L = 3, K = 3, T = 2, seed = 11)
  theta <- unlist(prob$parameters)
  obj1 <- vk_obj(prob)
  f1 <- obj1$fn(theta); g1 <- obj1$gr(theta)
  invisible(utils::capture.output(
    TMB::config(tmbad.atomic_sparse_log_determinant = 0, DLL = "vornakite")))
  on.exit(invisible(utils::capture.output(
    TMB::config(tmbad.atomic_sparse_log_determinant = 1, DLL = "vornakite"))))
  obj0 <- vk_obj(prob)
  expect_equal(obj0$fn(theta), f1, tolerance = 1e-13)
  expect_equal(obj0$gr(theta), g1, tolerance = 1e-10)
  expect_equal(f1, ref_objective(prob$data, prob$parameters)$nll, tolerance = 1e-12)
})
