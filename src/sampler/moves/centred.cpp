// The centred covariance move: the correlated field y = R^T x stays, so the
// frequencies do not change and the counts drop out of the ratio.  A
// proposal needs one factorisation and one triangular solve per allele
// column, x' = R'^{-T} y, and is judged by the Gaussian density of y:
//   -1/2 (|x'|^2 - |x|^2) - columns * (log det R' - log det R).
// Interleaved with the non-centred move (which holds x), each mixes where
// the other is slow.
#include <cmath>
#include <cstring>

#include "Brannoquil.h"
#include "moves.h"

namespace brannoquil {

namespace {

constexpr double kZero = 0.0;
constexpr double kOne = 1.0;

// Parameters a centred move can change: those the covariance alone uses.
constexpr int kCentredParameters[] = {kScale1, kScale2, kPower, kNugget};

double sum_log_diagonal(const double *factor, int npop) {
  const Square<const double> r{factor, npop};
  double s = 0.0;
  for (Index i = 0; i < npop; ++i) s += std::log(r(i, i));
  return s;
}

// What the chain's current latent field and factor give the ratio.
struct Whitened {
  double squared_norm;
  double log_det;
};

// x' = R'^{-T} y for every column into the workspace; returns |x'|^2.
double whiten(const GeneralChain &g, const double *factor) {
  const Dims &d = g.dims;
  const Square<const double> r{factor, d.npop};
  const AlleleArray<double> xn{g.work.x_new, d.npop, d.nloc};
  double s = 0.0;
  for (int l = 0; l < d.nloc; ++l)
    for (int k = 0; k < d.nal[l]; ++k) {
      solve_transposed(r, &g.y(0, l, k), &xn(0, l, k));
      for (int i = 0; i < d.npop; ++i) s += xn(i, l, k) * xn(i, l, k);
    }
  return s;
}

void accept_centred(const GeneralChain &g, int p) {
  const Dims &d = g.dims;
  g.cov.par[p] = g.cov.parprop[p];
  std::memcpy(g.cov.chol, g.work.chol_new,
              sizeof(double) * static_cast<std::size_t>(d.npop) * d.npop);
  const AlleleArray<double> xn{g.work.x_new, d.npop, d.nloc};
  for (int l = 0; l < d.nloc; ++l) copy_locus(d, g.lat.x, xn, l);
}

void centred_move(GeneralChain &g, int p, int iter, Whitened *now) {
  const CovarianceUpdate &u = g.cov;
  const AdaptState &st = g.adapt;
  const int move = kCentredMoves + p;
  double log_jacobian = 0.0;
  if (!propose_centred(g, p, &log_jacobian))
    return record_move(st, move, false, iter, g.cfg.warmup);
  build_covariance(g.work.chol_new, g.dist1, g.dist2, g.dims.npop, u.parprop,
                   u.modtype);
  if (factorise(g.work.chol_new, g.dims.npop) != 0) {
    st.header(kFactorFaults) += 1.0;
    return record_move(st, move, false, iter, g.cfg.warmup);
  }
  const Whitened next{whiten(g, g.work.chol_new),
                      sum_log_diagonal(g.work.chol_new, g.dims.npop)};
  const double log_ratio = -0.5 * (next.squared_norm - now->squared_norm) -
                           g.columns * (next.log_det - now->log_det) +
                           log_jacobian;
  const double uniform = bqrunif_(&kZero, &kOne);
  if (faulty_ratio(log_ratio)) {
    st.header(kRatioFaults) += 1.0;
    return record_move(st, move, false, iter, g.cfg.warmup);
  }
  const bool accepted = acceptance_probability(log_ratio) >= uniform;
  if (accepted) {
    accept_centred(g, p);
    *now = next;
  }
  record_move(st, move, accepted, iter, g.cfg.warmup);
}

}  // namespace

bool propose_centred(const GeneralChain &g, int p, double *log_jacobian) {
  const CovarianceUpdate &u = g.cov;
  for (int j = 0; j < kNpar; ++j) u.parprop[j] = u.par[j];
  *log_jacobian = step_parameter(u.parprop, u.par, p,
                                 g.adapt.scale(kCentredMoves + p),
                                 g.cfg.log_scale);
  return within_support(u.parprop, u.upper);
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

double latent_squared_norm(const GeneralChain &g) {
  const Dims &d = g.dims;
  double s = 0.0;
  for (int l = 0; l < d.nloc; ++l)
    for (int k = 0; k < d.nal[l]; ++k)
      for (int i = 0; i < d.npop; ++i) s += g.lat.x(i, l, k) * g.lat.x(i, l, k);
  return s;
}

// The shape with the gamma values held (a move that costs a distribution
// function per element), then rounds of every other updated
// covariance parameter with the correlated values held.
void centred_moves(GeneralChain &g, int iter) {
  if (g.cov.updpar[kShape] == kUpdated)
    for (int m = 0; m < g.cfg.shape_moves; ++m) centred_shape_move(g, iter);
  Whitened now{latent_squared_norm(g),
               sum_log_diagonal(g.cov.chol, g.dims.npop)};
  for (int round = 0; round < g.cfg.centred_rounds; ++round)
    for (int p : kCentredParameters)
      if (g.cov.updpar[p] == kUpdated) centred_move(g, p, iter, &now);
}

}  // namespace brannoquil
