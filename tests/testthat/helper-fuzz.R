# Random small problems with one shape or value broken at random. Every run
# must end in a value or an R error; a crash kills the process running it.
vk_break <- function(p, rng_item) {
  d <- p$data; q <- p$parameters
  mats_d <- c("A", "z", "logP", "Pobs", "offset", "logYanchor", "anchor")
  mats_p <- c("gamma", "sreg", "sdyn", "u")
  drop_some <- function(m) {
    if (!length(m)) return(m)
    if (runif(1) < 0.5 && nrow(m) > 0) m[-sample(nrow(m), 1), , drop = FALSE]
    else if (ncol(m) > 0) m[, -sample(ncol(m), 1), drop = FALSE] else m
  }
  what <- sample(c("dmat", "pmat", "K", "parent", "sparse", "setting", "beta",
                   "value", "grow"), 1)
  switch(what,
    dmat = { nm <- sample(mats_d, 1); d[[nm]] <- drop_some(d[[nm]]) },
    pmat = { nm <- sample(mats_p, 1); q[[nm]] <- drop_some(q[[nm]]) },
    K = { d$K <- sample(c(0, -1, NaN, Inf, 1e10, d$K + 1, d$K - 0.5, 0.5), 1) },
    parent = {
      i <- sample(length(d$parent), 1)
      d$parent[i] <- sample(c(-1, NaN, 1e12, nrow(d$logP), -0.5), 1)
      if (runif(1) < 0.3) d$parent <- d$parent[-1]
    },
    sparse = {
      nm <- sample(c("D", "W"), 1); M <- d[[nm]]
      k <- sample(4, 1)
      if (k == 1) M@Dim <- M@Dim + c(1L, 0L)
      if (k == 2 && length(M@i)) M@i[1] <- M@Dim[1]
      if (k == 3 && length(M@j)) M@j <- M@j[-1]
      if (k == 4 && length(M@i)) M@i[1] <- -1L
      d[[nm]] <- M
    },
    setting = { nm <- sample(c("prior_sd", "pc_u", "pc_d"), 1); d[[nm]] <- d[[nm]][-1] },
    beta = { q$beta <- q$beta[-1] },
    value = {
      nm <- sample(c(mats_d, "sd_anchor"), 1)
      d[[nm]][sample(length(d[[nm]]), 1)] <- sample(c(NaN, Inf, -Inf, 0, -1), 1)
    },
    grow = { nm <- sample(mats_d, 1); d[[nm]] <- cbind(d[[nm]], 1) }
  )
  attr(d, "check.passed") <- TRUE
  attr(q, "check.passed") <- TRUE
  list(data = d, parameters = q)
}

vk_fuzz <- function(n = 300, seed = 1) {
  set.seed(seed)
  values <- 0; errors <- 0
  for (k in seq_len(n)) {
    s <- c(sample(1:5, 1), sample(1:3, 1), sample(1:3, 1), sample(1:3, 1))
    p <- vk_break(vk_problem(s[1], s[2], s[3], s[4], seed = k))
    ok <- tryCatch({
      obj <- MakeADFun(p$data, p$parameters, DLL = "vornakite", silent = TRUE)
      v <- obj$fn(obj$par)
      g <- obj$gr(obj$par)
      dbl <- vk_double(p$data, p$parameters)$value
      stopifnot(identical(is.nan(v), is.nan(dbl)))
      TRUE
    }, error = function(e) {
      if (grepl("stopifnot|identical", conditionMessage(e))) stop(e)
      FALSE
    })
    if (ok) values <- values + 1 else errors <- errors + 1
  }
  list(values = values, errors = errors)
}
