// By-reference wrappers over R's random numbers, distribution and special
// functions.  Each reads its arguments, makes exactly one call and hands the
// result back untouched: the sampler's exactness depends on nothing being
// converted, clamped or reordered on the way.
#define R_NO_REMAP
#include <R.h>
#include <Rmath.h>
#include <cmath>

#include "Brannoquil.h"

extern "C" {

void rndstart_(void) { GetRNGstate(); }
void rndend_(void) { PutRNGstate(); }

double normrnd_(void) { return norm_rand(); }

double bqrunif_(const double *lower, const double *upper) {
  return Rf_runif(*lower, *upper);
}

double bqrbinom_(const double *size, const double *prob) {
  return Rf_rbinom(*size, *prob);
}

double bqrnorm_(const double *mean, const double *sd) {
  return Rf_rnorm(*mean, *sd);
}

double bqpnorm_(const double *x, const double *mean, const double *sd,
                const int *lower_tail, const int *log_p) {
  return Rf_pnorm5(*x, *mean, *sd, *lower_tail, *log_p);
}

double bqdnorm_(const double *x, const double *mean, const double *sd,
                const int *give_log) {
  return Rf_dnorm4(*x, *mean, *sd, *give_log);
}

double bqrgam_(const double *shape, const double *scale) {
  return Rf_rgamma(*shape, *scale);
}

double bqqgam_(const double *p, const double *shape, const double *scale,
               const int *lower_tail, const int *log_p) {
  return Rf_qgamma(*p, *shape, *scale, *lower_tail, *log_p);
}

double bqqexp_(const double *p, const double *scale, const int *lower_tail,
               const int *log_p) {
  return Rf_qexp(*p, *scale, *lower_tail, *log_p);
}

double bqgammafn_(const double *x) { return Rf_gammafn(*x); }

double bqlgammafn_(const double *x) { return Rf_lgammafn(*x); }

double bqbesselk_(const double *x, const double *order, const double *expo) {
  return Rf_bessel_k(*x, *order, *expo);
}

double bqlog1p_(const double *x) { return std::log1p(*x); }

double bqpois_(const double *mean) { return Rf_rpois(*mean); }

double bqlngamma_(const double *x) { return std::lgamma(*x); }

}  // extern "C"
