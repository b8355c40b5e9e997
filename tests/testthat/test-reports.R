derived <- function(p) c(sd_u = exp(p$log_sd_u), phi = 0.99 * plogis(p$logit_phi),
                         rho = 0.99 * plogis(p$logit_rho), sd_d = exp(p$log_sd_d),
                         sd_s = exp(p$log_sd_s), sd_w = exp(p$log_sd_w))

test_that("six ADREPORT values in a fixed order, each of dimension 1", {
  prob <- vk_problem()
  obj <- vk_obj(prob, ADreport = TRUE)
  nm <- c("sd_u", "phi", "rho", "sd_d", "sd_s", "sd_w")
  expect_identical(attr(obj$env$ADFun$ptr, "range.names"), nm)
  expect_equal(obj$fn(obj$par), derived(prob$parameters), ignore_attr = TRUE,
               tolerance = 1e-15)
  dims <- vk_double(prob$data, prob$parameters)$dims
  expect_identical(names(dims), nm)
  expect_true(all(vapply(dims, identical, logical(1), 1L) |
                    vapply(dims, function(x) isTRUE(all.equal(x, 1)), logical(1))))
})

test_that("derived scalars at the ends of the logit scale", {
  cases <- list(list(lp = 0, phi = 0.99 / 2), list(lp = 40, phi = 0.99),
                list(lp = -800, phi = 0))
  prob <- vk_problem()
  obj <- vk_obj(prob, ADreport = TRUE)
  for (cs in cases) {
    theta <- obj$par
    theta[names(theta) == "logit_phi"] <- cs$lp
    theta[names(theta) == "logit_rho"] <- cs$lp
    out <- obj$fn(theta)
    expect_identical(unname(out[2:3]), c(cs$phi, cs$phi), info = cs$lp)
  }
  theta <- obj$par
  theta[grep("^log_sd", names(theta))] <- 0
  expect_identical(unname(obj$fn(theta)[c(1, 4, 5, 6)]), rep(1, 4))
})

test_that("logy is reported only by double runs outside taping", {
  prob <- vk_problem(R = 3, L = 2, K = 2, T = 3)
  ref <- ref_objective(prob$data, prob$parameters)
  # EvalDoubleFunObject binds logy anew each time
  ev <- vk_double(prob$data, prob$parameters)
  expect_equal(get("logy", ev$env), ref$logy, tolerance = 1e-14)
  expect_identical(dim(get("logy", ev$env)), c(3L, 6L))
  # getParameterOrder runs the double objective too
  env <- new.env()
  vk_call("getParameterOrder", prob$data, prob$parameters, env, NULL)
  expect_identical(ls(env), "logy")
  # taping runs (including their first, double run) leave it untouched
  for (ctl in list(list(report = 0L), list(report = 1L))) {
    env <- new.env()
    f <- vk_call("MakeADFunObject", prob$data, prob$parameters, env, ctl)
    expect_identical(ls(env), character(0))
    vk_call("FreeADFunObject", f$ptr)
  }
  env <- new.env()
  g <- vk_call("MakeADGradObject", prob$data, prob$parameters, env, list())
  vk_call("FreeADFunObject", g$ptr)
  theta <- unlist(prob$parameters)
  # TMB reads skip as R's 1-based indices
  fixed <- which(!startsWith(names(theta), "u"))
  h <- vk_call("MakeADHessObject2", prob$data, prob$parameters, env,
               list(gf = NULL, skip = fixed))
  vk_call("FreeADFunObject", h$ptr)
  expect_identical(ls(env), character(0))
})

test_that("repeated double evaluations give the same value and reports", {
  prob <- vk_problem()
  env <- vk_report_env(prob$data)
  fun <- vk_call("MakeDoubleFunObject", prob$data, prob$parameters, env, NULL)
  on.exit(vk_call("FreeADFunObject", fun$ptr))
  theta <- unlist(prob$parameters)
  ctl <- list(do_simulate = 0L, get_reportdims = 1L)
  v1 <- vk_call("EvalDoubleFunObject", fun$ptr, theta, ctl)
  y1 <- get("logy", env)
  v2 <- vk_call("EvalDoubleFunObject", fun$ptr, theta, ctl)
  expect_identical(v1, v2)
  expect_identical(get("logy", env), y1)
  v3 <- vk_call("EvalDoubleFunObject", fun$ptr, theta,
                list(do_simulate = 1L, get_reportdims = 1L))
  expect_identical(v3, v1)
  expect_error(vk_call("EvalDoubleFunObject", fun$ptr, theta[-1], ctl),
               "Wrong parameter length.", fixed = TRUE)
})
