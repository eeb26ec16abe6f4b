// Adaptation of the general sampler's proposal scales, kept apart from the
// moves: a move only reports what it proposed and whether it was accepted;
// the adapter turns batch acceptance rates into new scales; the schedule
// alone knows at which iterations that happens.
//
// Everything the adaptation depends on lives in one double array owned by
// the host (the chain state), so a run split into several calls, continued
// or resumed from a file adapts exactly as one call would: scales change
// only at the ends of batches of global iteration numbers, from counters
// that travel with the state.
#ifndef BRANNOQUIL_ADAPT_H
#define BRANNOQUIL_ADAPT_H

#include <algorithm>
#include <cmath>

#include "model.h"
#include "moves/draws.h"

namespace brannoquil {

// How a run's moves are configured; read from the host's config array,
// whose positions these are.
enum ConfigEntry {
  kCfgWarmup = 0,         // iterations 1..warmup adapt; later ones do not
  kCfgBatch,              // iterations per adaptation batch
  kCfgAdapt,              // 0: scales never change
  kCfgLogScale,           // 1: normal steps on log scales; 0: uniform steps
  kCfgLatentKind,         // 0: random walk, 1: Crank-Nicolson, 2: random
                          // walk of the correlated values, 3: Langevin
                          // (2 and 3 for allele columns only)
  kCfgLatentBlock,        // 0: whole locus, 1: one allele column at a time
  kCfgCentredRounds,      // centred moves of every parameter per iteration
  kCfgCentredStart,       // centred moves only after this iteration
  kCfgRejectFaults,       // 1: a numerical fault rejects the proposal
  kCfgTargetParameter,    // acceptance the one-dimensional moves aim at
  kCfgTargetLatent,       // acceptance the latent moves aim at
  kCfgShapeWeight,        // share of non-centred moves given to the shape;
                          // negative: every updated parameter alike
  kCfgMaxAdaptStep,       // largest change of a log scale per batch
  kCfgShapeMoves,         // centred shape moves per iteration
  kCfgShapeStretch,       // 1: those moves stretch the gamma values too
  kCfgTransform,          // 0: R's calls, 1: the table of the shape
  kCfgJointRounds,        // joint centred moves of the covariance
                          // parameters per iteration, once their
                          // covariance has been estimated; 0: none
  kCfgJointNonCentred,    // joint non-centred moves per iteration, likewise
  kCfgPartialCopies,      // > 0: the moves that would hold x hold the
                          // partially centred field instead, each element
                          // centred by copies / (copies + this)
  kCfgRng,                // 0: R's generator, in order, and long sums in
                          // one pass; 1: the counter-based generator, and
                          // long sums in fixed blocks (draws.h)
  kCfgShapeMap,           // 1: with the table transform, the centred shape
                          // move maps correlated values through a map of
                          // its own (transform.h); 0: R's calls per element
  kConfigLength
};

enum LatentKind {
  kRandomWalk = 0,
  kCrankNicolson = 1,
  kCorrelatedWalk = 2,
  kLangevin = 3
};
enum LatentBlock { kLocusBlock = 0, kColumnBlock = 1 };
enum TransformKind { kExactTransform = 0, kTableTransform = 1 };

struct SamplerConfig {
  int warmup;
  int batch;
  bool adapt;
  bool log_scale;
  LatentKind latent_kind;
  LatentBlock latent_block;
  int centred_rounds;
  int centred_start;
  bool reject_faults;
  double target_parameter;
  double target_latent;
  double shape_weight;
  double max_adapt_step;
  int shape_moves;
  bool shape_stretch;
  TransformKind transform;
  int joint_rounds;
  int joint_non_centred;
  double partial_copies;
  RngKind rng;
  bool shape_map;
};

// Whether the chain keeps the joint moves' block of adaptation state.
inline bool joint_moves_on(const SamplerConfig &cfg) {
  return cfg.joint_rounds > 0 || cfg.joint_non_centred > 0;
}

inline SamplerConfig read_config(const double *c) {
  return SamplerConfig{static_cast<int>(c[kCfgWarmup]),
                       std::max(static_cast<int>(c[kCfgBatch]), 1),
                       c[kCfgAdapt] != 0.0,
                       c[kCfgLogScale] != 0.0,
                       c[kCfgLatentKind] == 1.0   ? kCrankNicolson
                       : c[kCfgLatentKind] == 2.0 ? kCorrelatedWalk
                       : c[kCfgLatentKind] == 3.0 ? kLangevin
                                                  : kRandomWalk,
                       c[kCfgLatentBlock] == 1.0 ? kColumnBlock : kLocusBlock,
                       std::max(static_cast<int>(c[kCfgCentredRounds]), 0),
                       static_cast<int>(c[kCfgCentredStart]),
                       c[kCfgRejectFaults] != 0.0,
                       c[kCfgTargetParameter],
                       c[kCfgTargetLatent],
                       c[kCfgShapeWeight],
                       c[kCfgMaxAdaptStep],
                       std::max(static_cast<int>(c[kCfgShapeMoves]), 0),
                       c[kCfgShapeStretch] != 0.0,
                       c[kCfgTransform] == 1.0 ? kTableTransform
                                               : kExactTransform,
                       std::max(static_cast<int>(c[kCfgJointRounds]), 0),
                       std::max(static_cast<int>(c[kCfgJointNonCentred]), 0),
                       std::max(c[kCfgPartialCopies], 0.0),
                       c[kCfgRng] == 1.0 ? kCounterStream : kRStream,
                       c[kCfgShapeMap] != 0.0};
}

// Moves whose scales and counters the state keeps, in this order: the
// non-centred move of each of the npar parameters, the centred move of
// each, then the latent moves of each locus.
inline int non_centred_move_index(int p) { return p; }
inline int centred_move_index(int npar, int p) { return npar + p; }
inline int latent_move_index(int npar, int l) { return 2 * npar + l; }

inline int move_count(int nloc, int npar) { return latent_move_index(npar, nloc); }

// Header entries of the adaptation state.
enum AdaptHeader {
  kIterationsDone = 0,  // global iterations run so far
  kInitialised = 1,     // 1 once the starting state has been built
  kBatchesDone = 2,     // adaptation batches completed
  kFactorFaults = 3,    // proposed covariances that did not factorise
  kZeroSumFaults = 4,   // gamma sums of a proposal that were not positive
  kRatioFaults = 5,     // log ratios that were NaN or +Inf
  kKeyFirst = 6,        // the counter generator's key, two 32-bit words,
  kKeySecond = 7,       // drawn when the starting state is built
  kHeaderSize = 8
};

// Blocks of per-move entries that follow the header.
enum AdaptBlock {
  kScale = 0,
  kBatchAccepted,
  kBatchProposed,
  kWarmupAccepted,
  kWarmupProposed,
  kAccepted,  // after the warm-up
  kProposed,
  kBlocks
};

inline Index moves_state_length(int nloc, int npar) {
  return kHeaderSize + static_cast<Index>(kBlocks) * move_count(nloc, npar);
}

// The joint moves' block, appended after the per-move blocks only when a
// joint move is configured, so that a chain stored without it keeps its
// layout.  Its two moves (centred, then non-centred) each keep the entries
// of AdaptBlock, in that order; then the running moments of the
// parameters' coordinates over the warm-up draws (Welford's form, whose
// updates need no large sums) and the factor of the covariance the moves
// propose with.  Coordinates are the parameters' logarithms, the nugget's
// own value; the moments have npar entries per extent, in the order of the
// parameters, those of parameters not updated left at zero; the factor's
// first rows and columns are the updated parameters', in that order.
enum JointMove { kJointCentred = 0, kJointNonCentred = 1, kJointMoves };
enum JointEntry {
  kJointCounters = 0,  // kJointMoves x kBlocks counters
  kJointDraws = kJointCounters + kJointMoves * kBlocks,  // draws in the moments
  kJointRestarted,     // 1 once the middle of the warm-up has passed
  kJointReady,         // 1 once a covariance has been estimated
  kJointMean           // npar means, then the moments below
};

// Where the moments after the means lie for npar parameters: npar x npar
// sums of products of deviations, then the npar x npar lower factor.
struct JointLayout {
  int npar;
  Index squares() const { return kJointMean + npar; }
  Index factor() const { return squares() + static_cast<Index>(npar) * npar; }
  Index length() const { return factor() + static_cast<Index>(npar) * npar; }
};

inline Index adapt_state_length(int nloc, int npar, const SamplerConfig &cfg) {
  return moves_state_length(nloc, npar) +
         (joint_moves_on(cfg) ? JointLayout{npar}.length() : 0);
}

// One move's entries of AdaptBlock, `stride` apart: the per-move blocks
// keep a move's entries a block apart, the joint block keeps them side by
// side.
struct MoveCounters {
  double *base;
  Index stride;
  double &operator[](AdaptBlock b) const { return base[static_cast<Index>(b) * stride]; }
};

// Typed view over the host's adaptation array.  `joint` is the joint
// moves' block, or nullptr when the chain has none.
struct AdaptState {
  double *data;
  int moves;
  double *joint;
  int npar;
  double &header(AdaptHeader h) const { return data[h]; }
  double &at(AdaptBlock b, int move) const {
    return data[kHeaderSize + static_cast<Index>(b) * moves + move];
  }
  double scale(int move) const { return at(kScale, move); }
  MoveCounters counters(int move) const {
    return MoveCounters{data + kHeaderSize + move, moves};
  }
  MoveCounters joint_counters(JointMove m) const {
    return MoveCounters{joint + kJointCounters + static_cast<Index>(m) * kBlocks, 1};
  }
  double &joint_at(JointEntry e, Index offset = 0) const { return joint[e + offset]; }
  double &joint_square(int a, int b) const {
    return joint[JointLayout{npar}.squares() + a + static_cast<Index>(npar) * b];
  }
  double *joint_factor() const { return joint + JointLayout{npar}.factor(); }
  bool is_latent(int move) const { return move >= latent_move_index(npar, 0); }
};

// Counts one proposal at global iteration `iter`.
inline void record_proposal(const MoveCounters &c, bool accepted, int iter,
                            int warmup) {
  const double a = accepted ? 1.0 : 0.0;
  c[kBatchAccepted] += a;
  c[kBatchProposed] += 1.0;
  if (iter <= warmup) {
    c[kWarmupAccepted] += a;
    c[kWarmupProposed] += 1.0;
  } else {
    c[kAccepted] += a;
    c[kProposed] += 1.0;
  }
}

// Counts one proposal of `move` at global iteration `iter`.
inline void record_move(const AdaptState &st, int move, bool accepted,
                        int iter, int warmup) {
  record_proposal(st.counters(move), accepted, iter, warmup);
}

// Largest value a scale may take: the Crank-Nicolson weight b is at most 1;
// a step on a log scale or on the unit-bounded nugget has no use beyond a
// few units.
inline double largest_scale(const AdaptState &st, int move, const SamplerConfig &cfg) {
  if (st.is_latent(move)) return cfg.latent_kind == kCrankNicolson ? 1.0 : 10.0;
  const int p = move % st.npar;
  return p == ParameterLayout{st.npar - 3}.nugget() ? 1.0 : 10.0;
}

constexpr double kSmallestScale = 1e-8;

// The Robbins-Monro step of one batch: delta = min(max step, 1/sqrt(batches
// so far, this one included)).
inline double adapt_step(const AdaptState &st, const SamplerConfig &cfg) {
  const double batches = st.header(kBatchesDone) + 1.0;
  return std::min(cfg.max_adapt_step, 1.0 / std::sqrt(batches));
}

// One scale's step: up by delta after a batch accepted more often than the
// target, down otherwise, within [kSmallestScale, largest]; a move not
// proposed in the batch keeps its scale.  The batch's counts restart.
inline void adapt_one_scale(const MoveCounters &c, double delta, double target,
                            double largest) {
  const double proposed = c[kBatchProposed];
  if (proposed > 0.0) {
    const double rate = c[kBatchAccepted] / proposed;
    const double s = c[kScale] * std::exp(rate > target ? delta : -delta);
    c[kScale] = std::min(std::max(s, kSmallestScale), largest);
  }
  c[kBatchAccepted] = 0.0;
  c[kBatchProposed] = 0.0;
}

// Robbins-Monro step on each log scale towards its target acceptance.
inline void adapt_scales(const AdaptState &st, const SamplerConfig &cfg) {
  const double delta = adapt_step(st, cfg);
  for (int m = 0; m < st.moves; ++m) {
    const double target = st.is_latent(m) ? cfg.target_latent : cfg.target_parameter;
    adapt_one_scale(st.counters(m), delta, target, largest_scale(st, m, cfg));
  }
  st.header(kBatchesDone) += 1.0;
}

// The joint moves' coordinates: the updated parameters in their order (so
// the shape, when updated, comes first), `count` of them in `param`, with
// room for the moves' scratch: a deviation per coordinate and a factor of
// npar x npar.
struct JointCoordinates {
  int *param;
  int count;
  int nugget;  // the nugget's parameter index
  double *deviation;
  double *factor;
};

inline JointCoordinates joint_coordinates(const int *updpar, const ParameterLayout &layout,
                                          int *param, double *deviation, double *factor) {
  JointCoordinates c{param, 0, layout.nugget(), deviation, factor};
  for (int p = 0; p < layout.count(); ++p)
    if (updpar[p] == kUpdated) c.param[c.count++] = p;
  return c;
}

// Coordinate of parameter p: its logarithm, or the nugget itself, as the
// one-dimensional moves step them.
inline double joint_coordinate(const JointCoordinates &jc, const double *par, int p) {
  return p == jc.nugget ? par[p] : std::log(par[p]);
}

// Acceptance the joint moves aim at: near the optimum of a random walk in
// a few dimensions (0.234 as the dimension grows, about 0.3 at three).
constexpr double kJointTarget = 0.25;
// Draws before a covariance is estimated: enough for a few correlations.
constexpr double kJointMinDraws = 100.0;
// Added to the covariance's diagonal, relative to each entry, so that a
// nearly degenerate estimate still factorises.
constexpr double kJointRidge = 1e-6;
// A covariance with unit diagonal proposes with about the optimal spread
// of a random walk at a scale of 2.38 / sqrt(dimension) (Gelman, Roberts
// and Gilks 1996).
constexpr double kJointSpread = 2.38;

// Adds the current parameters to the joint moves' running moments.
inline void record_joint_draw(const AdaptState &st, const JointCoordinates &jc,
                              const double *par) {
  const double n = st.joint_at(kJointDraws) + 1.0;
  st.joint_at(kJointDraws) = n;
  double *deviation = jc.deviation;
  for (int a = 0; a < jc.count; ++a) {
    const int p = jc.param[a];
    const double v = joint_coordinate(jc, par, p);
    deviation[a] = v - st.joint_at(kJointMean, p);
    st.joint_at(kJointMean, p) += deviation[a] / n;
  }
  for (int b = 0; b < jc.count; ++b) {
    const int q = jc.param[b];
    const double after = joint_coordinate(jc, par, q) - st.joint_at(kJointMean, q);
    for (int a = 0; a < jc.count; ++a)
      st.joint_square(jc.param[a], q) += deviation[a] * after;
  }
}

// Lower factor of the running covariance (plus its ridge) into `factor`,
// an npar x npar array whose first jc.count rows and columns are those of
// the coordinates, in their order; returns whether it was positive
// definite.
inline bool joint_covariance_factor(const AdaptState &st, const JointCoordinates &jc,
                                    double *factor) {
  const double n = st.joint_at(kJointDraws);
  const Index npar = st.npar;
  const auto cov = [&](int a, int b) {
    const double s = st.joint_square(jc.param[a], jc.param[b]) / (n - 1.0);
    return a == b ? s + kJointRidge * s : s;
  };
  for (int b = 0; b < jc.count; ++b)
    for (int a = b; a < jc.count; ++a) {
      double s = cov(a, b);
      for (int m = 0; m < b; ++m) s -= factor[a + npar * m] * factor[b + npar * m];
      if (a == b) {
        if (!(s > 0.0) || !std::isfinite(s)) return false;
        factor[a + npar * a] = std::sqrt(s);
      } else {
        factor[a + npar * b] = s / factor[b + npar * b];
      }
    }
  return true;
}

// Coordinates a joint move steps: the centred move leaves the shape to its
// own move, so it takes the factor's trailing block, which is the factor of
// the others' covariance given the shape.
inline int joint_first_coordinate(JointMove m, const JointCoordinates &jc) {
  return m == kJointCentred && jc.count > 0 && jc.param[0] == kShape ? 1 : 0;
}

inline double joint_dimension(JointMove m, const JointCoordinates &jc) {
  return static_cast<double>(jc.count - joint_first_coordinate(m, jc));
}

// The first batch end in the second half of the warm-up, where the
// moments restart if a covariance has been estimated by then: draws from
// the drift of the first half would widen it along that drift.  Without
// one (a short warm-up) they go on, so that one is estimated at all.
inline bool joint_half_reached(const AdaptState &st, const SamplerConfig &cfg,
                               int iter) {
  return st.joint_at(kJointRestarted) == 0.0 && iter >= cfg.warmup / 2;
}

inline void clear_joint_moments(const AdaptState &st) {
  st.joint_at(kJointDraws) = 0.0;
  const Index npar = st.npar;
  for (Index j = 0; j < npar; ++j) st.joint_at(kJointMean, j) = 0.0;
  double *squares = st.joint + JointLayout{st.npar}.squares();
  for (Index j = 0; j < npar * npar; ++j) squares[j] = 0.0;
}

// At the end of a batch (before adapt_scales, which counts it): the joint
// moves' scales step towards kJointTarget; with enough draws the covariance
// is estimated anew (the first time, the scales start at the random walk's
// optimum for their dimension); at the middle of the warm-up the moments
// restart, once.
inline void adapt_joint(const AdaptState &st, const SamplerConfig &cfg,
                        const JointCoordinates &jc, int iter) {
  const double delta = adapt_step(st, cfg);
  for (int m = 0; m < kJointMoves; ++m)
    adapt_one_scale(st.joint_counters(static_cast<JointMove>(m)), delta,
                    kJointTarget, 10.0);
  const Index cells = static_cast<Index>(st.npar) * st.npar;
  double *factor = jc.factor;
  for (Index j = 0; j < cells; ++j) factor[j] = 0.0;
  if (st.joint_at(kJointDraws) >= kJointMinDraws &&
      joint_covariance_factor(st, jc, factor)) {
    for (Index j = 0; j < cells; ++j) st.joint_factor()[j] = factor[j];
    if (st.joint_at(kJointReady) == 0.0) {
      for (int m = 0; m < kJointMoves; ++m) {
        const JointMove move = static_cast<JointMove>(m);
        const double d = joint_dimension(move, jc);
        st.joint_counters(move)[kScale] = d > 0.0 ? kJointSpread / std::sqrt(d) : 1.0;
      }
      st.joint_at(kJointReady) = 1.0;
    }
  }
  if (joint_half_reached(st, cfg, iter)) {
    if (st.joint_at(kJointReady) != 0.0) clear_joint_moments(st);
    st.joint_at(kJointRestarted) = 1.0;
  }
}

// Whether the iteration's parameters enter the moments: after the centred
// moves have begun (the field has moved from its start) and within the
// warm-up.
inline bool joint_draw_due(const SamplerConfig &cfg, int iter) {
  return joint_moves_on(cfg) && cfg.adapt && iter > cfg.centred_start &&
         iter <= cfg.warmup;
}

inline bool joint_ready(const AdaptState &st) {
  return st.joint != nullptr && st.joint_at(kJointReady) != 0.0;
}

// The warm-up schedule: batches end at global iterations that are
// multiples of the batch length, up to the end of the warm-up.
inline bool batch_ends(const SamplerConfig &cfg, int iter) {
  return cfg.adapt && iter <= cfg.warmup && iter % cfg.batch == 0;
}

inline bool centred_moves_due(const SamplerConfig &cfg, int iter) {
  return (cfg.centred_rounds > 0 || cfg.joint_rounds > 0) && iter > cfg.centred_start;
}

}  // namespace brannoquil

#endif  // BRANNOQUIL_ADAPT_H
