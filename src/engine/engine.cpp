// The engine: an external pointer whose protected list holds a chain's
// state, its stores and its moments.  Only the engine's entry points reach
// that list, so the chain can run in place chunk after chunk without R
// ever seeing a vector change under it: what R gets out is a copy, or the
// whole list handed over at the end (after which the engine is empty).
// Its address keeps the general sampler's work arrays and transform tables
// from chunk to chunk, which would otherwise cost every chunk a fresh
// allocation (tens of megabytes, each page faulted in anew on large data)
// and the tables' rebuilding.
#include <climits>
#include <cstring>

#include "adapt.h"
#include "engine.h"
#include "threads.h"

namespace brannoquil {

namespace {

constexpr const char kEngineTag[] = "bq_engine";

// The arguments the chain writes: the state and its work arrays.
constexpr ArgPosition kWritten[] = {kPar, kParprop, kF, kFprop, kGam, kGamprop,
                                    kY, kYprop, kX, kXprop, kChol, kCholprop};

[[noreturn]] void bad_part(const char *what) {
  Rf_error("the chain state has no valid '%s'", what);
}

void expect_vector(SEXP v, SEXPTYPE type, R_xlen_t length, const char *what) {
  if (TYPEOF(v) != type || XLENGTH(v) != length) bad_part(what);
}

int positive_scalar(SEXP args, int pos, const char *what) {
  SEXP v = VECTOR_ELT(args, pos);
  if (TYPEOF(v) != INTSXP || XLENGTH(v) != 1 || INTEGER(v)[0] == NA_INTEGER ||
      INTEGER(v)[0] < 1)
    bad_part(what);
  return INTEGER(v)[0];
}

void check_args(SEXP args, int npar) {
  if (TYPEOF(args) != VECSXP || XLENGTH(args) != kArgCount) bad_part("args");
  const int npop = positive_scalar(args, kNpop, "npop");
  const int nloc = positive_scalar(args, kNloc, "nloc");
  const int nalmax = positive_scalar(args, kNalmax, "nalmax");
  positive_scalar(args, kThin, "thin");
  positive_scalar(args, kModtype, "modtype");
  const R_xlen_t slots = static_cast<R_xlen_t>(npop) * nloc * nalmax;
  const R_xlen_t square = static_cast<R_xlen_t>(npop) * npop;
  SEXP nal = VECTOR_ELT(args, kNal);
  expect_vector(nal, INTSXP, nloc, "nal");
  for (int l = 0; l < nloc; ++l)
    if (INTEGER(nal)[l] < 1 || INTEGER(nal)[l] > nalmax) bad_part("nal");
  expect_vector(VECTOR_ELT(args, kZ), INTSXP, slots, "z");
  expect_vector(VECTOR_ELT(args, kUpdpar), INTSXP, npar, "updpar");
  for (ArgPosition p : kAlleleArrays)
    expect_vector(VECTOR_ELT(args, p), REALSXP, slots, "allele array");
  const ArgPosition squares[] = {kDist1, kDist2, kChol, kCholprop};
  for (ArgPosition p : squares)
    expect_vector(VECTOR_ELT(args, p), REALSXP, square, "square matrix");
  expect_vector(VECTOR_ELT(args, kPar), REALSXP, npar, "par");
  expect_vector(VECTOR_ELT(args, kParprop), REALSXP, npar, "parprop");
  const ArgPosition bounds[] = {kShapemax, kScale1max, kScale2max, kPowermax,
                                kNuggetmax};
  for (ArgPosition p : bounds) expect_vector(VECTOR_ELT(args, p), REALSXP, 1, "bound");
}

Index capacity_of(SEXP stores, Index rows) {
  return XLENGTH(VECTOR_ELT(stores, kTrace)) / rows;
}

// A model part's distances must be npop x npop each and its priors npar
// long; the fixed chain has the arguments' two distances only.
void check_model(SEXP model, SEXP config, int npop) {
  if (Rf_isNull(model)) return;
  if (Rf_isNull(config)) bad_part("model (the fixed chain has two distances)");
  if (TYPEOF(model) != VECSXP || XLENGTH(model) != kModelParts) bad_part("model");
  SEXP dists = VECTOR_ELT(model, kModelDistances);
  if (TYPEOF(dists) != VECSXP || XLENGTH(dists) < 1) bad_part("distances");
  const R_xlen_t square = static_cast<R_xlen_t>(npop) * npop;
  for (R_xlen_t k = 0; k < XLENGTH(dists); ++k)
    expect_vector(VECTOR_ELT(dists, k), REALSXP, square, "distances");
  const int npar = ParameterLayout{static_cast<int>(XLENGTH(dists))}.count();
  for (int j = kModelLower; j < kModelParts; ++j)
    expect_vector(VECTOR_ELT(model, j), REALSXP, npar, "priors");
}

// The general sampler's model of a model part; its pointer array lives
// until the call returns.
GeneralModel general_model_of(SEXP model) {
  SEXP dists = VECTOR_ELT(model, kModelDistances);
  const int count = static_cast<int>(XLENGTH(dists));
  const auto **m =
      reinterpret_cast<const double **>(R_alloc(count, sizeof(const double *)));
  for (int k = 0; k < count; ++k) m[k] = REAL(VECTOR_ELT(dists, k));
  return GeneralModel{Distances{m, count}, REAL(VECTOR_ELT(model, kModelLower)),
                      REAL(VECTOR_ELT(model, kModelUpper)),
                      REAL(VECTOR_ELT(model, kModelPriorPower))};
}

Index elements_of(SEXP args) {
  const int npop = INTEGER(VECTOR_ELT(args, kNpop))[0];
  const int nloc = INTEGER(VECTOR_ELT(args, kNloc))[0];
  const int *nal = INTEGER(VECTOR_ELT(args, kNal));
  Index n = 0;
  for (int l = 0; l < nloc; ++l) n += nal[l];
  return n * npop;
}

void check_stores(SEXP stores, Index elements, Index rows) {
  if (TYPEOF(stores) != VECSXP || XLENGTH(stores) != kStoreParts) bad_part("stores");
  SEXP trace = VECTOR_ELT(stores, kTrace);
  if (TYPEOF(trace) != REALSXP || XLENGTH(trace) % rows != 0) bad_part("trace");
  const Index capacity = capacity_of(stores, rows);
  expect_vector(VECTOR_ELT(stores, kLatentTrace), REALSXP, rows * capacity,
                "latent_trace");
  SEXP freq = VECTOR_ELT(stores, kFreq), latent = VECTOR_ELT(stores, kLatentValues);
  if (Rf_isNull(freq) != Rf_isNull(latent)) bad_part("stores");
  if (!Rf_isNull(freq)) {
    expect_vector(freq, REALSXP, elements * capacity, "freq store");
    expect_vector(latent, REALSXP, elements * capacity, "latent store");
  }
}

void check_moments(SEXP moments, Index elements) {
  if (Rf_isNull(moments)) return;
  if (TYPEOF(moments) != VECSXP || XLENGTH(moments) != kMomentParts)
    bad_part("moments");
  expect_vector(VECTOR_ELT(moments, kCount), REALSXP, 1, "moments");
  for (int j = kFreqMean; j < kMomentParts; ++j)
    expect_vector(VECTOR_ELT(moments, j), REALSXP, elements, "moments");
}

SEXP engine_list(SEXP engine) {
  if (TYPEOF(engine) != EXTPTRSXP || R_ExternalPtrTag(engine) != Rf_install(kEngineTag))
    Rf_error("not a chain engine");
  SEXP parts = R_ExternalPtrProtected(engine);
  if (TYPEOF(parts) != VECSXP) Rf_error("the chain engine has handed its state over");
  return parts;
}

ChainArgs chain_args_of(SEXP args, int *nit) {
  const auto i = [&](int p) { return INTEGER(VECTOR_ELT(args, p)); };
  const auto d = [&](int p) { return REAL(VECTOR_ELT(args, p)); };
  return ChainArgs{i(kNpop), i(kNloc), i(kNal), i(kNalmax), i(kZ),
                   d(kDist1), d(kDist2), nullptr, d(kPar), d(kParprop),
                   nit, i(kThin), d(kF), d(kFprop), d(kGam), d(kGamprop),
                   d(kY), d(kYprop), d(kX), d(kXprop), d(kChol), d(kCholprop),
                   nullptr, d(kShapemax), d(kScale1max), d(kScale2max),
                   d(kPowermax), d(kNuggetmax), nullptr, nullptr, i(kUpdpar),
                   nullptr, i(kModtype)};
}

Moments moments_of(SEXP moments) {
  const auto d = [&](int p) { return REAL(VECTOR_ELT(moments, p)); };
  return Moments{d(kCount), d(kFreqMean), d(kFreqM2), d(kLatentMean), d(kLatentM2)};
}

int count_argument(SEXP v, int lower, const char *what) {
  const double d = Rf_asReal(v);
  if (!(d >= lower && d <= INT_MAX)) Rf_error("'%s' is out of range", what);
  return static_cast<int>(d);
}

// The first `columns` samples of a store, or the store itself when it
// holds exactly that many.
SEXP store_prefix(SEXP store, Index rows, Index columns, bool share_whole) {
  if (Rf_isNull(store)) return R_NilValue;
  if (share_whole && XLENGTH(store) == rows * columns) return store;
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(rows),
                                    static_cast<int>(columns)));
  std::memcpy(REAL(out), REAL(store), sizeof(double) * rows * columns);
  UNPROTECT(1);
  return out;
}

SEXP stores_prefix(SEXP stores, Index npar, Index elements, Index columns,
                   bool share_whole) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, kStoreParts));
  Rf_setAttrib(out, R_NamesSymbol, Rf_getAttrib(stores, R_NamesSymbol));
  const Index rows[kStoreParts] = {npar, npar, elements, elements};
  for (int j = 0; j < kStoreParts; ++j)
    SET_VECTOR_ELT(out, j, store_prefix(VECTOR_ELT(stores, j), rows[j], columns,
                                        share_whole));
  UNPROTECT(1);
  return out;
}

bool is_allele_position(int pos) {
  for (ArgPosition q : kAlleleArrays)
    if (q == pos) return true;
  return false;
}

// `buffer` when it can take a copy of `v` (packed to `elements` values
// for an allele array), else a new vector that can.
SEXP snapshot_target(SEXP buffer, SEXP v, bool packed, Index elements) {
  const R_xlen_t length = packed ? elements : XLENGTH(v);
  if (TYPEOF(buffer) == REALSXP && XLENGTH(buffer) == length) return buffer;
  return packed ? Rf_allocVector(REALSXP, length) : Rf_duplicate(v);
}

// Copies `v` into `target`, packed to the layout's elements if `packed`.
void snapshot_fill(SEXP target, SEXP v, bool packed, const PackedLayout &p) {
  if (packed) {
    pack_slots(p, REAL(v), REAL(target));
  } else if (target != v) {
    std::memcpy(REAL(target), REAL(v), sizeof(double) * XLENGTH(v));
  }
}

// A list like `from` whose element j is a copy of from[j] in buffers[j]
// when that fits.
SEXP snapshot_list(SEXP from, SEXP buffers) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, XLENGTH(from)));
  Rf_setAttrib(out, R_NamesSymbol, Rf_getAttrib(from, R_NamesSymbol));
  const PackedLayout none;
  for (R_xlen_t j = 0; j < XLENGTH(from); ++j) {
    SEXP v = VECTOR_ELT(from, j);
    SEXP b = TYPEOF(buffers) == VECSXP && XLENGTH(buffers) == XLENGTH(from)
                 ? VECTOR_ELT(buffers, j) : R_NilValue;
    SET_VECTOR_ELT(out, j, snapshot_target(b, v, false, 0));
    snapshot_fill(VECTOR_ELT(out, j), v, false, none);
  }
  UNPROTECT(1);
  return out;
}

// `parts` with fresh copies of everything the chain writes but the stores.
SEXP copy_written(SEXP parts) {
  SEXP out = PROTECT(Rf_shallow_duplicate(parts));
  SEXP args = Rf_shallow_duplicate(VECTOR_ELT(parts, kArgs));
  SET_VECTOR_ELT(out, kArgs, args);
  for (int p = 0; p < kArgCount; ++p)
    if (chain_writes(p)) SET_VECTOR_ELT(args, p, Rf_duplicate(VECTOR_ELT(args, p)));
  SET_VECTOR_ELT(out, kAdapt, Rf_duplicate(VECTOR_ELT(parts, kAdapt)));
  SET_VECTOR_ELT(out, kMoments, Rf_duplicate(VECTOR_ELT(parts, kMoments)));
  UNPROTECT(1);
  return out;
}

// The vectors of `parts` that the chain writes, as (list, position) pairs.
struct Slot {
  SEXP list;
  int pos;
};

int written_slots(SEXP parts, Slot *out) {
  int n = 0;
  SEXP args = VECTOR_ELT(parts, kArgs);
  for (ArgPosition p : kWritten) out[n++] = Slot{args, p};
  if (!Rf_isNull(VECTOR_ELT(parts, kAdapt))) out[n++] = Slot{parts, kAdapt};
  SEXP stores = VECTOR_ELT(parts, kStores);
  for (int j = 0; j < kStoreParts; ++j)
    if (!Rf_isNull(VECTOR_ELT(stores, j))) out[n++] = Slot{stores, j};
  SEXP moments = VECTOR_ELT(parts, kMoments);
  if (!Rf_isNull(moments))
    for (int j = 0; j < kMomentParts; ++j) out[n++] = Slot{moments, j};
  return n;
}

// Gives a vector the chain writes a copy of its own where it is also
// somewhere else in `parts` (R builds a state's work arrays from one zero
// array, and a missing second distance from the factor's) and, unless it is
// one of the large arrays R allocates afresh for the engine (allele arrays,
// moments, stores), always: a small vector may be a constant of R's own
// code.  In place, each must be written alone.  `parts` and its lists must
// be the engine's own.
void unshare_written(SEXP parts) {
  constexpr int kMaxSlots = sizeof(kWritten) / sizeof(kWritten[0]) + 1 +
                            kStoreParts + kMomentParts;
  Slot slot[kMaxSlots];
  const int n = written_slots(parts, slot);
  SEXP args = VECTOR_ELT(parts, kArgs);
  SEXP config = VECTOR_ELT(parts, kConfig);
  for (int j = 0; j < n; ++j) {
    SEXP v = VECTOR_ELT(slot[j].list, slot[j].pos);
    const bool large = (slot[j].list == args && is_allele_position(slot[j].pos)) ||
                       (slot[j].list == VECTOR_ELT(parts, kMoments) && slot[j].pos != kCount) ||
                       slot[j].list == VECTOR_ELT(parts, kStores);
    bool shared = !large || v == config;
    for (int p = 0; p < kArgCount && !shared; ++p)
      shared = VECTOR_ELT(args, p) == v && !(slot[j].list == args && slot[j].pos == p);
    for (int q = 0; q < n && !shared; ++q)
      shared = q != j && VECTOR_ELT(slot[q].list, slot[q].pos) == v;
    if (shared) SET_VECTOR_ELT(slot[j].list, slot[j].pos, Rf_duplicate(v));
  }
}

// Frees the engine's workspace, if it holds one: when it hands its state
// over, and when R collects it or exits.
void free_kept_workspace(SEXP engine) {
  delete_kept_workspace(static_cast<KeptWorkspace *>(R_ExternalPtrAddr(engine)));
  R_ClearExternalPtr(engine);
}

// The general sampler's workspace that the engine keeps at its address,
// made on its first call (also that of an engine R has read back from a
// file, which comes with no address).  The finalizer comes first, so that
// no workspace is ever without one.
KeptWorkspace *kept_workspace_of(SEXP engine) {
  auto *kept = static_cast<KeptWorkspace *>(R_ExternalPtrAddr(engine));
  if (kept == nullptr) {
    R_RegisterCFinalizerEx(engine, free_kept_workspace, TRUE);
    kept = new_kept_workspace();
    R_SetExternalPtrAddr(engine, kept);
  }
  return kept;
}

}  // namespace

bool chain_writes(int pos) {
  for (ArgPosition p : kWritten)
    if (p == pos) return true;
  return false;
}

int parameters_of(SEXP parts) {
  SEXP model = VECTOR_ELT(parts, kModel);
  if (Rf_isNull(model)) return kNpar;
  return ParameterLayout{static_cast<int>(XLENGTH(VECTOR_ELT(model, kModelDistances)))}
      .count();
}

void check_parts(SEXP parts) {
  if (TYPEOF(parts) != VECSXP || XLENGTH(parts) != kEngineParts) bad_part("parts");
  SEXP args = VECTOR_ELT(parts, kArgs);
  SEXP config = VECTOR_ELT(parts, kConfig), adapt = VECTOR_ELT(parts, kAdapt);
  if (TYPEOF(args) != VECSXP || XLENGTH(args) != kArgCount) bad_part("args");
  check_model(VECTOR_ELT(parts, kModel), config, positive_scalar(args, kNpop, "npop"));
  const int npar = parameters_of(parts);
  check_args(args, npar);
  const Index elements = elements_of(args);
  if (Rf_isNull(config) != Rf_isNull(adapt)) bad_part("adapt");
  if (!Rf_isNull(config)) {
    expect_vector(config, REALSXP, kConfigLength, "config");
    expect_vector(adapt, REALSXP,
                  adapt_state_length(INTEGER(VECTOR_ELT(args, kNloc))[0], npar,
                                     read_config(REAL(config))),
                  "adapt");
  }
  check_stores(VECTOR_ELT(parts, kStores), elements, npar);
  check_moments(VECTOR_ELT(parts, kMoments), elements);
}

Stores stores_of(SEXP stores, Index rows) {
  Stores s;
  s.rows = rows;
  s.capacity = capacity_of(stores, rows);
  s.trace = REAL(VECTOR_ELT(stores, kTrace));
  s.latent_trace = REAL(VECTOR_ELT(stores, kLatentTrace));
  SEXP freq = VECTOR_ELT(stores, kFreq);
  if (!Rf_isNull(freq)) {
    s.elements = s.capacity > 0 ? XLENGTH(freq) / s.capacity : 0;
    s.freq = REAL(freq);
    s.latent = REAL(VECTOR_ELT(stores, kLatentValues));
  }
  return s;
}

}  // namespace brannoquil

using namespace brannoquil;

// An engine over `parts` (see EnginePart).  With `copy`, the vectors the
// chain writes are copied first, so that whatever else refers to them
// never sees them change; without, the caller hands them over and must
// not use them again.  The stores are always handed over.
extern "C" SEXP bq_engine_new(SEXP parts, SEXP copy) {
  check_parts(parts);
  // The engine's own list, so that R replacing an element of `parts`
  // changes nothing the engine sees.
  SEXP own = PROTECT(Rf_asLogical(copy) == TRUE ? copy_written(parts)
                                                : Rf_shallow_duplicate(parts));
  SET_VECTOR_ELT(own, kArgs, Rf_shallow_duplicate(VECTOR_ELT(own, kArgs)));
  SET_VECTOR_ELT(own, kStores, Rf_shallow_duplicate(VECTOR_ELT(own, kStores)));
  if (!Rf_isNull(VECTOR_ELT(own, kMoments)))
    SET_VECTOR_ELT(own, kMoments, Rf_shallow_duplicate(VECTOR_ELT(own, kMoments)));
  unshare_written(own);
  SEXP engine = R_MakeExternalPtr(nullptr, Rf_install(kEngineTag), own);
  UNPROTECT(1);
  return engine;
}

// Runs `nit` iterations after the `done` the chain has run, saving into
// store columns `column` onwards (0-based); builds the starting state
// first when `initialise` (the fixed chain; the general sampler's
// adaptation state knows).  Moments count the samples after iteration
// `warmup`.  Returns the store column after the last sample saved, and
// whether a saved or the final frequency was not finite.
extern "C" SEXP bq_engine_run(SEXP engine, SEXP nit, SEXP nthreads, SEXP done,
                              SEXP column, SEXP initialise, SEXP warmup) {
  SEXP parts = engine_list(engine);
  SEXP args = VECTOR_ELT(parts, kArgs);
  int iterations = count_argument(nit, 0, "nit");
  const int before = count_argument(done, 0, "done");
  if (iterations > INT_MAX - before) Rf_error("'nit' is out of range");
  const Index first = count_argument(column, 0, "column");
  const int threads = team_size(Rf_asInteger(nthreads));
  const int thin = INTEGER(VECTOR_ELT(args, kThin))[0];
  SEXP stores = VECTOR_ELT(parts, kStores);
  const Stores s = stores_of(stores, parameters_of(parts));
  if (first + saves_between(before, iterations, thin) > s.capacity)
    Rf_error("the stores have no room for the samples of this chunk");
  SEXP config = VECTOR_ELT(parts, kConfig);
  SEXP adapt = VECTOR_ELT(parts, kAdapt);
  if (!Rf_isNull(adapt) && REAL(adapt)[kIterationsDone] != before)
    Rf_error("the adaptation state has run %g iterations, not %d",
             REAL(adapt)[kIterationsDone], before);
  const ChainArgs a = chain_args_of(args, &iterations);
  const PackedLayout layout = packed_layout(*a.npop, *a.nloc, a.nal, *a.nalmax);
  SEXP moments_list = VECTOR_ELT(parts, kMoments);
  const Moments moments =
      Rf_isNull(moments_list) ? Moments{} : moments_of(moments_list);
  StoreSaves saves(layout, s, first, thin, count_argument(warmup, 0, "warmup"),
                   Rf_isNull(moments_list) ? nullptr : &moments, threads);
  if (!Rf_isNull(config)) {
    SEXP model = VECTOR_ELT(parts, kModel);
    const TwoDistanceModel two(a);
    run_general(a, Rf_isNull(model) ? two.model() : general_model_of(model), threads,
                REAL(config), REAL(adapt), saves, kept_workspace_of(engine));
  } else {
    const ChainStart start{before, Rf_asLogical(initialise) == TRUE};
    if (threads > 1)
      run_fixed_threaded(a, threads, saves, start);
    else
      run_fixed_serial(a, saves, start);
  }
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
  REAL(out)[0] = static_cast<double>(saves.column());
  REAL(out)[1] = saves.saw_nonfinite() || !all_finite(layout, a.f, threads);
  UNPROTECT(1);
  return out;
}

// The engine's parts for R: `how` 0 copies them (the stores cut to their
// first `columns` samples), 1 hands them over and empties the engine.
extern "C" SEXP bq_engine_parts(SEXP engine, SEXP how, SEXP columns) {
  SEXP parts = engine_list(engine);
  const int mode = Rf_asInteger(how);
  SEXP stores = VECTOR_ELT(parts, kStores);
  const Index n = count_argument(columns, 0, "columns");
  const Index npar = parameters_of(parts);
  if (n > capacity_of(stores, npar)) Rf_error("'columns' is beyond the stores");
  const Index elements = elements_of(VECTOR_ELT(parts, kArgs));
  SEXP out = PROTECT(mode == 1 ? Rf_shallow_duplicate(parts) : copy_written(parts));
  SET_VECTOR_ELT(out, kStores, stores_prefix(stores, npar, elements, n, mode == 1));
  if (mode == 1) {
    R_SetExternalPtrProtected(engine, R_NilValue);
    free_kept_workspace(engine);
  }
  UNPROTECT(1);
  return out;
}

// The parameter and latent traces of the engine's first `columns` samples,
// copied: a run that keeps its values in the data file takes them out
// after each chunk, before the next one writes its samples over them.
extern "C" SEXP bq_engine_traces(SEXP engine, SEXP columns) {
  SEXP parts = engine_list(engine);
  SEXP stores = VECTOR_ELT(parts, kStores);
  const Index n = count_argument(columns, 0, "columns");
  const Index npar = parameters_of(parts);
  if (n > capacity_of(stores, npar)) Rf_error("'columns' is beyond the stores");
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, store_prefix(VECTOR_ELT(stores, kTrace), npar, n, false));
  SET_VECTOR_ELT(out, 1, store_prefix(VECTOR_ELT(stores, kLatentTrace), npar, n, false));
  UNPROTECT(1);
  return out;
}

// What a checkpoint keeps of the chain state: the written arguments (allele
// arrays packed) but those `skip` marks, the adaptation state and the
// moments, copied into `buffers` (what the last call returned) where they
// fit, so that a checkpoint after every chunk allocates nothing new.  The
// buffers must be the caller's alone.
extern "C" SEXP bq_engine_snapshot(SEXP engine, SEXP buffers, SEXP skip) {
  SEXP parts = engine_list(engine);
  SEXP args = VECTOR_ELT(parts, kArgs);
  const int n = sizeof(kWritten) / sizeof(kWritten[0]);
  if (!Rf_isLogical(skip) || XLENGTH(skip) != n) Rf_error("'skip' must mark the written arguments");
  const PackedLayout p =
      packed_layout(INTEGER(VECTOR_ELT(args, kNpop))[0], INTEGER(VECTOR_ELT(args, kNloc))[0],
                    INTEGER(VECTOR_ELT(args, kNal)), INTEGER(VECTOR_ELT(args, kNalmax))[0]);
  const bool reuse = TYPEOF(buffers) == VECSXP && XLENGTH(buffers) == 3;
  SEXP old_args = reuse ? VECTOR_ELT(buffers, 0) : R_NilValue;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP written = Rf_allocVector(VECSXP, n);
  SET_VECTOR_ELT(out, 0, written);
  SEXP names = Rf_allocVector(STRSXP, n);
  Rf_setAttrib(written, R_NamesSymbol, names);
  SEXP arg_names = Rf_getAttrib(args, R_NamesSymbol);
  for (int j = 0; j < n; ++j) {
    const ArgPosition pos = kWritten[j];
    if (!Rf_isNull(arg_names)) SET_STRING_ELT(names, j, STRING_ELT(arg_names, pos));
    if (LOGICAL(skip)[j] == TRUE) continue;
    SEXP v = VECTOR_ELT(args, pos);
    const bool packed = is_allele_position(pos);
    SEXP b = TYPEOF(old_args) == VECSXP && XLENGTH(old_args) == n ? VECTOR_ELT(old_args, j)
                                                                  : R_NilValue;
    SET_VECTOR_ELT(written, j, snapshot_target(b, v, packed, p.elements));
    snapshot_fill(VECTOR_ELT(written, j), v, packed, p);
  }
  SEXP adapt = VECTOR_ELT(parts, kAdapt);
  if (!Rf_isNull(adapt)) {
    SET_VECTOR_ELT(out, 1, snapshot_target(reuse ? VECTOR_ELT(buffers, 1) : R_NilValue,
                                           adapt, false, 0));
    snapshot_fill(VECTOR_ELT(out, 1), adapt, false, p);
  }
  SEXP moments = VECTOR_ELT(parts, kMoments);
  if (!Rf_isNull(moments))
    SET_VECTOR_ELT(out, 2, snapshot_list(moments, reuse ? VECTOR_ELT(buffers, 2) : R_NilValue));
  UNPROTECT(1);
  return out;
}
