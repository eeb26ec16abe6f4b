// The run driver's loop, shared by the single- and multi-threaded chains:
// they differ only in how one iteration's two updates are carried out.
#ifndef BRANNOQUIL_CHAIN_H
#define BRANNOQUIL_CHAIN_H

#include <R.h>
#include <R_ext/Arith.h>

#include "Brannoquil.h"
#include "covariance.h"
#include "latent.h"
#include "model.h"

namespace brannoquil {

// The 33 arguments of the run driver, as the host passed them.
struct ChainArgs {
  int *npop, *nloc, *nal, *nalmax, *z;
  double *dist1, *dist2, *partrace, *par, *parprop;
  int *nit, *thin;
  double *f, *fprop, *gam, *gamprop, *y, *yprop, *x, *xprop, *chol,
      *cholprop;
  void *spare;
  double *shapemax, *scale1max, *scale2max, *powermax, *nuggetmax;
  double *xtrace, *fsamp;
  int *updpar;
  double *xsamp;
  int *modtype;
};

// The run driver's parameter names in the order of ChainArgs, so that both
// drivers pack their 33 arguments the same way.
#define BRANNOQUIL_CHAIN_ARGS                                                \
  npop, nloc, nal, nalmax, z, dist1, dist2, partrace, par, parprop, nit,     \
      thin, f, fprop, gam, gamprop, y, yprop, x, xprop, chol, cholprop,      \
      spare, shapemax, scale1max, scale2max, powermax, nuggetmax, xtrace,    \
      fsamp, updpar, xsamp, modtype

// Number of samples a run saves.  A thinning interval of 0 or less saves
// nothing (rather than dividing by zero and taking the R session with it).
inline int samples_to_save(int nit, int thin) {
  if (thin <= 0) return 0;
  const int q = nit / thin;
  return q < 0 ? 0 : q;
}

// Element of x that the latent trace records for trace row j; positions
// past the end of x (fewer than 1 + 4*npop elements) are recorded as NaN.
inline double latent_trace_value(const ChainArgs &a, int j) {
  const Index length = static_cast<Index>(*a.npop) * *a.nloc * *a.nalmax;
  const Index pos = static_cast<Index>(j) * *a.npop;
  return (pos >= 0 && pos < length) ? a.x[pos] : R_NaN;
}

inline void initialise_chain(const ChainArgs &a) {
  int scratch = 0;
  init_(a.npop, a.nloc, a.nal, a.nalmax, &scratch, a.dist1, a.dist2, a.par,
        a.nit, a.thin, a.f, a.gam, a.y, a.x, a.chol, a.spare, a.modtype);
}

inline void save_traces(const ChainArgs &a, int s) {
  TraceArray partrace{a.partrace, kNpar};
  TraceArray xtrace{a.xtrace, kNpar};
  for (int j = 0; j < kNpar; ++j) {
    partrace(j, s) = a.par[j];
    xtrace(j, s) = latent_trace_value(a, j);
  }
}

// Sample s of f and x at the loci of `loci`.  A sample's elements lie
// nsave apart, so every write lands on a cache line of its own; reading
// the states in storage order at least keeps the reads contiguous.
inline void save_loci(const ChainArgs &a, int nsave, int s, LocusRange loci) {
  const int npop = *a.npop, nloc = *a.nloc, nalmax = *a.nalmax;
  const AlleleArray<const double> f{a.f, npop, nloc};
  const AlleleArray<const double> x{a.x, npop, nloc};
  const SampleArray fsamp{a.fsamp, nsave, npop, nloc};
  const SampleArray xsamp{a.xsamp, nsave, npop, nloc};
  for (int k = 0; k < nalmax; ++k)
    for (int l = loci.first; l < loci.last; ++l)
      for (int i = 0; i < npop; ++i) {
        fsamp(s, i, l, k) = f(i, l, k);
        xsamp(s, i, l, k) = x(i, l, k);
      }
}

inline void save_sample(const ChainArgs &a, int nsave, int s) {
  save_traces(a, s);
  save_loci(a, nsave, s, LocusRange{0, *a.nloc});
}

// Saves sample s of nsave into the arguments' arrays on the calling thread.
struct SerialSave {
  void save(const ChainArgs &a, int nsave, int s) const {
    save_sample(a, nsave, s);
  }
};

// Where a run puts its samples and before which iterations it takes them.
// Before each iteration a run asks due() with the iteration's number
// within the call (from 1) and within the whole chain, and calls save()
// when it says so, on the state as it is before that iteration.
class SampleSaves {
 public:
  virtual bool due(int it, int iter) const = 0;
  virtual void save(const ChainArgs &a, int iter) = 0;

 protected:
  ~SampleSaves() = default;
};

// The saves of the exported routines: at the call's own multiples of thin,
// into the arguments' sample arrays, by the steps' own save.
template <typename Steps>
class CallSaves final : public SampleSaves {
 public:
  CallSaves(const ChainArgs &a, Steps &steps)
      : steps_(steps), thin_(*a.thin), nsave_(samples_to_save(*a.nit, *a.thin)) {}
  bool due(int it, int /*iter*/) const override {
    return thin_ > 0 && it % thin_ == 0;
  }
  void save(const ChainArgs &a, int /*iter*/) override {
    steps_.save(a, nsave_, next_++);
  }

 private:
  Steps &steps_;
  int thin_;
  int nsave_;
  int next_ = 0;
};

// Where a call stands in its chain: the iterations run before it, and
// whether it must first build the starting state.
struct ChainStart {
  int done;
  bool initialise;
};

// One chain.  `Steps` provides initialise(ChainArgs&), which does what
// init_ does; covariance(CovarianceUpdate&, LatentUpdate&) and
// latent(LatentUpdate&, const CovarianceUpdate*), which between them make
// exactly the draws of one iteration, in order.  Each step is handed the
// update that follows it (none after the last iteration's latent step),
// whose draws a threaded chain may take early.  A call that does not
// initialise goes on from the state it is given; given the state an
// earlier call left, the two calls make the chain of one call over both.
template <typename Steps>
void run_chain(const ChainArgs &a, Steps &steps, SampleSaves &saves,
               ChainStart start) {
  rndstart_();
  double rank[kNpar];
  double nupd = rank_updated(a.updpar, rank);
  if (start.initialise) steps.initialise(a);
  const double upper[kNpar] = {*a.shapemax, *a.scale1max, *a.scale2max,
                               *a.powermax, *a.nuggetmax};
  const double *two[kFixedDistances] = {a.dist1, a.dist2};
  const CovarianceUpdate cov = make_covariance_update(
      *a.npop, *a.nloc, a.nal, a.z, Distances{two, kFixedDistances}, a.par, a.parprop, a.f,
      a.fprop, a.gamprop, a.yprop, a.x, a.chol, a.cholprop, upper, a.updpar,
      rank, nupd, *a.modtype);
  const LatentUpdate lat =
      make_latent_update(*a.npop, *a.nloc, a.nal, a.z, a.par, a.f, a.fprop,
                         a.gamprop, a.yprop, a.x, a.xprop, a.chol);
  const int nit = *a.nit;
  for (int it = 1; it <= nit; ++it) {
    if (saves.due(it, start.done + it)) saves.save(a, start.done + it);
    steps.covariance(cov, lat);
    steps.latent(lat, it < nit ? &cov : nullptr);
  }
  rndend_();
}

// The exported routines' chain: a whole run from its starting state, with
// the samples in the arguments' arrays.  `Steps` also provides
// save(ChainArgs&, nsave, s), which does what save_sample does.
template <typename Steps>
void run_chain(const ChainArgs &a, Steps &steps) {
  CallSaves<Steps> saves(a, steps);
  run_chain(a, steps, saves, ChainStart{0, true});
}

// The fixed chain on the calling thread (tangle.cpp) or on a team of
// `nthreads` (tangle_threads.cpp), from `start`.
void run_fixed_serial(const ChainArgs &a, SampleSaves &saves, ChainStart start);
void run_fixed_threaded(const ChainArgs &a, int nthreads, SampleSaves &saves,
                        ChainStart start);

// The general sampler's work arrays and transform tables, kept from call
// to call by whoever runs one chain in many calls (sampler.cpp).
struct KeptWorkspace;
KeptWorkspace *new_kept_workspace();
void delete_kept_workspace(KeptWorkspace *kept);

// What the general sampler reads of its model beside the run driver's
// arguments (whose distances and bounds are those of two distances): the
// distances, any number of them, and the prior of each parameter, npar =
// count() of their ParameterLayout entries each.  A parameter lies in its
// support when above `lower` (the nugget: at least `lower`) and at most
// `upper`; its log prior density is prior_power times its logarithm, plus
// a constant (0: flat).
struct GeneralModel {
  Distances dists;
  const double *lower;
  const double *upper;
  const double *prior_power;
  ParameterLayout layout() const { return ParameterLayout{dists.count}; }
};

// The model of the run driver's arguments alone: their two distances, flat
// priors from 0 to their five bounds.  It points into itself, so it must
// outlive the run it is handed to.
class TwoDistanceModel {
 public:
  explicit TwoDistanceModel(const ChainArgs &a)
      : dists_{a.dist1, a.dist2},
        upper_{*a.shapemax, *a.scale1max, *a.scale2max, *a.powermax, *a.nuggetmax} {}
  TwoDistanceModel(const TwoDistanceModel &) = delete;
  TwoDistanceModel &operator=(const TwoDistanceModel &) = delete;
  GeneralModel model() const {
    return GeneralModel{Distances{dists_, kFixedDistances}, zeros_, upper_, zeros_};
  }

 private:
  const double *dists_[kFixedDistances];
  double upper_[kNpar];
  double zeros_[kNpar] = {};
};

// The general sampler (sampler.cpp); its adaptation state counts the
// iterations run before the call.  Its workspace is `kept`, or with
// nullptr one of the call's own.
void run_general(const ChainArgs &a, const GeneralModel &model, int nthreads,
                 const double *config, double *adapt, SampleSaves &saves,
                 KeptWorkspace *kept);

}  // namespace brannoquil

#endif  // BRANNOQUIL_CHAIN_H
