# The objective against the plain-R reference, in both instantiations.

sizes <- list(
  c(R = 1, L = 1, K = 1, T = 1),
  c(R = 2, L = 1, K = 3, T = 1),
  c(R = 4, L = 2, K = 2, T = 3),
  c(R = 7, L = 3, K = 4, T = 2),
  c(R = 5, L = 2, K = 1, T = 4),
  c(R = 3, L = 4, K = 2, T = 2)    # a parent unit without regions
)

test_that("taped and double objectives agree with the reference", {
  for (s in sizes) {
    for (seed in 1:2) {
      prob <- vk_problem(s[["R"]], s[["L"]], s[["K"]], s[["T"]], seed = seed)
      ref <- ref_objective(prob$data, prob$parameters)
      theta <- unlist(prob$parameters)
      obj <- vk_obj(prob)
      info <- paste(paste(names(s), s, collapse = " "), "seed", seed)
      expect_equal(obj$fn(theta), ref$nll, tolerance = 1e-12, info = info)
      dbl <- vk_double(prob$data, prob$parameters)
      expect_equal(dbl$value, obj$fn(theta), tolerance = 1e-13, info = info)
      expect_equal(get("logy", dbl$env), ref$logy, tolerance = 1e-12, info = info)
    }
  }
})

test_that("moderate random problems match the reference at rounding level", {
  for (seed in 1:3) {
    sim <- vk_simulate(R = 25, L = 3, K = 4, T = 5, seed = seed)
    set.seed(seed)
    pars <- lapply(sim$truth[names(sim$parameters)], function(x) {
      x[] <- x + rnorm(length(x), sd = 0.05)
      x
    })
    obj <- MakeADFun(sim$data, pars, DLL = "vornakite", silent = TRUE)
    ref <- ref_objective(sim$data, pars)
    expect_equal(obj$fn(obj$par), ref$nll, tolerance = 1e-12, info = seed)
    expect_equal(obj$report(obj$par)$logy, ref$logy, tolerance = 1e-12)
  }
})

test_that("the gradient of the taped objective matches numerical derivatives", {
  for (s in sizes[c(3, 4)]) {
    prob <- vk_problem(s[["R"]], s[["L"]], s[["K"]], s[["T"]], seed = 7)
    # keep sdyn's last period on its 0.001 scale, where numDeriv is accurate
    last <- (s[["T"]] - 1) * s[["K"]] + seq_len(s[["K"]])
    prob$parameters$sdyn[, last] <- prob$parameters$sdyn[, last] / 100
    # settings passed as parameters get derivatives too
    pars <- c(list(prior_sd = prob$data$prior_sd, pc_u = prob$data$pc_u,
                   pc_d = prob$data$pc_d), prob$parameters)
    obj <- MakeADFun(prob$data, pars, DLL = "vornakite", silent = TRUE)
    g <- as.vector(obj$gr(obj$par))
    gn <- numDeriv::grad(obj$fn, obj$par, method.args = list(r = 6, d = 1e-3))
    scale <- pmax(1, abs(gn))
    # numDeriv itself is good to about 1e-6 here; a wrong derivative is off by far more
    expect_lt(max(abs(g - gn) / scale), 1e-5)
  }
})
