// The run driver: one whole chain per call, on the calling thread.
#include "Brannoquil.h"
#include "chain.h"

namespace {

// Runs a whole chain serially by handing run_chain a set of step callbacks that forward straight
// to the library's plain functions. SerialSteps holds no state, so everything passes through the
// ChainArgs and the update structs. Two entry points share it: one takes the caller's saves and
// start, the other builds ChainArgs from raw pointers.
struct SerialSteps {
  void initialise(const brannoquil::ChainArgs &a) {
    brannoquil::initialise_chain(a);
  }
  void save(const brannoquil::ChainArgs &a, int nsave, int s) {
    brannoquil::save_sample(a, nsave, s);
  }
  void covariance(const brannoquil::CovarianceUpdate &u,
                  const brannoquil::LatentUpdate & /*next*/) {
    brannoquil::update_covariance(u);
  }
  // The following covariance update comes as a pointer and is ignored, so a null one needs no
  // check here.
  void latent(const brannoquil::LatentUpdate &u,
              const brannoquil::CovarianceUpdate * /*next*/) {
    brannoquil::update_latent(u);
  }
};

}  // namespace

void brannoquil::run_fixed_serial(const ChainArgs &a, SampleSaves &saves,
                                  ChainStart start) {
  SerialSteps steps;
  run_chain(a, steps, saves, start);
}

extern "C" void tangle_(int *npop, int *nloc, int *nal, int *nalmax, int *z,
                        double *dist1, double *dist2, double *partrace,
                        double *par, double *parprop, int *nit, int *thin,
                        double *f, double *fprop, double *gam,
                        double *gamprop, double *y, double *yprop, double *x,
                        double *xprop, double *chol, double *cholprop,
                        void *spare, double *shapemax, double *scale1max,
                        double *scale2max, double *powermax,
                        double *nuggetmax, double *xtrace, double *fsamp,
                        int *updpar, double *xsamp, int *modtype) {
  // The macro takes no arguments and picks up this function's parameters by name, so renaming one
  // breaks the initialiser.
  const brannoquil::ChainArgs args{BRANNOQUIL_CHAIN_ARGS};
  SerialSteps steps;
  // Passes neither saves nor start, leaving both to run_chain's own handling.
  brannoquil::run_chain(args, steps);
}
