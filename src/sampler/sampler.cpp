// The general sampler's run driver: the fixed chain's arguments, followed
// by the number of threads, the configuration of the moves and the
// adaptation state.  One iteration is a non-centred covariance move, the
// joint non-centred moves when configured, the centred covariance moves
// when they are due, and a sweep of latent moves; scales adapt at the ends
// of warm-up batches, and the joint moves' covariance with them.
//
// Unlike the fixed chain, a call continues from the state it is given: the
// starting state is built once, on the first call (the adaptation state
// says whether that has happened), and y and gam always hold the correlated
// and gamma values of the current state, which the centred and column moves
// read.  Faults are counted in the adaptation state, not printed.
#include <R.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "Brannoquil.h"
#include "moves/draws.h"
#include "moves/moves.h"
#include "threads.h"

namespace brannoquil {

namespace {

// A source of zeroed arrays for a workspace.
class ZeroedArrays {
 public:
  virtual void *zeroed_bytes(std::size_t n, std::size_t size) = 0;

 protected:
  ~ZeroedArrays() = default;
};

// One call's arrays, which R reclaims when the call returns.
class CallArrays final : public ZeroedArrays {
 public:
  void *zeroed_bytes(std::size_t n, std::size_t size) override {
    void *p = R_alloc(n, size);
    std::memset(p, 0, n * size);
    return p;
  }
};

// The transform's two tables and the shape move's map.
constexpr int kTablesPerChain = 3;
constexpr int kShapeMapTable = 2;

// Builds a workspace from the arrays of one source.  Everything it reads
// of the chain is in WorkspaceKey, so that a workspace kept for a key
// serves every call with that key.
class WorkspaceBuilder {
 public:
  explicit WorkspaceBuilder(ZeroedArrays &source) : source_(source) {}
  Workspace make_workspace(const ChainArgs &a, const SamplerConfig &cfg, int npar);

 private:
  template <typename T>
  T *zeroed(Index n) {
    if (n <= 0) return nullptr;
    return static_cast<T *>(source_.zeroed_bytes(static_cast<std::size_t>(n), sizeof(T)));
  }
  GammaTable *new_tables(TransformKind transform);

  ZeroedArrays &source_;
};

// The table transform's tables, marked as built for no shape; none for
// R's calls.
GammaTable *WorkspaceBuilder::new_tables(TransformKind transform) {
  if (transform != kTableTransform) return nullptr;
  GammaTable *t = zeroed<GammaTable>(kTablesPerChain);
  for (int i = 0; i < kTablesPerChain; ++i) clear_gamma_table(&t[i]);
  return t;
}

// The tables with that of `shape` as the current one, whichever of the two
// an earlier call left it in: a table is a function of its shape alone,
// so which one is current changes nothing but what gets rebuilt.
TransformTables transform_tables(const Workspace &w, double shape) {
  if (w.tables == nullptr) return TransformTables{nullptr, nullptr};
  GammaTable *current = &w.tables[0], *proposed = &w.tables[1];
  if (proposed->shape == shape && !(current->shape == shape))
    std::swap(current, proposed);
  return TransformTables{current, proposed};
}

Workspace WorkspaceBuilder::make_workspace(const ChainArgs &a,
                                           const SamplerConfig &cfg, int npar) {
  const int npop = *a.npop, nloc = *a.nloc;
  const Index slots = static_cast<Index>(npop) * nloc * *a.nalmax;
  Workspace w{};
  w.allele_offset = zeroed<Index>(nloc + 1);
  for (int l = 0; l < nloc; ++l)
    w.allele_offset[l + 1] = w.allele_offset[l] + a.nal[l];
  const Index alleles = w.allele_offset[nloc];
  w.chol_new = zeroed<double>(static_cast<Index>(npop) * npop);
  w.chol_transposed = zeroed<double>(static_cast<Index>(npop) * npop);
  w.cholprop_transposed = zeroed<double>(static_cast<Index>(npop) * npop);
  w.x_new = zeroed<double>(slots);
  w.y_new = zeroed<double>(slots);
  w.locus_terms = zeroed<ShapeTerms>(nloc);
  w.steps = zeroed<double>(npop * alleles);
  w.uniforms = zeroed<double>(alleles);
  w.sums = zeroed<double>(static_cast<Index>(npop) * nloc);
  w.sums_new = zeroed<double>(static_cast<Index>(npop) * nloc);
  w.copies = zeroed<double>(static_cast<Index>(npop) * nloc);
  w.locus_faults = zeroed<double>(nloc);
  w.locus_sums = zeroed<double>(nloc);
  w.locus_prior = zeroed<double>(nloc);
  w.gradients = zeroed<double>(3 * static_cast<Index>(npop) * nloc);
  w.ratio_terms = zeroed<double>(npop * alleles);
  w.gram = zeroed<double>(static_cast<Index>(npop) * npop);
  w.triangle = zeroed<double>(static_cast<Index>(npop) * (npop + 1) / 2);
  w.columns = zeroed<Index>(alleles);
  for (int l = 0; l < nloc; ++l)
    for (Index k = 0; k < a.nal[l]; ++k)
      w.columns[w.allele_offset[l] + k] = static_cast<Index>(npop) * (l + nloc * k);
  w.tables = new_tables(cfg.transform);
  w.shape_map = w.tables == nullptr ? nullptr : &w.tables[kShapeMapTable];
  w.rank = zeroed<double>(npar);
  w.window_lo = zeroed<double>(npar);
  w.window_hi = zeroed<double>(npar);
  w.joint_param = zeroed<int>(npar);
  w.joint_deviation = zeroed<double>(npar);
  w.joint_draws = zeroed<double>(npar);
  w.joint_factor = zeroed<double>(static_cast<Index>(npar) * npar);
  const AlleleArray<const int> z{a.z, npop, nloc};
  for (int l = 0; l < nloc; ++l)
    for (int i = 0; i < npop; ++i) {
      double n = 0.0;
      for (int k = 0; k < a.nal[l]; ++k) n += z(i, l, k);
      w.copies[static_cast<Index>(l) * npop + i] = n;
    }
  return w;
}

// What make_workspace reads of a chain: its dimensions, its counts (the
// caller's own arrays, which no call writes, known by their address) and
// the transform and the number of parameters.
struct WorkspaceKey {
  int npop;
  int nloc;
  int nalmax;
  const int *nal;
  const int *z;
  TransformKind transform;
  int npar;
};

WorkspaceKey workspace_key(const ChainArgs &a, const SamplerConfig &cfg, int npar) {
  return WorkspaceKey{*a.npop, *a.nloc, *a.nalmax, a.nal, a.z, cfg.transform, npar};
}

bool same_key(const WorkspaceKey &a, const WorkspaceKey &b) {
  return a.npop == b.npop && a.nloc == b.nloc && a.nalmax == b.nalmax &&
         a.nal == b.nal && a.z == b.z && a.transform == b.transform &&
         a.npar == b.npar;
}

}  // namespace

// A workspace kept from call to call, and the arrays it owns.  Each field
// of a Workspace points to at most one array, which bounds their number.
struct KeptWorkspace {
  static constexpr int kMaxArrays = sizeof(Workspace) / sizeof(void *);
  bool made = false;
  WorkspaceKey key{};
  Workspace work{};
  void *arrays[kMaxArrays] = {};
  int count = 0;
};

namespace {

// Arrays from calloc, owned by a kept workspace as soon as they exist, so
// that an allocation failing part-way leaks nothing.  Zeroed once: large
// ones come as the system's zero pages, touched first by the moves that
// use them.
class KeptArrays final : public ZeroedArrays {
 public:
  explicit KeptArrays(KeptWorkspace &kept) : kept_(kept) {}
  void *zeroed_bytes(std::size_t n, std::size_t size) override {
    if (kept_.count == KeptWorkspace::kMaxArrays)
      Rf_error("the sampler's workspace has more arrays than fields");
    void *p = std::calloc(n, size);
    if (p == nullptr)
      Rf_error("cannot allocate the sampler's work arrays (%.0f MB)",
               static_cast<double>(n) * static_cast<double>(size) / kBytesPerMegabyte);
    kept_.arrays[kept_.count++] = p;
    return p;
  }

 private:
  static constexpr double kBytesPerMegabyte = 1048576.0;
  KeptWorkspace &kept_;
};

void free_arrays(KeptWorkspace &kept) {
  for (int i = 0; i < kept.count; ++i) std::free(kept.arrays[i]);
  kept.count = 0;
  kept.made = false;
  kept.work = Workspace{};
}

// The kept workspace, made anew when the chain's key is not the one it was
// made for.  Its values are whatever the last iteration left, which is what
// the next iteration would see in one call over both.
Workspace kept_workspace(KeptWorkspace &kept, const ChainArgs &a,
                         const SamplerConfig &cfg, int npar) {
  const WorkspaceKey key = workspace_key(a, cfg, npar);
  if (kept.made && same_key(kept.key, key)) return kept.work;
  free_arrays(kept);
  KeptArrays source(kept);
  kept.work = WorkspaceBuilder(source).make_workspace(a, cfg, npar);
  kept.key = key;
  kept.made = true;
  return kept.work;
}

Workspace call_workspace(const ChainArgs &a, const SamplerConfig &cfg, int npar) {
  CallArrays source;
  return WorkspaceBuilder(source).make_workspace(a, cfg, npar);
}

// Every updated parameter alike: the fixed chain's windows, computed as it
// computes them.  Otherwise the shape takes the first `weight` of (0, 1)
// and the other updated parameters share the rest.
PickWindows pick_windows(const Workspace &work, int npar, const int *updpar,
                         const double *rank, double nupd, double shape_weight) {
  const PickWindows w{work.window_lo, work.window_hi};
  const bool weighted = shape_weight >= 0.0 && shape_weight <= 1.0 &&
                        updpar[kShape] == kUpdated && nupd > 1.0;
  for (int p = 0; p < npar; ++p) {
    if (!weighted) {
      w.lo[p] = (rank[p] - 1.0) / nupd;
      w.hi[p] = rank[p] / nupd;
    } else if (p == kShape) {
      w.lo[p] = 0.0;
      w.hi[p] = shape_weight;
    } else {
      // The shape has rank 1, so the others' ranks are 2..nupd.
      const double others = nupd - 1.0;
      w.lo[p] = shape_weight + (1.0 - shape_weight) * (rank[p] - 2.0) / others;
      w.hi[p] = shape_weight + (1.0 - shape_weight) * (rank[p] - 1.0) / others;
    }
  }
  return w;
}

double used_columns(const Dims &d) {
  double n = 0.0;
  for (int l = 0; l < d.nloc; ++l) n += d.nal[l];
  return n;
}

// The counter generator's key, as the adaptation state keeps it.
PhiloxKey stored_key(const AdaptState &st) {
  return PhiloxKey{{static_cast<std::uint32_t>(st.header(kKeyFirst)),
                    static_cast<std::uint32_t>(st.header(kKeySecond))}};
}

// A new chain's key, from R's stream (on this thread, between rndstart_
// and rndend_): the one thing a counter-based chain draws from it, so that
// set.seed() still fixes the chain.
void draw_key(const AdaptState &st) {
  st.header(kKeyFirst) = key_word_from_r();
  st.header(kKeySecond) = key_word_from_r();
}

}  // namespace

KeptWorkspace *new_kept_workspace() {
  auto *kept = new (std::nothrow) KeptWorkspace();
  if (kept == nullptr) Rf_error("cannot allocate the sampler's workspace");
  return kept;
}

void delete_kept_workspace(KeptWorkspace *kept) {
  if (kept == nullptr) return;
  free_arrays(*kept);
  delete kept;
}

void run_general(const ChainArgs &a, const GeneralModel &model, int nthreads,
                 const double *config, double *adapt, SampleSaves &saves,
                 KeptWorkspace *kept) {
  const int npop = *a.npop, nloc = *a.nloc;
  const ParameterLayout layout = model.layout();
  const int npar = layout.count();
  const SamplerConfig cfg = read_config(config);
  // Only a team splits R's normal draws.
  const bool inversion =
      cfg.rng == kRStream && team_size(nthreads) > 1 && normals_by_inversion();
  rndstart_();
  const Dims dims{npop, nloc, a.nal};
  const Workspace work = kept != nullptr ? kept_workspace(*kept, a, cfg, npar)
                                         : call_workspace(a, cfg, npar);
  const double nupd = rank_updated(a.updpar, work.rank, npar);
  const AdaptState adapt_state{
      adapt, move_count(nloc, npar),
      joint_moves_on(cfg) ? adapt + moves_state_length(nloc, npar) : nullptr, npar};
  const bool initialise = adapt_state.header(kInitialised) == 0.0;
  if (initialise && cfg.rng == kCounterStream) draw_key(adapt_state);
  GeneralChain g{
      dims,
      make_covariance_update(npop, nloc, a.nal, a.z, model.dists, a.par,
                             a.parprop, a.f, a.fprop, a.gamprop, a.yprop, a.x,
                             a.chol, a.cholprop, model.upper, a.updpar, work.rank,
                             nupd, *a.modtype),
      make_latent_update(npop, nloc, a.nal, a.z, a.par, a.f, a.fprop,
                         a.gamprop, a.yprop, a.x, a.xprop, a.chol),
      {a.y, npop, nloc},
      {a.gam, npop, nloc},
      model,
      layout,
      cfg,
      adapt_state,
      work,
      pick_windows(work, npar, a.updpar, work.rank, nupd, cfg.shape_weight),
      used_columns(dims),
      team_size(nthreads),
      transform_tables(work, a.par[kShape]),
      inversion,
      joint_coordinates(a.updpar, layout, work.joint_param, work.joint_deviation,
                        work.joint_factor),
      ChainDraws{cfg.rng, stored_key(adapt_state)}};
  if (initialise) {
    initialise_general(g);
    g.adapt.header(kInitialised) = 1.0;
  }
  const int done = static_cast<int>(g.adapt.header(kIterationsDone));
  const int nit = *a.nit;
  for (int it = 1; it <= nit; ++it) {
    const int iter = done + it;
    if (saves.due(it, iter)) saves.save(a, iter);
    non_centred_move(g, iter);
    if (joint_ready(g.adapt))
      for (int m = 0; m < cfg.joint_non_centred; ++m) joint_non_centred_move(g, iter, m);
    if (centred_moves_due(cfg, iter)) centred_moves(g, iter);
    latent_sweep(g, iter);
    g.adapt.header(kIterationsDone) = iter;
    if (joint_draw_due(cfg, iter)) record_joint_draw(g.adapt, g.joint, a.par);
    if (batch_ends(cfg, iter)) {
      if (joint_moves_on(cfg)) adapt_joint(g.adapt, cfg, g.joint, iter);
      adapt_scales(g.adapt, cfg);
    }
  }
  rndend_();
}

}  // namespace brannoquil

extern "C" void bq_sample_(int *npop, int *nloc, int *nal, int *nalmax, int *z,
                           double *dist1, double *dist2, double *partrace,
                           double *par, double *parprop, int *nit, int *thin,
                           double *f, double *fprop, double *gam,
                           double *gamprop, double *y, double *yprop,
                           double *x, double *xprop, double *chol,
                           double *cholprop, void *spare, double *shapemax,
                           double *scale1max, double *scale2max,
                           double *powermax, double *nuggetmax,
                           double *xtrace, double *fsamp, int *updpar,
                           double *xsamp, int *modtype, int *nthreads,
                           double *config, double *adapt) {
  using namespace brannoquil;
  const ChainArgs args{BRANNOQUIL_CHAIN_ARGS};
  // This entry point has the fixed chain's arguments.
  const TwoDistanceModel model(args);
  // Saves fall on the call's own iteration numbers: the host starts every
  // call at a multiple of thin.
  SerialSave writer;
  CallSaves<SerialSave> saves(args, writer);
  run_general(args, model.model(), *nthreads, config, adapt, saves, nullptr);
}
