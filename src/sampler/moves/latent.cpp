// Latent-field moves, locus by locus: a proposal for the whole block
// x(., l, .) (with random-walk steps of 0.01 and the original rule, the
// fixed chain's latent update), or one allele column x(., l, k) at a time.
// Either kind is a random walk or a Crank-Nicolson proposal
// x' = sqrt(1 - b^2) x + b xi, which keeps the standard normal prior of x,
// so that its ratio holds the counts alone.
//
// A locus's proposals depend on nothing outside the locus, and the number
// of its draws never depends on what is accepted, so a locus can move as
// soon as its draws are taken, in any order, or at once.  From R's
// generator every draw of a sweep is taken on the calling thread, in the
// order a locus-by-locus sweep takes them; from the counter-based one each
// locus draws its own, named by the locus and their places, on the thread
// that moves it.
#include <cmath>

#include "Brannoquil.h"
#include "draws.h"
#include "moves.h"

namespace brannoquil {

namespace {

constexpr double kZero = 0.0;
constexpr double kOne = 1.0;

int latent_move(const GeneralChain &g, int l) {
  return latent_move_index(g.layout.count(), l);
}

// Standard deviation of a locus's drawn steps: the walk's scale, or 1 for
// the Crank-Nicolson innovation (scaled by b when used).
double step_sd(const GeneralChain &g, int l) {
  return g.cfg.latent_kind == kCrankNicolson ? 1.0
                                             : g.adapt.scale(latent_move(g, l));
}

Index element_offset(const GeneralChain &g, int l) {
  return static_cast<Index>(g.dims.npop) * g.work.allele_offset[l];
}

// How a sweep takes its draws from R's generator: a normal step is
// rnorm(0, sd), or only its uniforms, for the locus's thread to finish
// (see draws.h); the places of the draws play no part.
struct RStreamDraws {
  bool split;
  double step(Index /*place*/, double sd) {
    return split ? normal_draw_uniforms() : bqrnorm_(&kZero, &sd);
  }
  double uniform(int /*column*/) { return bqrunif_(&kZero, &kOne); }
};

// The draws of locus l at global iteration `iter` from the counter-based
// generator: step j is draw j of the locus's stream of steps, the
// acceptance uniform of column k (0 for a whole locus) draw k of its
// stream of uniforms.
class CounterDraws {
 public:
  CounterDraws(const GeneralChain &g, int iter, int l)
      : steps_(move_stream(iter, kDrawLatentStep, l), g.draws.key),
        uniforms_(move_stream(iter, kDrawLatentAcceptance, l)),
        key_(g.draws.key) {}
  double step(Index place, double sd) {
    return kZero + sd * standard_normal_quantile(
                            steps_.uniform(static_cast<std::uint32_t>(place)));
  }
  double uniform(int column) {
    return stream_uniform(uniforms_, static_cast<std::uint32_t>(column), key_);
  }

 private:
  StreamReader steps_;
  DrawStream uniforms_;
  PhiloxKey key_;
};

// A locus's draws: its steps (population outer, allele inner), then its
// one uniform.
template <typename Draws>
void draw_locus_block(const GeneralChain &g, int l, Draws &draw) {
  const double sd = step_sd(g, l);
  double *step = g.work.steps + element_offset(g, l);
  const int nal = g.dims.nal[l];
  for (int i = 0; i < g.dims.npop; ++i)
    for (int k = 0; k < nal; ++k) {
      const Index j = static_cast<Index>(i) * nal + k;
      step[j] = draw.step(j, sd);
    }
  g.work.uniforms[g.work.allele_offset[l]] = draw.uniform(0);
}

// A locus's draws column by column: each column's steps, then its uniform.
template <typename Draws>
void draw_locus_columns(const GeneralChain &g, int l, Draws &draw) {
  const double sd = step_sd(g, l);
  double *step = g.work.steps + element_offset(g, l);
  const int npop = g.dims.npop;
  for (int k = 0; k < g.dims.nal[l]; ++k) {
    for (int i = 0; i < npop; ++i) {
      const Index j = static_cast<Index>(k) * npop + i;
      step[j] = draw.step(j, sd);
    }
    g.work.uniforms[g.work.allele_offset[l] + k] = draw.uniform(k);
  }
}

template <typename Draws>
void draw_locus(const GeneralChain &g, int l, Draws &draw) {
  if (g.cfg.latent_block == kColumnBlock) draw_locus_columns(g, l, draw);
  else draw_locus_block(g, l, draw);
}

// Turns a locus's split draws into its steps.
void finish_locus_steps(const GeneralChain &g, int l) {
  const double sd = step_sd(g, l);
  double *step = g.work.steps + element_offset(g, l);
  const Index n = static_cast<Index>(g.dims.npop) * g.dims.nal[l];
  for (Index j = 0; j < n; ++j) step[j] = normal_from_uniforms(step[j], sd);
}

// Whether this sweep's steps can be split: on a team, with R's inversion,
// and every locus's rnorm one that draws.
bool split_steps(const GeneralChain &g, int nthreads) {
  if (nthreads <= 1 || !g.normals_by_inversion) return false;
  for (int l = 0; l < g.dims.nloc; ++l)
    if (!splittable_sd(step_sd(g, l))) return false;
  return true;
}

// The proposed value of one latent element from its drawn step.
struct LatentProposal {
  LatentKind kind;
  double keep;  // sqrt(1 - b^2) for Crank-Nicolson
  double b;
  double operator()(double x, double step) const {
    return kind == kCrankNicolson ? keep * x + b * step : x + step;
  }
};

LatentProposal latent_proposal(const GeneralChain &g, int l) {
  const double b = g.adapt.scale(latent_move(g, l));
  return LatentProposal{g.cfg.latent_kind, std::sqrt(1.0 - b * b), b};
}

// Locus l's count terms alone: the Crank-Nicolson ratio.
double latent_count_ratio(const LatentUpdate &u, int l) {
  double s = 0.0;
  for (int i = 0; i < u.dims.npop; ++i)
    for (int k = 0; k < u.dims.nal[l]; ++k) s = s + latent_count_term(u, i, l, k);
  return s;
}

// One proposal of the whole block of locus l; returns whether it was
// accepted, and counts the gamma sums that could not be normalised.
bool locus_block_move(const GeneralChain &g, int l, double *faults) {
  const LatentUpdate &u = g.lat;
  const Dims &d = g.dims;
  const int nal = d.nal[l];
  const LatentProposal propose = latent_proposal(g, l);
  const double *step = g.work.steps + element_offset(g, l);
  for (int i = 0; i < d.npop; ++i)
    for (int k = 0; k < nal; ++k)
      u.xprop(i, l, k) = propose(u.x(i, l, k), step[i * nal + k]);
  const Construction &c = u.proposal;
  const double bad = construct_locus(d, c, l);
  *faults += bad;
  const double log_ratio = g.cfg.latent_kind == kCrankNicolson
                               ? latent_count_ratio(u, l)
                               : latent_log_ratio(u, l);
  if (g.cfg.reject_faults && (bad > 0.0 || faulty_ratio(log_ratio)))
    return false;
  const double uniform = g.work.uniforms[g.work.allele_offset[l]];
  if (!latent_ratio_accepts(u, log_ratio, uniform)) return false;
  accept_latent_locus(u, l);
  copy_locus(d, g.y, c.correlated, l);
  copy_locus(d, g.gam, c.gamma, l);
  return true;
}

// Gamma sums of every population at locus l, with column k taken from
// `column` unless it is null, each added from 0.0 in allele order.  All
// populations advance together: their sums are independent chains.
void locus_sums(const GeneralChain &g, int l, int k, const double *column,
                double *sums) {
  const int npop = g.dims.npop;
  for (int i = 0; i < npop; ++i) sums[i] = 0.0;
  for (int j = 0; j < g.dims.nal[l]; ++j) {
    const double *gam = column != nullptr && j == k ? column : &g.gam(0, l, j);
    BRANNOQUIL_ELEMENTWISE
    for (int i = 0; i < npop; ++i) sums[i] += gam[i];
  }
}

// Frequencies of locus l from its gamma values and sums.
void locus_frequencies(const GeneralChain &g, int l, const double *sums) {
  for (int j = 0; j < g.dims.nal[l]; ++j)
    for (int i = 0; i < g.dims.npop; ++i)
      g.lat.f(i, l, j) = g.gam(i, l, j) / sums[i];
}

constexpr double kHalfLogTwoPi = 0.91893853320467274178;

// dG/dy of one element, also divided by G.
struct TransformSlope {
  double relative;  // d log G / dy
  double absolute;  // dG / dy
};

// From the table where it covers y: the derivative of its interpolant,
// which needs no density.  Elsewhere dnorm(y) / dgamma(G, a), through
// logarithms, with log_gamma_a = lgamma(a).
TransformSlope transform_slope(const GammaTable *table, double y, double gam,
                               double a, double log_gamma_a) {
  if (table != kRCalls && table_covers(*table, y)) {
    const double s = table_log_slope(*table, y);
    return TransformSlope{s, gam * s};
  }
  const double log_g = std::log(gam);
  // log dnorm(y) - log dgamma(G, a)
  const double log_slope =
      -0.5 * y * y - kHalfLogTwoPi - ((a - 1.0) * log_g - gam - log_gamma_a);
  return TransformSlope{std::exp(log_slope - log_g), std::exp(log_slope)};
}

// Gradient of the log posterior with respect to column k of locus l's
// latent values x, at correlated values y, gamma values gam and gamma sums
// `sums` (of that column and locus): R times the gradient with respect to
// y, whose element i is
//   (z_i / G_i - n_i / S_i) dG_i/dy_i,
// minus x, the gradient of the standard normal prior.  The transform's
// slope is a function of the state alone, so both directions of a move
// see the same one.  `v` is scratch; log_gamma_a is lgamma of the shape.
void column_gradient(const GeneralChain &g, int l, int k, double log_gamma_a,
                     const double *x, const double *y, const double *gam,
                     const double *sums, double *v, double *grad) {
  const int npop = g.dims.npop;
  const double a = g.cov.par[kShape];
  const GammaTable *table = g.lat.proposal.table;
  const double *copies = g.work.copies + static_cast<Index>(l) * npop;
  const int *counts = &g.lat.z(0, l, k);
  for (int i = 0; i < npop; ++i) {
    const TransformSlope slope = transform_slope(table, y[i], gam[i], a, log_gamma_a);
    const double z = static_cast<double>(counts[i]);
    double d = 0.0;
    if (z > 0.0) d += z * slope.relative;
    if (copies[i] > 0.0) d -= copies[i] / sums[i] * slope.absolute;
    v[i] = d;
  }
  multiply_factor(Square<const double>{g.cov.chol, npop}, v, grad);
  for (int m = 0; m < npop; ++m) grad[m] -= x[m];
}

// The drift (h/2) grad, h = sd^2, shortened where needed to the length of
// a typical step, sd sqrt(n): where gamma values are tiny the gradient can
// be huge, and an untruncated drift would throw every proposal far out.
// Any drift that depends on the current state alone keeps the move exact,
// as long as both directions use it.
double drift_factor(const double *grad, double sd, int n) {
  double norm2 = 0.0;
  for (int i = 0; i < n; ++i) norm2 += grad[i] * grad[i];
  const double drift = 0.5 * sd * sd * std::sqrt(norm2);
  const double longest = sd * std::sqrt(static_cast<double>(n));
  const double f = 0.5 * sd * sd;
  return drift > longest ? f * longest / drift : f;
}

// log q(to | from) of a Langevin proposal from `from` with gradient
// grad_from and its drift factor, up to the constant both directions share.
double langevin_log_density(const double *to, const double *from,
                            const double *grad_from, double factor, double sd,
                            int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) {
    const double e = to[i] - from[i] - factor * grad_from[i];
    s += e * e;
  }
  return -s / (2.0 * sd * sd);
}

// One proposal of column k of locus l.  Only that column's gamma values
// change, so a population's log-likelihood changes by
//   z_k log(g'_k / g_k) - n log(sum' / sum)
// with n its allele copies at the locus.
bool column_move(const GeneralChain &g, int l, int k, double log_gamma_a,
                 double *faults) {
  const LatentUpdate &u = g.lat;
  const int npop = g.dims.npop;
  const Index row = static_cast<Index>(l) * npop;
  double *sums = g.work.sums + row;
  double *sums_new = g.work.sums_new + row;
  const double *copies = g.work.copies + row;
  const LatentProposal propose = latent_proposal(g, l);
  const double *step = g.work.steps + element_offset(g, l) + k * npop;
  const Construction &c = u.proposal;
  const bool langevin = g.cfg.latent_kind == kLangevin;
  double *v = g.work.gradients + 3 * row;
  double *grad = v + npop;
  double *grad_new = grad + npop;
  const double sd = step_sd(g, l);
  double factor = 0.0;
  if (langevin) {
    column_gradient(g, l, k, log_gamma_a, &u.x(0, l, k), &g.y(0, l, k),
                    &g.gam(0, l, k), sums, v, grad);
    factor = drift_factor(grad, sd, npop);
    for (int i = 0; i < npop; ++i)
      u.xprop(i, l, k) = u.x(i, l, k) + factor * grad[i] + step[i];
    correlate_construction(c, l, k, npop);
  } else if (g.cfg.latent_kind == kCorrelatedWalk) {
    // The counts act on each correlated value alone, so steps of y suit
    // them where the data say more than the prior.
    for (int i = 0; i < npop; ++i) c.correlated(i, l, k) = g.y(i, l, k) + step[i];
    solve_transposed(c.factor, &c.correlated(0, l, k), &u.xprop(0, l, k));
  } else {
    for (int i = 0; i < npop; ++i) u.xprop(i, l, k) = propose(u.x(i, l, k), step[i]);
    correlate_construction(c, l, k, npop);
  }
  transform_rows(c, l, k, 0, npop);
  locus_sums(g, l, k, &c.gamma(0, l, k), sums_new);
  double log_ratio = 0.0;
  double bad = 0.0;
  for (int i = 0; i < npop; ++i) {
    const double g_new = c.gamma(i, l, k);
    if (unusable_sum(sums_new[i])) bad += 1.0;
    const double z = static_cast<double>(u.z(i, l, k));
    if (z > 0.0) log_ratio += z * std::log(g_new / g.gam(i, l, k));
    if (copies[i] > 0.0) log_ratio -= copies[i] * std::log(sums_new[i] / sums[i]);
    if (g.cfg.latent_kind != kCrankNicolson) {
      const double xp = u.xprop(i, l, k), xc = u.x(i, l, k);
      log_ratio -= 0.5 * (xp * xp - xc * xc);
    }
  }
  *faults += bad;
  if (bad > 0.0 || faulty_ratio(log_ratio)) return false;
  if (langevin) {
    column_gradient(g, l, k, log_gamma_a, &u.xprop(0, l, k),
                    &c.correlated(0, l, k), &c.gamma(0, l, k), sums_new, v,
                    grad_new);
    const double factor_new = drift_factor(grad_new, sd, npop);
    log_ratio += langevin_log_density(&u.x(0, l, k), &u.xprop(0, l, k), grad_new,
                                      factor_new, sd, npop) -
                 langevin_log_density(&u.xprop(0, l, k), &u.x(0, l, k), grad,
                                      factor, sd, npop);
    if (faulty_ratio(log_ratio)) return false;
  }
  const double uniform = g.work.uniforms[g.work.allele_offset[l] + k];
  if (!(acceptance_probability(log_ratio) >= uniform)) return false;
  for (int i = 0; i < npop; ++i) {
    u.x(i, l, k) = u.xprop(i, l, k);
    g.y(i, l, k) = c.correlated(i, l, k);
    g.gam(i, l, k) = c.gamma(i, l, k);
    sums[i] = sums_new[i];
  }
  return true;
}

// The frequencies follow the last accepted column: every accepted column
// would set them from the gamma values and sums of its state, and only the
// last one's stays.  A locus with none accepted keeps its own.
void locus_columns(const GeneralChain &g, int l, int iter, double log_gamma_a,
                   double *faults) {
  double *sums = g.work.sums + static_cast<Index>(l) * g.dims.npop;
  locus_sums(g, l, 0, nullptr, sums);
  bool moved = false;
  for (int k = 0; k < g.dims.nal[l]; ++k) {
    const bool accepted = column_move(g, l, k, log_gamma_a, faults);
    moved = moved || accepted;
    record_move(g.adapt, latent_move(g, l), accepted, iter, g.cfg.warmup);
  }
  if (moved) locus_frequencies(g, l, sums);
}

}  // namespace

void latent_sweep(GeneralChain &g, int iter) {
  double *faults = g.work.locus_faults;
  g.lat.proposal.table = current_transform(g);
  // The factor stays through the sweep; its transpose serves every column.
  transpose_factor(g.lat.proposal.factor, g.work.chol_transposed);
  g.lat.proposal.transposed = g.work.chol_transposed;
  const int nthreads = construction_threads(g, g.cov.par[kShape]);
  // Once, here: the shape stays through the sweep, and glibc's lgamma
  // writes a global.
  const double log_gamma_shape = std::lgamma(g.cov.par[kShape]);
  const auto move = [&](int l) {
    faults[l] = 0.0;
    if (g.cfg.latent_block == kColumnBlock) {
      locus_columns(g, l, iter, log_gamma_shape, &faults[l]);
    } else {
      record_move(g.adapt, latent_move(g, l), locus_block_move(g, l, &faults[l]), iter,
                  g.cfg.warmup);
    }
  };
  if (g.draws.counter()) {
    for_each_locus(nthreads, g.dims.nloc, [&](int l) {
      CounterDraws draws(g, iter, l);
      draw_locus(g, l, draws);
      move(l);
    });
  } else {
    RStreamDraws draws{split_steps(g, nthreads)};
    // Every draw of the sweep is taken in locus order on this thread; a
    // locus moves once its own are taken.
    for_each_locus_once_prepared(
        nthreads, g.dims.nloc, [&](int l) { draw_locus(g, l, draws); },
        [&](int l) {
          if (draws.split) finish_locus_steps(g, l);
          move(l);
        });
  }
  g.lat.proposal.transposed = nullptr;
  for (int l = 0; l < g.dims.nloc; ++l)
    g.adapt.header(kZeroSumFaults) += faults[l];
}

}  // namespace brannoquil
