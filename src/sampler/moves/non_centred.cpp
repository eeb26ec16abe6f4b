// The non-centred covariance move: one parameter moves while the latent
// values x stay, so the factor and every frequency are rebuilt and the
// counts judge the proposal.  With uniform steps of 0.01 and the original
// acceptance rule this is the fixed chain's covariance update, draw for
// draw.
#include <cmath>
#include <cstring>
#include <utility>

#include "Brannoquil.h"
#include "moves.h"
#include "threads.h"

namespace brannoquil {

bool faulty_ratio(double log_ratio) {
  return std::isnan(log_ratio) || log_ratio == HUGE_VAL;
}

bool metropolis_accepts(const GeneralChain &g, double log_ratio, const DrawStream &stream) {
  const double uniform = g.draws.uniform(stream, kDrawAcceptance);
  if (faulty_ratio(log_ratio)) {
    g.adapt.header(kRatioFaults) += 1.0;
    return false;
  }
  return acceptance_probability(log_ratio) >= uniform;
}

int construction_threads(const GeneralChain &g, double shape) {
  return transform_safe_off_main_thread(shape) ? g.nthreads : 1;
}

double step_parameter(const GeneralChain &g, double *parprop, const double *par,
                      int p, double s, const DrawStream &stream) {
  if (!g.cfg.log_scale) {
    parprop[p] = par[p] + g.draws.uniform(stream, kDrawFirstStep, -s, s);
    const double prior = g.model.prior_power[p];
    return prior == 0.0 ? 0.0 : prior * (std::log(parprop[p]) - std::log(par[p]));
  }
  const double d = g.draws.normal(stream, kDrawFirstStep, s);
  if (p == g.layout.nugget()) {
    parprop[p] = par[p] + d;
    return 0.0;
  }
  // A walk on the parameter's logarithm: the Jacobian is log(new / old),
  // which is d.
  parprop[p] = par[p] * std::exp(d);
  return d + log_prior_step(g, p, d);
}

bool within_prior(const GeneralChain &g, const double *p) {
  const int nugget = g.layout.nugget();
  const double *lower = g.model.lower, *upper = g.model.upper;
  for (int j = 0; j < g.layout.count(); ++j) {
    const bool above = j == nugget ? p[j] >= lower[j] : p[j] > lower[j];
    if (!(above && p[j] <= upper[j])) return false;
  }
  return true;
}

namespace {

// Covariance elements (a power and an exponential each, a tenth of a
// microsecond) worth a parallel region (a few microseconds).
constexpr Index kSharedCovarianceElements = 512;

}  // namespace

void build_covariance_on_team(const GeneralChain &g, double *cov,
                              const double *par) {
  const Index npop = g.dims.npop;
  const int nthreads = npop * npop / 2 >= kSharedCovarianceElements ? g.nthreads : 1;
  for_each_task(nthreads, npop, [&](Index i) {
    build_covariance_row(cov, g.cov.dists, g.dims.npop, par, g.cov.modtype, i);
  });
}

double construct_locus(const Dims &d, const Construction &c, int l) {
  for (int k = 0; k < d.nal[l]; ++k) {
    correlate_construction(c, l, k, d.npop);
    transform_rows(c, l, k, 0, d.npop);
  }
  double bad = 0.0;
  for (int i = 0; i < d.npop; ++i)
    if (unusable_sum(normalise_population_locus(c, d.nal[l], i, l))) bad += 1.0;
  return bad;
}

namespace {

// The construction of `c` over every locus, on the team, with then(l)
// after locus l's; returns the number of populations and loci whose gamma
// sums cannot be normalised.
template <typename Then>
double construct_all(const GeneralChain &g, const Construction &c,
                     int nthreads, Then &&then) {
  const Dims &d = g.dims;
  double *faults = g.work.locus_faults;
  for_each_locus(nthreads, d.nloc, [&](int l) {
    faults[l] = construct_locus(d, c, l);
    then(l);
  });
  double total = 0.0;
  for (int l = 0; l < d.nloc; ++l) total += faults[l];
  return total;
}

// Locus l's terms of covariance_log_ratio's sum (a logarithm each), made
// while the locus's new frequencies are at hand.  R's chains lay them out
// in the order of that sum, population by population over every locus, so
// that the one pass that cannot be shared reads memory straight through;
// the counter-based chains add them up here, population by population, as
// the locus's part of a sum over loci (sum_over_loci).
void ratio_terms_of_locus(const GeneralChain &g, int l) {
  const Dims &d = g.dims;
  if (g.draws.counter()) {
    double s = 0.0;
    for (int i = 0; i < d.npop; ++i)
      for (int k = 0; k < d.nal[l]; ++k) s = s + covariance_ratio_term(g.cov, i, l, k);
    g.work.locus_sums[l] = s;
    return;
  }
  const Index alleles = g.work.allele_offset[d.nloc];
  double *locus = g.work.ratio_terms + g.work.allele_offset[l];
  for (int k = 0; k < d.nal[l]; ++k)
    for (int i = 0; i < d.npop; ++i)
      locus[i * alleles + k] = covariance_ratio_term(g.cov, i, l, k);
}

// covariance_log_ratio's sum of the terms ratio_terms_of_locus made: of
// the laid-out terms in their order, or of the loci's parts in locus order.
double ratio_sum(const GeneralChain &g) {
  double s = 0.0;
  if (g.draws.counter()) {
    for (int l = 0; l < g.dims.nloc; ++l) s += g.work.locus_sums[l];
    return s;
  }
  const Index n = g.work.allele_offset[g.dims.nloc] * g.dims.npop;
  const double *terms = g.work.ratio_terms;
  for (Index j = 0; j < n; ++j) s = s + terms[j];
  return s;
}

// Proposes one parameter: the uniform that picks it, then its step.
// Returns the parameter chosen (-1 when the pick falls on a window's edge)
// and sets the log Jacobian.
int propose_non_centred(const GeneralChain &g, const DrawStream &stream,
                        double *log_jacobian) {
  const CovarianceUpdate &u = g.cov;
  const int npar = g.layout.count();
  for (int j = 0; j < npar; ++j) u.parprop[j] = u.par[j];
  const double pick = g.draws.uniform(stream, kDrawPick);
  for (int p = 0; p < npar; ++p) {
    if (u.updpar[p] == kUpdated && g.windows.lo[p] < pick &&
        pick < g.windows.hi[p]) {
      *log_jacobian = step_parameter(g, u.parprop, u.par, p,
                                     g.adapt.scale(non_centred_move_index(p)), stream);
      return p;
    }
  }
  return -1;
}

// After an accepted shape, the proposal's table is the current one.
void keep_proposed_table(GeneralChain &g) {
  TransformTables &t = g.tables;
  if (t.proposed != nullptr && g.cov.proposal.table == t.proposed)
    std::swap(t.current, t.proposed);
}

// The proposal becomes the state, its allele arrays copied on the team.
void accept_non_centred(const GeneralChain &g) {
  const CovarianceUpdate &u = g.cov;
  for (int j = 0; j < g.layout.count(); ++j) u.par[j] = u.parprop[j];
  const std::size_t cells = static_cast<std::size_t>(g.dims.npop) * g.dims.npop;
  std::memcpy(u.chol, u.cholprop, sizeof(double) * cells);
  for_each_locus(g.nthreads, g.dims.nloc, [&](int l) {
    copy_locus(g.dims, u.f, u.fprop, l);
    copy_locus(g.dims, g.y, u.proposal.correlated, l);
    copy_locus(g.dims, g.gam, u.proposal.gamma, l);
  });
}

}  // namespace

void initialise_general(GeneralChain &g) {
  const Dims &d = g.dims;
  build_covariance_on_team(g, g.cov.chol, g.cov.par);
  if (factorise(g.cov.chol, d.npop) != 0) g.adapt.header(kFactorFaults) += 1.0;
  const Construction current{{g.cov.chol, d.npop},
                             {g.lat.x.data, d.npop, d.nloc},
                             g.y,
                             g.gam,
                             g.lat.f,
                             g.cov.par,
                             current_transform(g)};
  g.adapt.header(kZeroSumFaults) += construct_all(
      g, current, construction_threads(g, g.cov.par[kShape]), [](int) {});
}

namespace {

// The weight with which element (i, l, .) is centred: near 1 where many
// copies pin the correlated value down, 0 where nothing was sampled.
double centring_weight(const GeneralChain &g, int i, int l) {
  const double n = g.work.copies[static_cast<Index>(l) * g.dims.npop + i];
  return n / (n + g.cfg.partial_copies);
}

// Locus l's latent values under the proposed factor R' with the partially
// centred field z = W y + (I - W) x held, W the centring weights: x' solves
// (W R'^T + I - W) x' = z, a lower triangular system, column by column.
// Returns the locus's prior terms of the ratio: -1/2 (|x'|^2 - |x|^2) plus,
// per column, the log determinant of W R^T + I - W less that of
// W R'^T + I - W (the Jacobian of y -> y'; those of R and R' cancel with
// the Gaussian density's).
double partial_latent_locus(const GeneralChain &g, int l) {
  const Dims &d = g.dims;
  const Square<const double> r{g.cov.chol, d.npop};
  const Square<const double> rp{g.cov.cholprop, d.npop};
  const AlleleArray<double> xn{g.work.x_new, d.npop, d.nloc};
  double det_terms = 0.0;
  for (int i = 0; i < d.npop; ++i) {
    const double w = centring_weight(g, i, l);
    det_terms += std::log(w * r(i, i) + (1.0 - w)) -
                 std::log(w * rp(i, i) + (1.0 - w));
  }
  double squares = 0.0;
  for (int k = 0; k < d.nal[l]; ++k) {
    for (int i = 0; i < d.npop; ++i) {
      const double w = centring_weight(g, i, l);
      double s = 0.0;
      for (int j = 0; j < i; ++j) s += rp(j, i) * xn(j, l, k);
      const double x = g.lat.x(i, l, k);
      const double z = w * g.y(i, l, k) + (1.0 - w) * x;
      const double v = (z - w * s) / (w * rp(i, i) + (1.0 - w));
      xn(i, l, k) = v;
      squares += v * v - x * x;
    }
  }
  return -0.5 * squares + d.nal[l] * det_terms;
}

// The proposal's covariance, factor, transposed factor and transform, for
// a move that rebuilds every frequency; false when the proposal lies
// outside the support or, with `reject_faults`, its covariance does not
// factorise.
bool prepare_proposal(GeneralChain &g, bool reject_faults) {
  const CovarianceUpdate &u = g.cov;
  if (!within_prior(g, u.parprop)) return false;
  build_covariance_on_team(g, u.cholprop, u.parprop);
  if (factorise(u.cholprop, u.dims.npop) != 0) {
    g.adapt.header(kFactorFaults) += 1.0;
    if (reject_faults) return false;
  }
  g.cov.proposal.table = proposed_transform(g);
  transpose_factor(u.proposal.factor, g.work.cholprop_transposed);
  return true;
}

}  // namespace

bool non_centred_judgement(GeneralChain &g, double log_jacobian, bool add_jacobian,
                           const DrawStream &stream) {
  if (g.cfg.partial_copies > 0.0) return partial_judgement(g, log_jacobian, stream);
  const CovarianceUpdate &u = g.cov;
  const AdaptState &st = g.adapt;
  const bool reject_faults = g.cfg.reject_faults;
  if (!prepare_proposal(g, reject_faults)) return false;
  g.cov.proposal.transposed = g.work.cholprop_transposed;
  const double zero_sums =
      construct_all(g, u.proposal, construction_threads(g, u.parprop[kShape]),
                    [&](int l) { ratio_terms_of_locus(g, l); });
  g.cov.proposal.transposed = nullptr;
  if (zero_sums > 0.0) {
    st.header(kZeroSumFaults) += zero_sums;
    if (reject_faults) return false;
  }
  double log_ratio = ratio_sum(g);
  if (add_jacobian) log_ratio += log_jacobian;
  const double uniform = g.draws.uniform(stream, kDrawAcceptance);
  if (reject_faults && faulty_ratio(log_ratio)) {
    st.header(kRatioFaults) += 1.0;
    return false;
  }
  const bool accepted = acceptance_probability(log_ratio) >= uniform;
  if (accepted) {
    accept_non_centred(g);
    keep_proposed_table(g);
  }
  return accepted;
}

bool partial_judgement(GeneralChain &g, double log_jacobian, const DrawStream &stream) {
  const CovarianceUpdate &u = g.cov;
  const AdaptState &st = g.adapt;
  const Dims &d = g.dims;
  if (!prepare_proposal(g, true)) return false;
  Construction c = u.proposal;
  c.latent = AlleleArray<const double>{g.work.x_new, d.npop, d.nloc};
  c.transposed = g.work.cholprop_transposed;
  double *faults = g.work.locus_faults;
  double *prior = g.work.locus_prior;
  for_each_locus(construction_threads(g, u.parprop[kShape]), d.nloc, [&](int l) {
    prior[l] = partial_latent_locus(g, l);
    faults[l] = construct_locus(d, c, l);
    ratio_terms_of_locus(g, l);
  });
  double zero_sums = 0.0, prior_sum = 0.0;
  for (int l = 0; l < d.nloc; ++l) {
    zero_sums += faults[l];
    prior_sum += prior[l];
  }
  if (zero_sums > 0.0) {
    st.header(kZeroSumFaults) += zero_sums;
    return false;
  }
  const bool accepted =
      metropolis_accepts(g, ratio_sum(g) + prior_sum + log_jacobian, stream);
  if (accepted) {
    accept_non_centred(g);
    keep_proposed_table(g);
    const AlleleArray<double> xn{g.work.x_new, d.npop, d.nloc};
    for_each_locus(g.nthreads, d.nloc, [&](int l) { copy_locus(d, g.lat.x, xn, l); });
  }
  return accepted;
}

void non_centred_move(GeneralChain &g, int iter) {
  const DrawStream stream = move_stream(iter, kDrawNonCentred);
  double log_jacobian = 0.0;
  const int chosen = propose_non_centred(g, stream, &log_jacobian);
  // Uniform steps have no Jacobian, but a prior that is not flat still
  // enters the ratio.
  const bool accepted = non_centred_judgement(
      g, log_jacobian, g.cfg.log_scale || log_jacobian != 0.0, stream);
  if (chosen >= 0)
    record_move(g.adapt, non_centred_move_index(chosen), accepted, iter, g.cfg.warmup);
}

}  // namespace brannoquil
