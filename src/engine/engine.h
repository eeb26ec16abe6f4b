// The R layer's chains: a chain state kept in R vectors that only the
// engine can reach, run chunk after chunk in place, with its samples
// written straight into their final stores.
//
// A store keeps the model's elements only (allele k < nal(l)), a sample
// per column, in the order of an allele array with the padding taken out:
// allele outer, locus, population inner.  Each (locus, allele) column of an
// allele array is then one contiguous run of npop values in a sample.
#ifndef BRANNOQUIL_ENGINE_H
#define BRANNOQUIL_ENGINE_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "chain.h"
#include "model.h"

namespace brannoquil {

// Where the used (locus, allele) columns of an allele array go in a packed
// sample: column c starts at from[c] in the allele array and at to[c] in
// the packed one, and holds npop values.  Allocated with R_alloc.
struct PackedLayout {
  Index npop = 0;
  Index columns = 0;
  Index elements = 0;
  Index *from = nullptr;
  Index *to = nullptr;
};

PackedLayout packed_layout(int npop, int nloc, const int *nal, int nalmax);

// Copies the used slots of an allele array into a packed vector, or back.
void pack_slots(const PackedLayout &p, const double *slots, double *packed);
void unpack_slots(const PackedLayout &p, const double *packed, double *slots);

// Saved values of the elements after the warm-up, folded into running
// means and sums of squared deviations one sample at a time (Welford), so
// that they do not depend on how the run was split into calls.
struct Moments {
  double *n;
  double *freq_mean, *freq_m2, *latent_mean, *latent_m2;
};

// The stores a chunk writes: traces of `rows` rows (one per parameter),
// packed samples of `elements` rows (none with running means), `capacity`
// columns each.
struct Stores {
  Index rows = kNpar;
  double *trace = nullptr;
  double *latent_trace = nullptr;
  double *freq = nullptr;
  double *latent = nullptr;
  Index capacity = 0;
  Index elements = 0;
};

// Saves before every iteration of the chain that is a multiple of thin,
// into column `column` onwards; the values into the packed stores or, past
// the warm-up, into running moments.
class StoreSaves final : public SampleSaves {
 public:
  StoreSaves(const PackedLayout &layout, const Stores &stores, Index column,
             int thin, int warmup, const Moments *moments, int nthreads)
      : layout_(layout), stores_(stores), column_(column), thin_(thin),
        warmup_(warmup), moments_(moments), nthreads_(nthreads) {}
  bool due(int /*it*/, int iter) const override {
    return thin_ > 0 && iter % thin_ == 0;
  }
  void save(const ChainArgs &a, int iter) override;
  Index column() const { return column_; }
  // Whether a saved frequency was not finite.
  bool saw_nonfinite() const { return nonfinite_; }

 private:
  // Copies a sample's values into the stores; returns whether its
  // frequencies are all finite.
  bool save_values(const ChainArgs &a) const;
  void add_to_moments(const ChainArgs &a) const;

  PackedLayout layout_;
  Stores stores_;
  Index column_;
  int thin_;
  int warmup_;
  const Moments *moments_;
  int nthreads_;
  bool nonfinite_ = false;
};

// Whether every used slot of an allele array is finite, checked on a team
// of `nthreads` when it is large enough to pay.
bool all_finite(const PackedLayout &p, const double *slots, int nthreads);

// Number of samples a chain saves in iterations done + 1 .. done + nit.
inline Index saves_between(Index done, Index nit, int thin) {
  if (thin <= 0) return 0;
  return (done + nit) / thin - done / thin;
}

// Positions of the parts of an engine (the list R hands over).
enum EnginePart {
  kArgs = 0,    // the run driver's 33 arguments
  kConfig,      // the general sampler's configuration, or NULL
  kAdapt,       // its adaptation state, or NULL
  kStores,      // trace, latent_trace, freq, latent (the last two or NULL)
  kMoments,     // n, freq_mean, freq_m2, latent_mean, latent_m2, or NULL
  kModel,       // the general sampler's model (ModelPart), or NULL for
                // the arguments' two distances and flat priors
  kEngineParts
};

// Positions of a model part: a list of the npop x npop distances, then the
// lower and upper bounds and the prior powers of the parameters (see
// GeneralModel), as many as ParameterLayout gives the distances.
enum ModelPart { kModelDistances = 0, kModelLower, kModelUpper, kModelPriorPower, kModelParts };

enum StorePart { kTrace = 0, kLatentTrace, kFreq, kLatentValues, kStoreParts };
enum MomentPart { kCount = 0, kFreqMean, kFreqM2, kLatentMean, kLatentM2, kMomentParts };

// Positions of the run driver's arguments in the list, as ChainArgs orders
// them.
enum ArgPosition {
  kNpop = 0, kNloc, kNal, kNalmax, kZ, kDist1, kDist2, kPartrace, kPar,
  kParprop, kNit, kThin, kF, kFprop, kGam, kGamprop, kY, kYprop, kX, kXprop,
  kChol, kCholprop, kSpare, kShapemax, kScale1max, kScale2max, kPowermax,
  kNuggetmax, kXtrace, kFsamp, kUpdpar, kXsamp, kModtype, kArgCount
};

// The allele arrays among the arguments, which a checkpoint packs.
constexpr ArgPosition kAlleleArrays[] = {kF, kFprop, kGam, kGamprop,
                                         kY, kYprop, kX, kXprop};

// Whether the chain writes the argument at `pos`.
bool chain_writes(int pos);

// Checks the parts' types and extents against each other and fails with
// an R error naming the first that does not fit; nothing is run before.
void check_parts(SEXP parts);

// A rows x columns store of NA, its fill shared by `nthreads`.
SEXP na_store(Index rows, Index columns, int nthreads);

// Reads a store list's pointers and extents, with traces of `rows` rows;
// `elements` rows of packed values (0: none kept).
Stores stores_of(SEXP stores, Index rows);

// Parameters of the engine's model: those of its model part, or the two
// distances' five.
int parameters_of(SEXP parts);

}  // namespace brannoquil

extern "C" {
SEXP bq_engine_new(SEXP parts, SEXP copy);
SEXP bq_engine_run(SEXP engine, SEXP nit, SEXP nthreads, SEXP done,
                   SEXP column, SEXP initialise, SEXP warmup);
SEXP bq_engine_parts(SEXP engine, SEXP how, SEXP columns);
SEXP bq_engine_snapshot(SEXP engine, SEXP buffers, SEXP skip);
SEXP bq_engine_traces(SEXP engine, SEXP columns);
SEXP bq_engine_append(SEXP engine, SEXP path, SEXP from, SEXP to,
                      SEXP first, SEXP expected);
SEXP bq_pack_slots(SEXP slots, SEXP nal, SEXP dims);
SEXP bq_unpack_slots(SEXP packed, SEXP nal, SEXP dims);
SEXP bq_store_new(SEXP rows, SEXP columns, SEXP threads);
SEXP bq_samples_expand(SEXP blocks, SEXP nal, SEXP dims);
SEXP bq_data_file_create(SEXP path, SEXP token, SEXP elements, SEXP slot_bytes,
                         SEXP rows);
SEXP bq_state_slot_read(SEXP path, SEXP token, SEXP slot, SEXP sequence, SEXP types,
                        SEXP lengths);
SEXP bq_data_file_append(SEXP path, SEXP stores, SEXP from, SEXP to,
                           SEXP first, SEXP expected);
SEXP bq_checksum_bytes(SEXP bytes);
SEXP bq_data_file_read(SEXP path, SEXP token, SEXP elements, SEXP n,
                         SEXP capacity);
SEXP bq_data_file_traces(SEXP path, SEXP token, SEXP elements, SEXP n, SEXP traces);
SEXP bq_data_file_slice(SEXP path, SEXP token, SEXP elements, SEXP count, SEXP records,
                        SEXP part, SEXP from, SEXP to, SEXP slots);
SEXP bq_write_start(SEXP engine, SEXP data_path, SEXP token, SEXP from,
                               SEXP to, SEXP first, SEXP expected, SEXP slot,
                               SEXP sequence, SEXP parts, SEXP state,
                               SEXP temporary, SEXP state_path);
SEXP bq_write_wait(SEXP handle);
}

#endif  // BRANNOQUIL_ENGINE_H
