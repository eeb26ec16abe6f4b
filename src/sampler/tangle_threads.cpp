// The run driver on several threads, giving the chain of tangle_ bit for
// bit.  Every random draw and every printed label stays on the calling
// thread, in the order of the single-threaded chain, and every sum is added
// in that chain's order (a sum over several loci on the calling thread).
// Workers only evaluate pieces that do not depend on each other (rows of a
// correlated column and their gamma values, a covariance row, one locus's
// normalisation, ratio terms and test) and each writes its own slice.
#include <R.h>

#include <algorithm>
#include <cfloat>
#ifdef _OPENMP
#include <omp.h>
#endif

#include "Brannoquil.h"
#include "chain.h"

namespace brannoquil {
namespace {

// Allocated once per run with R_alloc: R reclaims it when the .C call
// returns, also when a host error unwinds the call.
template <typename T>
T *work_array(Index n) {
  return n > 0 ? reinterpret_cast<T *>(R_alloc(static_cast<std::size_t>(n),
                                               sizeof(T)))
               : nullptr;
}

// Whether the transform may run on worker threads with this shape.
//
// Workers call R's pnorm5 and qgamma, which keep no state; the danger is a
// warning, since R's warning() must not run off the main thread.  What R
// 4.2.2's nmath can do for a probability p in [0, 1] (what pnorm5 gives),
// scale 1, lower tail, not log:
// - pnorm.c, pnorm5() and pnorm_both(): the only warning site is
//   ML_WARN_return_NAN for sigma < 0; sigma is 1.
// - ML_WARN_return_NAN and ML_WARNING(ME_DOMAIN, ...) (nmath.h) print
//   nothing: ML_WARNING only warns for codes above ME_DOMAIN.  That covers
//   qgamma's p outside [0, 1] and alpha < 0, pgamma's and dgamma's
//   shape < 0, and lgammacor's x < 10.
// - qgamma.c, qgamma(): p = 0 and p = 1 return before any work; alpha = 0
//   returns 0; NaN returns NaN.  Its own warnings (shape below 1e-10, no
//   convergence) are compiled out (_DO_WARN_qgamma_, DEBUG_q).
// - qchisq_appr(), qnorm(): no warning for nu = 2 * alpha > 0, sigma = 1.
// - lgamma.c, lgammafn(x > 0): x < 1e-306 returns -log(x) before gammafn,
//   so gamma.c's ME_RANGE warning (|x| < 2.2e-308) is not reached; its
//   ME_PRECISION warnings are for x < -0.5 only; lgammacor() is called for
//   10 < x <= 4934720, far below its ME_UNDERFLOW limit 3.7e306.
// - dgamma.c -> dpois.c, dpois_raw() -> ebd0() and stirlerr(): no warning
//   sites (bd0()'s series warning is not on this path).
// - pgamma.c: the one reachable warning is MATHLIB_WARNING in pd_lower_cf()
//   after 200000 iterations without convergence.  pgamma_raw() calls it
//   for x >= 1 with alph - 1 < x and alph < 0.8 (x + 50): directly with
//   (y, d) = (alph, x - alph + 1) when alph < 1, or from pd_lower_series()
//   with the series' remainder y, d = x + 1 - y; so y < 1 gives d >= 2 - y
//   and y >= 1 gives d > 2.  On that domain the fraction converged within
//   about 210 iterations in a scan of shapes 1e-300..1e300 over the whole
//   range of x; it stalls only for d close to 1 with tiny y, which qgamma
//   cannot hand it.
// So a finite positive shape is safe.  Anything else (zero, negative, NaN,
// infinite: only a direct caller can pass such a starting shape) is
// evaluated on the calling thread.
bool transform_safe_off_main_thread(double shape) {
  return shape > 0.0 && shape <= DBL_MAX;
}

// More threads than processors only wait for each other, and a count the
// system cannot start would end the R session; below one means one.
int team_size(int requested) {
#ifdef _OPENMP
  const int procs = omp_get_num_procs();
  if (requested > procs) return procs > 1 ? procs : 1;
#endif
  return requested > 1 ? requested : 1;
}

struct Column {
  int l;
  int k;
};

// Where the elements of the model (alleles k < nal(l)) stand.  Columns
// (l, k) run loci outer, alleles inner; allele_offset(l) counts the
// alleles of the loci before l: the terms of the covariance log ratio
// stand in blocks of npop * nal(l) per locus.
struct ElementLayout {
  int npop = 0;
  int nloc = 0;
  const int *nal = nullptr;
  Index alleles = 0;
  Column *columns = nullptr;
  Index *allele_offset = nullptr;  // nloc + 1 entries

  explicit ElementLayout(const Dims &d) : npop(d.npop), nloc(d.nloc), nal(d.nal) {
    const int loci = nloc > 0 ? nloc : 0;
    allele_offset = work_array<Index>(loci + 1);
    allele_offset[0] = 0;
    for (int l = 0; l < loci; ++l)
      allele_offset[l + 1] = allele_offset[l] + alleles_at(l);
    alleles = allele_offset[loci];
    columns = work_array<Column>(alleles);
    for (int l = 0; l < loci; ++l)
      for (int k = 0; k < alleles_at(l); ++k)
        columns[allele_offset[l] + k] = Column{l, k};
  }
  int alleles_at(int l) const { return nal[l] > 0 ? nal[l] : 0; }
  Index populations() const { return npop > 0 ? npop : 0; }
  Index elements() const { return populations() * alleles; }
};

// Loop iterations are handed out `chunk` at a time to whichever thread is
// free: their cost varies, and other processes may hold a core.  The
// calling thread first runs `on_caller` and then joins the loop; a team's
// master thread is the thread that opened the region, so `on_caller` may
// use R's random numbers.  Every team has the full size (resizing a team
// wakes or parks threads each time); a loop given one thread runs on the
// calling thread without a team.
template <typename OnCaller, typename Body>
void parallel_for_beside(Index n, int nthreads, Index chunk,
                         OnCaller &&on_caller, Body &&body) {
#ifdef _OPENMP
  if (nthreads > 1) {
#pragma omp parallel num_threads(nthreads)
    {
#pragma omp master
      on_caller();
#pragma omp for schedule(dynamic, chunk) nowait
      for (Index j = 0; j < n; ++j) body(j);
    }
    return;
  }
#else
  (void)nthreads;
  (void)chunk;
#endif
  on_caller();
  for (Index j = 0; j < n; ++j) body(j);
}

template <typename Body>
void parallel_for(Index n, int nthreads, Index chunk, Body &&body) {
  parallel_for_beside(n, nthreads, chunk, [] {}, body);
}

// A covariance with fewer elements than this is built on the calling
// thread: starting a team would cost more than it saves.
constexpr Index kCovarianceElementsPerTeam = 4096;

// Samples with fewer elements than this are saved on the calling thread;
// a larger one is saved in tasks of about this many elements.
constexpr Index kSavedElementsPerTask = 4096;

// Loci per thread from which a whole locus makes a task: fewer teams per
// iteration, and still enough tasks to spread.
constexpr int kLociPerThread = 8;

// Rows of a column built by one task: enough for a task to outweigh its
// hand-out, few enough that a few long columns still spread over a team.
constexpr Index kRowsPerTask = 32;

class ThreadedSteps {
 public:
  ThreadedSteps(const Dims &dims, int nthreads)
      : layout_(dims),
        nthreads_(nthreads),
        blocks_((layout_.populations() + kRowsPerTask - 1) / kRowsPerTask),
        terms_(work_array<double>(layout_.elements())),
        uniforms_(work_array<double>(layout_.nloc)),
        zero_sum_(work_array<unsigned char>(layout_.populations() *
                                            layout_.nloc)) {}

  // What init_ does: the starting covariance and its factor on the calling
  // thread (which prints the failure label), then the construction of the
  // starting frequencies spread like any other.
  void initialise(const ChainArgs &a) {
    const int npop = layout_.npop, nloc = layout_.nloc;
    build_covariance_rows(a.chol, a.dist1, a.dist2, a.par, *a.modtype);
    factorise_covariance(a.chol, npop);
    const Construction c{{a.chol, npop}, {a.x, npop, nloc},
                         {a.y, npop, nloc},  {a.gam, npop, nloc},
                         {a.f, npop, nloc},  a.par};
    construct_and(c, [] {}, [&](Index l) { normalise_locus(c, l); });
    print_zero_sums(kLabelInitZeroSum);
  }

  void save(const ChainArgs &a, int nsave, int s) {
    save_traces(a, s);
    const Index per_locus = layout_.populations() * std::max(*a.nalmax, 0);
    const Index loci = per_locus > 0 ? kSavedElementsPerTask / per_locus : 0;
    const Index chunk = std::max<Index>(loci, 1);
    const int nthreads = per_locus * layout_.nloc < kSavedElementsPerTask
                             ? 1
                             : nthreads_;
    parallel_for(layout_.nloc, nthreads, chunk, [&](Index l) {
      save_loci(a, nsave, s, LocusRange{static_cast<int>(l),
                                        static_cast<int>(l) + 1});
    });
  }

  void covariance(const CovarianceUpdate &u, const LatentUpdate &next) {
    next_ = &next;
    covariance_step(u, *this);
  }

  // The next iteration's covariance proposal is made here: its draws
  // follow the sweep's, which are all taken by then, and it reads and
  // writes nothing the sweep touches (par stays as it is until that
  // proposal is accepted).  The workers build its covariance, then the
  // calling thread factorises it while they build the sweep's rows.  Its
  // failure label, if any, waits for the covariance step, after this
  // sweep's labels.
  void latent(const LatentUpdate &u, const CovarianceUpdate *next) {
    if (!sweep_drawn_) draw_sweep(u);
    sweep_drawn_ = false;
    if (next != nullptr) {
      prepared_ = true;
      prepared_within_ = propose_within_support(*next);
      if (prepared_within_) build_covariance(*next);
    }
    const bool factorise_ahead = next != nullptr && prepared_within_;
    auto factorise_next = [&] {
      if (factorise_ahead)
        prepared_info_ = factorise(next->cholprop, layout_.npop);
    };
    const Construction &c = u.proposal;
    const auto finish = [&](Index l) {
      normalise_locus(c, l);
      if (latent_accepts(u, l, uniforms_[l])) accept_latent_locus(u, l);
    };
    construct_and(c, factorise_next, finish);
    print_zero_sums(kLabelLatentZeroSum);
  }

  // The covariance step's ways (see covariance_step).  The first
  // iteration's proposal has not been made ahead.
  bool propose_and_factorise(const CovarianceUpdate &u) {
    if (!prepared_) {
      prepared_within_ = propose_covariance(
          u, [this](const CovarianceUpdate &v) { build_covariance(v); },
          &prepared_info_);
    }
    prepared_ = false;
    if (prepared_within_ && prepared_info_ != 0)
      print_label(kLabelFactorFailed);
    return prepared_within_;
  }

  void build_covariance(const CovarianceUpdate &u) {
    build_covariance_rows(u.cholprop, u.dist1, u.dist2, u.parprop, u.modtype);
  }

  // Once the support check has passed, the rest of the iteration's draws
  // are known: the acceptance uniform, then the latent sweep's.  The
  // calling thread takes them, and writes the sweep's proposals, while the
  // workers build the rows.  The log ratio's terms are formed locus by
  // locus with the frequencies they depend on, each locus's in a block of
  // its own (no two threads write next to each other).
  void construct(const CovarianceUpdate &u) {
    const Construction &c = u.proposal;
    const auto draw_ahead = [this] {
      acceptance_uniform_ = draw_acceptance_uniform();
      draw_sweep(*next_);
      sweep_drawn_ = true;
    };
    const auto finish = [&](Index l) {
      const Index npop = layout_.populations();
      double *term = terms_ + npop * layout_.allele_offset[l];
      const int nal = layout_.alleles_at(l);
      for (Index i = 0; i < npop; ++i) {
        normalise_population_locus(c, layout_.nal[l], i, l);
        for (int k = 0; k < nal; ++k)
          term[i * nal + k] = covariance_ratio_term(u, i, l, k);
      }
    };
    construct_and(c, draw_ahead, finish);
  }

  // Summed on the calling thread in the order of covariance_log_ratio:
  // population outer, locus, allele inner.
  double log_ratio(const CovarianceUpdate &) const {
    const Index npop = layout_.populations();
    double s = 0.0;
    for (Index i = 0; i < npop; ++i)
      for (Index l = 0; l < layout_.nloc; ++l) {
        const int nal = layout_.alleles_at(l);
        const double *term = terms_ + npop * layout_.allele_offset[l] + i * nal;
        for (int k = 0; k < nal; ++k) s = s + term[k];
      }
    return s;
  }

  double acceptance_uniform() const { return acceptance_uniform_; }

 private:
  void build_covariance_rows(double *cov, const double *dist1,
                             const double *dist2, const double *par,
                             int modtype) {
    const Index npop = layout_.populations();
    const int nthreads =
        npop * npop / 2 < kCovarianceElementsPerTeam ? 1 : nthreads_;
    parallel_for(npop, nthreads, 1, [&](Index i) {
      build_covariance_row(cov, dist1, dist2, layout_.npop, par, modtype, i);
    });
  }

  // Normalises locus l of the construction and notes which populations'
  // gamma sums are exactly zero, for print_zero_sums.
  void normalise_locus(const Construction &c, Index l) {
    const Index npop = layout_.populations();
    for (Index i = 0; i < npop; ++i)
      zero_sum_[l * npop + i] =
          normalise_population_locus(c, layout_.nal[l], i, l) == 0.0;
  }

  // One label for every zero sum of the construction just normalised; all
  // of them have the same text, so only their number is seen.
  void print_zero_sums(const char *label) const {
    const Index n = layout_.populations() * layout_.nloc;
    for (Index j = 0; j < n; ++j)
      if (zero_sum_[j]) print_label(label);
  }

  // The draws of one latent sweep as the single-threaded sweep takes them,
  // locus by locus: its proposal's steps, then its acceptance uniform.
  // Their number never depends on the outcomes, and no earlier locus's
  // outcome changes what a later locus's proposal is made of.
  void draw_sweep(const LatentUpdate &u) {
    for (int l = 0; l < layout_.nloc; ++l) {
      propose_latent_locus(u, l);
      uniforms_[l] = draw_acceptance_uniform();
    }
  }

  // The construction's correlated and gamma values, then `finish` for
  // every locus, while the calling thread runs `on_caller` beside them.
  // With many loci a task is a whole locus, finished as soon as it is
  // built; with few, the rows are spread first and the loci finished after.
  template <typename OnCaller, typename Finish>
  void construct_and(const Construction &c, OnCaller &&on_caller,
                     Finish &&finish) {
    const int nthreads = transform_threads(c);
    if (layout_.nloc >= kLociPerThread * nthreads) {
      parallel_for_beside(layout_.nloc, nthreads, 1, on_caller, [&](Index l) {
        const Index first = layout_.allele_offset[l] * blocks_;
        const Index last = layout_.allele_offset[l + 1] * blocks_;
        for (Index t = first; t < last; ++t) build_rows(c, t);
        finish(l);
      });
      return;
    }
    parallel_for_beside(tasks(), nthreads, 1, on_caller,
                        [&](Index t) { build_rows(c, t); });
    parallel_for(layout_.nloc, nthreads_, 1, finish);
  }

  // Task t: correlated and gamma values of one block of rows of a column.
  Index tasks() const { return layout_.alleles * blocks_; }
  void build_rows(const Construction &c, Index t) const {
    const Column col = layout_.columns[t / blocks_];
    const Index first = (t % blocks_) * kRowsPerTask;
    const Index last = std::min(first + kRowsPerTask, layout_.populations());
    correlate_rows(c.factor, &c.latent(0, col.l, col.k),
                   &c.correlated(0, col.l, col.k), first, last);
    transform_rows(c, col.l, col.k, first, last);
  }

  // With a shape that is unsafe off the main thread, every transform of a
  // construction runs on the calling thread.
  int transform_threads(const Construction &c) const {
    return transform_safe_off_main_thread(c.par[kShape]) ? nthreads_ : 1;
  }

  ElementLayout layout_;
  int nthreads_;
  Index blocks_;  // row blocks per column
  double *terms_;
  double *uniforms_;
  unsigned char *zero_sum_;
  const LatentUpdate *next_ = nullptr;
  // Draws taken ahead by construct(), for acceptance_uniform() and latent().
  double acceptance_uniform_ = 0.0;
  bool sweep_drawn_ = false;
  // The covariance proposal made ahead by latent(), for the next
  // covariance step: whether it lies within the support, and the status of
  // its factorisation.
  bool prepared_ = false;
  bool prepared_within_ = false;
  int prepared_info_ = 0;
};

}  // namespace
}  // namespace brannoquil

extern "C" void tangle_threads_(int *npop, int *nloc, int *nal, int *nalmax,
                                int *z, double *dist1, double *dist2,
                                double *partrace, double *par,
                                double *parprop, int *nit, int *thin,
                                double *f, double *fprop, double *gam,
                                double *gamprop, double *y, double *yprop,
                                double *x, double *xprop, double *chol,
                                double *cholprop, void *spare,
                                double *shapemax, double *scale1max,
                                double *scale2max, double *powermax,
                                double *nuggetmax, double *xtrace,
                                double *fsamp, int *updpar, double *xsamp,
                                int *modtype, int *nthreads) {
  const brannoquil::ChainArgs args{BRANNOQUIL_CHAIN_ARGS};
  brannoquil::ThreadedSteps steps(brannoquil::Dims{*npop, *nloc, nal},
                                  brannoquil::team_size(*nthreads));
  brannoquil::run_chain(args, steps);
}
