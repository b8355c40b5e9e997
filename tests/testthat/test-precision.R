# D and W must make Q = D - rho W a precision matrix for every rho the fit can
# take: a failed Cholesky factor inside TMB's log determinant crashes
# sdreport, and an asymmetric pair gives a density whose quadratic form and
# log determinant disagree. Such inputs stop before anything is taped.

# R = 5 regions on a ring (each with two neighbours), D = diag(3): Q is
# positive definite for rho in [0, 0.99] (eigenvalues of W are at most 2).
ring <- function() {
  p <- vk_problem(R = 5, L = 2, K = 2, T = 2)
  p$W <- as.matrix(p$data$W)
  p
}
set_dw <- function(p, D, W) {
  p$data$D <- vk_sparse(D)
  p$data$W <- vk_sparse(W)
  p
}
# The same, as the two lists TMB is given
with_dw <- function(p, D, W) {
  p <- set_dw(p, D, W)
  list(data = p$data, parameters = p$parameters)
}
# D from the row sums of the absolute weights, plus one: Q is diagonally
# dominant, so positive definite for every rho in [0, 0.99].
dominant <- function(W) diag(rowSums(abs(W)) + 1)
island <- function(p, d6) {
  W <- p$W; W[5, ] <- 0; W[, 5] <- 0
  set_dw(p, diag(rowSums(W) + c(0, 0, 0, 0, d6)), W)
}
chord <- function(W) { W[1, 3] <- W[3, 1] <- 1; W }
# Rows 1 and 2 of the ring held together by a huge entry of W or of D, which
# region 2's huge diagonal keeps positive definite; region 1's diagonal is 10.
huge_pair <- function(p, in_D) {
  W <- p$W; D <- dominant(W); D[1, 1] <- 10; D[2, 2] <- 1e26
  if (in_D) D[1, 2] <- D[2, 1] <- 1e13 else W[1, 2] <- W[2, 1] <- 1e13
  list(D = D, W = W)
}
# W(1, 1) = 1e13 that D(1, 1) = 0.99e13 + 5 nearly cancels at rho = 0.99
cancelled <- function(p) {
  W <- p$W; W[1, 1] <- 1e13; D <- diag(3, 5); D[1, 1] <- 0.99e13 + 5
  list(D = D, W = W)
}
# Region 5 an island with D(5, 5) = 1e-6, next to region 1 with D(1, 1) = 1
small_row <- function(p, i, j, x) {
  W <- p$W; W[5, ] <- 0; W[, 5] <- 0; W[i, j] <- x
  set_dw(p, diag(c(1, 2, 2, 1, 1e-6)), W)
}
one_sided <- function(i, j, x)
  sprintf("`W` is not symmetric: row %d, column %d holds %.17g and row %d, column %d holds 0",
          i, j, x, j, i)

# Each case: a change to the ring problem, then a part of the error it must
# give, or NA when the problem is sound and must evaluate as before; `hint`
# and `dup` say whether the error ends with the row-standardised hint and
# whether it says duplicate entries were summed. The front end first runs a
# plain evaluation, which tests Q at its own rho: logit_rho = 1.1,
# rho = 0.99 * plogis(1.1) = 0.742758. A pair of Q_r = D - r W at a tested r
# is judged against the larger of its own entries and sqrt(q_i q_j),
# q_i = Q_r(i, i): on the ring, with D = diag(3), within 3e-12.
w_mend <- "; the model needs `D` and `W` symmetric: give both entries of each pair of `W` the same value, for example with `(W + t(W)) / 2`, with `D` from the row sums of that symmetric `W`"
d_mend <- "; the model needs `D` and `W` symmetric: give both entries of each pair of `D` the same value; `D` is most often diagonal, the row sums of the weights"
# W with one pair split over two triplets that sum to 1
split_pair <- function(W) {
  W[1, 2] <- 0
  T0 <- Matrix::summary(vk_sparse(W))
  vk_trip(5, c(T0$i, 1, 1), c(T0$j, 2, 2), c(T0$x, 0.25, 0.75))
}
precision_cases <- list(
  list("an island with D(i, i) = 0", function(p) island(p, 0),
       "region 5 has D(5, 5) - rho W(5, 5) = 0; every region needs a positive value there, so a region without neighbours (an island) needs D(i, i) > 0"),
  list("a negative diagonal", function(p) { D <- diag(3, 5); D[2, 2] <- -1; set_dw(p, D, p$W) },
       "region 2 has D(2, 2) - rho W(2, 2) = -1"),
  list("D = I with a ring W, not positive definite as rho grows",
       function(p) set_dw(p, diag(5), p$W),
       "`D` - rho `W` is not positive definite at rho = 0.742758; the model needs"),
  list("row-standardised weights with D = I",
       function(p) { W <- chord(p$W); set_dw(p, diag(5), W / rowSums(W)) },
       "`W` is not symmetric: row 2, column 1 holds 0.5 and row 1, column 2 holds 0.33333333333333331; the model needs `D` and `W` symmetric. A row-standardised `W` is not symmetric: give the symmetric weights, with `D` from their row sums",
       hint = TRUE),
  list("row-standardised weights with an island, whose row of W is empty",
       function(p) {
         W <- chord(p$W); W[5, ] <- 0; W[, 5] <- 0
         rs <- rowSums(W); W[rs > 0, ] <- W[rs > 0, ] / rs[rs > 0]
         set_dw(p, diag(5), W)
       },
       "`W` is not symmetric: row 3, column 1 holds 0.33333333333333331 and row 1, column 3 holds 0.5; the model needs `D` and `W` symmetric. A row-standardised", hint = TRUE),
  list("row-standardised weights written with 4 significant digits",
       function(p) { W <- chord(p$W); set_dw(p, diag(5), signif(W / rowSums(W), 4)) },
       "`W` is not symmetric: row 2, column 1 holds 0.5 and row 1, column 2 holds 0.33329999999999999; the model needs `D` and `W` symmetric. A row-standardised",
       hint = TRUE),
  # every row sums to 1, but no weight is a fraction: not row-standardised
  list("0/1 weights of a one-nearest-neighbour graph",
       function(p) set_dw(p, diag(3, 5), as.matrix(vk_trip(5, 1:5, c(2, 1, 2, 5, 4), rep(1, 5)))),
       paste0("`W` is not symmetric: row 3, column 2 holds 1 and row 2, column 3 holds 0", w_mend)),
  list("only the lower triangle of W stored",
       function(p) { W <- p$W; W[upper.tri(W)] <- 0; set_dw(p, diag(3, 5), W) },
       paste0("`W` is not symmetric: row 2, column 1 holds 1 and row 1, column 2 holds 0", w_mend)),
  list("a link removed on one side",
       function(p) { W <- p$W; W[1, 2] <- 0; set_dw(p, diag(3, 5), W) },
       paste0("`W` is not symmetric: row 2, column 1 holds 1 and row 1, column 2 holds 0", w_mend)),
  list("an off-diagonal of D on one side only",
       function(p) { D <- diag(3, 5); D[4, 1] <- 0.1; set_dw(p, D, p$W) },
       paste0("`D` is not symmetric: row 4, column 1 holds 0.10000000000000001 and row 1, column 4 holds 0", d_mend)),
  # the scale of one huge pair must not reach other rows
  list("an asymmetry of W next to a huge symmetric pair",
       function(p) { W <- p$W; W[1, 2] <- W[2, 1] <- 1.1e13; W[3, 4] <- 1.49; W[4, 3] <- 0
                     set_dw(p, dominant(W), W) },
       paste0("`W` is not symmetric: row 3, column 4 holds 1.49 and row 4, column 3 holds 0", w_mend)),
  list("an asymmetry of D next to a huge diagonal",
       function(p) { D <- diag(3, 5); D[1, 1] <- 1e13; D[3, 2] <- 0.5; set_dw(p, D, p$W) },
       paste0("`D` is not symmetric: row 3, column 2 holds 0.5 and row 2, column 3 holds 0", d_mend)),
  # nor the scale of a huge entry in the pair's own rows: a pair is judged at
  # the scale of the diagonal of Q
  list("a one-sided weight in a row that holds a huge weight",
       function(p) { m <- huge_pair(p, in_D = FALSE); m$W[1, 3] <- 1.49; set_dw(p, m$D, m$W) },
       paste0(one_sided(1, 3, 1.49), w_mend)),
  list("a one-sided weight in a row that holds a huge entry of D",
       function(p) { m <- huge_pair(p, in_D = TRUE); m$W[1, 3] <- 1.49; set_dw(p, m$D, m$W) },
       paste0(one_sided(1, 3, 1.49), w_mend)),
  list("a one-sided entry of D in a row that holds a huge entry of D",
       function(p) { m <- huge_pair(p, in_D = TRUE); m$D[1, 3] <- 1.49; set_dw(p, m$D, m$W) },
       paste0("`D` is not symmetric: row 1, column 3 holds 1.49 and row 3, column 1 holds 0", d_mend)),
  list("a one-sided weight in a row whose diagonal of W nearly cancels D's",
       function(p) { m <- cancelled(p); m$W[1, 3] <- 9; set_dw(p, m$D, m$W) },
       paste0(one_sided(1, 3, 9), w_mend)),
  # D(5, 5) = 1e-6 and D(1, 1) = 1: within 1e-15, wherever the entry is stored
  list("a one-sided 1e-13 stored in the row of order 1, next to a small one",
       function(p) small_row(p, 1, 5, 1e-13), paste0(one_sided(1, 5, 1e-13), w_mend)),
  list("a one-sided 1e-13 stored in the small row",
       function(p) small_row(p, 5, 1, 1e-13), paste0(one_sided(5, 1, 1e-13), w_mend)),
  list("duplicate triplets that sum to the mirror of the reported entry",
       function(p) { p$data$W <- vk_trip(5, c(1, 1, 2), c(2, 2, 1), c(1, 1, 1)); p },
       "`W` is not symmetric: row 2, column 1 holds 1 and row 1, column 2 holds 2 (duplicate entries summed)",
       dup = TRUE),
  list("duplicate triplets that sum to the reported entry",
       function(p) { p$data$W <- vk_trip(5, c(2, 2, 1), c(1, 1, 2), c(1, 1, 1)); p },
       "`W` is not symmetric: row 2, column 1 holds 2 and row 1, column 2 holds 1 (duplicate entries summed)",
       dup = TRUE),
  list("duplicates in one pair, an asymmetry of single entries in another",
       function(p) { W <- p$W; W[3, 4] <- 0; p$data$D <- vk_sparse(diag(3, 5)); p$data$W <- split_pair(W); p },
       paste0("`W` is not symmetric: row 4, column 3 holds 1 and row 3, column 4 holds 0", w_mend)),
  list("a NaN weight", function(p) { W <- p$W; W[1, 2] <- NaN; set_dw(p, diag(3, 5), W) },
       "`W` holds NaN at row 1, column 2; the model needs finite values"),
  list("an infinite diagonal", function(p) { D <- diag(3, 5); D[3, 3] <- Inf; set_dw(p, D, p$W) },
       "`D` holds Inf at row 3, column 3"),
  list("an NA weight, named as R prints it",
       function(p) { W <- p$W; W[1, 2] <- NA; set_dw(p, diag(3, 5), W) },
       "`W` holds NA at row 1, column 2; the model needs finite values"),
  list("duplicate triplets of D whose sum overflows",
       function(p) { p$data$D <- vk_trip(5, c(1, 1:5), c(1, 1:5), c(1e308, 1e308, rep(3, 4))); p },
       "`D` holds Inf at row 1, column 1 (duplicate entries summed)", dup = TRUE),
  list("duplicate triplets of W whose sum overflows",
       function(p) { T0 <- Matrix::summary(p$data$W)
                     p$data$W <- vk_trip(5, c(T0$i, 4, 4), c(T0$j, 3, 3), c(T0$x, 1e308, 1e308)); p },
       "`W` holds Inf at row 4, column 3 (duplicate entries summed); the model needs finite values",
       dup = TRUE),
  list("an asymmetry of 1e-9 of the entries",
       function(p) { W <- p$W; W[1, 2] <- 1 + 1e-9; set_dw(p, diag(3, 5), W) },
       "`W` is not symmetric: row 2, column 1 holds 1 and row 1, column 2 holds 1.000000001"),
  list("an asymmetry of 1e-9 of the entries, all around 1e-6",
       function(p) { W <- p$W * 1e-6; W[1, 2] <- 1e-6 * (1 + 1e-9); set_dw(p, diag(3e-6, 5), W) },
       "`W` is not symmetric: row 2, column 1 holds 9.9999999999999995e-07 and row 1, column 2 holds 1.000000001"),
  # rows that sum to 1.01 are not row-standardised: the general mend
  list("row-standardised weights scaled by 1.01",
       function(p) { W <- chord(p$W); set_dw(p, diag(5), 1.01 * W / rowSums(W)) },
       paste0("`W` is not symmetric: row 2, column 1 holds 0.505 and row 1, column 2 holds 0.33666666666666667", w_mend)),
  # Regions 1 and 2 apart, D(1, 2) = 1 + 5e-13 and D(2, 1) = 1 - 1e-13 on a
  # diagonal of 1: within rounding of each other, but their mean makes the
  # block [1, m; m, 1] with m > 1, though the lower triangle alone would pass
  list("D whose symmetric part is not positive definite, though its lower triangle is",
       function(p) { W <- p$W; W[1:2, ] <- 0; W[, 1:2] <- 0
                     D <- diag(c(1, 1, 3, 3, 3)); D[1, 2] <- 1 + 5e-13; D[2, 1] <- 1 - 1e-13
                     set_dw(p, D, W) },
       "`D` - rho `W` is not positive definite at rho = 0.742758; the model needs"),
  # Q(1, 1) = 1.7e308 + rho 1e308 overflows: the factor has an infinite pivot
  list("an entry of Q that overflows",
       function(p) { D <- diag(3, 5); D[1, 1] <- 1.7e308; W <- p$W; W[1, 1] <- -1e308
                     set_dw(p, D, W) },
       "`D` - rho `W` is not positive definite at rho = 0.742758; the model needs"),
  # sound neighbours
  list("an island with D(i, i) > 0", function(p) island(p, 1), NA),
  list("weights that differ in their last digit",
       function(p) { W <- p$W; W[1, 2] <- 0.1 + 0.2; W[2, 1] <- 0.3; set_dw(p, diag(3, 5), W) }, NA),
  # the difference in Q is rho times W's, at most 0.99 x 2.5e-12 < 3e-12
  list("a pair just below the margin of its rows, which D's diagonal sets",
       function(p) { W <- p$W; W[1, 2] <- 1 + 2.5e-12; set_dw(p, diag(3, 5), W) }, NA),
  list("a symmetric pair split over duplicate triplets",
       function(p) { p$data$W <- split_pair(p$W); p }, NA),
  list("row-standardised weights on a regular ring, symmetric",
       function(p) set_dw(p, diag(3, 5), p$W / rowSums(p$W)), NA),
  list("weights that differ in their last digit, all around 1e-6",
       function(p) { W <- p$W * 1e-6; W[1, 2] <- (0.1 + 0.2) * 1e-6; W[2, 1] <- 0.3e-6
                     set_dw(p, diag(3e-6, 5), W) }, NA),
  list("a rounding-size weight on one side only",
       function(p) { W <- p$W; W[1, 3] <- 1e-17; set_dw(p, diag(3, 5), W) }, NA),
  list("a rounding-size off-diagonal of D on one side only",
       function(p) { D <- diag(3, 5); D[4, 1] <- 1e-300; set_dw(p, D, p$W) }, NA),
  list("a rounding-size weight on one side only, between two islands",
       function(p) { W <- p$W; W[4:5, ] <- 0; W[, 4:5] <- 0; W[4, 5] <- 1e-17
                     set_dw(p, dominant(W), W) }, NA),
  list("a rounding-size weight on one side only, stored in a row whose diagonal is 1e-6",
       function(p) small_row(p, 5, 1, 1e-17), NA),
  list("a rounding-size weight on one side only, next to a row whose diagonal is 1e-6",
       function(p) small_row(p, 1, 5, 1e-17), NA),
  list("1/d^2 weights between all points, two of them 1e-6 apart, D from the row sums",
       function(p) {
         xy <- cbind(cos(2 * pi * (1:5) / 5), sin(2 * pi * (1:5) / 5))
         xy[2, ] <- xy[1, ] + c(1e-6, 0)
         W <- outer(1:5, 1:5, Vectorize(function(i, j)
           if (i == j) 0 else 1 / sum((xy[i, ] - xy[j, ])^2)))
         set_dw(p, diag(rowSums(W)), W)
       }, NA),
  list("a huge symmetric pair",
       function(p) { W <- p$W; W[1, 2] <- W[2, 1] <- 1.1e13; set_dw(p, dominant(W), W) }, NA)
)

test_that("D and W that do not make a precision matrix stop before taping", {
  base <- ring()
  for (cs in precision_cases) {
    info <- cs[[1]]
    p <- cs[[2]](base)
    p <- list(data = p$data, parameters = p$parameters)
    if (is.na(cs[[3]])) {
      # the double objective and the taped one; a refusal shows as its message
      ref <- ref_objective(p$data, p$parameters)$nll
      val <- tryCatch(c(vk_double(p$data, p$parameters)$value,
                        { obj <- vk_obj(p); obj$fn(obj$par) }),
                      error = function(e) conditionMessage(e))
      expect_equal(val, c(ref, ref), tolerance = 1e-12, info = info)
      next
    }
    # the double objective, the front end with the field's parameters as
    # random effects, and taping called directly (lists as they are)
    msg <- vapply(list(
      function() vk_double(p$data, p$parameters),
      function() vk_obj(p, random = c("sdyn", "u", "logit_rho")),
      function() vk_call("MakeADFunObject", p$data, p$parameters, new.env(),
                         list(report = 0L))), error_of, "")
    expect_match(msg[1:2], cs[[3]], fixed = TRUE, info = info)
    expect_match(msg[3], "`", fixed = TRUE, info = info)
    expect_identical(grepl("row-standardised", msg[1], fixed = TRUE), isTRUE(cs$hint),
                     info = info)
    expect_identical(grepl("duplicate entries summed", msg[1], fixed = TRUE),
                     isTRUE(cs$dup), info = info)
  }
})

test_that("a fixed rho is the only one tested, and must give a precision", {
  base <- ring()
  p <- set_dw(base, diag(5), base$W)   # I - rho W: positive definite for rho < 0.5
  p <- list(data = p$data, parameters = p$parameters)
  fixed <- list(logit_rho = factor(NA))
  for (lr in c(0, -3)) {                # rho = 0.495, 0.047
    p$parameters$logit_rho <- lr
    obj <- vk_obj(p, map = fixed)
    expect_equal(obj$fn(obj$par), ref_objective(p$data, p$parameters)$nll,
                 tolerance = 1e-12, info = lr)
    # free, the same rho is refused: the fit could move it past 0.5; the
    # plain evaluation at this rho still works
    expect_error(vk_obj(p), "not positive definite at rho = 0.99", fixed = TRUE)
    expect_error(vk_obj(p, random = "u"), "not positive definite at rho = 0.99",
                 fixed = TRUE)
    expect_equal(vk_double(p$data, p$parameters)$value,
                 ref_objective(p$data, p$parameters)$nll, tolerance = 1e-12)
  }
  p$parameters$logit_rho <- 5           # rho = 0.983374
  expect_error(vk_obj(p, map = fixed), "not positive definite at rho = 0.98337", fixed = TRUE)
  # tied to a level of its own, logit_rho is free
  p$parameters$logit_rho <- 0
  expect_error(vk_obj(p, map = list(logit_rho = factor(1))), "at rho = 0.99", fixed = TRUE)
})

# A pair is judged in Q_r at each rho tested: a fit tests the ends of
# [0, 0.99] before taping, a fixed logit_rho its own rho, a plain evaluation
# its own. Each case: the change, rho, whether logit_rho is fixed, whether
# the plain evaluation and the tape accept it, and the matrix a refusal
# names; `ref`: compared with the reference.
lr <- function(rho) qlogis(rho / 0.99)
# one of D and W from make(p), with a one-sided W(1, 3) = x
with_13 <- function(make, x) function(p) { m <- make(p); m$W[1, 3] <- x; m }
# the ring's pair (1, 2) of W as 1 + x and 1: in Q_r it differs by r x
# against the diagonal 3, crossing the margin at r = 3e-12 / x
pair_w <- function(x) function(p) { W <- p$W; W[1, 2] <- 1 + x; list(D = diag(3, 5), W = W) }
# W(1, 1) = -1e4: Q_r(1, 1) = 3 + 1e4 r grows with rho, and a one-sided
# W(1, 3) = 2e-10 differs by 2e-10 r in Q, which crosses
# 1e-12 sqrt(3 Q_r(1, 1)) at r = 0.7503
grown <- function(p) { W <- p$W; W[1, 1] <- -1e4; W[1, 3] <- 2e-10; list(D = diag(3, 5), W = W) }
# the ring's pair (1, 2) as 50 and 50 (1 + rel)
pair_50 <- function(rel) function(p) {
  W <- p$W; W[1, 2] <- 50; W[2, 1] <- 50 * (1 + rel); list(D = diag(3, 5), W = W)
}
# A one-sided D(3, 2) = 0.5 that W cancels in Q at rho = 0.99, W(3, 2)
# raised by 0.5 / 0.99: refused at rho = 0 only
cancelled_at_end <- function(p) {
  W <- p$W; W[3, 2] <- 1 + 0.5 / 0.99; D <- diag(3, 5); D[3, 2] <- 0.5
  list(D = D, W = W)
}
# Huge entries of D and W that cancel in Q at rho = 0.9: regions 1 and 2
# with W(i, i) = 2h, D(i, i) = 3 + 1.8h, W(1, 2) = 1 + h, D(1, 2) = 0.9h and
# D(2, 1) = 0.9h + e. At rho = 0.9 the pair is of order 1 in Q; with h = 1e14
# Q(1, 1) is negative at 0.99, where |Q(1, 2)| = 9e12 sets the scale.
cancel_in_q <- function(h, e) function(p) {
  W <- p$W; D <- diag(3, 5)
  W[1, 1] <- W[2, 2] <- 2 * h; D[1, 1] <- D[2, 2] <- 3 + 1.8 * h
  W[1, 2] <- W[2, 1] <- 1 + h; D[1, 2] <- D[2, 1] <- 0.9 * h; D[2, 1] <- D[2, 1] + e
  list(D = D, W = W)
}
rho_scale_cases <- list(
  # W(1, 1) = 1e13, nearly cancelled at rho = 0.99: q_1 = 5 there, 2.5e12 at
  # the default rho 0.742758
  list("a one-sided 1e-8 in the row that D nearly cancels at 0.99, rho free",
       with_13(cancelled, 1e-8), 0.742758, FALSE, TRUE, FALSE, "W"),
  list("the same, logit_rho fixed where rho is 0.99",
       with_13(cancelled, 1e-8), 0.99, TRUE, FALSE, FALSE, "W"),
  list("a one-sided 9 there, logit_rho fixed where rho is 0.99",
       with_13(cancelled, 9), 0.99, TRUE, FALSE, FALSE, "W"),
  list("a pair of W 4e-12 apart, rho fixed below the crossing at 0.75",
       pair_w(4e-12), 0.7, TRUE, TRUE, TRUE, ref = TRUE),
  list("the same, rho fixed above it",
       pair_w(4e-12), 0.8, TRUE, FALSE, FALSE, "W"),
  list("the same, rho free: refused at the end 0.99",
       pair_w(4e-12), 0.7, FALSE, TRUE, FALSE, "W"),
  list("a one-sided 2e-10 in a row whose diagonal grows with rho, rho fixed below the crossing at 0.7503",
       grown, 0.7, TRUE, TRUE, TRUE, ref = TRUE),
  list("the same, rho fixed above it", grown, 0.8, TRUE, FALSE, FALSE, "W"),
  list("the same, rho free", grown, 0.7, FALSE, TRUE, FALSE, "W"),
  # heavy weights at a small fixed rho (0.0469): the pair is 2.35 in Q,
  # below the diagonal 3, and differs by rho times W's difference
  list("a pair of 50 that differs in its 13th digit, rho fixed small",
       pair_50(1e-13), 0.0469, TRUE, TRUE, TRUE, ref = TRUE),
  list("a pair of 50 that differs in its 11th digit, rho fixed small",
       pair_50(1e-11), 0.0469, TRUE, FALSE, FALSE, "W"),
  list("a one-sided D(3, 2) that W cancels at 0.99, rho free: refused at the end 0",
       cancelled_at_end, 0.99, FALSE, TRUE, FALSE, "D"),
  list("huge entries of D and W that cancel in Q at the fixed rho 0.9, D(2, 1) 4.5 off",
       cancel_in_q(1e13, 4.5), 0.9, TRUE, FALSE, FALSE, "D"),
  list("the same with h = 1e14 and 50 off, rho free: refused at 0.99, whose symmetric part is not positive definite",
       cancel_in_q(1e14, 50), 0.3, FALSE, TRUE, FALSE, "D")
)

test_that("a pair is judged at the scale of Q's diagonal at the rho values tested", {
  base <- ring()
  for (cs in rho_scale_cases) {
    info <- cs[[1]]
    m <- cs[[2]](base)
    p <- with_dw(base, m$D, m$W)
    p$parameters$logit_rho <- lr(cs[[3]])
    map <- if (cs[[4]]) list(logit_rho = factor(NA)) else list()
    plain <- error_of(function() vk_double(p$data, p$parameters))
    taped <- error_of(function() vk_obj(p, map = map))
    for (r in list(list(plain, cs[[5]], "plain"), list(taped, cs[[6]], "taped"))) {
      if (r[[2]]) expect_identical(r[[1]], "", info = paste(info, r[[3]]))
      else expect_match(r[[1]], paste0("`", cs[[7]], "` is not symmetric: row "),
                        fixed = TRUE, info = paste(info, r[[3]]))
    }
    # a sound problem computes the reference; the ones with a huge Q(1, 1)
    # would match it at any tolerance
    if (isTRUE(cs$ref) && plain == "" && taped == "") {
      obj <- vk_obj(p, map = map)
      ref <- ref_objective(p$data, p$parameters)$nll
      expect_equal(c(vk_double(p$data, p$parameters)$value, obj$fn(obj$par)),
                   c(ref, ref), tolerance = 1e-12, info = info)
    }
  }
})

test_that("a NaN rho has its pairs judged at the ends of the range", {
  base <- ring()
  fixed <- list(logit_rho = factor(NA))
  # refused at 0.99 only, and at 0 only; a plain evaluation and a tape with
  # logit_rho fixed at NaN both test the ends
  for (make in list(pair_w(4e-12), cancelled_at_end)) {
    m <- make(base)
    p <- with_dw(base, m$D, m$W)
    p$parameters$logit_rho <- NaN
    expect_match(error_of(function() vk_double(p$data, p$parameters)),
                 "is not symmetric: row ", fixed = TRUE)
    expect_match(error_of(function() vk_obj(p, map = fixed)),
                 "is not symmetric: row ", fixed = TRUE)
  }
  # a sound problem evaluates to NaN, without an error
  p <- list(data = base$data, parameters = base$parameters)
  p$parameters$logit_rho <- NaN
  expect_identical(vk_double(p$data, p$parameters)$value, NaN)
  obj <- vk_obj(p, map = fixed)
  expect_identical(obj$fn(obj$par), NaN)
})

# An asymmetric D or W that passes gives exactly what its symmetric part
# gives: the model uses (D + t(D)) / 2 and (W + t(W)) / 2. Each case: the
# problem with its asymmetric W, and the map.
accepted_asymmetries <- list(
  # 50 regions, dense weights, the upper triangle raised by 0.9e-12 of
  # sqrt(q_i q_j); D = 0.99 rowSums(W) + 1e-6 and rho fixed at 0.99 leave Q
  # nearly singular, where the raw Q's two halves disagreed by 4e-5
  list("many small asymmetries of a nearly singular Q", function() {
    p <- vk_problem(R = 50, L = 2, K = 2, T = 2)
    set.seed(2)
    xy <- matrix(runif(100), 50)
    W <- exp(-3 * as.matrix(dist(xy))); diag(W) <- 0
    D <- diag(0.99 * rowSums(W) + 1e-6)
    up <- upper.tri(W)
    W[up] <- W[up] + 0.9e-12 * sqrt(outer(diag(D), diag(D)))[up]
    p <- with_dw(p, D, W)
    p$parameters$logit_rho <- 40   # rho = 0.99
    list(p = p, map = list(logit_rho = factor(NA)))
  }),
  # 1/d^2 weights whose upper triangle is off by a unit in the last place
  list("last-digit noise on 1/d^2 weights", function() {
    p <- vk_problem(R = 12, L = 2, K = 2, T = 2)
    set.seed(3)
    xy <- matrix(runif(24), 12)
    W <- 1 / as.matrix(dist(xy))^2; diag(W) <- 0
    D <- diag(rowSums(W))
    up <- upper.tri(W)
    W[up] <- W[up] * (1 + .Machine$double.eps)
    list(p = with_dw(p, D, W), map = list())
  })
)

test_that("accepted asymmetries give exactly what their symmetric parts give", {
  for (cs in accepted_asymmetries) {
    info <- cs[[1]]
    a <- cs[[2]]()
    W <- as.matrix(a$p$data$W)
    expect_false(isSymmetric(W, tol = 0), info = info)
    s <- a$p
    s$data$W <- vk_sparse((W + t(W)) / 2)
    objs <- lapply(list(a$p, s), vk_obj, map = a$map)
    expect_identical(objs[[1]]$fn(objs[[1]]$par), objs[[2]]$fn(objs[[2]]$par), info = info)
    expect_identical(objs[[1]]$gr(objs[[1]]$par), objs[[2]]$gr(objs[[2]]$par), info = info)
    expect_identical(vk_double(a$p$data, a$p$parameters)$value,
                     vk_double(s$data, s$parameters)$value, info = info)
    expect_true(is.finite(objs[[1]]$fn(objs[[1]]$par)), info = info)
  }
})

test_that("raw k-nearest-neighbour weights are refused with a mend that works", {
  n <- 12
  set.seed(4)
  d <- as.matrix(dist(matrix(runif(2 * n), n)))
  W <- matrix(0, n, n)
  for (i in seq_len(n)) W[i, order(d[i, ])[2:3]] <- 1   # two nearest, 0/1
  expect_false(isSymmetric(W))
  p <- vk_problem(R = n, L = 2, K = 2, T = 2)
  p <- with_dw(p, diag(rowSums(W)), W)
  msg <- error_of(function() vk_obj(p))
  expect_match(msg, "`W` is not symmetric: row ", fixed = TRUE)
  expect_true(endsWith(msg, w_mend))
  # the mend as the message gives it
  Ws <- (W + t(W)) / 2
  p <- with_dw(p, diag(rowSums(Ws)), Ws)
  obj <- vk_obj(p)
  expect_equal(obj$fn(obj$par), ref_objective(p$data, p$parameters)$nll,
               tolerance = 1e-12)
})

test_that("an island in a simulated problem is refused, not a crash in sdreport", {
  s <- vk_simulate(R = 6, L = 2, K = 2, T = 3)
  d <- s$data
  W <- as.matrix(d$W); W[6, ] <- 0; W[, 6] <- 0
  d$W <- vk_sparse(W)
  d$D <- vk_sparse(diag(rowSums(W)))
  for (random in list(c("gamma", "sreg", "sdyn", "u"), c("sdyn", "u", "logit_rho")))
    expect_error(MakeADFun(d, s$parameters, random = random, DLL = "vornakite",
                           silent = TRUE),
                 "region 6 has D(6, 6) - rho W(6, 6) = 0", fixed = TRUE)
  # and the same problem with D(6, 6) = 1 fits as usual
  d$D <- vk_sparse(diag(rowSums(W) + c(rep(0, 5), 1)))
  obj <- MakeADFun(d, s$parameters, random = c("gamma", "sreg", "sdyn", "u"),
                   DLL = "vornakite", silent = TRUE)
  expect_true(is.finite(obj$fn(obj$par)))
})
