// The joint moves of the covariance parameters: a random walk on their
// coordinates (logarithms, the nugget on its own scale) with the normal
// proposal N(theta, lambda^2 Sigma), Sigma the parameters' covariance
// estimated over the warm-up (adaptive Metropolis, Haario, Saksman and
// Tamminen 2001), frozen after it.  One-parameter moves crawl along the
// ridge that power, nugget and the scales form together; a step along
// Sigma follows it.  The centred form (y held, judged by the Gaussian
// density of y) lives with the other centred moves; the non-centred form
// (x held, judged by the counts) with the non-centred move: this file
// makes only the proposal.
#include <cmath>

#include "Brannoquil.h"
#include "moves.h"

namespace brannoquil {

double propose_joint(const GeneralChain &g, JointMove m, const DrawStream &stream) {
  const CovarianceUpdate &u = g.cov;
  const AdaptState &st = g.adapt;
  const JointCoordinates &jc = g.joint;
  const Index npar = g.layout.count();
  for (Index j = 0; j < npar; ++j) u.parprop[j] = u.par[j];
  const int first = joint_first_coordinate(m, jc);
  double *draws = g.work.joint_draws;
  for (int a = first; a < jc.count; ++a)
    draws[a] = g.draws.normal(stream, kDrawFirstStep + static_cast<std::uint32_t>(a), 1.0);
  const double lambda = st.joint_counters(m)[kScale];
  const double *factor = st.joint_factor();
  double log_jacobian = 0.0;
  for (int a = first; a < jc.count; ++a) {
    double s = 0.0;
    for (int b = first; b <= a; ++b) s += factor[a + npar * b] * draws[b];
    const double step = lambda * s;
    const int p = jc.param[a];
    if (p == jc.nugget) {
      u.parprop[p] = u.par[p] + step;
    } else {
      // A walk on the parameter's logarithm.
      u.parprop[p] = u.par[p] * std::exp(step);
      log_jacobian += step;
      const double prior = log_prior_step(g, p, step);
      if (prior != 0.0) log_jacobian += prior;
    }
  }
  return log_jacobian;
}

void joint_non_centred_move(GeneralChain &g, int iter, int m) {
  const DrawStream stream = move_stream(iter, kDrawJointNonCentred, m);
  const double log_jacobian = propose_joint(g, kJointNonCentred, stream);
  const bool accepted = non_centred_judgement(g, log_jacobian, true, stream);
  record_proposal(g.adapt.joint_counters(kJointNonCentred), accepted, iter,
                  g.cfg.warmup);
}

}  // namespace brannoquil
