// Where the general sampler's random numbers come from: R's generator, in
// the order the moves take them (the chains made before the counter-based
// generator), or the counter-based generator of counter_rng.h, each draw
// named by its stream and index.  The moves ask a ChainDraws for every
// draw with its name; R's stream ignores the name, so both kinds run the
// same moves.
//
// R's normal draws can also be taken apart.  With R's default normal
// generator (inversion), a draw is two uniforms of the generator, combined,
// and the normal quantile of the result: only the uniforms must come in
// the stream's order, on the thread that owns the generator, and the
// quantile is a pure function that any thread may evaluate.  A sweep that
// needs hundreds of thousands of draws takes its uniforms on the calling
// thread and leaves the quantiles to the threads that use the draws, with
// the same values R's rnorm would have given.
#ifndef BRANNOQUIL_DRAWS_H
#define BRANNOQUIL_DRAWS_H

#include <cmath>
#include <cstdint>

#include "Brannoquil.h"
#include "counter_rng.h"

namespace brannoquil {

// Whether R's normal generator is inversion, so that normal draws can be
// split.  Asks R: call it before the generator's state is read for a run,
// since R reads that state anew when asked.
bool normals_by_inversion();

// Whether rnorm(0, sd) is 0 + sd times one inverted draw, as with every
// finite positive sd; otherwise R takes no draw, or gives NaN.
inline bool splittable_sd(double sd) { return sd > 0.0 && sd < HUGE_VAL; }

// The uniforms of one normal draw, combined as R combines them (on the
// generator's thread).
double normal_draw_uniforms();

// rnorm(0, sd) from the combined uniforms of its draw (any thread: R's
// qnorm keeps no state, and with sd 1 has no warning to give).
double normal_from_uniforms(double combined, double sd);

// The standard normal quantile of u in (0, 1), R's own (any thread: on
// (0, 1), lower tail, not logged, qnorm is arithmetic on u alone, with no
// warning site).
double standard_normal_quantile(double u);

// Which generator a chain draws from (the configuration's `rng`).  The
// counter-based chains also add their long sums in fixed blocks of loci
// (see sum_over_loci), which R's chains add in one pass.
enum RngKind { kRStream = 0, kCounterStream = 1 };

// A chain's draws.  The key is the counter generator's, drawn from R's
// stream when the chain starts and kept in the adaptation state.
struct ChainDraws {
  RngKind kind;
  PhiloxKey key;

  bool counter() const { return kind == kCounterStream; }
  // runif(lo, hi): draw `index` of stream s.
  double uniform(const DrawStream &s, std::uint32_t index, double lo, double hi) const {
    if (!counter()) return bqrunif_(&lo, &hi);
    return lo + (hi - lo) * stream_uniform(s, index, key);
  }
  double uniform(const DrawStream &s, std::uint32_t index) const {
    return uniform(s, index, 0.0, 1.0);
  }
  // rnorm(0, sd): draw `index` of stream s.
  double normal(const DrawStream &s, std::uint32_t index, double sd) const {
    if (!counter()) {
      const double zero = 0.0;
      return bqrnorm_(&zero, &sd);
    }
    return 0.0 + sd * standard_normal_quantile(stream_uniform(s, index, key));
  }
};

// A key word from one of R's uniforms (on the generator's thread).
std::uint32_t key_word_from_r();

}  // namespace brannoquil

#endif  // BRANNOQUIL_DRAWS_H
