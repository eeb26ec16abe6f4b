// What every threaded sampler needs to know about R and the machine: which
// shapes the transform may be evaluated with off the main thread, and how
// many threads a team may have.
#ifndef BRANNOQUIL_THREADS_H
#define BRANNOQUIL_THREADS_H

#include <cfloat>
#ifdef _OPENMP
#include <omp.h>
#endif

namespace brannoquil {

// Whether the transform may run on worker threads with this shape.
//
// Workers call R's pnorm5 and qgamma, which keep no state; the danger is a
// warning, since R's warning() must not run off the main thread.  What R
// 4.2.2's nmath can do for a probability p in [0, 1] (what pnorm5 gives),
// scale 1, lower tail, not log:
// - pnorm.c, pnorm5() and pnorm_both(): the only warning site is
//   ML_WARN_return_NAN for sigma < 0; sigma is 1.
// - ML_WARN_return_NAN and ML_WARNING(ME_DOMAIN, ...) (nmath.h) print
//   nothing: ML_WARNING only warns for codes above ME_DOMAIN.  That covers
//   qgamma's p outside [0, 1] and alpha < 0, pgamma's and dgamma's
//   shape < 0, and lgammacor's x < 10.
// - qgamma.c, qgamma(): p = 0 and p = 1 return before any work; alpha = 0
//   returns 0; NaN returns NaN.  Its own warnings (shape below 1e-10, no
//   convergence) are compiled out (_DO_WARN_qgamma_, DEBUG_q).
// - qchisq_appr(), qnorm(): no warning for nu = 2 * alpha > 0, sigma = 1.
// - lgamma.c, lgammafn(x > 0): x < 1e-306 returns -log(x) before gammafn,
//   so gamma.c's ME_RANGE warning (|x| < 2.2e-308) is not reached; its
//   ME_PRECISION warnings are for x < -0.5 only; lgammacor() is called for
//   10 < x <= 4934720, far below its ME_UNDERFLOW limit 3.7e306.
// - dgamma.c -> dpois.c, dpois_raw() -> ebd0() and stirlerr(): no warning
//   sites (bd0()'s series warning is not on this path).
// - pgamma.c: the one reachable warning is MATHLIB_WARNING in pd_lower_cf()
//   after 200000 iterations without convergence.  pgamma_raw() calls it
//   for x >= 1 with alph - 1 < x and alph < 0.8 (x + 50): directly with
//   (y, d) = (alph, x - alph + 1) when alph < 1, or from pd_lower_series()
//   with the series' remainder y, d = x + 1 - y; so y < 1 gives d >= 2 - y
//   and y >= 1 gives d > 2.  On that domain the fraction converged within
//   about 210 iterations in a scan of shapes 1e-300..1e300 over the whole
//   range of x; it stalls only for d close to 1 with tiny y, which qgamma
//   cannot hand it.
// - The table transform (transform.h) calls pnorm5 and qgamma in the upper
//   tail above its range.  The tail changes none of the branches above:
//   qgamma's boundaries swap, qchisq_appr() and qnorm() take the tail as
//   an argument without a warning site of their own, and pgamma_raw()
//   picks its method from x and alph alone, the tail only choosing which
//   of the two complementary results it returns.
// So a finite positive shape is safe.  Anything else (zero, negative, NaN,
// infinite: only a direct caller can pass such a starting shape) is
// evaluated on the calling thread.
inline bool transform_safe_off_main_thread(double shape) {
  return shape > 0.0 && shape <= DBL_MAX;
}

// More threads than processors only wait for each other, and a count the
// system cannot start would end the R session; below one means one.
inline int team_size(int requested) {
#ifdef _OPENMP
  const int procs = omp_get_num_procs();
  if (requested > procs) return procs > 1 ? procs : 1;
#endif
  return requested > 1 ? requested : 1;
}

}  // namespace brannoquil

#endif  // BRANNOQUIL_THREADS_H
