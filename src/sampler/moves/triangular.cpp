// Products and solves with the factor R of the covariance, for the general
// sampler: Y = R^T X, R v and R^T v = y, one allele column of npop values
// at a time or several together.  Each row of a product or solve is one
// chain of dependent additions; running independent rows or columns side
// by side, over contiguous memory, hides the adder's latency, which
// otherwise costs several cycles per term at a few dozen populations and
// more.  Every row keeps the operations, and their order, of the plain
// row-by-row form (correlate_row, solve_transposed): only the operand
// order within a product or sum is left to the compiler, which can matter
// only for the NaN that two NaNs give.
#include <cmath>

#include "moves.h"

namespace brannoquil {

namespace {

constexpr Index kColumnsAtOnce = 4;

// Allele columns one task of a threaded solve takes: a few dozen solves
// outweigh handing out the task.
constexpr Index kColumnsPerTask = 64;

// Four columns at once, each with solve_transposed's operations.
void solve_four_transposed(const Square<const double> &r,
                           const double *const y[kColumnsAtOnce],
                           double *const v[kColumnsAtOnce]) {
  double *v0 = v[0], *v1 = v[1], *v2 = v[2], *v3 = v[3];
  for (Index i = 0; i < r.n; ++i) {
    const double *ri = &r(0, i);
    double s0 = y[0][i], s1 = y[1][i], s2 = y[2][i], s3 = y[3][i];
    for (Index m = 0; m < i; ++m) {
      const double rm = ri[m];
      s0 -= rm * v0[m];
      s1 -= rm * v1[m];
      s2 -= rm * v2[m];
      s3 -= rm * v3[m];
    }
    const double d = ri[i];
    v0[i] = s0 / d;
    v1[i] = s1 / d;
    v2[i] = s2 / d;
    v3[i] = s3 / d;
  }
}

}  // namespace

void transpose_factor(const Square<const double> &r, double *lower) {
  const Square<double> t{lower, r.n};
  for (Index i = 0; i < r.n; ++i)
    for (Index m = 0; m <= i; ++m) t(i, m) = r(m, i);
}

void correlate_transposed(const Square<const double> &r,
                          const Square<const double> &lower,
                          const double *x, double *y) {
  const Index n = r.n;
  if (n == 0) return;
  // A lone product in row 0, as correlate_rows makes it: 0.0 + (-0.0)
  // would lose the sign.
  y[0] = r(0, 0) * x[0];
  for (Index i = 1; i < n; ++i) y[i] = 0.0;
  for (Index i = 1; i < n; ++i) y[i] += lower(i, 0) * x[0];
  Index m = 1;
  for (; m + kColumnsAtOnce <= n; m += kColumnsAtOnce) {
    const double *const c[kColumnsAtOnce] = {&lower(0, m), &lower(0, m + 1),
                                             &lower(0, m + 2), &lower(0, m + 3)};
    // Rows m .. m+2 lie on the triangle's edge: fewer than four terms.
    for (Index i = m; i < m + 3; ++i)
      for (Index j = 0; j <= i - m; ++j) y[i] += c[j][i] * x[m + j];
    add_four_products(y, m + 3, n, c, &x[m]);
  }
  for (; m < n; ++m) {
    const double *c = &lower(0, m);
    const double xm = x[m];
    for (Index i = m; i < n; ++i) y[i] += c[i] * xm;
  }
  for (Index i = 1; i < n; ++i)
    if (std::isnan(y[i])) correlate_rows(r, x, y, i, i + 1);
}

void correlate_construction(const Construction &c, int l, int k, int npop) {
  const double *x = &c.latent(0, l, k);
  double *y = &c.correlated(0, l, k);
  if (c.transposed == nullptr)
    correlate_column(c.factor, x, y, npop);
  else
    correlate_transposed(c.factor, Square<const double>{c.transposed, npop}, x, y);
}

void multiply_factor(const Square<const double> &r, const double *v,
                     double *out) {
  const Index n = r.n;
  for (Index m = 0; m < n; ++m) out[m] = 0.0;
  Index i = 0;
  for (; i + kColumnsAtOnce <= n; i += kColumnsAtOnce) {
    const double *const c[kColumnsAtOnce] = {&r(0, i), &r(0, i + 1),
                                             &r(0, i + 2), &r(0, i + 3)};
    add_four_products(out, 0, i + 1, c, &v[i]);
    // Rows i+1 .. i+3 lie on the triangle's edge: fewer than four terms.
    for (Index m = i + 1; m < i + kColumnsAtOnce; ++m)
      for (Index j = m - i; j < kColumnsAtOnce; ++j) out[m] += c[j][m] * v[i + j];
  }
  for (; i < n; ++i) {
    const double *ri = &r(0, i);
    const double vi = v[i];
    for (Index m = 0; m <= i; ++m) out[m] += ri[m] * vi;
  }
}

// Forwards: row i needs the rows before it.
void solve_transposed(const Square<const double> &r, const double *y,
                      double *v) {
  for (Index i = 0; i < r.n; ++i) {
    double s = y[i];
    for (Index m = 0; m < i; ++m) s -= r(m, i) * v[m];
    v[i] = s / r(i, i);
  }
}

void solve_columns(const Square<const double> &r, const double *y, double *v,
                   const Index *columns, Index count) {
  Index c = 0;
  for (; c + kColumnsAtOnce <= count; c += kColumnsAtOnce) {
    const double *yc[kColumnsAtOnce];
    double *vc[kColumnsAtOnce];
    for (Index j = 0; j < kColumnsAtOnce; ++j) {
      yc[j] = y + columns[c + j];
      vc[j] = v + columns[c + j];
    }
    solve_four_transposed(r, yc, vc);
  }
  for (; c < count; ++c) solve_transposed(r, y + columns[c], v + columns[c]);
}

void solve_all_columns(const GeneralChain &g, const double *factor,
                       const double *y, double *v) {
  const Square<const double> r{factor, g.dims.npop};
  const Index alleles = g.work.allele_offset[g.dims.nloc];
  const Index tasks = (alleles + kColumnsPerTask - 1) / kColumnsPerTask;
  for_each_task(g.nthreads, tasks, [&](Index t) {
    const Index first = t * kColumnsPerTask;
    const Index count = first + kColumnsPerTask <= alleles ? kColumnsPerTask
                                                           : alleles - first;
    solve_columns(r, y, v, g.work.columns + first, count);
  });
}

}  // namespace brannoquil
