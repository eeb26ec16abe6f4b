/*
 * The floor of one chain call: exactly the host calls the compiled chain
 * makes, in a tight loop over the same inputs and nothing else.  No
 * correlation products, no normalisation, no copies, no acceptance logic:
 * what the chain spends beyond this is its own overhead.
 *
 * Per call, as the chain's initial state: the covariance (one pow and one
 * exp per upper-triangle element), one factorisation, one normal
 * distribution function and one gamma quantile per element.  Per iteration,
 * as the covariance update when its proposal lies in the support: two
 * uniforms (choice, step), the covariance and its factorisation, per
 * element a transform and a logarithm, one exp, the acceptance uniform;
 * then as the latent update, per locus: a normal draw, a transform and a
 * logarithm per element, one exp and one uniform.
 *
 * Every result is folded into `sink` so the compiler cannot drop a call.
 */
#include <R.h>
#include <R_ext/Linpack.h>
#include <Rmath.h>
#include <math.h>

static const double step = (double) 0.01f;

static double transform(double v, double shape) {
  return Rf_qgamma(Rf_pnorm5(v, 0.0, 1.0, 1, 0), shape, 1.0, 1, 0);
}

/* pow and exp over the upper triangle of the scaled distances `t`, into the
 * upper triangle of `cov`, then the host's factorisation. */
static double covariance(const double *t, int n, double power, double nugget,
                         double *cov) {
  for (int j = 0; j < n; ++j)
    for (int i = 0; i <= j; ++i)
      cov[i + (ptrdiff_t) n * j] =
          (1.0 - nugget) * exp(-pow(t[i + (ptrdiff_t) n * j], power)) +
          (i == j ? nugget : 0.0);
  int info = 0;
  F77_CALL(dpofa)(cov, &n, &n, &info);
  return cov[0] + info;
}

/* y: the chain's correlated values, (npop, nloc, nalmax) column-major. */
void bench_floor(int *npop, int *nloc, int *nal, double *y, double *t,
                 double *par, int *nit, double *cov, double *sink) {
  const int n = *npop, L = *nloc;
  const double shape = par[0], power = par[3], nugget = par[4];
  double s = 0.0;
  GetRNGstate();
  s += covariance(t, n, power, nugget, cov);
  for (int l = 0; l < L; ++l)
    for (int k = 0; k < nal[l]; ++k)
      for (int i = 0; i < n; ++i)
        s += transform(y[i + (ptrdiff_t) n * (l + (ptrdiff_t) L * k)], shape);
  for (int iter = 0; iter < *nit; ++iter) {
    s += Rf_runif(0.0, 1.0) + Rf_runif(-step, step);
    s += covariance(t, n, power, nugget, cov);
    double r = 0.0;
    for (int l = 0; l < L; ++l)
      for (int k = 0; k < nal[l]; ++k)
        for (int i = 0; i < n; ++i)
          r += log(transform(y[i + (ptrdiff_t) n * (l + (ptrdiff_t) L * k)],
                             shape));
    s += exp(r * 1e-300) + Rf_runif(0.0, 1.0);
    for (int l = 0; l < L; ++l) {
      r = 0.0;
      for (int i = 0; i < n; ++i)
        for (int k = 0; k < nal[l]; ++k) {
          const double v = y[i + (ptrdiff_t) n * (l + (ptrdiff_t) L * k)];
          r += log(transform(v + Rf_rnorm(0.0, step), shape));
        }
      s += exp(r * 1e-300) + Rf_runif(0.0, 1.0);
    }
  }
  PutRNGstate();
  *sink = s;
}
