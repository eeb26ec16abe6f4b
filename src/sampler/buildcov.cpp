// Powered-exponential covariance of the distance model, weighted by one
// minus the nugget, with the nugget on the diagonal.  Only the diagonal and
// upper triangle are written: that is all the factorisation reads.
#include <cmath>

#include "Brannoquil.h"
#include "model.h"

namespace {

using brannoquil::Index;

bool known_model(int modtype, int distances) {
  using namespace brannoquil;
  return modtype == kEveryDistance ||
         (distances == kFixedDistances &&
          (modtype == kFirstDistance || modtype == kSecondDistance));
}

// Whether the model reads distance k.  Only the matrices the model reads
// may be touched: the others may be any size the caller likes.
bool reads_distance(int modtype, int k) {
  using namespace brannoquil;
  switch (modtype) {
    case kFirstDistance:
      return k == 0;
    case kSecondDistance:
      return k == 1;
    default:  // kEveryDistance
      return true;
  }
}

// Scaled distance of the pair (i, j): the quotients of the distances the
// model reads, each rounded, added in their order from the first.
double scaled_distance(const brannoquil::Distances &d, int npop,
                       const double *par, int modtype, Index i, Index j) {
  const brannoquil::ParameterLayout layout{d.count};
  double t = 0.0;
  bool first = true;
  for (int k = 0; k < d.count; ++k) {
    if (!reads_distance(modtype, k)) continue;
    const double q = d.matrix[k][i + npop * j] / par[layout.scale(k)];
    t = first ? q : t + q;
    first = false;
  }
  return t;
}

}  // namespace

namespace brannoquil {

void build_covariance_row(double *cov, const Distances &d, int npop,
                          const double *par, int modtype, Index i) {
  const bool known = known_model(modtype, d.count);
  const ParameterLayout layout{d.count};
  const double nugget = par[layout.nugget()];
  const double sill = 1.0 - nugget;
  const double power = par[layout.power()];
  Square<double> c{cov, npop};
  for (Index j = i; j < npop; ++j) {
    // An unknown model leaves the matrix as it was, bar the nugget.
    if (known) {
      const double t = scaled_distance(d, npop, par, modtype, i, j);
      c(i, j) = sill * std::exp(-std::pow(t, power));
    }
    if (j == i) c(i, i) = c(i, i) + nugget;
  }
}

void build_covariance(double *cov, const Distances &d, int npop,
                      const double *par, int modtype) {
  for (Index i = 0; i < npop; ++i) build_covariance_row(cov, d, npop, par, modtype, i);
}

}  // namespace brannoquil

extern "C" void buildcov_(double *cov, double *dist1, double *dist2,
                          int *npop, double *par, int *modtype) {
  const double *two[brannoquil::kFixedDistances] = {dist1, dist2};
  brannoquil::build_covariance(cov, brannoquil::Distances{two, brannoquil::kFixedDistances},
                               *npop, par, *modtype);
}
