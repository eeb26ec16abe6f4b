// The general sampler's state and its moves.  Each move is a proposal and
// an acceptance test over the same model pieces the fixed chain uses (the
// covariance builder, the frequency construction, the log-ratio terms); a
// move reports to the adaptation state what it proposed and whether it was
// accepted, and knows nothing of how scales are tuned.
#ifndef BRANNOQUIL_MOVES_H
#define BRANNOQUIL_MOVES_H

#include <cmath>

#include "adapt.h"
#include "chain.h"
#include "covariance.h"
#include "latent.h"
#include "model.h"
#include "transform.h"

namespace brannoquil {

// One locus's part of a centred shape move's ratio.
struct ShapeTerms {
  double density;       // the gamma and normal density terms
  double squared_norm;  // |x'|^2 over the locus
  bool usable;          // every new correlated value finite
};

// Work arrays of one call, allocated before the first iteration and zeroed.
struct Workspace {
  double *chol_new;      // npop x npop: a centred move's factor
  double *x_new;         // allele array: a centred move's latent values
  double *y_new;         // allele array: a shape move's correlated values
  ShapeTerms *locus_terms;  // a shape move's terms, one per locus
  double *steps;         // one sweep's latent draws, element layout
  double *uniforms;      // one sweep's acceptance uniforms, one per column
  double *sums;          // gamma sums of the current state, npop x nloc
  double *sums_new;      // gamma sums of a column proposal, npop x nloc
  double *copies;        // allele copies per population and locus
  double *locus_faults;  // zero sums per locus of the last construction
  double *gradients;     // Langevin moves: three npop vectors per locus
  Index *allele_offset;  // alleles of the loci before l, nloc + 1 entries
  GammaTable *tables;    // two with the table transform, else none
};

// The table transform's two tables: that of the current shape and that of
// a proposed one, swapped when a non-centred move accepts a new shape, so
// that no shape's table is built twice in a row.  Both are nullptr with
// R's calls.
struct TransformTables {
  GammaTable *current;
  GammaTable *proposed;
};

// Windows of the uniform that picks a non-centred move's parameter.
struct PickWindows {
  double lo[kNpar];
  double hi[kNpar];
};

struct GeneralChain {
  Dims dims;
  CovarianceUpdate cov;   // par, chol and the non-centred proposal
  LatentUpdate lat;       // x, f and the latent proposal
  AlleleArray<double> y;  // correlated values of the current state
  AlleleArray<double> gam;
  const double *dist1;
  const double *dist2;
  SamplerConfig cfg;
  AdaptState adapt;
  Workspace work;
  PickWindows windows;
  double columns;  // allele columns the model uses (the sum of nal)
  int nthreads;
  TransformTables tables;
};

// The transform of the current shape: R's calls, or its table, built here
// if the shape has changed since (main thread only).
inline const GammaTable *current_transform(const GeneralChain &g) {
  if (g.tables.current == nullptr) return kRCalls;
  return table_for(g.tables.current, g.cov.par[kShape]);
}

// The transform of the proposed shape, likewise.
inline const GammaTable *proposed_transform(const GeneralChain &g) {
  const double shape = g.cov.parprop[kShape];
  if (g.tables.proposed == nullptr || shape == g.cov.par[kShape])
    return current_transform(g);
  return table_for(g.tables.proposed, shape);
}

// Runs body(l) for every locus, on the team when there is one.  Bodies
// touch only their own locus's slices, so the result does not depend on
// the number of threads.
template <typename Body>
void for_each_locus(int nthreads, int nloc, Body &&body) {
#ifdef _OPENMP
  if (nthreads > 1) {
#pragma omp parallel for num_threads(nthreads) schedule(dynamic, 1)
    for (int l = 0; l < nloc; ++l) body(l);
    return;
  }
#else
  (void)nthreads;
#endif
  for (int l = 0; l < nloc; ++l) body(l);
}

// Copies the used slots of one locus from `from` to `to`.
inline void copy_locus(const Dims &dims, const AlleleArray<double> &to,
                       const AlleleArray<double> &from, int l) {
  for (int k = 0; k < dims.nal[l]; ++k)
    for (int i = 0; i < dims.npop; ++i) to(i, l, k) = from(i, l, k);
}

// A gamma sum that cannot be normalised: zero, negative, infinite or NaN.
inline bool unusable_sum(double sum) { return !(sum > 0.0 && sum < HUGE_VAL); }

// The frequency construction of `c` at locus l; returns the number of its
// populations whose gamma sums cannot be normalised.
double construct_locus(const Dims &d, const Construction &c, int l);

// Threads a construction with this shape may use.
int construction_threads(const GeneralChain &g, double shape);

// Whether a log ratio comes from a numerical fault rather than the model.
bool faulty_ratio(double log_ratio);

// Moves parameter p of parprop away from par by one step of scale s:
// uniform on (-s, s) when not on log scales; otherwise a normal step on
// the log scale (the nugget, which may be 0, on its own scale).  Returns
// the log Jacobian of the move.
double step_parameter(double *parprop, const double *par, int p, double s,
                      bool log_scale);

// Copies par into parprop and steps parameter p by its centred move's
// scale; returns whether the proposal lies within the support, with the
// move's log Jacobian in *log_jacobian.
bool propose_centred(const GeneralChain &g, int p, double *log_jacobian);

// The starting state: covariance, factor and frequencies of par and x.
void initialise_general(GeneralChain &g);

// Covariance parameters with x held: every frequency rebuilt.
void non_centred_move(GeneralChain &g, int iter);

// Covariance parameters with y = R^T x held: no frequency changes.
void centred_moves(GeneralChain &g, int iter);

// The shape with the gamma values held: no frequency changes.
void centred_shape_move(GeneralChain &g, int iter);

// Solves R^T v = y for one column of npop values (R upper triangular).
void solve_transposed(const Square<const double> &r, const double *y,
                      double *v);

// |x|^2 over the allele columns the model uses.
double latent_squared_norm(const GeneralChain &g);

// The latent field, locus by locus (whole loci or allele columns).
void latent_sweep(GeneralChain &g, int iter);

}  // namespace brannoquil

#endif  // BRANNOQUIL_MOVES_H
