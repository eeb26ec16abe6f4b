// Marginal transform of one correlated value into a gamma value.
#include "Brannoquil.h"
#include "model.h"
#include "transform.h"

extern "C" double anam_(double *v, double *par) {
  using namespace brannoquil;
  // No clamping: p = 0 gives 0 and p = 1 gives +Inf, as the model requires.
  const double p = bqpnorm_(v, &kStdMean, &kStdSd, &kLowerTail, &kNotLog);
  return bqqgam_(&p, &par[kShape], &kUnitScale, &kLowerTail, &kNotLog);
}
