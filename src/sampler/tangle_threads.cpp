// Placeholder until the threaded chain lands: runs the serial chain.
#include "Brannoquil.h"

extern "C" void tangle_threads_(int *npop, int *nloc, int *nal, int *nalmax,
                                int *z, double *dist1, double *dist2,
                                double *partrace, double *par,
                                double *parprop, int *nit, int *thin,
                                double *f, double *fprop, double *gam,
                                double *gamprop, double *y, double *yprop,
                                double *x, double *xprop, double *chol,
                                double *cholprop, void *spare,
                                double *shapemax, double *scale1max,
                                double *scale2max, double *powermax,
                                double *nuggetmax, double *xtrace,
                                double *fsamp, int *updpar, double *xsamp,
                                int *modtype, int * /*nthreads*/) {
  tangle_(npop, nloc, nal, nalmax, z, dist1, dist2, partrace, par, parprop,
          nit, thin, f, fprop, gam, gamprop, y, yprop, x, xprop, chol,
          cholprop, spare, shapemax, scale1max, scale2max, powermax,
          nuggetmax, xtrace, fsamp, updpar, xsamp, modtype);
}
