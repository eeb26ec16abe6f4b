// Metropolis-Hastings step on the covariance parameters: move one flagged
// parameter, rebuild covariance, factor and every frequency from the
// unchanged latent values, and accept or reject the whole.
#include <cmath>

#include "Brannoquil.h"
#include "covariance.h"
#include "model.h"

namespace brannoquil {

namespace {
constexpr double kZero = 0.0;
constexpr double kOne = 1.0;
constexpr double kMinusStep = -kStep;
}  // namespace

// Chooses a parameter whose window ((rank-1)/nupd, rank/nupd) holds u and
// steps it; a u on a window boundary chooses nothing.
void propose_parameters(const CovarianceUpdate &u) {
  for (int j = 0; j < kNpar; ++j) u.parprop[j] = u.par[j];
  const double pick = bqrunif_(&kZero, &kOne);
  for (int p = 0; p < kNpar; ++p) {
    if (u.updpar[p] == kUpdated && (u.rank[p] - 1.0) / u.nupd < pick &&
        pick < u.rank[p] / u.nupd) {
      u.parprop[p] = u.par[p] + bqrunif_(&kMinusStep, &kStep);
      return;
    }
  }
}

// Flat priors: the proposal lives only inside the bounds.  NaN fails.
bool within_support(const double *p, const double *upper) {
  return p[kShape] > 0.0 && p[kShape] <= upper[kShape] &&
         p[kScale1] > 0.0 && p[kScale1] <= upper[kScale1] &&
         p[kScale2] > 0.0 && p[kScale2] <= upper[kScale2] &&
         p[kPower] > 0.0 && p[kPower] <= upper[kPower] &&
         p[kNugget] >= 0.0 && p[kNugget] <= upper[kNugget];
}

double covariance_ratio_term(const CovarianceUpdate &u, int i, int l,
                             int k) {
  return static_cast<double>(u.z(i, l, k)) *
         std::log(u.fprop(i, l, k) / u.f(i, l, k));
}

double covariance_log_ratio(const CovarianceUpdate &u) {
  double s = 0.0;
  for (int i = 0; i < u.dims.npop; ++i)
    for (int l = 0; l < u.dims.nloc; ++l)
      for (int k = 0; k < u.dims.nal[l]; ++k)
        s = s + covariance_ratio_term(u, i, l, k);
  return s;
}

void accept_parameters(const CovarianceUpdate &u) {
  for (int j = 0; j < kNpar; ++j) u.par[j] = u.parprop[j];
  for (int i = 0; i < u.dims.npop; ++i)
    for (int l = 0; l < u.dims.nloc; ++l)
      for (int k = 0; k < u.dims.nal[l]; ++k) u.f(i, l, k) = u.fprop(i, l, k);
  const Index cells = static_cast<Index>(u.dims.npop) * u.dims.npop;
  for (Index c = 0; c < cells; ++c) u.chol[c] = u.cholprop[c];
}

void build_proposed_covariance(const CovarianceUpdate &u) {
  build_covariance(u.cholprop, u.dists, u.dims.npop, u.parprop, u.modtype);
}

namespace {

// The single-threaded way: the routines of the initial state, on all loci.
struct SerialCovarianceStep {
  bool propose_and_factorise(const CovarianceUpdate &u) {
    int info = 0;
    if (!propose_covariance(u, build_proposed_covariance, &info)) return false;
    if (info != 0) print_label(kLabelFactorFailed);
    return true;
  }
  void construct(const CovarianceUpdate &u) {
    construct_frequencies(u.dims, u.proposal, LocusRange{0, u.dims.nloc},
                          nullptr);
  }
  double log_ratio(const CovarianceUpdate &u) {
    return covariance_log_ratio(u);
  }
  double acceptance_uniform() { return bqrunif_(&kZero, &kOne); }
};

}  // namespace

void update_covariance(const CovarianceUpdate &u) {
  SerialCovarianceStep how;
  covariance_step(u, how);
}

}  // namespace brannoquil

extern "C" void mhcov_(int *npop, int *nloc, int *nal, int * /*nalmax*/,
                       int *z, void * /*scratch*/, double *dist1,
                       double *dist2, double *par, double *parprop, double *f,
                       double *fprop, double * /*gam*/, double *gamprop,
                       double * /*y*/, double *yprop, double *x,
                       int * /*iter*/, int * /*nsave*/, double *chol,
                       double *cholprop, void * /*spare*/, double *shapemax,
                       double *scale1max, double *scale2max, double *powermax,
                       double *nuggetmax, int *updpar, double *rank,
                       double *nupd, int *modtype) {
  using namespace brannoquil;
  const double upper[kNpar] = {*shapemax, *scale1max, *scale2max, *powermax,
                               *nuggetmax};
  const double *two[kFixedDistances] = {dist1, dist2};
  update_covariance(make_covariance_update(
      *npop, *nloc, nal, z, Distances{two, kFixedDistances}, par, parprop, f, fprop, gamprop,
      yprop, x, chol, cholprop, upper, updpar, rank, *nupd, *modtype));
}
