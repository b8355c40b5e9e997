# Plain-R reference for the vornakite objective, used to check the compiled
# template. It follows the model's densities term group by term group, in
# vectorised form; values agree with the template up to rounding.

# Penalised-complexity prior on a standard deviation sigma = exp(log_sd):
# exponential with rate lambda, P(sigma > U) = alpha, plus the log-Jacobian.
ref_pc_sd <- function(log_sd, U, alpha) {
  lambda <- -log(alpha) / U
  log(lambda) - lambda * exp(log_sd) + log_sd
}

# Normal log density; a standard deviation <= 0 gives NaN, as in TMB.
ref_ldnorm <- function(x, mean, sd) {
  if (isTRUE(sd <= 0)) return(rep(NaN, length(x)))
  suppressWarnings(dnorm(x, mean, sd, log = TRUE))
}

# Log of sum(exp(x)): -Inf entries add nothing, all -Inf gives -Inf, NaN
# propagates, and two +Inf entries give NaN (Inf - Inf in the pairwise fold).
ref_lse <- function(x) {
  if (!length(x)) return(-Inf)
  m <- max(x)
  if (is.na(m)) return(NaN)
  if (m == -Inf) return(-Inf)
  if (m == Inf) return(if (sum(x == Inf) > 1) NaN else Inf)
  m + log(sum(exp(x - m)))
}

ref_objective <- function(data, par) {
  setting <- function(nm) if (!is.null(par[[nm]])) par[[nm]] else data[[nm]]
  prior_sd <- setting("prior_sd"); pc_u <- setting("pc_u"); pc_d <- setting("pc_d")
  lead <- function(m, r, c) as.matrix(m)[seq_len(r), seq_len(c), drop = FALSE]

  A <- as.matrix(data[["A"]])
  R <- nrow(A); T <- ncol(A); K <- as.integer(data[["K"]]); KT <- K * T
  L <- nrow(as.matrix(data[["logP"]]))
  tc <- (seq_len(KT) - 1L) %/% K + 1L          # period of each fine step
  kc <- (seq_len(KT) - 1L) %% K + 1L           # sub-period of each fine step
  p <- as.integer(data[["parent"]])[seq_len(R)] + 1L

  beta <- par[["beta"]][seq_len(L)]
  gamma <- lead(par[["gamma"]], L, KT)
  sreg <- lead(par[["sreg"]], R, K)
  sdyn <- lead(par[["sdyn"]], R, KT)
  u <- lead(par[["u"]], R, KT)

  sd_u <- exp(par[["log_sd_u"]]); sd_d <- exp(par[["log_sd_d"]])
  sd_s <- exp(par[["log_sd_s"]]); sd_w <- exp(par[["log_sd_w"]])
  phi <- 0.99 * plogis(par[["logit_phi"]])
  rho <- 0.99 * plogis(par[["logit_rho"]])
  # standard logistic log density, written as TMB evaluates it
  ldlogis <- function(x) -x - 2 * log(1 + exp(-x))

  parts <- c(
    prior_beta = -sum(ref_ldnorm(beta, 0, prior_sd[1])),
    prior_gamma = -sum(ref_ldnorm(gamma, 0, prior_sd[2])),
    pc = -sum(ref_pc_sd(c(par[["log_sd_u"]], par[["log_sd_s"]], par[["log_sd_w"]]),
                        pc_u[1], pc_u[2]),
              ref_pc_sd(par[["log_sd_d"]], pc_d[1], pc_d[2])),
    logis = -sum(ldlogis(c(par[["logit_phi"]], par[["logit_rho"]]))),
    sreg = -sum(ref_ldnorm(sreg, 0, sd_s))
  )

  # sdyn: random walk from each period to the next, last period held near 0
  nstep <- max(KT - K, 0L)
  last <- if (T >= 1) nstep + seq_len(K) else integer(0)
  step <- sdyn[, seq_len(nstep), drop = FALSE] - sdyn[, K + seq_len(nstep), drop = FALSE]
  parts["sdyn"] <- -sum(ref_ldnorm(step, 0, sd_w)) -
    sum(ref_ldnorm(sdyn[, last], 0, 0.001))

  # Field: AR(1) over fine steps with CAR innovations of precision Q / sd_u^2;
  # the first column has the stationary variance. Each column is scaled to unit
  # innovation scale and evaluated as a GMRF with precision Q.
  # the symmetric parts of D and W, as the model takes them
  sym <- function(M) { M <- as.matrix(M); (M + t(M)) / 2 }
  Q <- sym(data[["D"]]) - rho * sym(data[["W"]])
  logdetQ <- if (R > 0) as.numeric(determinant(Q, logarithm = TRUE)$modulus) else 0
  s <- sqrt(1 - phi * phi)
  nf <- max(KT, 1L)                            # the first column always counts
  X <- if (R > 0) {
    cbind(u[, 1] * s, u[, -1, drop = FALSE] - phi * u[, -nf, drop = FALSE]) / sd_u
  } else matrix(0, 0, nf)
  quad <- colSums(X * (Q %*% X))
  parts["field"] <- sum(0.5 * quad - 0.5 * logdetQ + R * log(sqrt(2 * pi))) +
    R * (nf * par[["log_sd_u"]] - log(s))

  # Disaggregation: softmax shares of eta within each region and period
  z <- lead(data[["z"]], R, KT)
  eta <- beta[p] * z + gamma[p, , drop = FALSE] + sreg[, kc, drop = FALSE] + sdyn + u
  logy <- matrix(NA_real_, R, KT)
  for (t in seq_len(if (R > 0 && K > 0) T else 0)) {
    cols <- (t - 1L) * K + seq_len(K)
    E <- eta[, cols, drop = FALSE]
    # a total <= 0 gives -Inf (zero) or NaN (negative), silently
    logy[, cols] <- suppressWarnings(log(A[, t])) + E - apply(E, 1, ref_lse)
  }

  # Parent aggregates: log-sum-exp over the regions of each parent whose period
  # total is not <= 0 (a NaN total is kept); unreached entries give no term.
  keep <- A[, tc, drop = FALSE]
  keep <- is.na(keep) | keep > 0
  logyk <- ifelse(keep, logy, -Inf)
  agg <- matrix(NA_real_, L, KT); reached <- matrix(FALSE, L, KT)
  for (l in seq_len(L)) {
    mine <- p == l
    reached[l, ] <- colSums(keep[mine, , drop = FALSE]) > 0
    agg[l, ] <- apply(logyk[mine, , drop = FALSE], 2, ref_lse)
  }
  obs <- which(lead(data[["Pobs"]], L, KT) > 0.5 & reached)
  mu <- lead(data[["logP"]], L, KT) + lead(data[["offset"]], L, T)[, tc, drop = FALSE]
  parts["parent"] <- -sum(ref_ldnorm(agg[obs], mu[obs], sd_d))

  # Anchors pull flagged region values to known ones, left-out regions too
  anc <- which(lead(data[["anchor"]], R, KT) > 0.5)
  parts["anchor"] <- -sum(ref_ldnorm(lead(data[["logYanchor"]], R, KT)[anc],
                                     logy[anc], data[["sd_anchor"]]))

  list(nll = sum(parts), logy = logy, parts = parts,
       report = c(sd_u = sd_u, phi = phi, rho = rho, sd_d = sd_d,
                  sd_s = sd_s, sd_w = sd_w))
}
