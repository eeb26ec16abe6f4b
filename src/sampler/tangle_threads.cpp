// The run driver on several threads, giving the chain of tangle_ bit for
// bit.  Every random draw and every printed label stays on the calling
// thread, in the order of the single-threaded chain, and every sum is added
// in that chain's order (a sum over several loci on the calling thread, a
// locus's sum on the thread that finishes the locus).  Workers only
// evaluate pieces that do not depend on each other (a block of populations
// at a locus: correlated, gamma and frequency values and log-ratio terms; a
// covariance row; a locus's acceptance test) and each writes its own slice.
#include <R.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <memory>
#include <new>
#include <thread>
#ifdef _OPENMP
#include <omp.h>
#endif

#include "Brannoquil.h"
#include "chain.h"
#include "threads.h"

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

// Where the elements of the model (alleles k < nal(l)) stand in the work
// arrays: locus by locus, population outer and allele inner within a
// locus; allele_offset(l) counts the alleles of the loci before l, so
// locus l's elements start at npop * allele_offset(l).
struct ElementLayout {
  int npop = 0;
  int nloc = 0;
  const int *nal = nullptr;
  Index alleles = 0;
  Index *allele_offset = nullptr;  // nloc + 1 entries

  explicit ElementLayout(const Dims &d) : npop(d.npop), nloc(d.nloc), nal(d.nal) {
    allele_offset = work_array<Index>(loci() + 1);
    allele_offset[0] = 0;
    for (int l = 0; l < loci(); ++l)
      allele_offset[l + 1] = allele_offset[l] + alleles_at(l);
    alleles = allele_offset[loci()];
  }
  int loci() const { return nloc > 0 ? nloc : 0; }
  int alleles_at(int l) const { return nal[l] > 0 ? nal[l] : 0; }
  Index populations() const { return npop > 0 ? npop : 0; }
  Index elements() const { return populations() * alleles; }
};

// The threads of a run, and how a loop's tasks are dealt among them.
// Task j of n goes first to thread j * size / n (a contiguous share each),
// so that from one iteration to the next a thread works on the same loci
// and populations and finds their values still in its own cache; a thread
// that has run out of its share takes tasks from the others', so that a
// thread held up (the calling thread at its draws, or a core taken by
// another process) is covered.  Every team has the full size (resizing a
// team wakes or parks threads each time, and slowed the next call down).
class Team {
 public:
  explicit Team(int size) : size_(size), shares_(nullptr) {
    const std::size_t bytes = sizeof(Share) * static_cast<std::size_t>(size);
    std::size_t space = bytes + alignof(Share);
    void *raw = R_alloc(space, 1);
    raw = std::align(alignof(Share), bytes, raw, space);
    shares_ = static_cast<Share *>(raw);
    for (int t = 0; t < size; ++t) new (&shares_[t]) Share();
  }

  Team(const Team &) = delete;
  Team &operator=(const Team &) = delete;

  int size() const { return size_; }

  // Runs on `nthreads` threads (1, or the team's size): every thread first
  // runs `shared` (work that the threads share out among themselves), then
  // the calling thread runs `on_caller`, and then every thread takes tasks
  // 0 .. n-1 of `body`.  A team's master thread is the thread that opened
  // the region, so `on_caller` may use R's random numbers.  One thread
  // runs everything on the calling thread, in that order.
  template <typename Shared, typename OnCaller, typename Body>
  void run(int nthreads, Shared &&shared, OnCaller &&on_caller, Index n,
           Body &&body) {
#ifdef _OPENMP
    if (nthreads > 1) {
      deal(n);
#pragma omp parallel num_threads(size_)
      {
        shared();
#pragma omp master
        on_caller();
        take_tasks(omp_get_thread_num(), body);
      }
      return;
    }
#else
    (void)nthreads;
#endif
    shared();
    on_caller();
    for (Index j = 0; j < n; ++j) body(j);
  }

  template <typename Body>
  void parallel_for(int nthreads, Index n, Body &&body) {
    run(nthreads, [] {}, [] {}, n, body);
  }

 private:
  // A thread's share; a line of its own, since other threads take from it.
  struct alignas(64) Share {
    std::atomic<Index> next{0};
    Index end = 0;
  };

  void deal(Index n) {
    for (int t = 0; t < size_; ++t) {
      shares_[t].next.store(n * t / size_, std::memory_order_relaxed);
      shares_[t].end = n * (t + 1) / size_;
    }
  }

  template <typename Body>
  void take_tasks(int me, Body &&body) {
    for (int v = 0; v < size_; ++v) {
      Share &share = shares_[(me + v) % size_];
      for (Index j = share.next.fetch_add(1, std::memory_order_relaxed);
           j < share.end;
           j = share.next.fetch_add(1, std::memory_order_relaxed))
        body(j);
    }
  }

  int size_;
  Share *shares_;
};

// Rows of a matrix handed out one at a time to whichever thread asks.  The
// calling thread can wait for the last of them before it reads the matrix.
class SharedRows {
 public:
  void reset(Index n) {
    n_ = n;
    next_.store(0, std::memory_order_relaxed);
    built_.store(0, std::memory_order_relaxed);
  }
  template <typename Row>
  void build(Row &&row) {
    for (Index i = next_.fetch_add(1, std::memory_order_relaxed); i < n_;
         i = next_.fetch_add(1, std::memory_order_relaxed)) {
      row(i);
      built_.fetch_add(1, std::memory_order_release);
    }
  }
  // Every row has been taken by then: the wait is for the rows still in
  // the hands of other threads, one at most each.
  void wait_until_built() const {
    while (built_.load(std::memory_order_acquire) < n_)
      std::this_thread::yield();
  }

 private:
  Index n_ = 0;
  std::atomic<Index> next_{0};
  std::atomic<Index> built_{0};
};

// A covariance with fewer elements than this is built on the calling
// thread when it needs a team of its own: starting one would cost more
// than it saves.
constexpr Index kCovarianceElementsPerTeam = 4096;

// Samples with fewer elements than this are saved on the calling thread;
// a larger one is saved in tasks of about this many elements.
constexpr Index kSavedElementsPerTask = 4096;

// Loci per thread from which a whole locus makes a task: enough tasks to
// spread, each one worth its hand-out.
constexpr int kLociPerThread = 8;

// Populations (rows) of a locus built by one task: enough for a task to
// outweigh its hand-out, few enough that a few loci still spread over a
// team and that the last task of a construction is short.
constexpr Index kRowsPerTask = 16;

class ThreadedSteps {
 public:
  ThreadedSteps(const Dims &dims, int nthreads)
      : layout_(dims),
        team_(nthreads),
        blocks_(std::max<Index>(
            (layout_.populations() + kRowsPerTask - 1) / kRowsPerTask, 1)),
        terms_(work_array<double>(layout_.elements())),
        prior_terms_(work_array<double>(layout_.elements())),
        uniforms_(work_array<double>(layout_.loci())),
        zero_sum_(work_array<unsigned char>(layout_.populations() *
                                            layout_.loci())),
        blocks_left_(work_array<std::atomic<Index>>(layout_.loci())) {
    for (int l = 0; l < layout_.loci(); ++l)
      new (&blocks_left_[l]) std::atomic<Index>(0);
  }

  // What init_ does: the starting covariance and its factor on the calling
  // thread (which prints the failure label), then the construction of the
  // starting frequencies spread like any other.
  void initialise(const ChainArgs &a) {
    const int npop = layout_.npop, nloc = layout_.nloc;
    const double *two[kFixedDistances] = {a.dist1, a.dist2};
    build_covariance_rows(a.chol, Distances{two, kFixedDistances}, a.par, *a.modtype);
    factorise_covariance(a.chol, npop);
    const Construction c{{a.chol, npop}, {a.x, npop, nloc},
                         {a.y, npop, nloc},  {a.gam, npop, nloc},
                         {a.f, npop, nloc},  a.par, kRCalls};
    const auto normalise = [&](Index l, Index first, Index last) {
      normalise_rows(c, l, first, last);
    };
    construct_and(c, [] {}, normalise, [](Index) {});
    print_zero_sums(kLabelInitZeroSum);
  }

  void save(const ChainArgs &a, int nsave, int s) {
    save_traces(a, s);
    const Index per_locus = layout_.populations() * std::max(*a.nalmax, 0);
    const int nloc = layout_.loci();
    const int nthreads =
        per_locus * nloc < kSavedElementsPerTask ? 1 : team_.size();
    const Index per_task = std::max<Index>(
        per_locus > 0 ? kSavedElementsPerTask / per_locus : nloc, 1);
    const Index tasks = (nloc + per_task - 1) / per_task;
    team_.parallel_for(nthreads, tasks, [&](Index t) {
      const Index first = t * per_task;
      const Index last = std::min<Index>(first + per_task, nloc);
      save_loci(a, nsave, s, LocusRange{static_cast<int>(first),
                                        static_cast<int>(last)});
    });
  }

  void covariance(const CovarianceUpdate &u, const LatentUpdate &next) {
    next_ = &next;
    covariance_step(u, *this);
  }

  // The next iteration's covariance proposal is made here: its draws
  // follow the sweep's, which are all taken by then, and it reads and
  // writes nothing the sweep touches (par stays as it is until that
  // proposal is accepted).  The team builds its covariance, then the
  // calling thread factorises it while the others go on to the sweep's
  // rows.  Its failure label, if any, waits for the covariance step, after
  // this sweep's labels.
  void latent(const LatentUpdate &u, const CovarianceUpdate *next) {
    if (!sweep_drawn_) draw_sweep(u);
    sweep_drawn_ = false;
    const bool build_next = next != nullptr && propose_within_support(*next);
    prepared_ = next != nullptr;
    prepared_within_ = build_next;
    next_rows_.reset(build_next ? layout_.populations() : 0);
    const auto build_next_rows = [&] {
      next_rows_.build([&](Index i) {
        build_covariance_row(next->cholprop, next->dists, layout_.npop,
                             next->parprop, next->modtype, i);
      });
    };
    const auto factorise_next = [&] {
      if (!build_next) return;
      next_rows_.wait_until_built();
      prepared_info_ = factorise(next->cholprop, layout_.npop);
    };
    const Construction &c = u.proposal;
    const auto terms = [&](Index l, Index first, Index last) {
      normalise_rows(c, l, first, last);
      const int nal = layout_.alleles_at(l);
      const Index offset = layout_.populations() * layout_.allele_offset[l];
      for (Index i = first; i < last; ++i)
        for (int k = 0; k < nal; ++k) {
          terms_[offset + i * nal + k] = latent_count_term(u, i, l, k);
          prior_terms_[offset + i * nal + k] = latent_prior_term(u, i, l, k);
        }
    };
    const auto finish = [&](Index l) {
      if (latent_ratio_accepts(u, latent_log_ratio(l), uniforms_[l]))
        accept_latent_locus(u, l);
    };
    construct_and(c, factorise_next, terms, finish, build_next_rows);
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
    build_covariance_rows(u.cholprop, u.dists, u.parprop, u.modtype);
  }

  // Once the support check has passed, the rest of the iteration's draws
  // are known: the acceptance uniform, then the latent sweep's.  The
  // calling thread takes them, and writes the sweep's proposals, while the
  // others build the rows.  The log ratio's terms are formed, block by
  // block, with the frequencies they depend on.
  void construct(const CovarianceUpdate &u) {
    const Construction &c = u.proposal;
    const auto draw_ahead = [this] {
      acceptance_uniform_ = draw_acceptance_uniform();
      draw_sweep(*next_);
      sweep_drawn_ = true;
    };
    const auto terms = [&](Index l, Index first, Index last) {
      const int nal = layout_.alleles_at(l);
      double *term = terms_ + layout_.populations() * layout_.allele_offset[l];
      for (Index i = first; i < last; ++i) {
        normalise_population_locus(c, layout_.nal[l], i, l);
        for (int k = 0; k < nal; ++k)
          term[i * nal + k] = covariance_ratio_term(u, i, l, k);
      }
    };
    construct_and(c, draw_ahead, terms, [](Index) {});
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
  // Outside the sweep's team (the starting covariance, the first
  // proposal's), a team of its own is worth starting for a large one only.
  void build_covariance_rows(double *cov, const Distances &dists,
                             const double *par, int modtype) {
    const Index npop = layout_.populations();
    const int nthreads =
        npop * npop / 2 >= kCovarianceElementsPerTeam ? team_.size() : 1;
    team_.parallel_for(nthreads, npop, [&](Index i) {
      build_covariance_row(cov, dists, layout_.npop, par, modtype, i);
    });
  }

  // Normalises populations [first, last) at locus l of the construction
  // and notes whose gamma sums are exactly zero, for print_zero_sums.
  void normalise_rows(const Construction &c, Index l, Index first,
                      Index last) {
    const Index npop = layout_.populations();
    for (Index i = first; i < last; ++i)
      zero_sum_[l * npop + i] =
          normalise_population_locus(c, layout_.nal[l], i, l) == 0.0;
  }

  // Locus l's log ratio from its terms, added in the order of the
  // single-threaded sweep: population outer, allele inner, the count term
  // added and the prior term subtracted element after element.
  double latent_log_ratio(Index l) const {
    const int nal = layout_.alleles_at(l);
    const Index n = layout_.populations() * nal;
    const Index offset = layout_.populations() * layout_.allele_offset[l];
    double s = 0.0;
    for (Index j = offset; j < offset + n; ++j) {
      s = s + terms_[j];
      s = s - prior_terms_[j];
    }
    return s;
  }

  // One label for every zero sum of the construction just normalised; all
  // of them have the same text, so only their number is seen.
  void print_zero_sums(const char *label) const {
    const Index n = layout_.populations() * layout_.loci();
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

  // A construction in one team: `shared` first, then the calling thread
  // runs `on_caller` while the others start on the construction.  A task
  // is a block of populations at a locus: their correlated and gamma
  // values for every allele, then `rows` on them (the steps that need all
  // the alleles of a population).  The thread that completes a locus's
  // last block runs `finish` on the locus.  With many loci a task is a
  // whole locus.
  template <typename OnCaller, typename Rows, typename Finish,
            typename Shared = void (*)()>
  void construct_and(const Construction &c, OnCaller &&on_caller,
                     Rows &&rows, Finish &&finish,
                     Shared &&shared = [] {}) {
    const int nthreads = transform_threads(c);
    const auto build = [&](Index l, Index b) {
      const Index first = b * kRowsPerTask;
      const Index last = std::min(first + kRowsPerTask, layout_.populations());
      build_rows(c, static_cast<int>(l), first, last);
      rows(l, first, last);
    };
    if (layout_.nloc >= kLociPerThread * nthreads) {
      team_.run(nthreads, shared, on_caller, layout_.loci(), [&](Index l) {
        for (Index b = 0; b < blocks_; ++b) build(l, b);
        finish(l);
      });
      return;
    }
    for (int l = 0; l < layout_.loci(); ++l)
      blocks_left_[l].store(blocks_, std::memory_order_relaxed);
    team_.run(nthreads, shared, on_caller, layout_.loci() * blocks_,
              [&](Index t) {
                const Index l = t / blocks_;
                build(l, t % blocks_);
                // The last block's thread sees every block of the locus.
                if (blocks_left_[l].fetch_sub(1, std::memory_order_acq_rel) ==
                    1)
                  finish(l);
              });
  }

  // Correlated and gamma values of populations [first, last) at locus l.
  void build_rows(const Construction &c, int l, Index first,
                  Index last) const {
    for (int k = 0; k < layout_.alleles_at(l); ++k) {
      correlate_rows(c.factor, &c.latent(0, l, k), &c.correlated(0, l, k),
                     first, last);
      transform_rows(c, l, k, first, last);
    }
  }

  // With a shape that is unsafe off the main thread, every transform of a
  // construction runs on the calling thread.
  int transform_threads(const Construction &c) const {
    return transform_safe_off_main_thread(c.par[kShape]) ? team_.size() : 1;
  }

  ElementLayout layout_;
  Team team_;
  Index blocks_;  // blocks of populations per locus, at least one
  // Log-ratio terms of the element layout's order, each locus in a block
  // of its own (no two threads write next to each other).
  double *terms_;
  double *prior_terms_;
  double *uniforms_;
  unsigned char *zero_sum_;
  std::atomic<Index> *blocks_left_;  // per locus, while it is being built
  SharedRows next_rows_;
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

void run_fixed_threaded(const ChainArgs &a, int nthreads, SampleSaves &saves,
                        ChainStart start) {
  ThreadedSteps steps(Dims{*a.npop, *a.nloc, a.nal}, team_size(nthreads));
  run_chain(a, steps, saves, start);
}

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
