// The latent-field update's state, shared by the single- and multi-threaded
// chains.
#ifndef BRANNOQUIL_LATENT_H
#define BRANNOQUIL_LATENT_H

#include "model.h"

namespace brannoquil {

struct LatentUpdate {
  Dims dims;
  AlleleArray<const int> z;
  AlleleArray<double> x;
  AlleleArray<double> xprop;
  AlleleArray<double> f;
  AlleleArray<double> fprop;
  // The construction of a proposal: chol, xprop -> yprop, gamprop, fprop.
  Construction proposal;
};

inline LatentUpdate make_latent_update(int npop, int nloc, const int *nal,
                                       const int *z, const double *par,
                                       double *f, double *fprop,
                                       double *gamprop, double *yprop,
                                       double *x, double *xprop,
                                       const double *chol) {
  return LatentUpdate{Dims{npop, nloc, nal},
                      {z, npop, nloc},
                      {x, npop, nloc},
                      {xprop, npop, nloc},
                      {f, npop, nloc},
                      {fprop, npop, nloc},
                      Construction{{chol, npop},
                                   {xprop, npop, nloc},
                                   {yprop, npop, nloc},
                                   {gamprop, npop, nloc},
                                   {fprop, npop, nloc},
                                   par,
                                   kRCalls}};
}

void propose_latent_locus(const LatentUpdate &u, int l);
// Terms (i, l, k) of locus l's log ratio, which adds the count term and
// subtracts the prior term, element after element (population outer).
double latent_count_term(const LatentUpdate &u, int i, int l, int k);
double latent_prior_term(const LatentUpdate &u, int i, int l, int k);
// Locus l's whole log ratio, added in that order.
double latent_log_ratio(const LatentUpdate &u, int l);
// The acceptance decision on a locus's log ratio and uniform.
bool latent_ratio_accepts(const LatentUpdate &u, double log_ratio,
                          double uniform);
bool latent_accepts(const LatentUpdate &u, int l, double uniform);
void accept_latent_locus(const LatentUpdate &u, int l);
double draw_acceptance_uniform();
void update_latent(const LatentUpdate &u);

}  // namespace brannoquil

#endif  // BRANNOQUIL_LATENT_H
