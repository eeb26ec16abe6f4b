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

namespace brannoquil {

// Moves whose scales and counters the state keeps, in this order: the
// non-centred move of each parameter, the centred move of each parameter,
// then the latent moves of each locus.
constexpr int kNonCentredMoves = 0;
constexpr int kCentredMoves = kNpar;
constexpr int kLatentMoves = 2 * kNpar;

inline int move_count(int nloc) { return kLatentMoves + nloc; }

// Header entries of the adaptation state.
enum AdaptHeader {
  kIterationsDone = 0,  // global iterations run so far
  kInitialised = 1,     // 1 once the starting state has been built
  kBatchesDone = 2,     // adaptation batches completed
  kFactorFaults = 3,    // proposed covariances that did not factorise
  kZeroSumFaults = 4,   // gamma sums of a proposal that were not positive
  kRatioFaults = 5,     // log ratios that were NaN or +Inf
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

inline Index adapt_state_length(int nloc) {
  return kHeaderSize + static_cast<Index>(kBlocks) * move_count(nloc);
}

// Typed view over the host's adaptation array.
struct AdaptState {
  double *data;
  int moves;
  double &header(AdaptHeader h) const { return data[h]; }
  double &at(AdaptBlock b, int move) const {
    return data[kHeaderSize + static_cast<Index>(b) * moves + move];
  }
  double scale(int move) const { return at(kScale, move); }
};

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
};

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
                                               : kExactTransform};
}

// Counts one proposal of `move` at global iteration `iter`.
inline void record_move(const AdaptState &st, int move, bool accepted,
                        int iter, int warmup) {
  const double a = accepted ? 1.0 : 0.0;
  st.at(kBatchAccepted, move) += a;
  st.at(kBatchProposed, move) += 1.0;
  if (iter <= warmup) {
    st.at(kWarmupAccepted, move) += a;
    st.at(kWarmupProposed, move) += 1.0;
  } else {
    st.at(kAccepted, move) += a;
    st.at(kProposed, move) += 1.0;
  }
}

// Largest value a scale may take: the Crank-Nicolson weight b is at most 1;
// a step on a log scale or on the unit-bounded nugget has no use beyond a
// few units.
inline double largest_scale(int move, const SamplerConfig &cfg) {
  if (move >= kLatentMoves) return cfg.latent_kind == kCrankNicolson ? 1.0 : 10.0;
  const int p = move % kNpar;
  return p == kNugget ? 1.0 : 10.0;
}

constexpr double kSmallestScale = 1e-8;

// Robbins-Monro step on each log scale towards its target acceptance:
// up by delta after a batch accepted more often than the target, down
// otherwise, with delta = min(max step, 1/sqrt(batches so far)).  Moves not
// proposed in the batch keep their scale.
inline void adapt_scales(const AdaptState &st, const SamplerConfig &cfg) {
  const double batches = st.header(kBatchesDone) + 1.0;
  const double delta = std::min(cfg.max_adapt_step, 1.0 / std::sqrt(batches));
  for (int m = 0; m < st.moves; ++m) {
    const double proposed = st.at(kBatchProposed, m);
    if (proposed > 0.0) {
      const double rate = st.at(kBatchAccepted, m) / proposed;
      const double target =
          m >= kLatentMoves ? cfg.target_latent : cfg.target_parameter;
      const double s = st.at(kScale, m) * std::exp(rate > target ? delta : -delta);
      st.at(kScale, m) = std::min(std::max(s, kSmallestScale), largest_scale(m, cfg));
    }
    st.at(kBatchAccepted, m) = 0.0;
    st.at(kBatchProposed, m) = 0.0;
  }
  st.header(kBatchesDone) = batches;
}

// The warm-up schedule: batches end at global iterations that are
// multiples of the batch length, up to the end of the warm-up.
inline bool batch_ends(const SamplerConfig &cfg, int iter) {
  return cfg.adapt && iter <= cfg.warmup && iter % cfg.batch == 0;
}

inline bool centred_moves_due(const SamplerConfig &cfg, int iter) {
  return cfg.centred_rounds > 0 && iter > cfg.centred_start;
}

}  // namespace brannoquil

#endif  // BRANNOQUIL_ADAPT_H
