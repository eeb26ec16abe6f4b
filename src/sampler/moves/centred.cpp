// The centred covariance move: the correlated field y = R^T x stays, so the
// frequencies do not change and the counts drop out of the ratio.  A
// proposal is judged by the Gaussian density of y:
//   -1/2 (|x'|^2 - |x|^2) - columns * (log det R' - log det R),
// with x' = R'^{-T} y.  The ratio needs only |x'|^2 summed over the allele
// columns, which the Gram matrix S = sum of y y^T (built once for all the
// rounds, since y stays) gives for a factorisation and a pass of npop^3,
// instead of a triangular solve per column and proposal.
// Interleaved with the non-centred move (which holds x), each mixes where
// the other is slow.
#include <cmath>
#include <cstring>

#include "Brannoquil.h"
#include "moves.h"

namespace brannoquil {

namespace {

// Parameters a centred move can change are those the covariance alone
// uses: every one but the shape, which comes first.
constexpr int kFirstCentredParameter = kShape + 1;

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

// Columns [first, last) of the upper triangle of S = sum over the used
// allele columns c of y_c y_c^T, each element added from 0.0 in column
// order, four columns of y per pass over S.
void gram_columns(const GeneralChain &g, Index first, Index last) {
  const Index n = g.dims.npop;
  const Square<double> s{g.work.gram, n};
  const double *y = g.y.data;
  const Index *col = g.work.columns;
  const Index alleles = g.work.allele_offset[g.dims.nloc];
  for (Index b = first; b < last; ++b)
    for (Index a = 0; a <= b; ++a) s(a, b) = 0.0;
  Index c = 0;
  for (; c + 4 <= alleles; c += 4) {
    const double *const yc[4] = {y + col[c], y + col[c + 1], y + col[c + 2],
                                 y + col[c + 3]};
    for (Index b = first; b < last; ++b) {
      const double w[4] = {yc[0][b], yc[1][b], yc[2][b], yc[3][b]};
      add_four_products(&s(0, b), 0, b + 1, yc, w);
    }
  }
  for (; c < alleles; ++c) {
    const double *yc = y + col[c];
    for (Index b = first; b < last; ++b)
      for (Index a = 0; a <= b; ++a) s(a, b) += yc[a] * yc[b];
  }
}

// What a pass over one column of S costs beyond its products, in
// products: starting the pass over a short column costs about as much as
// a few of its elements.
constexpr double kGramColumnOverhead = 4.0;

// The first column of part p of `parts` of about equal work: the columns
// before b cost b (b - 1) / 2 + b (1 + overhead), a quadratic in b.
Index gram_part_start(Index n, Index parts, Index p) {
  const double per = 1.0 + kGramColumnOverhead;
  const double total = static_cast<double>(n) * (n - 1) / 2.0 + per * n;
  const double want = total * static_cast<double>(p) / static_cast<double>(parts);
  const double linear = per - 0.5;
  const double b = -linear + std::sqrt(linear * linear + 2.0 * want);
  const Index start = static_cast<Index>(std::lround(b));
  return start < n ? start : n;
}

// S on the team, one part per thread of about equal work: every part
// reads all of y, so more parts only read it more often.  Then its factor
// U (S = U^T U) in place.  Every element is one thread's, added in column
// order, so the bits do not depend on the team.  Returns whether S
// factorised: with fewer allele columns than populations, or a field of
// zeros, it does not.
bool factorised_gram(const GeneralChain &g) {
  const Index n = g.dims.npop;
  const Index parts = g.nthreads > 1 ? static_cast<Index>(g.nthreads) : 1;
  for_each_task(g.nthreads, parts, [&](Index p) {
    gram_columns(g, gram_part_start(n, parts, p), gram_part_start(n, parts, p + 1));
  });
  return factorise(g.work.gram, g.dims.npop) == 0;
}

// Products of a Gram solve (npop^3 / 6) worth a parallel region.
constexpr Index kSharedSolveProducts = 32768;

// |R^{-T} y|^2 summed over the used columns, without the columns: it is
// tr(R^{-T} S R^{-1}) = |R^{-T} U^T|^2, and column j of U^T (row j of U)
// is zero above row j, so its solve starts there.  A pass of npop^3 / 6
// instead of npop^2 / 2 per allele column.  The columns' solves are
// independent, so they share the team, each into its own stretch of the
// workspace's triangle; their squares are then added in column order.
double gram_squared_norm(const GeneralChain &g, const double *factor) {
  const Index n = g.dims.npop;
  const Square<const double> r{factor, n};
  const Square<const double> u{g.work.gram, n};
  double *triangle = g.work.triangle;
  const int nthreads = n * n * n / 6 >= kSharedSolveProducts ? g.nthreads : 1;
  for_each_task(nthreads, n, [&](Index j) {
    // w[i], i >= j, of column j: after the columns before it.
    double *w = triangle + j * n - j * (j - 1) / 2 - j;
    for (Index i = j; i < n; ++i) {
      double s = u(j, i);
      for (Index m = j; m < i; ++m) s -= r(m, i) * w[m];
      w[i] = s / r(i, i);
    }
  });
  double total = 0.0;
  const Index cells = n * (n + 1) / 2;
  for (Index t = 0; t < cells; ++t) total += triangle[t] * triangle[t];
  return total;
}

// |v|^2 over the used allele columns of the allele array v.
double used_squared_norm(const GeneralChain &g, const AlleleArray<const double> &v) {
  const Dims &d = g.dims;
  return sum_over_loci(g, g.nthreads, [&](int l, double &s) {
    for (int k = 0; k < d.nal[l]; ++k)
      for (int i = 0; i < d.npop; ++i) s += v(i, l, k) * v(i, l, k);
  });
}

// x' = R'^{-T} y for every column into the workspace; returns |x'|^2.
double whitened_squared_norm(const GeneralChain &g, const double *factor) {
  solve_all_columns(g, factor, g.y.data, g.work.x_new);
  return used_squared_norm(g, {g.work.x_new, g.dims.npop, g.dims.nloc});
}

// How the rounds come by |x'|^2: from the Gram matrix when it factorised,
// else by solving every column.  Both judge the current state alike.
struct SquaredNorms {
  const GeneralChain &g;
  bool gram;
  double operator()(const double *factor) const {
    return gram ? gram_squared_norm(g, factor)
                : whitened_squared_norm(g, factor);
  }
  double now() const {
    return gram ? gram_squared_norm(g, g.cov.chol) : latent_squared_norm(g);
  }
};

// parprop differs from par only in the parameters the move stepped, so
// copying it whole keeps the others' bits.
void accept_centred(const GeneralChain &g) {
  for (int j = 0; j < g.layout.count(); ++j) g.cov.par[j] = g.cov.parprop[j];
  const std::size_t cells = static_cast<std::size_t>(g.dims.npop) * g.dims.npop;
  std::memcpy(g.cov.chol, g.work.chol_new, sizeof(double) * cells);
}

// Judges the proposal in parprop, which lies within the support, with y
// held, and accepts it or not; returns whether it was accepted.  The
// latent values are left to the caller: y stays, so they follow from the
// last factor.
bool centred_judgement(GeneralChain &g, double log_jacobian, const DrawStream &stream,
                       const SquaredNorms &norms, Whitened *now) {
  const AdaptState &st = g.adapt;
  build_covariance_on_team(g, g.work.chol_new, g.cov.parprop);
  if (factorise(g.work.chol_new, g.dims.npop) != 0) {
    st.header(kFactorFaults) += 1.0;
    return false;
  }
  const Whitened next{norms(g.work.chol_new),
                      sum_log_diagonal(g.work.chol_new, g.dims.npop)};
  const double log_ratio = -0.5 * (next.squared_norm - now->squared_norm) -
                           g.columns * (next.log_det - now->log_det) +
                           log_jacobian;
  const bool accepted = metropolis_accepts(g, log_ratio, stream);
  if (accepted) {
    accept_centred(g);
    *now = next;
  }
  return accepted;
}

// One proposal of parameter p, the iteration's centred move number
// `number`; returns whether it was accepted.  Its draws are named by that
// number, not by p, so that a layout with parameters that are not updated
// (a model of some of the distances) draws as the layout without them.
bool centred_move(GeneralChain &g, int p, int number, int iter, const SquaredNorms &norms,
                  Whitened *now) {
  const DrawStream stream = move_stream(iter, kDrawCentred, number);
  double log_jacobian = 0.0;
  const bool accepted = propose_centred(g, p, stream, &log_jacobian) &&
                        centred_judgement(g, log_jacobian, stream, norms, now);
  record_move(g.adapt, centred_move_index(g.layout.count(), p), accepted, iter,
              g.cfg.warmup);
  return accepted;
}

// One proposal of every updated parameter but the shape, by the joint
// covariance; returns whether it was accepted.
bool joint_centred_move(GeneralChain &g, int round, int iter, const SquaredNorms &norms,
                        Whitened *now) {
  const DrawStream stream = move_stream(iter, kDrawJointCentred, round);
  const double log_jacobian = propose_joint(g, kJointCentred, stream);
  const bool accepted = within_prior(g, g.cov.parprop) &&
                        centred_judgement(g, log_jacobian, stream, norms, now);
  record_proposal(g.adapt.joint_counters(kJointCentred), accepted, iter,
                  g.cfg.warmup);
  return accepted;
}

bool any_centred_parameter(const GeneralChain &g) {
  for (int p = kFirstCentredParameter; p < g.layout.count(); ++p)
    if (g.cov.updpar[p] == kUpdated) return true;
  return false;
}

}  // namespace

bool propose_centred(const GeneralChain &g, int p, const DrawStream &stream,
                     double *log_jacobian) {
  const CovarianceUpdate &u = g.cov;
  for (int j = 0; j < g.layout.count(); ++j) u.parprop[j] = u.par[j];
  *log_jacobian = step_parameter(g, u.parprop, u.par, p,
                                 g.adapt.scale(centred_move_index(g.layout.count(), p)),
                                 stream);
  return within_prior(g, u.parprop);
}

double latent_squared_norm(const GeneralChain &g) {
  return used_squared_norm(g, {g.lat.x.data, g.dims.npop, g.dims.nloc});
}

// The shape with the gamma values held (a move that costs a distribution
// function per element), then rounds of every other updated
// covariance parameter with the correlated values held, then the joint
// rounds once their covariance is estimated.  Since y stays through the
// rounds, x = R^{-T} y is solved once, after them, with the
// last accepted factor: the values each accepted move would have written
// and the next overwritten.
void centred_moves(GeneralChain &g, int iter) {
  if (g.cov.updpar[kShape] == kUpdated)
    for (int m = 0; m < g.cfg.shape_moves; ++m) centred_shape_move(g, iter, m);
  const int joint_rounds = joint_ready(g.adapt) &&
                                   joint_dimension(kJointCentred, g.joint) > 0.0
                               ? g.cfg.joint_rounds
                               : 0;
  if ((g.cfg.centred_rounds <= 0 && joint_rounds <= 0) || !any_centred_parameter(g))
    return;
  const SquaredNorms norms{g, factorised_gram(g)};
  Whitened now{norms.now(), sum_log_diagonal(g.cov.chol, g.dims.npop)};
  bool moved = false;
  int number = 0;
  for (int round = 0; round < g.cfg.centred_rounds; ++round)
    for (int p = kFirstCentredParameter; p < g.layout.count(); ++p)
      if (g.cov.updpar[p] == kUpdated) {
        const bool accepted = centred_move(g, p, number++, iter, norms, &now);
        moved = moved || accepted;
      }
  for (int round = 0; round < joint_rounds; ++round) {
    const bool accepted = joint_centred_move(g, round, iter, norms, &now);
    moved = moved || accepted;
  }
  if (moved) solve_all_columns(g, g.cov.chol, g.y.data, g.lat.x.data);
}

}  // namespace brannoquil
