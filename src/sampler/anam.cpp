// Marginal transform of one correlated value into a gamma value.
#include "Brannoquil.h"
#include "model.h"

namespace {
constexpr double kStdMean = 0.0;
constexpr double kStdSd = 1.0;
constexpr double kUnitScale = 1.0;
constexpr int kLowerTail = 1;
constexpr int kNotLog = 0;
}  // namespace

extern "C" double anam_(double *v, double *par) {
  // No clamping: p = 0 gives 0 and p = 1 gives +Inf, as the model requires.
  const double p = bqpnorm_(v, &kStdMean, &kStdSd, &kLowerTail, &kNotLog);
  return bqqgam_(&p, &par[brannoquil::kShape], &kUnitScale, &kLowerTail,
                 &kNotLog);
}
