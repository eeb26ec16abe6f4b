/*
 * Brannoquil: declarations of the routines exported by the shared library.
 *
 * Every routine takes all of its arguments by reference: integers as
 * 32-bit signed ints, reals as IEEE doubles, arrays as a pointer to the
 * first element in column-major order.  The header is valid C and C++.
 *
 * Other packages can reach the routines through R_GetCCallable, e.g.
 *   double (*qgam)(const double *, const double *, const double *,
 *                  const int *, const int *) =
 *       (double (*)(const double *, const double *, const double *,
 *                   const int *, const int *))
 *       R_GetCCallable("Brannoquil", "bqqgam_");
 */
#ifndef BRANNOQUIL_H
#define BRANNOQUIL_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- sampler ---------------------------------------------------------- */

/* One whole chain: 33 arguments (see the package documentation). */
void tangle_(int *npop, int *nloc, int *nal, int *nalmax, int *z,
             double *dist1, double *dist2, double *partrace, double *par,
             double *parprop, int *nit, int *thin, double *f, double *fprop,
             double *gam, double *gamprop, double *y, double *yprop,
             double *x, double *xprop, double *chol, double *cholprop,
             void *spare, double *shapemax, double *scale1max,
             double *scale2max, double *powermax, double *nuggetmax,
             double *xtrace, double *fsamp, int *updpar, double *xsamp,
             int *modtype);

/* The same chain on several threads, bit for bit; nthreads is argument 34. */
void tangle_threads_(int *npop, int *nloc, int *nal, int *nalmax, int *z,
                     double *dist1, double *dist2, double *partrace,
                     double *par, double *parprop, int *nit, int *thin,
                     double *f, double *fprop, double *gam, double *gamprop,
                     double *y, double *yprop, double *x, double *xprop,
                     double *chol, double *cholprop, void *spare,
                     double *shapemax, double *scale1max, double *scale2max,
                     double *powermax, double *nuggetmax, double *xtrace,
                     double *fsamp, int *updpar, double *xsamp, int *modtype,
                     int *nthreads);

/* The general sampler: the 33 arguments of tangle_, then the number of
 * threads, the configuration of its moves and its adaptation state (see
 * the package documentation).  With uniform steps of 0.01, whole-locus
 * random-walk latent moves and no adaptation it is the chain of tangle_. */
void bq_sample_(int *npop, int *nloc, int *nal, int *nalmax, int *z,
                double *dist1, double *dist2, double *partrace, double *par,
                double *parprop, int *nit, int *thin, double *f,
                double *fprop, double *gam, double *gamprop, double *y,
                double *yprop, double *x, double *xprop, double *chol,
                double *cholprop, void *spare, double *shapemax,
                double *scale1max, double *scale2max, double *powermax,
                double *nuggetmax, double *xtrace, double *fsamp,
                int *updpar, double *xsamp, int *modtype, int *nthreads,
                double *config, double *adapt);

/* Initial state: covariance, factor and frequencies of the starting x. */
void init_(int *npop, int *nloc, int *nal, int *nalmax, void *scratch,
           double *dist1, double *dist2, double *par, int *nit, int *thin,
           double *f, double *gam, double *y, double *x, double *chol,
           void *spare, int *modtype);

/* Gamma transform of one value: qgamma(pnorm(v), shape = par[0]). */
double anam_(double *v, double *par);

/* Covariance of the distance model (diagonal and upper triangle). */
void buildcov_(double *cov, double *dist1, double *dist2, int *npop,
               double *par, int *modtype);

/* One Metropolis-Hastings step on the covariance parameters. */
void mhcov_(int *npop, int *nloc, int *nal, int *nalmax, int *z,
            void *scratch, double *dist1, double *dist2, double *par,
            double *parprop, double *f, double *fprop, double *gam,
            double *gamprop, double *y, double *yprop, double *x, int *iter,
            int *nsave, double *chol, double *cholprop, void *spare,
            double *shapemax, double *scale1max, double *scale2max,
            double *powermax, double *nuggetmax, int *updpar, double *rank,
            double *nupd, int *modtype);

/* One sweep of Metropolis-Hastings steps on the latent field, locus by locus. */
void mhzed_(int *npop, int *nloc, int *nal, int *nalmax, int *z,
            void *scratch, double *dist1, double *dist2, double *par,
            double *parprop, double *f, double *fprop, double *gam,
            double *gamprop, double *y, double *yprop, double *x,
            double *xprop, int *iter, int *nsave, double *chol, void *spare,
            double *shapemax, double *scale1max, double *scale2max,
            double *powermax, double *nuggetmax);

/* ---- host bridge ------------------------------------------------------ */

void rndstart_(void);
void rndend_(void);
double normrnd_(void);
double bqrunif_(const double *lower, const double *upper);
double bqrbinom_(const double *size, const double *prob);
double bqrnorm_(const double *mean, const double *sd);
double bqpnorm_(const double *x, const double *mean, const double *sd,
                const int *lower_tail, const int *log_p);
double bqdnorm_(const double *x, const double *mean, const double *sd,
                const int *give_log);
double bqrgam_(const double *shape, const double *scale);
double bqqgam_(const double *p, const double *shape, const double *scale,
               const int *lower_tail, const int *log_p);
double bqqexp_(const double *p, const double *scale, const int *lower_tail,
               const int *log_p);
double bqgammafn_(const double *x);
double bqlgammafn_(const double *x);
double bqbesselk_(const double *x, const double *order,
                  const double *expo);
double bqlog1p_(const double *x);
double bqpois_(const double *mean);
double bqlngamma_(const double *x);

#ifdef __cplusplus
}
#endif

#endif /* BRANNOQUIL_H */
