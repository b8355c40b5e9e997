par_names <- c("beta", "gamma", "log_sd_u", "logit_phi", "logit_rho",
               "log_sd_d", "log_sd_s", "sreg", "log_sd_w", "sdyn", "u")

test_that("parameters are read in a fixed order", {
  prob <- vk_problem()
  expect_identical(
    vk_call("getParameterOrder", prob$data, prob$parameters, new.env(), NULL),
    par_names)
  # settings given as parameters come first, in their own fixed order,
  # wherever they stand in the list
  pars <- c(prob$parameters[1:3], list(pc_u = prob$data$pc_u),
            prob$parameters[4:11], list(prior_sd = prob$data$prior_sd))
  expect_identical(
    vk_call("getParameterOrder", prob$data, pars, new.env(), NULL),
    c("prior_sd", "pc_u", par_names))
})

test_that("the parameter vector has the documented layout and names", {
  # L = 2, R = 4, K = 2, T = 3: 76 elements
  prob <- vk_problem(R = 4, L = 2, K = 2, T = 3)
  obj <- vk_obj(prob)
  nm <- names(obj$par)
  expect_length(nm, 76)
  expect_identical(nm, rep(par_names, c(2, 12, 1, 1, 1, 1, 1, 8, 1, 24, 24)))
  # gamma(l, c) sits at 2 + 2c + l and sreg(i, k) at 19 + 4k + i (0-based):
  # moving exactly that element changes the objective as moving the matrix
  # entry does in the reference
  bump <- function(theta, j) { theta[j + 1] <- theta[j + 1] + 0.37; theta }
  theta <- unlist(prob$parameters)
  for (lc in list(c(1, 4), c(0, 5))) {
    l <- lc[1]; cc <- lc[2]
    p2 <- prob$parameters
    p2$gamma[l + 1, cc + 1] <- p2$gamma[l + 1, cc + 1] + 0.37
    expect_equal(obj$fn(bump(theta, 2 + 2 * cc + l)),
                 ref_objective(prob$data, p2)$nll, tolerance = 1e-12)
  }
  p3 <- prob$parameters
  p3$sreg[3 + 1, 1 + 1] <- p3$sreg[3 + 1, 1 + 1] + 0.37
  expect_equal(obj$fn(bump(theta, 19 + 4 * 1 + 3)),
               ref_objective(prob$data, p3)$nll, tolerance = 1e-12)
})

test_that("settings in the parameter list replace the data list's", {
  prob <- vk_problem()
  d <- prob$data
  d$prior_sd <- "never read"
  pars <- c(list(prior_sd = c(5, 0.7)), prob$parameters)
  obj <- MakeADFun(prob$data, pars, DLL = "vornakite", silent = TRUE)
  expect_identical(names(obj$par)[1:2], c("prior_sd", "prior_sd"))
  ref <- ref_objective(prob$data, pars)$nll
  expect_equal(obj$fn(obj$par), ref, tolerance = 1e-12)
  attr(d, "check.passed") <- TRUE
  expect_equal(vk_double(d, pars)$value, ref, tolerance = 1e-12)
  # a longer setting is read whole and only its first two entries used
  d3 <- prob$data
  d3$pc_u <- c(d3$pc_u, 123)
  expect_identical(vk_double(d3, prob$parameters)$value,
                   vk_double(prob$data, prob$parameters)$value)
})

test_that("a mapped parameter takes its levels", {
  prob <- vk_problem(R = 3, L = 2, K = 2, T = 2)
  R <- 3; K <- 2
  # sreg: one shared level per sub-period; log_sd_w fixed at its start value
  map <- list(sreg = factor(rep(1:2, each = R)), log_sd_w = factor(NA))
  obj <- vk_obj(prob, map = map)
  expect_identical(sum(names(obj$par) == "sreg"), 2L)
  expect_false("log_sd_w" %in% names(obj$par))
  theta <- obj$par
  theta[names(theta) == "sreg"] <- c(0.4, -0.2)
  p2 <- prob$parameters
  p2$sreg <- matrix(rep(c(0.4, -0.2), each = R), R, K)
  expect_equal(obj$fn(theta), ref_objective(prob$data, p2)$nll, tolerance = 1e-12)
})
