// Initial state of a chain: covariance and factor of the starting
// parameters, then the frequencies of the starting latent values.
#include "Brannoquil.h"
#include "model.h"

extern "C" void init_(int *npop, int *nloc, int *nal, int * /*nalmax*/,
                      void * /*scratch*/, double *dist1, double *dist2,
                      double *par, int * /*nit*/, int * /*thin*/, double *f,
                      double *gam, double *y, double *x, double *chol,
                      void * /*spare*/, int *modtype) {
  using namespace brannoquil;
  build_and_factorise(chol, dist1, dist2, *npop, par, *modtype);
  const Dims dims{*npop, *nloc, nal};
  const Construction c{{chol, *npop},
                       {x, *npop, *nloc},
                       {y, *npop, *nloc},
                       {gam, *npop, *nloc},
                       {f, *npop, *nloc},
                       par,
                       kRCalls};
  construct_frequencies(dims, c, LocusRange{0, *nloc}, kLabelInitZeroSum);
}
