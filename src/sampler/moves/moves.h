// The general sampler's state and its moves.  Each move is a proposal and
// an acceptance test over the same model pieces the fixed chain uses (the
// covariance builder, the frequency construction, the log-ratio terms); a
// move reports to the adaptation state what it proposed and whether it was
// accepted, and knows nothing of how scales are tuned.
#ifndef BRANNOQUIL_MOVES_H
#define BRANNOQUIL_MOVES_H

#include <atomic>
#include <cmath>
#include <thread>
#ifdef _OPENMP
#include <omp.h>
#endif

#include "adapt.h"
#include "chain.h"
#include "covariance.h"
#include "draws.h"
#include "latent.h"
#include "model.h"
#include "threads.h"
#include "transform.h"

namespace brannoquil {

// One locus's part of a centred shape move's ratio.
struct ShapeTerms {
  double density;       // the gamma and normal density terms
  double squared_norm;  // |x'|^2 over the locus
  bool usable;          // every new correlated value finite
};

// Work arrays, zeroed when allocated: for one call, or kept by an engine
// from call to call, so that an iteration may find the last one's values
// in them and must write every value before it reads it.
struct Workspace {
  double *chol_new;      // npop x npop: a centred move's factor
  double *chol_transposed;      // npop x npop: the factor, for a sweep
  double *cholprop_transposed;  // npop x npop: a non-centred proposal's
  double *x_new;         // allele array: a centred move's latent values
  double *y_new;         // allele array: a shape move's correlated values
  ShapeTerms *locus_terms;  // a shape move's terms, one per locus
  double *steps;         // one sweep's latent draws, element layout
  double *uniforms;      // one sweep's acceptance uniforms, one per column
  double *sums;          // gamma sums of the current state, npop x nloc
  double *sums_new;      // gamma sums of a column proposal, npop x nloc
  double *copies;        // allele copies per population and locus
  double *locus_faults;  // zero sums per locus of the last construction
  double *locus_sums;    // one locus's part of a sum over loci, per locus
  double *locus_prior;   // a partially centred move's prior terms per locus
  double *gradients;     // Langevin moves: three npop vectors per locus
  double *ratio_terms;   // a non-centred ratio's terms, in the order they are added
  double *gram;          // npop x npop: y y^T over the columns, then its factor
  double *triangle;      // npop (npop + 1) / 2: the Gram matrix's solves
  Index *allele_offset;  // alleles of the loci before l, nloc + 1 entries
  Index *columns;        // offset of every used column (l, k), in that order
  GammaTable *tables;    // two with the table transform, else none
  GammaTable *shape_map; // with the table transform, the shape move's map
  // One entry per covariance parameter (npar x npar for the factor).
  double *rank;          // rank of each updated parameter
  double *window_lo;     // a non-centred move's pick windows
  double *window_hi;
  int *joint_param;      // the joint moves' coordinates
  double *joint_deviation;
  double *joint_draws;
  double *joint_factor;
};

// The table transform's two tables: that of the current shape and that of
// a proposed one, swapped when a non-centred move accepts a new shape, so
// that no shape's table is built twice in a row.  Both are nullptr with
// R's calls.
struct TransformTables {
  GammaTable *current;
  GammaTable *proposed;
};

// Windows of the uniform that picks a non-centred move's parameter, one
// per parameter.
struct PickWindows {
  double *lo;
  double *hi;
};

struct GeneralChain {
  Dims dims;
  CovarianceUpdate cov;   // par, chol and the non-centred proposal
  LatentUpdate lat;       // x, f and the latent proposal
  AlleleArray<double> y;  // correlated values of the current state
  AlleleArray<double> gam;
  GeneralModel model;     // distances and priors
  ParameterLayout layout;
  SamplerConfig cfg;
  AdaptState adapt;
  Workspace work;
  PickWindows windows;
  double columns;  // allele columns the model uses (the sum of nal)
  int nthreads;
  TransformTables tables;
  bool normals_by_inversion;  // R's normal generator, as the run began
  JointCoordinates joint;     // what the joint moves step
  ChainDraws draws;           // where every draw comes from
};

// The transform of the current shape: R's calls, or its table, built here
// if the shape has changed since (main thread only, its nodes on the team).
inline const GammaTable *current_transform(const GeneralChain &g) {
  if (g.tables.current == nullptr) return kRCalls;
  const double shape = g.cov.par[kShape];
  return table_for(g.tables.current, shape,
                   transform_safe_off_main_thread(shape) ? g.nthreads : 1);
}

// The transform of the proposed shape, likewise.
inline const GammaTable *proposed_transform(const GeneralChain &g) {
  const double shape = g.cov.parprop[kShape];
  if (g.tables.proposed == nullptr || shape == g.cov.par[kShape])
    return current_transform(g);
  return table_for(g.tables.proposed, shape,
                   transform_safe_off_main_thread(shape) ? g.nthreads : 1);
}

// Marks a loop whose iterations are independent element-wise operations
// (no sum runs across them), so that the compiler may run several in one
// vector instruction: each element keeps its own operations, in order,
// rounded as before.
#ifdef _OPENMP
#define BRANNOQUIL_ELEMENTWISE _Pragma("omp simd")
#else
#define BRANNOQUIL_ELEMENTWISE
#endif

// out[i] for i in [first, last), with four terms added in order:
// c[0][i] w[0], then c[1][i] w[1], c[2][i] w[2] and c[3][i] w[3].  The
// elements advance side by side, so no element waits on another's sum.
inline void add_four_products(double *out, Index first, Index last,
                              const double *const c[4], const double w[4]) {
  const double *c0 = c[0], *c1 = c[1], *c2 = c[2], *c3 = c[3];
  const double w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3];
  BRANNOQUIL_ELEMENTWISE
  for (Index i = first; i < last; ++i) {
    double s = out[i];
    s += c0[i] * w0;
    s += c1[i] * w1;
    s += c2[i] * w2;
    s += c3[i] * w3;
    out[i] = s;
  }
}

// Runs body(t) for every task t in [0, n), on the team when there is one,
// each thread taking `claim` neighbouring tasks at a time.  Bodies touch
// only their own task's slices, so the result does not depend on the
// number of threads.
template <typename Body>
void for_each_task(int nthreads, Index n, Body &&body, Index claim = 1) {
#ifdef _OPENMP
  if (nthreads > 1) {
#pragma omp parallel for num_threads(nthreads) schedule(dynamic, claim)
    for (Index t = 0; t < n; ++t) body(t);
    return;
  }
#else
  (void)nthreads;
  (void)claim;
#endif
  for (Index t = 0; t < n; ++t) body(t);
}

// Loci a thread takes at a time.  Column k of locus l lies next to column
// k of loci l - 1 and l + 1 in an allele array, so threads working on
// neighbouring loci at once write to the same cache lines at their edges;
// runs of loci make such neighbours rare.
constexpr int kLociPerClaim = 4;

// Runs body(l) for every locus, likewise, in runs of neighbouring loci.
template <typename Body>
void for_each_locus(int nthreads, int nloc, Body &&body) {
  for_each_task(
      nthreads, nloc, [&](Index l) { body(static_cast<int>(l)); }, kLociPerClaim);
}

// prepare(l) for every locus in order on the calling thread, and body(l)
// for every locus once its prepare(l) is done, on the team, in runs of
// neighbouring loci as for_each_locus; the calling thread joins the team
// when it has prepared them all.  For work that only the calling thread
// may begin (taking random numbers), so that it overlaps with what the
// others can already do.
template <typename Prepare, typename Body>
void for_each_locus_once_prepared(int nthreads, int nloc, Prepare &&prepare,
                                  Body &&body) {
#ifdef _OPENMP
  if (nthreads > 1) {
    std::atomic<int> prepared{0};
    std::atomic<int> next{0};
#pragma omp parallel num_threads(nthreads)
    {
      if (omp_get_thread_num() == 0)
        for (int l = 0; l < nloc; ++l) {
          prepare(l);
          prepared.store(l + 1, std::memory_order_release);
        }
      for (int first = next.fetch_add(kLociPerClaim); first < nloc;
           first = next.fetch_add(kLociPerClaim)) {
        const int end = first + kLociPerClaim < nloc ? first + kLociPerClaim : nloc;
        while (prepared.load(std::memory_order_acquire) < end)
          std::this_thread::yield();
        for (int l = first; l < end; ++l) body(l);
      }
    }
    return;
  }
#else
  (void)nthreads;
#endif
  for (int l = 0; l < nloc; ++l) prepare(l);
  for (int l = 0; l < nloc; ++l) body(l);
}

// The sum over loci of what term(l, s) adds to s for each locus l, in
// locus order.  R's chains add every term to one sum, in order; the
// counter-based chains add each locus's terms to a sum of its own from
// 0.0, on the team, and then those sums in locus order: a fixed tree, so
// that the result does not depend on the number of threads either way.
template <typename Term>
double sum_over_loci(const GeneralChain &g, int nthreads, Term &&term) {
  const int nloc = g.dims.nloc;
  double s = 0.0;
  if (!g.draws.counter()) {
    for (int l = 0; l < nloc; ++l) term(l, s);
    return s;
  }
  double *partial = g.work.locus_sums;
  for_each_locus(nthreads, nloc, [&](int l) {
    double part = 0.0;
    term(l, part);
    partial[l] = part;
  });
  for (int l = 0; l < nloc; ++l) s += partial[l];
  return s;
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

// The covariance of parameters `par` into `cov`, its rows on the team
// when it is large enough to pay.
void build_covariance_on_team(const GeneralChain &g, double *cov,
                              const double *par);

// Threads a construction with this shape may use.
int construction_threads(const GeneralChain &g, double shape);

// Whether a log ratio comes from a numerical fault rather than the model.
bool faulty_ratio(double log_ratio);

// Takes the acceptance draw of `stream` and decides by the log ratio; a
// faulty ratio is counted and rejected.
bool metropolis_accepts(const GeneralChain &g, double log_ratio, const DrawStream &stream);

// Moves parameter p of parprop away from par by one step of scale s:
// uniform on (-s, s) when not on log scales; otherwise a normal step on
// the log scale (the nugget, which may be 0, on its own scale); the step
// is the first step draw of `stream`.  Returns the log Jacobian of the
// move plus the log ratio of a prior that is not flat.
double step_parameter(const GeneralChain &g, double *parprop, const double *par,
                      int p, double s, const DrawStream &stream);

// Whether every parameter of p lies within its prior's support.
bool within_prior(const GeneralChain &g, const double *p);

// The log prior ratio of parameter p, with its logarithm stepped by d, to
// be added to a log Jacobian; exactly 0 for a flat prior.
inline double log_prior_step(const GeneralChain &g, int p, double d) {
  const double power = g.model.prior_power[p];
  return power == 0.0 ? 0.0 : power * d;
}

// Copies par into parprop and steps parameter p by its centred move's
// scale, drawn from `stream`; returns whether the proposal lies within the
// support, with the move's log Jacobian in *log_jacobian.
bool propose_centred(const GeneralChain &g, int p, const DrawStream &stream,
                     double *log_jacobian);

// Copies par into parprop and steps the coordinates of joint move m by
// lambda L e, with e standard normal draws of `stream` and L the joint
// covariance's factor (its block for the move's coordinates); returns the
// log Jacobian of the step (the sum of the log-scale coordinates'
// increments).
double propose_joint(const GeneralChain &g, JointMove m, const DrawStream &stream);

// The stream of move `sub` of `purpose` at global iteration `iter`.
inline DrawStream move_stream(int iter, DrawPurpose purpose, int sub = 0) {
  return DrawStream{static_cast<std::uint32_t>(iter), purpose,
                    static_cast<std::uint32_t>(sub)};
}

// Judges the non-centred proposal in parprop with x held (every frequency
// rebuilt) and accepts it or not, by the acceptance draw of `stream`;
// returns whether it was accepted.  The log Jacobian enters the ratio when
// `add_jacobian`.
bool non_centred_judgement(GeneralChain &g, double log_jacobian, bool add_jacobian,
                           const DrawStream &stream);

// Judges the proposal in parprop with the partially centred field held
// (latent values and every frequency rebuilt), by the acceptance draw of
// `stream`; returns whether it was accepted.  The log Jacobian always
// enters the ratio.
bool partial_judgement(GeneralChain &g, double log_jacobian, const DrawStream &stream);

// Every updated parameter at once, with x held, by the joint covariance:
// the iteration's move number m.
void joint_non_centred_move(GeneralChain &g, int iter, int m);

// The starting state: covariance, factor and frequencies of par and x.
void initialise_general(GeneralChain &g);

// Covariance parameters with x held: every frequency rebuilt.
void non_centred_move(GeneralChain &g, int iter);

// Covariance parameters with y = R^T x held: no frequency changes.
void centred_moves(GeneralChain &g, int iter);

// The shape with the gamma values held: no frequency changes.  The
// iteration's move number m.
void centred_shape_move(GeneralChain &g, int iter, int m);

// Products and solves with the factor R (upper triangular), each row with
// the operations of the plain row-by-row form (triangular.cpp).

// The upper triangle of r, transposed into the lower one of `lower`.
void transpose_factor(const Square<const double> &r, double *lower);

// y = R^T x for one column of npop values, as correlate_column makes it,
// from R and its transpose (transpose_factor): a column of the transpose
// serves every row at once.
void correlate_transposed(const Square<const double> &r,
                          const Square<const double> &lower,
                          const double *x, double *y);

// Column k of locus l of c's correlated values, from its transposed factor
// when it keeps one.
void correlate_construction(const Construction &c, int l, int k, int npop);

// out = R v: element m adds r(m, i) v(i) from 0.0 in ascending i, as a
// row-by-row product would, with the factor read column by column.
void multiply_factor(const Square<const double> &r, const double *v,
                     double *out);

// Solves R^T v = y for one column of npop values.
void solve_transposed(const Square<const double> &r, const double *y,
                      double *v);

// The same for `count` columns at the offsets `columns` of the allele
// arrays y and v; every column gets solve_transposed's very operations.
void solve_columns(const Square<const double> &r, const double *y, double *v,
                   const Index *columns, Index count);

// v = R^{-T} y for every used column, on the team.
void solve_all_columns(const GeneralChain &g, const double *factor,
                       const double *y, double *v);

// |x|^2 over the allele columns the model uses.
double latent_squared_norm(const GeneralChain &g);

// The latent field, locus by locus (whole loci or allele columns).
void latent_sweep(GeneralChain &g, int iter);

}  // namespace brannoquil

#endif  // BRANNOQUIL_MOVES_H
