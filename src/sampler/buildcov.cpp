// Powered-exponential covariance of the distance model, weighted by one
// minus the nugget, with the nugget on the diagonal.  Only the diagonal and
// upper triangle are written: that is all the factorisation reads.
#include <cmath>

#include "Brannoquil.h"
#include "model.h"

namespace {

using brannoquil::Index;

// Scaled distance of one pair under the model; the two quotients of the
// joint model are rounded separately before they are added.
double scaled_distance(double d1, double d2, const double *par, int modtype) {
  using namespace brannoquil;
  switch (modtype) {
    case kBothDistances:
      return d1 / par[kScale1] + d2 / par[kScale2];
    case kFirstDistance:
      return d1 / par[kScale1];
    default:  // kSecondDistance
      return d2 / par[kScale2];
  }
}

bool known_model(int modtype) {
  using namespace brannoquil;
  return modtype == kBothDistances || modtype == kFirstDistance ||
         modtype == kSecondDistance;
}

}  // namespace

namespace brannoquil {

void build_covariance_row(double *cov, const double *dist1,
                          const double *dist2, int npop, const double *par,
                          int modtype, Index i) {
  const bool known = known_model(modtype);
  const double nugget = par[kNugget];
  const double sill = 1.0 - nugget;
  Square<double> c{cov, npop};
  Square<const double> d1{dist1, npop};
  Square<const double> d2{dist2, npop};
  for (Index j = i; j < npop; ++j) {
    // An unknown model leaves the matrix as it was, bar the nugget.
    if (known) {
      // Only the matrix the model reads may be touched: the other one may
      // be any size the caller likes.
      const double a = (modtype == kSecondDistance) ? 0.0 : d1(i, j);
      const double b = (modtype == kFirstDistance) ? 0.0 : d2(i, j);
      const double t = scaled_distance(a, b, par, modtype);
      c(i, j) = sill * std::exp(-std::pow(t, par[kPower]));
    }
    if (j == i) c(i, i) = c(i, i) + nugget;
  }
}

}  // namespace brannoquil

extern "C" void buildcov_(double *cov, double *dist1, double *dist2,
                          int *npop, double *par, int *modtype) {
  for (brannoquil::Index i = 0; i < *npop; ++i)
    brannoquil::build_covariance_row(cov, dist1, dist2, *npop, par, *modtype,
                                     i);
}
