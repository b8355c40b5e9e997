# Fitting a simulated problem end to end: Laplace approximation over the
# random effects, nlminb, sdreport.

fit_case <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      # 16 regions in 2 parents, K = 3, T = 4; a quarter of each parent's
      # regions anchored
      sim <- vk_simulate(R = 16, L = 2, K = 3, T = 4, anchor_frac = 0.25, seed = 1)
      obj <- MakeADFun(sim$data, sim$parameters,
                       random = c("gamma", "sreg", "sdyn", "u"),
                       DLL = "vornakite", silent = TRUE)
      opt <- nlminb(obj$par, obj$fn, obj$gr,
                    control = list(iter.max = 500, eval.max = 1000))
      sdr <- sdreport(obj)
      cache <<- list(sim = sim, obj = obj, opt = opt, sdr = sdr)
    }
    cache
  }
})

test_that("a simulated problem is recovered", {
  fc <- fit_case()
  expect_identical(fc$opt$convergence, 0L)
  expect_true(fc$sdr$pdHess)
  expect_lt(max(abs(fc$sdr$gradient.fixed)), 1e-3)
  est <- summary(fc$sdr, "report")
  truth <- unlist(fc$sim$truth[rownames(est)])
  expect_identical(rownames(est), c("sd_u", "phi", "rho", "sd_d", "sd_s", "sd_w"))
  expect_true(all(est[, 2] > 0))
  # each estimate within 3.5 standard errors of the truth (two-sided 5e-4
  # each for a normal estimator)
  expect_true(all(abs(est[, 1] - truth) / est[, 2] < 3.5),
              info = paste(round((est[, 1] - truth) / est[, 2], 2), collapse = " "))
  # with anchors in every parent the fit beats the proportional split on the
  # regions that were not anchored
  logy <- fc$obj$report(fc$obj$env$last.par.best)$logy
  free <- setdiff(seq_len(nrow(logy)), fc$sim$anchored)
  rmse <- function(x) sqrt(mean((x[free, ] - fc$sim$truth$logy[free, ])^2))
  expect_lt(rmse(logy), 0.8 * rmse(fc$sim$logy_prop))
})

test_that("the Laplace gradient matches numerical derivatives", {
  fc <- fit_case()
  obj <- fc$obj
  p <- fc$opt$par + c(0.05, -0.05, 0.1, -0.1, 0.1, 0.05, -0.05, 0.1)
  g <- as.vector(obj$gr(p))
  # larger Richardson steps: the inner Newton solve adds noise of about 1e-9
  # to each value, which the default small steps amplify
  gn <- numDeriv::grad(obj$fn, p, method.args = list(d = 1e-3, r = 4))
  expect_lt(max(abs(g - gn) / pmax(1, abs(gn))), 1e-4)
  expect_gt(max(abs(g)), 0.01)    # away from the optimum, so the check has teeth
})

test_that("a refit from the optimum returns the same optimum", {
  fc <- fit_case()
  obj <- fc$obj
  opt2 <- nlminb(fc$opt$par, obj$fn, obj$gr)
  expect_identical(opt2$convergence, 0L)
  expect_equal(opt2$objective, fc$opt$objective, tolerance = 1e-8)
  expect_equal(opt2$par, fc$opt$par, tolerance = 1e-4)
})
