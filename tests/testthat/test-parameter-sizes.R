# A parameter larger than the model reads carries free parameters that enter
# no term: as random effects the inner Hessian is singular and a fit can end
# at -Inf reported as converged. Such a parameter is refused unless its extra
# entries are mapped away (to NA, or tied to a level that a read entry has).

# R = 4 regions, L = 2 parents, K = 2, T = 3 (KT = 6).
grow <- list(
  beta  = function(x) c(x, 0.3),
  gamma = function(x) cbind(x, 0.1),
  sreg  = function(x) rbind(x, 0.2),
  sdyn  = function(x) cbind(x, x[, 1]),
  u     = function(x) rbind(x, 0.5)
)
# The message each grown parameter gives, after its name.
grown_msg <- c(
  beta  = "has 3 elements, and the model reads 2 (one per row of `logP`)",
  gamma = "is 2 x 7, and the model reads 2 x 6 of it (parents x fine steps)",
  sreg  = "is 5 x 2, and the model reads 4 x 2 of it (regions x sub-periods)",
  sdyn  = "is 4 x 7, and the model reads 4 x 6 of it (regions x fine steps)",
  u     = "is 5 x 6, and the model reads 4 x 6 of it (regions x fine steps)"
)
# 1-based positions of the entries read in a grown parameter.
read_pos <- function(nm, x) {
  lead <- c(beta = 2, gamma = 2, sreg = 4, sdyn = 4, u = 4)[[nm]]
  cols <- c(beta = 1, gamma = 6, sreg = 2, sdyn = 6, u = 6)[[nm]]
  nr <- NROW(x)
  as.vector(outer(seq_len(lead), (seq_len(cols) - 1) * nr, "+"))
}
# Maps of a grown parameter: extra entries NA, tied to the first read entry,
# or a level of their own (refused).
map_of <- function(nm, x, how) {
  lv <- rep(NA_integer_, length(x))
  pos <- read_pos(nm, x)
  lv[pos] <- seq_along(pos)
  extra <- setdiff(seq_along(x), pos)
  lv[extra] <- switch(how, na = NA, tied = 1L, own = length(pos) + seq_along(extra))
  factor(lv)
}

test_that("a parameter with entries the model does not read is refused", {
  base <- vk_problem(R = 4, L = 2, K = 2, T = 3)
  ref <- vk_obj(base)$fn(unlist(base$parameters))
  ref_double <- vk_double(base$data, base$parameters)$value
  for (nm in names(grow)) {
    p <- base
    x <- grow[[nm]](p$parameters[[nm]])
    p$parameters[[nm]] <- x
    msg <- paste0("`", nm, "` ", grown_msg[[nm]])
    # unmapped: as fixed effects, as random effects, and to the gradient tape
    expect_error(vk_obj(p), msg, fixed = TRUE, info = nm)
    expect_error(vk_obj(p, random = c("gamma", "sreg", "sdyn", "u")), msg,
                 fixed = TRUE, info = nm)
    expect_error(vk_call("MakeADGradObject", p$data, p$parameters, new.env(),
                         list()), msg, fixed = TRUE, info = nm)
    # a plain evaluation, which the front end runs before it applies a map,
    # reads the leading part only
    expect_identical(vk_double(p$data, p$parameters)$value, ref_double, info = nm)
    # extra entries with levels of their own
    own <- setNames(list(map_of(nm, x, "own")), nm)
    expect_error(vk_obj(p, map = own), "a level of its map is used by no entry",
                 fixed = TRUE, info = nm)
    # mapped to NA, or tied to a read entry with the same start value: the
    # objective of the original problem
    for (how in c("na", "tied")) {
      q <- p
      if (how == "tied") q$parameters[[nm]][-read_pos(nm, x)] <- x[1]
      m <- setNames(list(map_of(nm, x, how)), nm)
      obj <- vk_obj(q, map = m)
      expect_identical(obj$fn(obj$par), ref, info = paste(nm, how))
    }
  }
})

test_that("larger data items and empty reads are still accepted", {
  base <- vk_problem(R = 4, L = 2, K = 2, T = 3)
  v <- vk_double(base$data, base$parameters)$value
  big <- base
  # (more rows of logP would be more parent units)
  for (nm in c("z", "Pobs", "offset", "logYanchor", "anchor"))
    big$data[[nm]] <- rbind(cbind(big$data[[nm]], 7), 7)
  big$data$logP <- cbind(big$data$logP, 7)
  big$data$prior_sd <- c(big$data$prior_sd, -1)
  expect_identical(vk_double(big$data, big$parameters)$value, v)
  # no regions: an empty u is read as it is, a 1 x 1 one is not
  p <- vk_problem(R = 0, L = 2, K = 2, T = 3)
  tape <- function(p) {
    obj <- vk_call("MakeADFunObject", p$data, p$parameters, new.env(), list(report = 0L))
    vk_call("FreeADFunObject", obj$ptr)
  }
  expect_silent(tape(p))
  p$parameters$u <- matrix(0, 1, 1)
  expect_error(tape(p), "`u` is 1 x 1, and the model reads 0 x 0 of it", fixed = TRUE)
  # no fine steps (K = 0): nothing of gamma is read
  p <- vk_problem(R = 0, L = 2, K = 1, T = 3)
  p$data$K <- 0
  p$parameters$sreg <- matrix(0, 0, 0)
  p$parameters$gamma <- matrix(0, 2, 0)
  expect_silent(tape(p))
  p$parameters$gamma <- matrix(0, 2, 1)
  expect_error(tape(p), "`gamma` is 2 x 1, and the model reads 0 x 0 of it", fixed = TRUE)
  # beta is read as a vector, whatever its dimensions
  p <- vk_problem(R = 4, L = 2, K = 2, T = 3)
  p$parameters$beta <- matrix(0.1, 1, 2)
  expect_silent(tape(p))
  p$parameters$beta <- matrix(0.1, 1, 3)
  expect_error(tape(p), "`beta` has 3 elements, and the model reads 2", fixed = TRUE)
})

test_that("the too-wide field of a simulated problem no longer converges at -Inf", {
  s <- vk_simulate(R = 7, L = 2, K = 1, T = 1)
  s$parameters$u <- cbind(s$parameters$u, 0)
  expect_error(MakeADFun(s$data, s$parameters, random = c("gamma", "sreg", "sdyn", "u"),
                         DLL = "vornakite", silent = TRUE),
               "`u` is 7 x 2, and the model reads 7 x 1 of it", fixed = TRUE)
})

# The scalars, and the settings when given in the parameter list: each case
# is a parameter, the number of entries a setting has in the parameter list
# (NULL: a scalar, as it is), a map, and the error it must give (NA: accepted,
# with the objective of the original problem).
idle_cases <- function() {
  sc <- c("log_sd_u", "logit_phi", "logit_rho", "log_sd_d", "log_sd_s", "log_sd_w")
  out <- list()
  for (nm in sc)
    out <- c(out, list(
      list(nm, NULL, factor(1, levels = 1:2),
           paste0("the map of `", nm, "` has 2 levels, and level 2 is used by no ",
                  "entry, so it is a free parameter that enters no term of the ",
                  "objective; drop the unused levels (droplevels)")),
      list(nm, NULL, factor(NA), NA)))
  for (nm in c("prior_sd", "pc_u", "pc_d"))
    out <- c(out, list(
      list(nm, 2, NULL, NA),
      list(nm, 3, NULL, paste0("`", nm, "` has 3 elements, and the model reads 2 (")),
      list(nm, 3, factor(c(1, 2, 3)), "a level of its map is used by no entry inside it"),
      list(nm, 3, factor(c(1, 2, NA), levels = 1:3),
           paste0("the map of `", nm, "` has 3 levels, and level 3 is used by no entry")),
      list(nm, 3, factor(c(NA, NA, NA)), NA),
      list(nm, 3, factor(c(1, 2, 1)), NA)))
  # a vector parameter whose map keeps a level that no entry has
  c(out, list(list("beta", NULL, factor(1:2, levels = 1:3),
                   "the map of `beta` has 3 levels, and level 3 is used by no entry")))
}

test_that("every free parameter enters a term: scalars and settings too", {
  base <- vk_problem(R = 4, L = 2, K = 2, T = 3)
  ref <- ref_objective(base$data, base$parameters)$nll
  for (cs in idle_cases()) {
    nm <- cs[[1]]
    info <- paste(nm, deparse(cs[[2]]), deparse(cs[[3]]))
    p <- base
    # a setting's first two entries are those of the data list, so the
    # objective is the original one; a third repeats the first, as a map
    # that ties the two starts the level at their mean. Settings are read
    # before the parameters, so it goes first in the parameter vector.
    if (!is.null(cs[[2]]))
      p$parameters <- c(setNames(list(rep_len(base$data[[nm]], cs[[2]])), nm),
                        base$parameters)
    map <- if (is.null(cs[[3]])) list() else setNames(list(cs[[3]]), nm)
    # a plain evaluation reads the leading part, whatever the map
    expect_equal(vk_double(p$data, p$parameters)$value, ref, tolerance = 1e-12, info = info)
    if (is.na(cs[[4]])) {
      obj <- vk_obj(p, map = map)
      expect_false(anyNA(obj$par), info = info)
      expect_equal(obj$fn(obj$par), ref, tolerance = 1e-12, info = info)
      next
    }
    expect_error(vk_obj(p, map = map), cs[[4]], fixed = TRUE, info = info)
    expect_error(vk_obj(p, map = map, random = c("gamma", "sreg", "sdyn", "u")),
                 cs[[4]], fixed = TRUE, info = info)
  }
})

test_that("a map factor that keeps an unused level is refused, not fitted to a false convergence", {
  s <- vk_simulate(16, 2, 3, 3)
  expect_error(MakeADFun(s$data, s$parameters, map = list(log_sd_s = factor(1, levels = 1:2)),
                         random = c("gamma", "sreg", "sdyn", "u"), DLL = "vornakite",
                         silent = TRUE),
               "the map of `log_sd_s` has 2 levels, and level 2 is used by no entry",
               fixed = TRUE)
})
