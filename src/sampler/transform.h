// y -> gamma value: R's calls (exact) or the table.
//
// The transform G = qgamma(pnorm(y), a) is what a chain spends its time
// on: one normal distribution function and one gamma quantile per element,
// about 1 to 3 microseconds together.  For one shape a, the logarithm
// h(y) = log G is smooth in y, and its first two derivatives follow from G
// alone (q = G):
//   h'  = dnorm(y) / (dgamma(q, a) q),
//   h'' = h' (-y - (a - 1 - q) h' - h'),
// so a table of h, h' and h'' at nodes 1/64 apart over [-8, 4], built
// from R's own functions, gives quintic Hermite pieces that reproduce G to
// within 5e-13 (relative) for shapes from 0.005 to 1e5 and 1e-12 down to
// 0.001, at the cost of a polynomial and an exp.  Building it costs 769
// quantiles, so it pays only on data with many elements per change of
// shape.
//
// Above the table (y > 4) the table's transform calls
// qgamma(pnorm(y, lower.tail = FALSE), a, lower.tail = FALSE) rather than
// the fixed chain's qgamma(pnorm(y), a): near 1, pnorm(y) keeps only the
// absolute precision of a double, so the fixed chain's form loses relative
// precision in 1 - p from about y = 5, becomes a staircase in y, and turns
// to +Inf once pnorm(y) rounds to 1 (near y = 8.3), whereas the upper tail
// holds its precision up to about y = 37.  The table's nodes above 0 use
// the same upper-tail form, so the table and the values beyond it are one
// smooth function, within a few 1e-13 of the true transform.  Below the
// table, and wherever its nodes would underflow (tiny shapes, whose
// quantiles fall below the smallest normal double), the fixed chain's
// calls are kept: the lower tail is accurate there, and G is 0 exactly
// where R's quantile is.
//
// Evaluating a built table is pure arithmetic, safe on any thread; the
// calls beyond it are those threads.h allows.  Building calls R: its nodes,
// each a function of its shape alone, may be shared by a team for the
// finite positive shapes that threads.h allows, and are fitted into pieces
// on the calling thread.
#ifndef BRANNOQUIL_TRANSFORM_H
#define BRANNOQUIL_TRANSFORM_H

#include <cmath>

#include "model.h"

namespace brannoquil {

// Arguments of R's distribution functions in the transform: the standard
// normal, the gamma of unit scale, and the tail and log flags.
constexpr double kStdMean = 0.0;
constexpr double kStdSd = 1.0;
constexpr double kUnitScale = 1.0;
constexpr int kLowerTail = 1;
constexpr int kUpperTail = 0;
constexpr int kNotLog = 0;
constexpr int kLog = 1;

constexpr double kTableLowest = -8.0;
constexpr double kTableHighest = 4.0;
constexpr double kNodesPerUnit = 64.0;  // a power of two: nodes are exact
constexpr int kTableIntervals = 768;    // (4 - (-8)) * 64
constexpr int kTableNodes = kTableIntervals + 1;
constexpr int kPieceCoefficients = 6;   // quintic

// What a node gives the pieces beside it: h and its first two derivatives
// (per node spacing), and whether they can be used.
struct TableNode {
  double h;
  double slope;
  double curvature;
  bool usable;
};

// Pieces of h in t = (y - node j) * 64, t in [0, 1]: h = sum c[m] t^m.
struct GammaTable {
  double shape;   // the shape it was built for; NaN before the first build
  int first;      // first interval covered
  double lowest;  // node `first`; +Inf when the table covers nothing
  double piece[kTableIntervals][kPieceCoefficients];
  TableNode node[kTableNodes];  // the last build's nodes
};

// Y position of node j, exact.
inline double table_node(int j) { return kTableLowest + j / kNodesPerUnit; }

inline bool table_covers(const GammaTable &t, double y) {
  return y >= t.lowest && y <= kTableHighest;
}

// The piece that holds y (covered) and y's position on it.
struct TablePoint {
  const double *c;
  double t;
};

inline TablePoint table_point(const GammaTable &t, double y) {
  int j = static_cast<int>((y - kTableLowest) * kNodesPerUnit);
  if (j >= kTableIntervals) j = kTableIntervals - 1;  // y = 4: t = 1
  // The node is exact and y lies within one spacing of it, so the
  // difference loses nothing; rounding y + 8 can put y a hair below its
  // piece, which the polynomial extends smoothly.
  return TablePoint{t.piece[j], (y - table_node(j)) * kNodesPerUnit};
}

// The pieces' value at a covered y: h(y) for the transform's table, y'(y)
// for a shape move's map.
inline double table_value(const GammaTable &t, double y) {
  const TablePoint p = table_point(t, y);
  const double *c = p.c;
  return c[0] + p.t * (c[1] + p.t * (c[2] + p.t * (c[3] + p.t * (c[4] + p.t * c[5]))));
}

// h(y) for a covered y.
inline double table_log_gamma(const GammaTable &t, double y) { return table_value(t, y); }

// h'(y) = d log G / dy for a covered y: the derivative of the interpolant,
// so that a gradient agrees with the values the table gives.
inline double table_log_slope(const GammaTable &t, double y) {
  const TablePoint p = table_point(t, y);
  const double *c = p.c;
  const double per_t =
      c[1] + p.t * (2.0 * c[2] + p.t * (3.0 * c[3] + p.t * (4.0 * c[4] + p.t * 5.0 * c[5])));
  return per_t * kNodesPerUnit;
}

// R's calls for a y the table does not cover (above: the upper tail).
double gamma_beyond_table(const GammaTable &t, double y);

// The table's transform: the table where it covers y, R's calls elsewhere.
inline double tabulated_gamma(const GammaTable &t, double y) {
  return table_covers(t, y) ? std::exp(table_log_gamma(t, y))
                            : gamma_beyond_table(t, y);
}

// The fixed chain's transform, qgamma(pnorm(y), shape), through anam_.
double exact_gamma(double y, double shape);

// Builds the table of `shape` (main thread only: calls R), its nodes on a
// team of `nthreads`.  A shape that is not finite and positive gives a
// table that covers nothing.
void build_gamma_table(GammaTable *t, double shape, int nthreads = 1);

// A table marked as built for no shape.
void clear_gamma_table(GammaTable *t);

// qnorm(pgamma(g, shape)) in the tail of y, the correlated value g came
// from, on the log scale, so that neither tail loses its precision.
double normal_of_gamma(double g, double shape, double y);

// The centred shape move's map from a correlated value y of the current
// table's shape to that of shape_new when its gamma value is stretched by
// `stretch`,
//   y' = qnorm(pgamma(stretch * qgamma(pnorm(y), shape), shape_new)),
// as pieces over the transform's nodes (main thread only: calls R; its
// nodes on a team of `nthreads`).  y' is smooth in y, and its derivatives
// follow from the current table's nodes (q = G(y), h' = d log q/dy, which
// it holds) and q' = stretch q:
//   y'_y   = stretch dgamma(q', shape_new) q_y / dnorm(y'),  q_y = q h',
//   y'_yy  = y'_y ((shape_new - shape) h' - (stretch - 1) q_y - y + y' y'_y),
// so the map holds y' to about 1e-14 where it covers y, for a polynomial
// instead of a gamma distribution function and a normal quantile.  Its
// `shape` is NaN: it is no transform's table.
void build_shape_map(GammaTable *t, const GammaTable &current, double shape_new,
                     double stretch, int nthreads = 1);

// The table held by *t for `shape`, rebuilt only when its shape differs
// (main thread only), on a team of `nthreads`.  A table is a function of
// its shape alone, so rebuilding it at any moment, on any team, changes no
// chain.
inline const GammaTable *table_for(GammaTable *t, double shape, int nthreads = 1) {
  if (!(t->shape == shape)) build_gamma_table(t, shape, nthreads);
  return t;
}

}  // namespace brannoquil

#endif  // BRANNOQUIL_TRANSFORM_H
