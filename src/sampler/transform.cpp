// Building the transform's table from R's own functions, the calls for the
// values beyond it, and the .Call entries that let R see both.
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include <cfloat>
#include <cmath>

#include "Brannoquil.h"
#include "transform.h"

namespace brannoquil {

namespace {

// qgamma(pnorm(y, lower.tail = FALSE), a, lower.tail = FALSE).
double upper_tail_gamma(double y, double shape) {
  const double p = bqpnorm_(&y, &kStdMean, &kStdSd, &kUpperTail, &kNotLog);
  return bqqgam_(&p, &shape, &kUnitScale, &kUpperTail, &kNotLog);
}

// The transform at a node, in the tail where it keeps its precision.
double node_gamma(double y, double shape) {
  return y > 0.0 ? upper_tail_gamma(y, shape) : exact_gamma(y, shape);
}

// h and its two derivatives at one node, scaled to the pieces' variable t
// (a step of 1/64 in y is a step of 1 in t).
TableNode node_values(int j, double a) {
  const double y = table_node(j);
  const double q = node_gamma(y, a);
  const double h = std::log(q);
  // On the log scale, so that neither density underflows for small q.
  const double log_slope =
      Rf_dnorm4(y, kStdMean, kStdSd, kLog) - Rf_dgamma(q, a, kUnitScale, kLog) - h;
  const double s = std::exp(log_slope);
  const double c = s * (-y - (a - 1.0 - q) * s - s);
  const double step = 1.0 / kNodesPerUnit;
  // A quantile below the smallest normal double has lost its relative
  // precision (or is 0): such nodes stay outside the table.
  const bool usable = q >= DBL_MIN && q <= DBL_MAX && std::isfinite(s) &&
                      s > 0.0 && std::isfinite(c);
  return TableNode{h, s * step, c * step * step, usable};
}

// The quintic that matches value, slope and curvature at both ends of [0, 1].
void fit_piece(const TableNode &a, const TableNode &b, double *c) {
  const double rise = b.h - a.h;
  c[0] = a.h;
  c[1] = a.slope;
  c[2] = 0.5 * a.curvature;
  c[3] = 10.0 * rise - 6.0 * a.slope - 4.0 * b.slope - 1.5 * a.curvature +
         0.5 * b.curvature;
  c[4] = -15.0 * rise + 8.0 * a.slope + 7.0 * b.slope + 1.5 * a.curvature -
         b.curvature;
  c[5] = 6.0 * rise - 3.0 * a.slope - 3.0 * b.slope - 0.5 * a.curvature +
         0.5 * b.curvature;
}

}  // namespace

double exact_gamma(double y, double shape) {
  double v = y, par = shape;  // anam_ only reads them
  return anam_(&v, &par);
}

double gamma_beyond_table(const GammaTable &t, double y) {
  return y > kTableHighest ? upper_tail_gamma(y, t.shape)
                           : exact_gamma(y, t.shape);
}

void clear_gamma_table(GammaTable *t) {
  t->shape = R_NaN;
  t->first = kTableIntervals;
  t->lowest = R_PosInf;
}

// From the top node down, as far as the nodes stay usable: quantiles only
// grow with y, so the usable nodes are those above some y.
namespace {

// Every node of t as node_of(j) gives it, on the team: each is a function
// of its place and the shapes alone, and finite positive shapes keep R's
// calls from warning (threads.h).
template <typename NodeOf>
void compute_nodes(GammaTable *t, int nthreads, const NodeOf &node_of) {
  TableNode *node = t->node;
#ifdef _OPENMP
#pragma omp parallel for num_threads(nthreads) schedule(static) if (nthreads > 1)
#else
  (void)nthreads;
#endif
  for (int j = 0; j < kTableNodes; ++j) node[j] = node_of(j);
}

// The pieces between the nodes, from the top down as far as the nodes can
// be used.
void fit_pieces(GammaTable *t) {
  if (!t->node[kTableIntervals].usable) return;
  for (int j = kTableIntervals - 1; j >= 0; --j) {
    if (!t->node[j].usable) break;
    fit_piece(t->node[j], t->node[j + 1], t->piece[j]);
    t->first = j;
  }
  if (t->first < kTableIntervals) t->lowest = table_node(t->first);
}

// The map's value and derivatives at node j, scaled to the pieces'
// variable t like the transform's, from the node of the current shape's
// table there (log q and its slope h'), which saves the gamma quantile.
TableNode map_node(const TableNode &from, int j, double a, double a_new, double stretch) {
  const double y = table_node(j);
  const double q = std::exp(from.h);
  const double q_new = stretch * q;
  const double y_new = normal_of_gamma(q_new, a_new, y);
  const double h_y = from.slope * kNodesPerUnit;
  const double q_y = q * h_y;
  const double slope = std::exp(std::log(stretch) + Rf_dgamma(q_new, a_new, kUnitScale, kLog) +
                                from.h + std::log(h_y) - Rf_dnorm4(y_new, kStdMean, kStdSd, kLog));
  const double curvature =
      slope * ((a_new - a) * h_y - (stretch - 1.0) * q_y - y + y_new * slope);
  const double step = 1.0 / kNodesPerUnit;
  const bool usable = from.usable && q_new >= DBL_MIN && q_new <= DBL_MAX &&
                      std::isfinite(y_new) && std::isfinite(slope) && slope > 0.0 &&
                      std::isfinite(curvature);
  return TableNode{y_new, slope * step, curvature * step * step, usable};
}

}  // namespace

void build_gamma_table(GammaTable *t, double shape, int nthreads) {
  clear_gamma_table(t);
  t->shape = shape;
  if (!(shape > 0.0 && shape <= DBL_MAX)) return;
  compute_nodes(t, nthreads, [shape](int j) { return node_values(j, shape); });
  fit_pieces(t);
}

double normal_of_gamma(double g, double shape, double y) {
  const int lower = y < 0.0;
  const double log_p = Rf_pgamma(g, shape, kUnitScale, lower, kLog);
  return Rf_qnorm5(log_p, kStdMean, kStdSd, lower, kLog);
}

void build_shape_map(GammaTable *t, const GammaTable &current, double shape_new,
                     double stretch, int nthreads) {
  clear_gamma_table(t);
  const double shape = current.shape;
  if (!(shape > 0.0 && shape <= DBL_MAX && shape_new > 0.0 && shape_new <= DBL_MAX))
    return;
  compute_nodes(t, nthreads, [&](int j) {
    return map_node(current.node[j], j, shape, shape_new, stretch);
  });
  fit_pieces(t);
}

}  // namespace brannoquil

namespace {

enum TransformOutput { kGammaValue = 0, kLogSlope = 1 };

// One table for `shape`, then every y through it (or through anam_).
SEXP transform_values(SEXP y, SEXP shape, bool tabulated, TransformOutput out) {
  using namespace brannoquil;
  const double a = Rf_asReal(shape);
  const R_xlen_t n = XLENGTH(y);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, n));
  const double *in = REAL(y);
  double *res = REAL(result);
  if (!tabulated) {
    for (R_xlen_t i = 0; i < n; ++i) res[i] = exact_gamma(in[i], a);
  } else {
    auto *t = reinterpret_cast<GammaTable *>(R_alloc(1, sizeof(GammaTable)));
    build_gamma_table(t, a);
    for (R_xlen_t i = 0; i < n; ++i)
      res[i] = out == kGammaValue      ? tabulated_gamma(*t, in[i])
               : table_covers(*t, in[i]) ? table_log_slope(*t, in[i])
                                         : NA_REAL;
  }
  UNPROTECT(1);
  return result;
}

}  // namespace

// bq_gamma_values(y, shape, tabulated): gamma values of the double vector y,
// by the table (tabulated TRUE) or by the fixed chain's calls.
extern "C" SEXP bq_gamma_values(SEXP y, SEXP shape, SEXP tabulated) {
  return transform_values(y, shape, Rf_asLogical(tabulated) == TRUE, kGammaValue);
}

// d log G / dy as the table's interpolant gives it; NA where the table does
// not cover y.
extern "C" SEXP bq_gamma_log_slopes(SEXP y, SEXP shape) {
  return transform_values(y, shape, true, kLogSlope);
}

// bq_shape_map_values(y, shape, shape_new, stretch): the centred shape
// move's map of the correlated values y; NA where the map does not cover y.
extern "C" SEXP bq_shape_map_values(SEXP y, SEXP shape, SEXP shape_new, SEXP stretch) {
  using namespace brannoquil;
  const R_xlen_t n = XLENGTH(y);
  auto *tables = reinterpret_cast<GammaTable *>(R_alloc(2, sizeof(GammaTable)));
  GammaTable *t = &tables[1];
  build_gamma_table(&tables[0], Rf_asReal(shape));
  build_shape_map(t, tables[0], Rf_asReal(shape_new), Rf_asReal(stretch));
  SEXP result = PROTECT(Rf_allocVector(REALSXP, n));
  const double *in = REAL(y);
  double *res = REAL(result);
  for (R_xlen_t i = 0; i < n; ++i)
    res[i] = table_covers(*t, in[i]) ? table_value(*t, in[i]) : NA_REAL;
  UNPROTECT(1);
  return result;
}
