# Simulator for the vornakite disaggregation model.
#
# Draws every latent piece of the model (covariate slopes, parent-by-step
# effects, region sub-period effects, the backward random walk and the
# AR(1)-in-time / CAR-in-space field), splits positive region totals by the
# softmax shares of the resulting predictor, aggregates to parent units and
# adds Gaussian noise on the log scale. Shared by the example, the tests and
# the benchmark. Needs only base R, stats and Matrix.
#
# Fine-step column c (0-based) is c = t*K + k: period-major.

vk_simulate <- function(R = 30, L = 4, K = 4, T = 6, anchor_frac = 0.25,
                        seed = 1,
                        sd_u = 0.3, phi = 0.8, rho = 0.9, sd_d = 0.05,
                        sd_s = 0.3, sd_w = 0.1,
                        beta = NULL,
                        sd_anchor = 0.01,
                        prior_sd = c(10, 10),
                        pc_u = c(1, 0.01),
                        pc_d = c(1, 0.01),
                        p_missing = 0,
                        n_neighbours = 4) {
  ## Note: `T` is the number of periods here; TRUE is always spelt out.

  is_count <- function(x, lo) {
    is.numeric(x) && length(x) == 1L && is.finite(x) && x == round(x) && x >= lo
  }
  is_pos <- function(x) is.numeric(x) && length(x) == 1L && is.finite(x) && x > 0
  if (!is_count(R, 2)) stop("'R' must be a whole number >= 2")
  if (!is_count(L, 1) || L > R) stop("'L' must be a whole number in 1..R")
  if (!is_count(K, 1)) stop("'K' must be a whole number >= 1")
  if (!is_count(T, 1)) stop("'T' must be a whole number >= 1")
  if (!is_count(n_neighbours, 1)) stop("'n_neighbours' must be a whole number >= 1")
  for (nm in c("sd_u", "sd_d", "sd_s", "sd_w", "sd_anchor")) {
    if (!is_pos(get(nm))) stop(sprintf("'%s' must be a positive number", nm))
  }
  # The model maps both dependence parameters to 0.99 * invlogit(.).
  for (nm in c("phi", "rho")) {
    v <- get(nm)
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v < 0 || v >= 0.99)
      stop(sprintf("'%s' must lie in [0, 0.99)", nm))
  }
  if (!is.numeric(anchor_frac) || length(anchor_frac) != 1L ||
      !is.finite(anchor_frac) || anchor_frac < 0 || anchor_frac > 1)
    stop("'anchor_frac' must lie in [0, 1]")
  if (!is.numeric(p_missing) || length(p_missing) != 1L ||
      !is.finite(p_missing) || p_missing < 0 || p_missing >= 1)
    stop("'p_missing' must lie in [0, 1)")
  if (!is.null(beta) && (!is.numeric(beta) || length(beta) != L || any(!is.finite(beta))))
    stop("'beta' must be NULL or a finite numeric vector of length L")
  for (nm in c("prior_sd", "pc_u", "pc_d")) {
    v <- get(nm)
    if (!is.numeric(v) || length(v) < 2L) stop(sprintf("'%s' needs two numbers", nm))
  }

  R <- as.integer(R); L <- as.integer(L); K <- as.integer(K); T <- as.integer(T)
  n_nb <- min(as.integer(n_neighbours), R - 1L)
  KT <- K * T
  per <- rep(seq_len(T), each = K)        # period of each fine-step column
  sub <- rep(seq_len(K), times = T)       # sub-period of each fine-step column

  ## Reproducible stream with fixed generators; the caller's state comes back.
  genv <- globalenv()
  if (exists(".Random.seed", envir = genv, inherits = FALSE)) {
    old_seed <- get(".Random.seed", envir = genv, inherits = FALSE)
    on.exit(assign(".Random.seed", old_seed, envir = genv), add = TRUE)
  } else {
    on.exit(if (exists(".Random.seed", envir = genv, inherits = FALSE))
      rm(".Random.seed", envir = genv), add = TRUE)
  }
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")

  # Row-wise log-sum-exp over column blocks, stable for any scale.
  block_lse <- function(M, cols) {
    S <- M[, cols, drop = FALSE]
    m <- apply(S, 1L, max)
    m + log(rowSums(exp(S - m)))
  }

  ## Regions: a jittered grid on the plane.
  nx <- ceiling(sqrt(R))
  cell <- seq_len(R) - 1L
  coords <- cbind(x = cell %% nx + stats::runif(R, -0.35, 0.35),
                  y = cell %/% nx + stats::runif(R, -0.35, 0.35))

  ## Adjacency: k nearest neighbours, symmetrised, so every region has one.
  dist2 <- as.matrix(stats::dist(coords))
  diag(dist2) <- Inf
  nb <- t(apply(dist2, 1L, function(d) order(d)[seq_len(n_nb)]))
  if (n_nb == 1L) nb <- matrix(nb, ncol = 1L)
  Wd <- matrix(0, R, R)
  Wd[cbind(rep(seq_len(R), n_nb), as.vector(nb))] <- 1
  Wd <- pmax(Wd, t(Wd))
  ij <- which(Wd > 0, arr.ind = TRUE)
  W <- Matrix::sparseMatrix(i = ij[, 1], j = ij[, 2], x = 1, dims = c(R, R),
                            repr = "T")
  D <- Matrix::sparseMatrix(i = seq_len(R), j = seq_len(R), x = rowSums(Wd),
                            dims = c(R, R), repr = "T")

  ## Parents: contiguous blocks; columns of the plane by x, split by y.
  ncolb <- max(1L, round(sqrt(L)))
  per_col <- rep(L %/% ncolb, ncolb) + (seq_len(ncolb) <= L %% ncolb)
  # Each column of blocks gets at least as many regions as it has blocks.
  n_col <- per_col + diff(round(cumsum(c(0, per_col)) / L * (R - L)))
  col_id <- rep(seq_len(ncolb), n_col)[rank(coords[, "x"], ties.method = "first")]
  parent <- integer(R)
  first <- cumsum(c(0L, per_col))[-(ncolb + 1L)]
  for (b in seq_len(ncolb)) {
    idx <- which(col_id == b)
    ry <- rank(coords[idx, "y"], ties.method = "first") - 1
    parent[idx] <- first[b] + floor(ry * per_col[b] / length(idx))
  }
  p1 <- parent + 1L                       # 1-based for indexing here
  stopifnot(all(tabulate(p1, L) > 0L))

  ## Field u: AR(1) over all fine steps with CAR innovations, Q = D - rho W.
  Q <- Matrix::forceSymmetric(methods::as(D - rho * W, "CsparseMatrix"))
  U <- Matrix::chol(Q)                    # Q = U'U, so U^{-1} e ~ N(0, Q^{-1})
  E <- matrix(stats::rnorm(R * KT), R, KT)
  X <- as.matrix(Matrix::solve(U, E))
  u <- matrix(0, R, KT)
  u[, 1L] <- sd_u / sqrt(1 - phi^2) * X[, 1L]
  if (KT > 1L) for (c in 2:KT) u[, c] <- phi * u[, c - 1L] + sd_u * X[, c]

  ## Region effects: sreg shared by periods; sdyn walks back from 0.
  sreg <- matrix(stats::rnorm(R * K, 0, sd_s), R, K)
  sdyn <- matrix(0, R, KT)
  if (T > 1L) for (t in (T - 1L):1L) {
    cols <- (t - 1L) * K + seq_len(K)
    sdyn[, cols] <- sdyn[, cols + K] + stats::rnorm(R * K, 0, sd_w)
  }

  ## Parent effects: a seasonal wave per parent plus small noise; slopes.
  amp <- stats::runif(L, 0.3, 1)
  phase <- stats::runif(L, 0, 2 * pi)
  gamma <- amp * cos(outer(phase, 2 * pi * (sub - 1) / K, "+")) +
    matrix(stats::rnorm(L * KT, 0, 0.1), L, KT)
  beta_draw <- stats::rnorm(L, 0, 0.5)
  beta <- if (is.null(beta)) beta_draw else as.numeric(beta)

  ## Covariate and totals: lognormal region sizes times a period trend.
  z <- matrix(stats::rnorm(R * KT), R, KT)
  size <- exp(stats::rnorm(R, log(100), 1))
  trend <- exp(cumsum(c(0, stats::rnorm(T - 1L, 0.03, 0.05))))
  A <- outer(size, trend) * exp(matrix(stats::rnorm(R * T, 0, 0.05), R, T))

  ## Disaggregation: softmax of eta within each period, scaled to A.
  eta <- beta[p1] * z + gamma[p1, , drop = FALSE] + sreg[, sub, drop = FALSE] +
    sdyn + u
  logy <- matrix(0, R, KT)
  for (t in seq_len(T)) {
    cols <- (t - 1L) * K + seq_len(K)
    logy[, cols] <- log(A[, t]) + eta[, cols, drop = FALSE] - block_lse(eta, cols)
  }

  ## Parent series: log of the parent sums, with log-scale noise.
  logAgg <- matrix(0, L, KT)
  for (l in seq_len(L)) {
    Y <- logy[p1 == l, , drop = FALSE]
    m <- apply(Y, 2L, max)
    logAgg[l, ] <- m + log(colSums(exp(sweep(Y, 2L, m))))
  }
  logP <- logAgg + matrix(stats::rnorm(L * KT, 0, sd_d), L, KT)

  ## Anchors: whole rows of a random subset of regions, drawn within each
  ## parent unit (at least one each when anchor_frac > 0): a parent without
  ## anchors leaves its slope and its shares weakly identified.
  anchored <- integer(0)
  for (l in seq_len(L)) {
    members <- which(p1 == l)
    n_l <- if (anchor_frac > 0) max(1L, round(anchor_frac * length(members))) else 0L
    anchored <- c(anchored, members[sample.int(length(members), n_l)])
  }
  anchored <- sort(anchored)
  anchor <- matrix(0, R, KT)
  anchor[anchored, ] <- 1
  logYanchor <- anchor * logy

  ## Optional missing parent entries (drawn last, so the rest is unchanged).
  Pobs <- matrix(1, L, KT)
  if (p_missing > 0) Pobs[stats::runif(L * KT) < p_missing] <- 0

  ## Baseline: each total split by its parent's observed sub-period shares.
  lse_P <- matrix(0, L, T)
  for (t in seq_len(T)) lse_P[, t] <- block_lse(logP, (t - 1L) * K + seq_len(K))
  logy_prop <- log(A[, per, drop = FALSE]) + logP[p1, , drop = FALSE] -
    lse_P[p1, per, drop = FALSE]

  data <- list(
    K = as.double(K),
    A = A,
    z = z,
    parent = as.double(parent),
    logP = logP,
    Pobs = Pobs,
    offset = matrix(0, L, T),
    D = D,
    W = W,
    logYanchor = logYanchor,
    anchor = anchor,
    sd_anchor = as.double(sd_anchor),
    prior_sd = as.double(prior_sd),
    pc_u = as.double(pc_u),
    pc_d = as.double(pc_d)
  )

  # Starting values, in the model's reading order.
  parameters <- list(
    beta = numeric(L),
    gamma = matrix(0, L, KT),
    log_sd_u = 0,
    logit_phi = 0,
    logit_rho = 0,
    log_sd_d = 0,
    log_sd_s = 0,
    sreg = matrix(0, R, K),
    log_sd_w = 0,
    sdyn = matrix(0, R, KT),
    u = matrix(0, R, KT)
  )

  # Truth on the parameter scale (same order), then the derived scalars.
  truth <- list(
    beta = beta,
    gamma = gamma,
    log_sd_u = log(sd_u),
    logit_phi = stats::qlogis(phi / 0.99),
    logit_rho = stats::qlogis(rho / 0.99),
    log_sd_d = log(sd_d),
    log_sd_s = log(sd_s),
    sreg = sreg,
    log_sd_w = log(sd_w),
    sdyn = sdyn,
    u = u,
    sd_u = sd_u, phi = phi, rho = rho, sd_d = sd_d, sd_s = sd_s, sd_w = sd_w,
    logy = logy,
    eta = eta,
    logAgg = logAgg
  )

  list(
    data = data,
    parameters = parameters,
    truth = truth,
    coords = coords,
    logy_prop = logy_prop,
    anchored = anchored,
    dims = c(R = R, L = L, K = K, T = T, KT = KT)
  )
}
