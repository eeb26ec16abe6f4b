// The covariance-parameter update's state, shared by the single- and
// multi-threaded chains.
#ifndef BRANNOQUIL_COVARIANCE_H
#define BRANNOQUIL_COVARIANCE_H

#include "model.h"

namespace brannoquil {

struct CovarianceUpdate {
  Dims dims;
  AlleleArray<const int> z;
  const double *dist1;
  const double *dist2;
  double *par;
  double *parprop;
  AlleleArray<double> f;
  AlleleArray<double> fprop;
  double *chol;
  double *cholprop;
  const double *upper;  // the five prior upper bounds
  const int *updpar;
  const double *rank;
  double nupd;
  int modtype;
  // The construction of a proposal: cholprop, x -> yprop, gamprop, fprop.
  Construction proposal;
};

inline CovarianceUpdate make_covariance_update(
    int npop, int nloc, const int *nal, const int *z, const double *dist1,
    const double *dist2, double *par, double *parprop, double *f,
    double *fprop, double *gamprop, double *yprop, const double *x,
    double *chol, double *cholprop, const double *upper, const int *updpar,
    const double *rank, double nupd, int modtype) {
  return CovarianceUpdate{Dims{npop, nloc, nal},
                          {z, npop, nloc},
                          dist1,
                          dist2,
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
                                       parprop}};
}

void propose_parameters(const CovarianceUpdate &u);
bool within_support(const double *p, const double *upper);
// Term (i, l, k) of the log ratio: count times the log of the frequency
// quotient, rounded once as a product before it is added.
double covariance_ratio_term(const CovarianceUpdate &u, int i, int l, int k);
double covariance_log_ratio(const CovarianceUpdate &u);
void accept_parameters(const CovarianceUpdate &u);
void update_covariance(const CovarianceUpdate &u);

// One proposal of the covariance update.  The two chains differ only in how
// `how` builds the proposed covariance and frequencies, forms the log ratio
// and comes by the acceptance uniform; the draws and the decisions around
// them are these, in this order, for both.
template <typename How>
void covariance_step(const CovarianceUpdate &u, How &how) {
  propose_parameters(u);
  if (!within_support(u.parprop, u.upper)) return;
  how.build_covariance(u);
  factorise_covariance(u.cholprop, u.dims.npop);
  how.construct(u);
  const double h = acceptance_probability(how.log_ratio(u));
  if (h >= how.acceptance_uniform()) accept_parameters(u);
}

}  // namespace brannoquil

#endif  // BRANNOQUIL_COVARIANCE_H
