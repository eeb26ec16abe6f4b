// Metropolis-Hastings sweep over the latent field: one random-walk proposal
// of the whole block x(., l, .) per locus, judged by the counts and the
// standard normal prior.
#include <cmath>

#include "Brannoquil.h"
#include "latent.h"
#include "model.h"

namespace brannoquil {

namespace {
constexpr double kZero = 0.0;
constexpr double kOne = 1.0;
}  // namespace

// Draws one normal step per cell, population outer and allele inner; swapping the loops would give
// the same draws to different cells. Only xprop is written, so x still holds the current state for
// the prior term and for a rejection.
void propose_latent_locus(const LatentUpdate &u, int l) {
  const int nal = u.dims.nal[l];
  for (int i = 0; i < u.dims.npop; ++i)
    for (int k = 0; k < nal; ++k)
      u.xprop(i, l, k) = u.x(i, l, k) + bqrnorm_(&kZero, &kStep);
}

// With a count of 3, a frequency going from 0.2 to 0.4 adds 3 * log(2), about 2.08.
double latent_count_term(const LatentUpdate &u, int i, int l, int k) {
  const double count = static_cast<double>(u.z(i, l, k));
  return count * std::log(u.fprop(i, l, k) / u.f(i, l, k));
}

// Minus the log ratio of two standard normal densities, whose constants cancel: moving from 1.0 to
// 1.2 gives 0.5 * (1.44 - 1.0) = 0.22, which the caller subtracts.
double latent_prior_term(const LatentUpdate &u, int i, int l, int k) {
  const double xp = u.xprop(i, l, k);
  const double xc = u.x(i, l, k);
  return 0.5 * (xp * xp - xc * xc);
}

// Needs fprop already built from this locus's xprop. Regrouping the additions could change the
// rounding, and so a close decision.
double latent_log_ratio(const LatentUpdate &u, int l) {
  const int nal = u.dims.nal[l];
  double s = 0.0;
  for (int i = 0; i < u.dims.npop; ++i) {
    for (int k = 0; k < nal; ++k) {
      s = s + latent_count_term(u, i, l, k);
      s = s - latent_prior_term(u, i, l, k);
    }
  }
  return s;
}

bool latent_ratio_accepts(const LatentUpdate &u, double log_ratio,
                          double uniform) {
  // A log ratio of -0.22 gives h of about 0.80, so a uniform of 0.5 accepts and 0.9 rejects.
  const double h = u.dims.npop >= 1 ? acceptance_probability(log_ratio) : 1.0;
  return h >= uniform;
}

bool latent_accepts(const LatentUpdate &u, int l, double uniform) {
  return latent_ratio_accepts(u, latent_log_ratio(u, l), uniform);
}

// x and f must change together, since f is the construction of x.
void accept_latent_locus(const LatentUpdate &u, int l) {
  const int nal = u.dims.nal[l];
  for (int i = 0; i < u.dims.npop; ++i)
    for (int k = 0; k < nal; ++k) u.x(i, l, k) = u.xprop(i, l, k);
  for (int i = 0; i < u.dims.npop; ++i)
    for (int k = 0; k < nal; ++k) u.f(i, l, k) = u.fprop(i, l, k);
}

double draw_acceptance_uniform() { return bqrunif_(&kZero, &kOne); }

void update_latent(const LatentUpdate &u) {
  for (int l = 0; l < u.dims.nloc; ++l) {
    propose_latent_locus(u, l);
    construct_frequencies(u.dims, u.proposal, LocusRange{l, l + 1},
                          kLabelLatentZeroSum);
    // Drawn after the locus's steps and whatever the ratio, so the number of draws does not depend
    // on the decision.
    const double uniform = draw_acceptance_uniform();
    if (latent_accepts(u, l, uniform)) accept_latent_locus(u, l);
  }
}

}  // namespace brannoquil

// chol is only read here, so it must already hold the factor belonging to par.
extern "C" void mhzed_(int *npop, int *nloc, int *nal, int * /*nalmax*/,
                       int *z, void * /*scratch*/, double * /*dist1*/,
                       double * /*dist2*/, double *par, double * /*parprop*/,
                       double *f, double *fprop, double * /*gam*/,
                       double *gamprop, double * /*y*/, double *yprop,
                       double *x, double *xprop, int * /*iter*/,
                       int * /*nsave*/, double *chol, void * /*spare*/,
                       double * /*shapemax*/, double * /*scale1max*/,
                       double * /*scale2max*/, double * /*powermax*/,
                       double * /*nuggetmax*/) {
  using namespace brannoquil;
  brannoquil::update_latent(
      make_latent_update(*npop, *nloc, nal, z, par, f, fprop, gamprop, yprop,
                         x, xprop, chol));
}
