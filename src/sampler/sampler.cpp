// The general sampler's run driver: the fixed chain's arguments, followed
// by the number of threads, the configuration of the moves and the
// adaptation state.  One iteration is a non-centred covariance move, the
// centred covariance moves when they are due, and a sweep of latent moves;
// scales adapt at the ends of warm-up batches.
//
// Unlike the fixed chain, a call continues from the state it is given: the
// starting state is built once, on the first call (the adaptation state
// says whether that has happened), and y and gam always hold the correlated
// and gamma values of the current state, which the centred and column moves
// read.  Faults are counted in the adaptation state, not printed.
#include <R.h>

#include <cstring>

#include "Brannoquil.h"
#include "moves/draws.h"
#include "moves/moves.h"
#include "threads.h"

namespace brannoquil {

namespace {

template <typename T>
T *zeroed(Index n) {
  if (n <= 0) return nullptr;
  void *p = R_alloc(static_cast<std::size_t>(n), sizeof(T));
  std::memset(p, 0, static_cast<std::size_t>(n) * sizeof(T));
  return static_cast<T *>(p);
}

constexpr int kTablesPerChain = 2;

// The table transform's tables, marked as built for no shape; none for
// R's calls.
GammaTable *new_tables(TransformKind transform) {
  if (transform != kTableTransform) return nullptr;
  auto *t = reinterpret_cast<GammaTable *>(R_alloc(kTablesPerChain, sizeof(GammaTable)));
  for (int i = 0; i < kTablesPerChain; ++i) clear_gamma_table(&t[i]);
  return t;
}

TransformTables transform_tables(const Workspace &w) {
  if (w.tables == nullptr) return TransformTables{nullptr, nullptr};
  return TransformTables{&w.tables[0], &w.tables[1]};
}

Workspace make_workspace(const ChainArgs &a, const SamplerConfig &cfg) {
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
  w.gradients = zeroed<double>(3 * static_cast<Index>(npop) * nloc);
  w.ratio_terms = zeroed<double>(slots);
  w.gram = zeroed<double>(static_cast<Index>(npop) * npop);
  w.triangle = zeroed<double>(static_cast<Index>(npop) * (npop + 1) / 2);
  w.columns = zeroed<Index>(alleles);
  for (int l = 0; l < nloc; ++l)
    for (Index k = 0; k < a.nal[l]; ++k)
      w.columns[w.allele_offset[l] + k] = static_cast<Index>(npop) * (l + nloc * k);
  w.tables = new_tables(cfg.transform);
  const AlleleArray<const int> z{a.z, npop, nloc};
  for (int l = 0; l < nloc; ++l)
    for (int i = 0; i < npop; ++i) {
      double n = 0.0;
      for (int k = 0; k < a.nal[l]; ++k) n += z(i, l, k);
      w.copies[static_cast<Index>(l) * npop + i] = n;
    }
  return w;
}

// Every updated parameter alike: the fixed chain's windows, computed as it
// computes them.  Otherwise the shape takes the first `weight` of (0, 1)
// and the other updated parameters share the rest.
PickWindows pick_windows(const int *updpar, const double *rank, double nupd,
                         double shape_weight) {
  PickWindows w{};
  const bool weighted = shape_weight >= 0.0 && shape_weight <= 1.0 &&
                        updpar[kShape] == kUpdated && nupd > 1.0;
  for (int p = 0; p < kNpar; ++p) {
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

}  // namespace

void run_general(const ChainArgs &a, int nthreads, const double *config,
                 double *adapt, SampleSaves &saves) {
  const int npop = *a.npop, nloc = *a.nloc;
  // Only a team splits its normal draws.
  const bool inversion = team_size(nthreads) > 1 && normals_by_inversion();
  rndstart_();
  double rank[kNpar];
  const double nupd = rank_updated(a.updpar, rank);
  const double upper[kNpar] = {*a.shapemax, *a.scale1max, *a.scale2max,
                               *a.powermax, *a.nuggetmax};
  const Dims dims{npop, nloc, a.nal};
  const SamplerConfig cfg = read_config(config);
  const Workspace work = make_workspace(a, cfg);
  GeneralChain g{
      dims,
      make_covariance_update(npop, nloc, a.nal, a.z, a.dist1, a.dist2, a.par,
                             a.parprop, a.f, a.fprop, a.gamprop, a.yprop, a.x,
                             a.chol, a.cholprop, upper, a.updpar, rank, nupd,
                             *a.modtype),
      make_latent_update(npop, nloc, a.nal, a.z, a.par, a.f, a.fprop,
                         a.gamprop, a.yprop, a.x, a.xprop, a.chol),
      {a.y, npop, nloc},
      {a.gam, npop, nloc},
      a.dist1,
      a.dist2,
      cfg,
      AdaptState{adapt, move_count(nloc)},
      work,
      pick_windows(a.updpar, rank, nupd, cfg.shape_weight),
      used_columns(dims),
      team_size(nthreads),
      transform_tables(work),
      inversion};
  if (g.adapt.header(kInitialised) == 0.0) {
    initialise_general(g);
    g.adapt.header(kInitialised) = 1.0;
  }
  const int done = static_cast<int>(g.adapt.header(kIterationsDone));
  const int nit = *a.nit;
  for (int it = 1; it <= nit; ++it) {
    const int iter = done + it;
    if (saves.due(it, iter)) saves.save(a, iter);
    non_centred_move(g, iter);
    if (centred_moves_due(cfg, iter)) centred_moves(g, iter);
    latent_sweep(g, iter);
    g.adapt.header(kIterationsDone) = iter;
    if (batch_ends(cfg, iter)) adapt_scales(g.adapt, cfg);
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
  const brannoquil::ChainArgs args{BRANNOQUIL_CHAIN_ARGS};
  // Saves fall on the call's own iteration numbers: the host starts every
  // call at a multiple of thin.
  brannoquil::SerialSave writer;
  brannoquil::CallSaves<brannoquil::SerialSave> saves(args, writer);
  brannoquil::run_general(args, *nthreads, config, adapt, saves);
}
