// Input checks of the vornakite model, run on the data and parameter lists
// before TMB reads anything from them.
//
// The model's loops index every object by the sizes R, T, K, KT and L, and
// TMB's reading trusts what it is given: a matrix of the wrong storage or a
// sparse matrix with entries outside its dimensions is read, or built, out
// of bounds. So the lists are walked first, in TMB's reading order, and a
// broken input stops with one plain message naming the item instead:
// - types first, so that no length, dimension or slot is looked at before
//   the object's type has passed;
// - the slots of D and W as soon as they are reached, since TMB builds them
//   before it reads any later item;
// - then every shape against the sizes. Objects larger than needed are
//   fine, as only their leading part is used, except where the extra
//   entries of a parameter would be free parameters that enter no term;
// - last, D and W as a precision matrix: a Q = D - rho W that is not
//   positive definite crashes TMB's log determinant.
// An item that TMB's own reading will refuse is left to TMB and its
// messages. Included by vornakite.cpp after TMB.hpp, whose R API and
// getListElement it uses.
#ifndef VORNAKITE_SHAPES_H
#define VORNAKITE_SHAPES_H

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <vector>

namespace shapes {

// The message of the first broken shape; formatting it returns true so that
// a check reads `return f("...", ...)`.
struct fault {
  char msg[1024];
  fault() { msg[0] = '\0'; }
  bool operator()(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    return true;
  }
};

// A parameter as TMB reads it: a mapped one carries its shape as attribute.
inline SEXP param(SEXP parameters, const char *name) {
  SEXP x = getListElement(parameters, name);
  SEXP shape = Rf_getAttrib(x, Rf_install("shape"));
  return Rf_isNull(shape) ? x : shape;
}

// A setting may be given in the parameter list instead of the data list.
inline SEXP setting(SEXP data, SEXP parameters, const char *name) {
  if (!Rf_isNull(getListElement(parameters, name))) return param(parameters, name);
  return getListElement(data, name);
}

inline bool dgT(SEXP x) { return Rf_inherits(x, "dgTMatrix"); }

// A matrix must cover rows x cols unless nothing of it is read.
inline bool small(fault &f, SEXP x, const char *name, int rows, int cols,
                  const char *what) {
  if (rows <= 0 || cols <= 0) return false;
  if (Rf_nrows(x) >= rows && Rf_ncols(x) >= cols) return false;
  return f("`%s` is %d x %d; the model needs at least %d x %d (%s)", name,
           Rf_nrows(x), Rf_ncols(x), rows, cols, what);
}

inline bool short_vector(fault &f, SEXP x, const char *name, int n,
                         const char *what) {
  if (LENGTH(x) >= n) return false;
  return f("`%s` has %d element%s; the model needs %s", name, LENGTH(x),
           LENGTH(x) == 1 ? "" : "s", what);
}

// The slots that TMB's reading of a triplet sparse matrix takes, each of the
// type it assumes.
inline bool bad_slots(fault &f, SEXP x, const char *name) {
  const char *slot[4] = {"i", "j", "x", "Dim"};
  for (int s = 0; s < 4; s++) {
    SEXP sym = Rf_install(slot[s]);
    if (!R_has_slot(x, sym) ||
        TYPEOF(R_do_slot(x, sym)) != (s == 2 ? REALSXP : INTSXP))
      return f("`%s` lacks a valid slot \"%s\"", name, slot[s]);
  }
  return false;
}

// A dimension for a message: R's NA prints as NA.
inline const char *dim_text(char *buf, size_t size, int d) {
  if (d == NA_INTEGER) snprintf(buf, size, "NA");
  else snprintf(buf, size, "%d", d);
  return buf;
}

// A value for a message, non-finite ones as R prints them.
inline const char *num_text(char *buf, size_t size, double v) {
  if (ISNA(v)) snprintf(buf, size, "NA");
  else if (std::isnan(v)) snprintf(buf, size, "NaN");
  else if (std::isinf(v)) snprintf(buf, size, v > 0 ? "Inf" : "-Inf");
  else snprintf(buf, size, "%g", v);
  return buf;
}

// A sparse matrix of nr x nc where the model needs n x n.
inline bool not_regions(fault &f, const char *name, int nr, int nc, int n) {
  char r[16], c[16];
  return f("`%s` is %s x %s; the model needs exactly %d x %d (regions x regions)",
           name, dim_text(r, sizeof r, nr), dim_text(c, sizeof c, nc), n, n);
}

// What TMB's building of a triplet sparse matrix with valid slots relies on:
// two dimensions, neither negative nor NA, index slots covering the values
// and every entry inside the dimensions. TMB writes each (i, j) without a
// test, so this runs as soon as the matrix is reached in reading order; `n`
// is the number of regions, for the message on a negative dimension.
inline bool unbuildable(fault &f, SEXP x, const char *name, int n) {
  SEXP dim = R_do_slot(x, Rf_install("Dim"));
  if (LENGTH(dim) != 2) return f("`%s` has a slot \"Dim\" of length %d", name, LENGTH(dim));
  int nr = INTEGER(dim)[0], nc = INTEGER(dim)[1];
  if (nr < 0 || nc < 0) return not_regions(f, name, nr, nc, n);  // NA is negative too
  SEXP si = R_do_slot(x, Rf_install("i")), sj = R_do_slot(x, Rf_install("j"));
  int nx = LENGTH(R_do_slot(x, Rf_install("x")));
  if (LENGTH(si) < nx || LENGTH(sj) < nx)
    return f("`%s` has %d values in slot \"x\" but %d row and %d column indices",
             name, nx, LENGTH(si), LENGTH(sj));
  const int *pi = INTEGER(si), *pj = INTEGER(sj);
  char r[16], c[16];
  for (int k = 0; k < nx; k++)
    if (pi[k] < 0 || pi[k] >= nr || pj[k] < 0 || pj[k] >= nc)  // NA is negative
      return f("`%s` holds an entry at 0-based row %s, column %s, outside its "
               "%d x %d dimensions", name, dim_text(r, sizeof r, pi[k]),
               dim_text(c, sizeof c, pj[k]), nr, nc);
  // TMB allocates by Dim: a huge one would exhaust memory before a later
  // item is refused.
  return (nr != n || nc != n) && not_regions(f, name, nr, nc, n);
}

// ---- D and W as a precision ------------------------------------------------
// The model's Q = D - rho W is built from the symmetric parts of D and W, so
// that TMB's log determinant (one triangle) and the quadratic form (every
// entry) see one matrix. A pair that differs beyond rounding is still a sign
// of the wrong weights (row-standardised ones, a graph linked one way), and
// is refused. Q must also be positive definite at every rho that is used:
// a failed Cholesky factor in the log determinant crashes sdreport or gives
// values from uninitialised memory. A tape serves a whole fit, so before
// taping Q is tested for every rho the fit can take (Q is affine in rho, so
// the ends of [0, rho_max] are enough; a logit_rho mapped to NA has one
// rho); a plain evaluation, which TMB's front end also runs on the
// parameters before any map is applied, needs it at its own rho only.

// The upper end of rho's range, which the model and the checks share.
const double rho_max = 0.99;

typedef Eigen::SparseMatrix<double> sparse;

// A sparse matrix's values as doubles (data entries are constants).
inline sparse values(const sparse &M) { return M; }
template <class Type>
struct value_of {
  typedef double result_type;
  double operator()(const Type &x) const { return asDouble(x); }
};
template <class Type>
sparse values(const Eigen::SparseMatrix<Type> &M) {
  return M.unaryExpr(value_of<Type>());
}

// Whether compressed A and its transpose At hold the same entries, stored
// zeros included: the common case, checked without a lookup per entry.
inline bool mirrored(const sparse &A, const sparse &At) {
  if (A.nonZeros() != At.nonZeros()) return false;
  for (int j = 0; j <= A.outerSize(); j++)
    if (A.outerIndexPtr()[j] != At.outerIndexPtr()[j]) return false;
  for (int k = 0; k < A.nonZeros(); k++)
    if (A.innerIndexPtr()[k] != At.innerIndexPtr()[k] ||
        !(A.valuePtr()[k] == At.valuePtr()[k]))
      return false;
  return true;
}

// (M + M') / 2, on M's own entries and the mirror of each non-zero entry
// that has none. A symmetric M is returned as it is, and an equal pair kept,
// so nothing changes bitwise, without overflow near the largest doubles and
// without loss at denormals; the others are averaged as a/2 + b/2, alike in
// both orders. Data entries are constants: nothing is recorded on a tape.
template <class Type>
Eigen::SparseMatrix<Type> symmetric_part(const Eigen::SparseMatrix<Type> &M) {
  sparse A = values(M);
  A.makeCompressed();
  sparse At = A.transpose();
  if (mirrored(A, At)) return M;
  std::vector<Eigen::Triplet<Type> > s;
  s.reserve(2 * A.nonZeros());
  for (int j = 0; j < A.outerSize(); j++) {
    sparse::InnerIterator a(A, j), b(At, j);
    while (a || b) {
      if (a && (!b || a.row() < b.row())) {         // (i, j) alone
        s.push_back(Eigen::Triplet<Type>(a.row(), j, Type(a.value() / 2)));
        ++a;
      } else if (!a || b.row() < a.row()) {         // (j, i) alone
        if (b.value() != 0)
          s.push_back(Eigen::Triplet<Type>(b.row(), j, Type(b.value() / 2)));
        ++b;
      } else {
        double x = a.value(), y = b.value();
        s.push_back(Eigen::Triplet<Type>(a.row(), j, Type(x == y ? x : x / 2 + y / 2)));
        ++a;
        ++b;
      }
    }
  }
  Eigen::SparseMatrix<Type> S(M.rows(), M.cols());
  S.setFromTriplets(s.begin(), s.end());
  return S;
}

// The slots of a triplet matrix that has passed `unbuildable`.
struct triplets {
  int dim, n;  // rows (= columns), entries
  const int *i, *j;
  const double *x;
  explicit triplets(SEXP m)
      : dim(INTEGER(R_do_slot(m, Rf_install("Dim")))[0]),
        n(LENGTH(R_do_slot(m, Rf_install("x")))),
        i(INTEGER(R_do_slot(m, Rf_install("i")))),
        j(INTEGER(R_do_slot(m, Rf_install("j")))),
        x(REAL(R_do_slot(m, Rf_install("x")))) {}
};

// Its values, as given.
inline bool not_finite(fault &f, const triplets &t, const char *name) {
  char v[32];
  for (int k = 0; k < t.n; k++)
    if (!std::isfinite(t.x[k]))
      return f("`%s` holds %s at row %d, column %d; the model needs finite "
               "values", name, num_text(v, sizeof v, t.x[k]), t.i[k] + 1, t.j[k] + 1);
  return false;
}

// The same, built as TMB builds it: duplicate triplets summed.
inline sparse built(const triplets &t) {
  std::vector<Eigen::Triplet<double> > e;
  e.reserve(t.n);
  for (int k = 0; k < t.n; k++) e.push_back(Eigen::Triplet<double>(t.i[k], t.j[k], t.x[k]));
  sparse M(t.dim, t.dim);
  M.setFromTriplets(e.begin(), e.end());
  return M;
}

// Whether entry (i, j), 0-based, is a sum of duplicates.
inline bool summed(const triplets &t, int i, int j) {
  int n = 0;
  for (int k = 0; k < t.n && n < 2; k++) n += t.i[k] == i && t.j[k] == j;
  return n > 1;
}

// Finite values in the triplets as given can still sum to Inf.
inline bool sum_overflows(fault &f, const sparse &M, const char *name) {
  char v[32];
  for (int j = 0; j < M.outerSize(); j++)
    for (sparse::InnerIterator e(M, j); e; ++e)
      if (!std::isfinite(e.value()))
        return f("`%s` holds %s at row %d, column %d (duplicate entries "
                 "summed); the model needs finite values", name,
                 num_text(v, sizeof v, e.value()), (int) e.row() + 1, j + 1);
  return false;
}

// Every row of W that has entries sums to 1, to within the rounding of
// weights written with a few digits, and some weight is a fraction: weights
// row-standardised by habit (0/1 weights with one neighbour a row also sum
// to 1).
inline bool row_standardised(const sparse &W) {
  std::vector<double> sum(W.rows(), 0.0);
  std::vector<char> any(W.rows(), 0);
  bool fraction = false;
  for (int j = 0; j < W.outerSize(); j++)
    for (sparse::InnerIterator e(W, j); e; ++e)
      if (e.value() != 0) {
        sum[e.row()] += e.value();
        any[e.row()] = 1;
        fraction = fraction || (e.value() > 0 && e.value() < 1);
      }
  if (!fraction) return false;
  for (int i = 0; i < W.rows(); i++)
    if (any[i] && !(std::fabs(sum[i] - 1) <= 1e-3)) return false;
  return true;
}

// The first pair that is not symmetric in Q_r = D - r W at a tested r.
struct asymmetry {
  int i, j;   // 0-based
  bool in_D;  // D's difference makes it, rather than W's
};

// Entries (i, j) and (j, i) of Q_r may differ by rounding at the pair's
// scale in Q. A precision bounds its entries by its diagonal,
// |Q(i, j)| < sqrt(Q(i, i) Q(j, j)), so the scale is the larger of
// |Q_r(i, j)|, |Q_r(j, i)| and sqrt(q_i q_j), q_i = Q_r(i, i) or 0 where
// that is not positive (such a region is refused anyway). Weights computed
// in two orders differ in their last digits, and an entry of rounding size
// may sit on one side only (a difference of two matrices, a dense matrix
// made sparse); entries of D and W that cancel in Q are no scale of their
// own. The difference is affine in r and the scale concave, so the ends of
// a range cover every r between them. Without an r that is a number, the
// ends of the range are tested, as for a whole fit.
inline bool asymmetric(const sparse &D, const sparse &W, const double *rho, int n,
                       asymmetry *a) {
  static const double ends[2] = {0, rho_max};
  std::vector<double> r;
  for (int k = 0; k < n; k++)
    if (!std::isnan(rho[k])) r.push_back(rho[k]);
  if (r.empty()) r.assign(ends, ends + 2);
  int dim = D.rows();
  // sqrt(q_i) for each r, the root taken apart so that huge diagonals do
  // not overflow in a product
  std::vector<double> root(r.size() * dim);
  for (size_t k = 0; k < r.size(); k++)
    for (int i = 0; i < dim; i++) {
      double q = D.coeff(i, i) - r[k] * W.coeff(i, i);
      root[k * dim + i] = q > 0 ? std::sqrt(q) : 0;
    }
  const sparse *M[2] = {&D, &W};
  for (int m = 0; m < 2; m++)
    for (int j = 0; j < dim; j++)
      for (sparse::InnerIterator e(*M[m], j); e; ++e) {
        int i = e.row();
        if (i == j) continue;
        double dij = D.coeff(i, j), dji = D.coeff(j, i);
        double wij = W.coeff(i, j), wji = W.coeff(j, i);
        double dD = dij - dji, dW = wij - wji;
        if (dD == 0 && dW == 0) continue;
        for (size_t k = 0; k < r.size(); k++) {
          double s = root[k * dim + i] * root[k * dim + j];
          if (std::isnan(s)) s = 0;  // 0 x Inf: that region is refused anyway
          s = std::max(s, std::max(std::fabs(dij - r[k] * wij), std::fabs(dji - r[k] * wji)));
          // an overflowing difference is NaN here, and refused
          if (!(std::fabs(dD - r[k] * dW) <= 1e-12 * s)) {
            a->i = i;
            a->j = j;
            a->in_D = std::fabs(dD) >= r[k] * std::fabs(dW);
            return true;
          }
        }
      }
  return false;
}

// The message on that pair; `mend` ends it.
inline bool not_symmetric(fault &f, const sparse &M, const triplets &t,
                          const char *name, int i, int j, const char *mend) {
  return f("`%s` is not symmetric: row %d, column %d holds %.17g and row %d, "
           "column %d holds %.17g%s; the model needs `D` and `W` symmetric%s",
           name, i + 1, j + 1, M.coeff(i, j), j + 1, i + 1, M.coeff(j, i),
           summed(t, i, j) || summed(t, j, i) ? " (duplicate entries summed)" : "",
           mend);
}

// Q positive definite at this rho, by the sparse Cholesky factorisation
// that TMB's log determinant uses; D and W are the symmetric parts.
inline bool not_definite(fault &f, const sparse &D, const sparse &W, double rho) {
  sparse Q = D - rho * W;
  char vr[32], vq[32], vm[32];
  num_text(vr, sizeof vr, rho);
  for (int i = 0; i < Q.rows(); i++)
    if (!(Q.coeff(i, i) > 0))
      return f("`D` - rho `W` is not positive definite at rho = %s: region %d "
               "has D(%d, %d) - rho W(%d, %d) = %s; every region needs a "
               "positive value there, so a region without neighbours (an "
               "island) needs D(i, i) > 0", vr, i + 1, i + 1, i + 1, i + 1,
               i + 1, num_text(vq, sizeof vq, Q.coeff(i, i)));
  Eigen::SimplicialLLT<sparse> llt(Q);
  // A NaN pivot passes Eigen's test; the log determinant shows it.
  if (llt.info() == Eigen::Success &&
      std::isfinite(llt.matrixL().nestedExpression().diagonal().array().log().sum()))
    return false;
  return f("`D` - rho `W` is not positive definite at rho = %s; the model "
           "needs it positive definite for every rho in [0, %s], or at the "
           "rho of a `logit_rho` fixed by the map", vr,
           num_text(vm, sizeof vm, rho_max));
}

// D and W finite and symmetric, and Q positive definite at each of the n
// values of rho. A NaN rho is left alone: Q is then NaN, and so is the
// objective, without a failed factor; its pairs are judged as for a fit.
inline bool not_precision(fault &f, SEXP data, const double *rho, int n) {
  triplets tD(getListElement(data, "D")), tW(getListElement(data, "W"));
  if (not_finite(f, tD, "D") || not_finite(f, tW, "W")) return true;
  sparse D = built(tD), W = built(tW);
  if (sum_overflows(f, D, "D") || sum_overflows(f, W, "W")) return true;
  // The common case, both equal to their transposes: nothing to judge, and
  // the symmetric parts are D and W themselves.
  sparse Dt = D.transpose(), Wt = W.transpose();
  bool exact = mirrored(D, Dt) && mirrored(W, Wt);
  asymmetry a;
  if (!exact && asymmetric(D, W, rho, n, &a)) {
    if (a.in_D)
      return not_symmetric(f, D, tD, "D", a.i, a.j, ": give both entries of "
                           "each pair of `D` the same value; `D` is most "
                           "often diagonal, the row sums of the weights");
    return not_symmetric(f, W, tW, "W", a.i, a.j, row_standardised(W)
                         ? ". A row-standardised `W` is not symmetric: give the "
                           "symmetric weights, with `D` from their row sums"
                         : ": give both entries of each pair of `W` the same "
                           "value, for example with `(W + t(W)) / 2`, with "
                           "`D` from the row sums of that symmetric `W`");
  }
  if (D.rows() == 0) return false;
  if (!exact) {
    D = symmetric_part(D);
    W = symmetric_part(W);
  }
  for (int r = 0; r < n; r++)
    if (!std::isnan(rho[r]) && not_definite(f, D, W, rho[r])) return true;
  return false;
}

// The rho values a fit can take, as the model maps logit_rho: the fixed one
// when logit_rho is mapped to NA, else the ends of the range.
inline int fit_rhos(SEXP parameters, double *rho) {
  SEXP x = getListElement(parameters, "logit_rho");
  SEXP map = Rf_getAttrib(x, Rf_install("map"));
  if (TYPEOF(map) == INTSXP && LENGTH(map) == 1 && INTEGER(map)[0] < 0) {
    rho[0] = rho_max * (1 / (1 + std::exp(-REAL(param(parameters, "logit_rho"))[0])));
    return 1;
  }
  rho[0] = 0;
  rho[1] = rho_max;
  return 2;
}

// ---- Parameters larger than read -------------------------------------------
// A free parameter (an entry, or a level of the map of a mapped parameter)
// that no read entry uses enters no term: its Hessian is singular, and a fit
// can end at -Inf or NaN reported as converged. The model reads the leading
// rows x cols of each parameter; entries beyond are fine when mapped to NA or
// tied to a level that a read entry has. A map factor can also keep a level
// that no entry has at all (a factor made from a subset keeps its levels).
// `cols` of -1: a vector, of which the leading `rows` elements are read.
inline bool unused(fault &f, SEXP parameters, const char *name, int rows,
                   int cols, const char *what) {
  SEXP x = getListElement(parameters, name), shape = param(parameters, name);
  bool mat = cols >= 0;
  long long nr = mat ? Rf_nrows(shape) : XLENGTH(shape), n = XLENGTH(shape);
  if (!mat) cols = 1;
  if (rows == 0 || cols == 0) rows = cols = 0;
  SEXP map = Rf_getAttrib(x, Rf_install("map"));
  SEXP nlev = Rf_getAttrib(x, Rf_install("nlevels"));
  bool idle = false;  // a free parameter read by no entry
  int none = -1;      // a level of the map that no entry has
  if (Rf_isNull(map)) {
    idle = n > (long long) rows * cols;
  } else if (TYPEOF(map) == INTSXP && XLENGTH(map) == n && TYPEOF(nlev) == INTSXP &&
             LENGTH(nlev) == 1 && INTEGER(nlev)[0] > 0) {
    const int *m = INTEGER(map);
    int nl = INTEGER(nlev)[0];
    std::vector<char> inside(nl, 0), anywhere(nl, 0);
    for (long long k = 0; k < n; k++)
      if (m[k] >= 0 && m[k] < nl) {
        anywhere[m[k]] = 1;
        if (k % nr < rows && k / nr < cols) inside[m[k]] = 1;
      }
    for (int v = 0; v < nl && !idle && none < 0; v++) {
      if (!anywhere[v]) none = v;
      else idle = !inside[v];
    }
  }
  if (none >= 0)
    return f("the map of `%s` has %d levels, and level %d is used by no entry, "
             "so it is a free parameter that enters no term of the objective; "
             "drop the unused levels (droplevels)", name, INTEGER(nlev)[0], none + 1);
  if (!idle) return false;
  const char *tail = Rf_isNull(map)
      ? "the entries beyond it enter no term of the objective; drop them, "
        "or map them to NA"
      : "a level of its map is used by no entry inside it, so it enters no "
        "term of the objective; map the entries outside to NA or to a level "
        "used inside";
  if (mat)
    return f("`%s` is %d x %d, and the model reads %d x %d of it (%s): %s",
             name, Rf_nrows(shape), Rf_ncols(shape), rows, cols, what, tail);
  return f("`%s` has %lld elements, and the model reads %d (%s): %s", name, n,
           rows, what, tail);
}

// The settings, each read as 2 numbers.
const char *const settings[3][2] = {
  {"prior_sd", "the sds of the priors on `beta` and `gamma`"},
  {"pc_u", "U and alpha"}, {"pc_d", "U and alpha"}};

// How TMB reads each item, in reading order: data, settings (looked up in
// the parameter list first), parameters.
enum kind { ONE_NUMBER, DOUBLES, DENSE, TRIPLET };
enum where { IN_DATA, IN_SETTINGS, IN_PARAMETERS };
struct item { const char *name; kind k; where from; };
const item items[] = {
  {"K",          ONE_NUMBER, IN_DATA},       {"A",          DENSE,      IN_DATA},
  {"z",          DENSE,      IN_DATA},       {"parent",     DOUBLES,    IN_DATA},
  {"logP",       DENSE,      IN_DATA},       {"Pobs",       DENSE,      IN_DATA},
  {"offset",     DENSE,      IN_DATA},       {"D",          TRIPLET,    IN_DATA},
  {"W",          TRIPLET,    IN_DATA},       {"logYanchor", DENSE,      IN_DATA},
  {"anchor",     DENSE,      IN_DATA},       {"sd_anchor",  ONE_NUMBER, IN_DATA},
  {"prior_sd",   DOUBLES,    IN_SETTINGS},   {"pc_u",       DOUBLES,    IN_SETTINGS},
  {"pc_d",       DOUBLES,    IN_SETTINGS},   {"beta",       DOUBLES,    IN_PARAMETERS},
  {"gamma",      DENSE,      IN_PARAMETERS}, {"log_sd_u",   ONE_NUMBER, IN_PARAMETERS},
  {"logit_phi",  ONE_NUMBER, IN_PARAMETERS}, {"logit_rho",  ONE_NUMBER, IN_PARAMETERS},
  {"log_sd_d",   ONE_NUMBER, IN_PARAMETERS}, {"log_sd_s",   ONE_NUMBER, IN_PARAMETERS},
  {"sreg",       DENSE,      IN_PARAMETERS}, {"log_sd_w",   ONE_NUMBER, IN_PARAMETERS},
  {"sdyn",       DENSE,      IN_PARAMETERS}, {"u",          DENSE,      IN_PARAMETERS}};

// Walks the items in reading order. Returns true, with f filled, when TMB's
// reading would fail without naming the item, or would build an object out
// of bounds before a later item stops it:
// - its test for a single number asks for the length first, which R refuses
//   for anything but a vector or NULL (an S4 object, an environment, a
//   function, ...);
// - its matrix test passes a dense matrix of any storage, whose doubles R
//   then refuses to give unless it is stored as double;
// - a triplet matrix is built from its slots as they stand.
// The first two get TMB's reading error from here. Sets *unread when TMB
// will refuse an item itself, which is then left to TMB and its messages.
inline bool unreadable(fault &f, SEXP data, SEXP parameters, bool *unread) {
  *unread = false;
  for (const item &it : items) {
    SEXP x = it.from == IN_DATA     ? getListElement(data, it.name)
           : it.from == IN_SETTINGS ? setting(data, parameters, it.name)
                                    : param(parameters, it.name);
    bool ok = false, named = false;
    switch (it.k) {
    case ONE_NUMBER:
      named = !Rf_isNull(x) && !Rf_isVector(x);
      ok = Rf_isReal(x) && XLENGTH(x) == 1;
      break;
    case DOUBLES: ok = Rf_isReal(x); break;
    case DENSE:
      ok = Rf_isMatrix(x);
      named = ok && it.from == IN_DATA && TYPEOF(x) != REALSXP;
      break;
    case TRIPLET:
      ok = dgT(x);
      // A, read before D and W, has passed its test: its rows are the regions.
      if (ok && (bad_slots(f, x, it.name) ||
                 unbuildable(f, x, it.name, Rf_nrows(getListElement(data, "A")))))
        return true;
      break;
    }
    if (named)
      return f("Error when reading the variable: '%s'. Please check data "
               "and parameters.", it.name);
    if (!ok) { *unread = true; return false; }
  }
  return false;
}

// Fills f and returns true when a shape is broken. `taping`: the run builds
// a tape, or is the double pass before one; the parameters then carry their
// map, and D and W are checked for the whole fit.
inline bool broken(fault &f, SEXP data, SEXP parameters, bool taping) {
  // Types first: no length, dimension or slot is looked at before the
  // object's type has passed.
  bool unread;
  if (unreadable(f, data, parameters, &unread)) return true;
  if (unread) return false;

  SEXP A = getListElement(data, "A");
  int R = Rf_nrows(A), T = Rf_ncols(A), L = Rf_nrows(getListElement(data, "logP"));
  double Kd = REAL(getListElement(data, "K"))[0];
  if (std::isnan(Kd)) return f("`K` is not a number");
  if (Kd <= -1 || Kd >= 2147483648.0)
    return f("`K` is %g; the model needs a number of sub-periods per period "
             "from 1 to 2147483647", Kd);
  int K = (int) Kd;
  if (K < 1 && R > 0 && T > 0)
    return f("`K` is %g; the model needs at least 1 sub-period per period", Kd);
  if (R > 0 && T == 0)
    return f("`A` has %d rows but no columns; the model needs at least one period", R);
  if ((long long) K * T > 2147483647LL)
    return f("`K` x periods = %d x %d exceeds 2147483647 fine steps", K, T);
  int KT = K * T;

  SEXP parent = getListElement(data, "parent");
  if (LENGTH(parent) < R)
    return f("`parent` has %d elements; the model needs one per row of `A` (%d)",
             LENGTH(parent), R);
  const double *pp = REAL(parent);
  for (int i = 0; i < R; i++)
    if (!(pp[i] > -1 && pp[i] < L)) {
      if (L == 0)
        return f("`logP` has no rows, so region %d has no parent unit", i + 1);
      if (std::isnan(pp[i]))
        return f("element %d of `parent` is not a number", i + 1);
      return f("element %d of `parent` is %g; the model needs a 0-based parent "
               "unit from 0 to %d (rows of `logP` less 1)", i + 1, pp[i], L - 1);
    }

  const char *rk = "regions x fine steps";
  if (small(f, getListElement(data, "z"), "z", R, KT, rk) ||
      small(f, getListElement(data, "logP"), "logP", L, KT, "parents x fine steps") ||
      small(f, getListElement(data, "Pobs"), "Pobs", L, KT, "parents x fine steps") ||
      small(f, getListElement(data, "offset"), "offset", L, T, "parents x periods") ||
      small(f, getListElement(data, "logYanchor"), "logYanchor", R, KT, rk) ||
      small(f, getListElement(data, "anchor"), "anchor", R, KT, rk))
    return true;
  for (const auto &st : settings) {
    char need[96];
    snprintf(need, sizeof need, "2 (%s)", st[1]);
    if (short_vector(f, setting(data, parameters, st[0]), st[0], 2, need)) return true;
  }
  char need_beta[64];
  snprintf(need_beta, sizeof need_beta, "one per row of `logP` (%d)", L);
  if (short_vector(f, param(parameters, "beta"), "beta", L, need_beta) ||
      small(f, param(parameters, "gamma"), "gamma", L, KT, "parents x fine steps") ||
      small(f, param(parameters, "sreg"), "sreg", R, K, "regions x sub-periods") ||
      small(f, param(parameters, "sdyn"), "sdyn", R, KT, rk) ||
      small(f, param(parameters, "u"), "u", R, KT, rk))
    return true;
  // Extra entries are harmless to a plain evaluation, which TMB's front end
  // runs before it applies the map that may take them away.
  if (!taping) return false;
  if (unused(f, parameters, "beta", L, -1, "one per row of `logP`") ||
      unused(f, parameters, "gamma", L, KT, "parents x fine steps") ||
      unused(f, parameters, "sreg", R, K, "regions x sub-periods") ||
      unused(f, parameters, "sdyn", R, KT, rk) ||
      unused(f, parameters, "u", R, KT, rk))
    return true;
  for (const item &it : items)  // the scalar parameters
    if (it.from == IN_PARAMETERS && it.k == ONE_NUMBER &&
        unused(f, parameters, it.name, 1, -1, "one number"))
      return true;
  for (const auto &st : settings)  // settings given in the parameter list
    if (!Rf_isNull(getListElement(parameters, st[0])) &&
        unused(f, parameters, st[0], 2, -1, st[1]))
      return true;
  double rho[2];
  int n = fit_rhos(parameters, rho);
  return not_precision(f, data, rho, n);
}

// Stops the run with f's message. A guarded double run (parallel-region
// index -1) throws, so that its objects are freed; the others raise R's
// error, as TMB's reading does. `refusal` is declared before TMB.hpp, whose
// guard gives its text alone.
inline void stop(const fault &f, bool guarded) {
  if (guarded) throw refusal(f.msg);
  Rf_error("%s", f.msg);
}

} // namespace shapes

#endif // VORNAKITE_SHAPES_H
