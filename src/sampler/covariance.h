// The covariance-parameter update's state, shared by the single- and
// multi-threaded chains.
#ifndef BRANNOQUIL_COVARIANCE_H
#define BRANNOQUIL_COVARIANCE_H

#include "model.h"

namespace brannoquil {

struct CovarianceUpdate {
  Dims dims;
  AlleleArray<const int> z;
  Distances dists;
  double *par;
  double *parprop;
  AlleleArray<double> f;
  AlleleArray<double> fprop;
  double *chol;
  double *cholprop;
  const double *upper;  // the parameters' prior upper bounds
  const int *updpar;
  const double *rank;
  double nupd;
  int modtype;
  ParameterLayout layout() const { return ParameterLayout{dists.count}; }
  // The construction of a proposal: cholprop, x -> yprop, gamprop, fprop.
  Construction proposal;
};

inline CovarianceUpdate make_covariance_update(
    int npop, int nloc, const int *nal, const int *z, const Distances &dists,
    double *par, double *parprop, double *f,
    double *fprop, double *gamprop, double *yprop, const double *x,
    double *chol, double *cholprop, const double *upper, const int *updpar,
    const double *rank, double nupd, int modtype) {
  return CovarianceUpdate{Dims{npop, nloc, nal},
                          {z, npop, nloc},
                          dists,
                          par,
                          parprop,
                          {f, npop, nloc},
                          {fprop, npop, nloc},
                          chol,
                          cholprop,
                          upper,
                          updpar,
                          rank,
                          nupd,
                          modtype,
                          Construction{{cholprop, npop},
                                       {x, npop, nloc},
                                       {yprop, npop, nloc},
                                       {gamprop, npop, nloc},
                                       {fprop, npop, nloc},
                                       parprop,
                                       kRCalls}};
}

void propose_parameters(const CovarianceUpdate &u);
bool within_support(const double *p, const double *upper);
// The proposal's draws; returns whether it lies within the support.
inline bool propose_within_support(const CovarianceUpdate &u) {
  propose_parameters(u);
  return within_support(u.parprop, u.upper);
}
// Term (i, l, k) of the log ratio: count times the log of the frequency
// quotient, rounded once as a product before it is added.
double covariance_ratio_term(const CovarianceUpdate &u, int i, int l, int k);
double covariance_log_ratio(const CovarianceUpdate &u);
void accept_parameters(const CovarianceUpdate &u);
// The proposed covariance into cholprop, on the calling thread.
void build_proposed_covariance(const CovarianceUpdate &u);
void update_covariance(const CovarianceUpdate &u);

// The proposal and, when it lies within the support, its covariance
// (written by `build` into cholprop) and factor; returns whether it lies
// within, with the factorisation's status in *info.
template <typename Build>
bool propose_covariance(const CovarianceUpdate &u, Build &&build, int *info) {
  if (!propose_within_support(u)) return false;
  build(u);
  *info = factorise(u.cholprop, u.dims.npop);
  return true;
}

// One proposal of the covariance update.  The two chains differ only in how
// `how` comes by the factorised proposal (it may have been made ahead),
// builds the proposed frequencies, forms the log ratio and comes by the
// acceptance uniform; the draws and the decisions around them are these,
// in this order, for both.
template <typename How>
void covariance_step(const CovarianceUpdate &u, How &how) {
  if (!how.propose_and_factorise(u)) return;
  how.construct(u);
  const double h = acceptance_probability(how.log_ratio(u));
  if (h >= how.acceptance_uniform()) accept_parameters(u);
}

}  // namespace brannoquil

#endif  // BRANNOQUIL_COVARIANCE_H
