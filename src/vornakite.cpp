// vornakite: disaggregation of region period totals into sub-periods.
//
// Regions i = 0..R-1 belong to parent units p(i) in 0..L-1. Each region has a
// total A(i, t) for periods t = 0..T-1; each period has K sub-periods, and the
// fine steps are numbered period by period, c = t*K + k (KT = K*T in all).
//
// Shares. The total of region i in period t is split by softmax shares of
//   eta(i, c) = beta[p(i)] z(i, c) + gamma(p(i), c) + sreg(i, k)
//               + sdyn(i, c) + u(i, c),
//   logy(i, c) = log A(i, t) + eta(i, c) - log sum_k' exp(eta(i, t*K + k')).
//
// Parent fit. For every parent l and fine step c,
//   logAgg(l, c) = log sum exp(logy(i, c)) over i with p(i) = l whose total
//                  A(i, t) is not <= 0 (a NaN total is kept),
//   logAgg(l, c) ~ N(logP(l, c) + offset(l, t), sd_d^2)   where Pobs(l, c) > 0.5,
// and flagged region values are anchors:
//   logYanchor(i, c) ~ N(logy(i, c), sd_anchor^2)          where anchor(i, c) > 0.5.
//
// Random effects and priors.
//   u(., 0)                     ~ N(0, sd_u^2 / (1 - phi^2) Q^-1),
//   u(., c) - phi u(., c - 1)   ~ N(0, sd_u^2 Q^-1),   Q = D - rho W (proper CAR,
//                                 of the symmetric parts of D and W);
//   sreg(i, k)                  ~ N(0, sd_s^2);
//   sdyn(i, c) - sdyn(i, c + K) ~ N(0, sd_w^2), last period sdyn ~ N(0, 0.001^2);
//   beta ~ N(0, prior_sd[0]^2), gamma ~ N(0, prior_sd[1]^2);
//   penalised-complexity priors on sd_u, sd_s, sd_w (pc_u) and sd_d (pc_d),
//   given on the log scale; logit_phi, logit_rho ~ standard logistic, so that
//   phi = 0.99 invlogit(logit_phi) and rho = 0.99 invlogit(logit_rho) are
//   uniform on (0, 0.99) a priori.

#define TMB_LIB_INIT R_init_vornakite
// TMB's routines turn a caught exception into an R error after unwinding;
// catch every standard exception, not only failed allocations. A refusal of
// the inputs (shapes.h) is given as its text alone, as when it is raised
// as R's error; any other exception in TMB's words.
#include <exception>
#include <stdexcept>
namespace shapes {
struct refusal : std::invalid_argument {
  explicit refusal(const char *msg) : std::invalid_argument(msg) {}
};
}
#define TMB_CATCH catch (std::exception & excpt)
#define TMB_ERROR_BAD_ALLOC                                                 \
  do {                                                                      \
    if (dynamic_cast<const shapes::refusal *>(&excpt))                      \
      Rf_error("%s", excpt.what());                                         \
    Rf_error("Caught exception '%s' in function '%s'\n", excpt.what(),      \
             __FUNCTION__);                                                 \
  } while (0)
#include <TMB.hpp>
#include "shapes.h"

// Log density of log_sd when sd = exp(log_sd) has the exponential
// (penalised-complexity) prior with P(sd > U) = alpha; includes the Jacobian.
template <class Type>
Type pc_sd(Type log_sd, Type U, Type alpha)
{
  Type lambda = -log(alpha) / U;
  return log(lambda) - lambda * exp(log_sd) + log_sd;
}

template <class Type>
Type objective_function<Type>::operator()()
{
  // The inputs are checked (shapes.h) before anything is read from them.
  // Every run but one is inside TMB's guard, which turns a caught exception
  // into an R error: the unguarded one is the double pass that counts the
  // parallel regions (index 0) in MakeADFunObject and MakeADGradObject. A
  // guarded double run (index -1) throws, so that its objects are freed; the
  // counting pass and the taped runs raise R's error, as TMB's reading does,
  // since an exception would escape the one and free the live tape of the other.
  // The counting pass comes just before a tape and the taped runs build one,
  // so both are checked for a whole fit.
  bool plain = isDouble<Type>::value && this->current_parallel_region < 0;
  shapes::fault fault;
  if (shapes::broken(fault, this->data, this->parameters, !plain)) {
    // R's error jumps over this object's destructor: release the parameter
    // vector, all that it holds on the heap so far.
    if (!plain) {
      this->theta.resize(0);
      this->thetanames.resize(0);
    }
    shapes::stop(fault, plain);
  }

  // ---- Data -------------------------------------------------------------
  DATA_INTEGER(K);            // sub-periods per period
  DATA_MATRIX(A);             // R x T: period total of each region
  DATA_MATRIX(z);             // R x KT: covariate
  DATA_IVECTOR(parent);       // R: 0-based parent unit of each region
  DATA_MATRIX(logP);          // L x KT: parent-level log series
  DATA_MATRIX(Pobs);          // L x KT: > 0.5 where logP is observed
  DATA_MATRIX(offset);        // L x T: shift of logP per parent and period
  DATA_SPARSE_MATRIX(D);      // R x R: Q = D - rho W
  DATA_SPARSE_MATRIX(W);      // R x R
  DATA_MATRIX(logYanchor);    // R x KT: known region-level log values
  DATA_MATRIX(anchor);        // R x KT: > 0.5 where logYanchor is known
  DATA_SCALAR(sd_anchor);     // sd of the anchor terms
  DATA_VECTOR(prior_sd);      // sd of the priors on beta [0] and gamma [1]
  DATA_VECTOR(pc_u);          // U [0], alpha [1] for sd_u, sd_s, sd_w
  DATA_VECTOR(pc_d);          // U [0], alpha [1] for sd_d

  // ---- Parameters (reading order = layout of the parameter vector) -------
  PARAMETER_VECTOR(beta);     // L: slope of z per parent unit
  PARAMETER_MATRIX(gamma);    // L x KT: parent-by-fine-step effect
  PARAMETER(log_sd_u);        // log innovation sd of u
  PARAMETER(logit_phi);       // AR(1) coefficient of u, logit scale
  PARAMETER(logit_rho);       // spatial dependence of Q, logit scale
  PARAMETER(log_sd_d);        // log sd of the parent terms
  PARAMETER(log_sd_s);        // log sd of sreg
  PARAMETER_MATRIX(sreg);     // R x K: region-by-sub-period effect
  PARAMETER(log_sd_w);        // log step sd of sdyn
  PARAMETER_MATRIX(sdyn);     // R x KT: random walk over periods
  PARAMETER_MATRIX(u);        // R x KT: spatio-temporal field

  int R = A.rows();
  int T = A.cols();
  int KT = K * T;
  int L = logP.rows();

  // ---- Derived scalars ---------------------------------------------------
  Type sd_u = exp(log_sd_u);
  Type sd_d = exp(log_sd_d);
  Type sd_s = exp(log_sd_s);
  Type sd_w = exp(log_sd_w);
  Type phi = Type(0.99) * invlogit(logit_phi);
  Type rho = Type(shapes::rho_max) * invlogit(logit_rho);
  // A plain evaluation factorises Q at its own rho only.
  if (plain) {
    double rho_now = asDouble(rho);
    if (shapes::not_precision(fault, this->data, &rho_now, 1))
      shapes::stop(fault, plain);
  }

  Type nll = 0;

  // ---- Priors on the regression effects and the hyperparameters ----------
  for (int l = 0; l < L; l++)
    nll -= dnorm(beta[l], Type(0), prior_sd[0], true);
  for (int l = 0; l < L; l++)
    for (int c = 0; c < KT; c++)
      nll -= dnorm(gamma(l, c), Type(0), prior_sd[1], true);
  nll -= pc_sd(log_sd_u, pc_u[0], pc_u[1]);
  nll -= pc_sd(log_sd_s, pc_u[0], pc_u[1]);
  nll -= pc_sd(log_sd_w, pc_u[0], pc_u[1]);
  nll -= pc_sd(log_sd_d, pc_d[0], pc_d[1]);
  nll -= dlogis(logit_phi, Type(0), Type(1), true);
  nll -= dlogis(logit_rho, Type(0), Type(1), true);

  // ---- Sub-period effects ------------------------------------------------
  for (int i = 0; i < R; i++)
    for (int k = 0; k < K; k++)
      nll -= dnorm(sreg(i, k), Type(0), sd_s, true);
  // Steps from each period to the next; the last period is held near 0.
  for (int i = 0; i < R; i++)
    for (int t = 0; t < T; t++)
      for (int k = 0; k < K; k++) {
        int c = t * K + k;
        if (t != T - 1)
          nll -= dnorm(sdyn(i, c) - sdyn(i, c + K), Type(0), sd_w, true);
        else
          nll -= dnorm(sdyn(i, c), Type(0), Type(0.001), true);
      }

  // ---- Spatio-temporal field ---------------------------------------------
  // Q from the symmetric parts of D and W, so that the log determinant (one
  // triangle) and the quadratic form (every entry) see one matrix; symmetric
  // D and W are taken as they are. One factorisation of Q per evaluation
  // serves all KT columns; each column is scaled to unit innovation sd and
  // the scaling's log-Jacobian added.
  Eigen::SparseMatrix<Type> Q =
      shapes::symmetric_part(D) - rho * shapes::symmetric_part(W);
  density::GMRF_t<Type> field(Q, 1, true);
  vector<Type> x(R);
  Type s = sqrt(Type(1) - phi * phi);
  for (int i = 0; i < R; i++)
    x[i] = (u(i, 0) * s) / sd_u;
  nll += field(x) + Type(R) * (log_sd_u - log(s));
  for (int c = 1; c < KT; c++) {
    for (int i = 0; i < R; i++)
      x[i] = (u(i, c) - phi * u(i, c - 1)) / sd_u;
    nll += field(x) + Type(R) * log_sd_u;
  }

  // ---- Disaggregation of period totals -----------------------------------
  matrix<Type> logy(R, KT);
  vector<Type> eta(K);
  for (int i = 0; i < R && K >= 1; i++) {
    int p = parent[i];
    for (int t = 0; t < T; t++) {
      for (int k = 0; k < K; k++) {
        int c = t * K + k;
        eta[k] = beta[p] * z(i, c) + gamma(p, c) + sreg(i, k)
                 + sdyn(i, c) + u(i, c);
      }
      // Log normaliser by pairwise log-sum-exp: no exponential overflows.
      Type lse = eta[0];
      for (int k = 1; k < K; k++)
        lse = logspace_add(lse, eta[k]);
      for (int k = 0; k < K; k++)
        logy(i, t * K + k) = (log(A(i, t)) + eta[k]) - lse;
    }
  }

  // ---- Parent aggregation and observation terms --------------------------
  // A region with a total of 0 or less is left out of its parent's aggregate
  // in that period; the first contributing region is copied, later ones are
  // folded in with log-sum-exp.
  matrix<Type> logAgg(L, KT);
  matrix<int> aggSeen(L, KT);
  aggSeen.setZero();
  for (int i = 0; i < R; i++) {
    int l = parent[i];
    for (int c = 0; c < KT; c++) {
      int t = c / K;
      if (asDouble(A(i, t)) <= 0) continue;
      if (aggSeen(l, c) == 0) {
        logAgg(l, c) = logy(i, c);
        aggSeen(l, c) = 1;
      } else {
        logAgg(l, c) = logspace_add(logAgg(l, c), logy(i, c));
      }
    }
  }
  // Observed parent series, shifted per parent and period.
  for (int l = 0; l < L; l++)
    for (int c = 0; c < KT; c++)
      if (asDouble(Pobs(l, c)) > 0.5 && aggSeen(l, c) == 1) {
        Type m = logP(l, c) + offset(l, c / K);
        nll -= dnorm(logAgg(l, c), m, sd_d, true);
      }
  // Anchors pull the model's region values towards the known ones.
  for (int i = 0; i < R; i++)
    for (int c = 0; c < KT; c++)
      if (asDouble(anchor(i, c)) > 0.5)
        nll -= dnorm(logYanchor(i, c), logy(i, c), sd_anchor, true);

  // ---- Reports -----------------------------------------------------------
  REPORT(logy);
  ADREPORT(sd_u);
  ADREPORT(phi);
  ADREPORT(rho);
  ADREPORT(sd_d);
  ADREPORT(sd_s);
  ADREPORT(sd_w);

  return nll;
}
