// R's normal draws taken apart.  With R's default normal generator
// (inversion), a draw is two uniforms of the generator, combined, and the
// normal quantile of the result: only the uniforms must come in the
// stream's order, on the thread that owns the generator, and the quantile
// is a pure function that any thread may evaluate.  A sweep that needs
// hundreds of thousands of draws takes its uniforms on the calling thread
// and leaves the quantiles to the threads that use the draws, with the
// same values R's rnorm would have given.
#ifndef BRANNOQUIL_DRAWS_H
#define BRANNOQUIL_DRAWS_H

#include <cmath>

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

}  // namespace brannoquil

#endif  // BRANNOQUIL_DRAWS_H
