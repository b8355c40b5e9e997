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
//   fine: only their leading part is used.
// An item that TMB's own reading will refuse is left to TMB and its
// messages. Included by vornakite.cpp after TMB.hpp, whose R API and
// getListElement it uses.
#ifndef VORNAKITE_SHAPES_H
#define VORNAKITE_SHAPES_H

#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace shapes {

// The message of the first broken shape; formatting it returns true so that
// a check reads `return f("...", ...)`.
struct fault {
  char msg[512];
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
  for (int k = 0; k < nx; k++)
    if (pi[k] < 0 || pi[k] >= nr || pj[k] < 0 || pj[k] >= nc)
      return f("`%s` holds an entry at 0-based row %d, column %d, outside its "
               "%d x %d dimensions", name, pi[k], pj[k], nr, nc);
  return false;
}

// A buildable triplet sparse matrix must be exactly n x n.
inline bool bad_sparse(fault &f, SEXP x, const char *name, int n) {
  const int *dim = INTEGER(R_do_slot(x, Rf_install("Dim")));
  return (dim[0] != n || dim[1] != n) && not_regions(f, name, dim[0], dim[1], n);
}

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

// Fills f and returns true when a shape is broken.
inline bool broken(fault &f, SEXP data, SEXP parameters) {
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
      bad_sparse(f, getListElement(data, "D"), "D", R) ||
      bad_sparse(f, getListElement(data, "W"), "W", R) ||
      small(f, getListElement(data, "logYanchor"), "logYanchor", R, KT, rk) ||
      small(f, getListElement(data, "anchor"), "anchor", R, KT, rk))
    return true;
  if (short_vector(f, setting(data, parameters, "prior_sd"), "prior_sd", 2,
                   "2 (the sds of the priors on `beta` and `gamma`)") ||
      short_vector(f, setting(data, parameters, "pc_u"), "pc_u", 2, "2 (U and alpha)") ||
      short_vector(f, setting(data, parameters, "pc_d"), "pc_d", 2, "2 (U and alpha)"))
    return true;
  char need_beta[64];
  snprintf(need_beta, sizeof need_beta, "one per row of `logP` (%d)", L);
  if (short_vector(f, param(parameters, "beta"), "beta", L, need_beta) ||
      small(f, param(parameters, "gamma"), "gamma", L, KT, "parents x fine steps") ||
      small(f, param(parameters, "sreg"), "sreg", R, K, "regions x sub-periods") ||
      small(f, param(parameters, "sdyn"), "sdyn", R, KT, rk) ||
      small(f, param(parameters, "u"), "u", R, KT, rk))
    return true;
  return false;
}

} // namespace shapes

#endif // VORNAKITE_SHAPES_H
