// The run driver on several threads, giving the chain of tangle_ bit for
// bit.  Every random draw, every printed label and every sum that decides a
// result stays on the calling thread, in the order of the single-threaded
// chain.  Workers only evaluate elements that do not depend on each other
// (a correlated column, a gamma value, a population's normalisation, a
// ratio term, one locus's test) and each writes its own slice.
#include <R.h>

#include <cfloat>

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

struct Column {
  int l;
  int k;
};

// Where the elements of the model (alleles k < nal(l)) stand.  Columns
// (l, k) run loci outer, alleles inner; allele_offset(l) counts the
// alleles of the loci before l, which orders both the latent steps of a
// sweep and the terms of the covariance log ratio.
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

template <typename Body>
void parallel_for(Index n, int nthreads, Body &&body) {
#ifdef _OPENMP
  const int used = n < nthreads ? static_cast<int>(n > 1 ? n : 1) : nthreads;
#pragma omp parallel for num_threads(used) schedule(static)
#else
  (void)nthreads;
#endif
  for (Index j = 0; j < n; ++j) body(j);
}

class ThreadedSteps {
 public:
  ThreadedSteps(const Dims &dims, int nthreads)
      : layout_(dims),
        nthreads_(nthreads),
        steps_(work_array<double>(layout_.elements())),
        terms_(work_array<double>(layout_.elements())),
        uniforms_(work_array<double>(layout_.nloc)),
        zero_sum_(work_array<unsigned char>(layout_.populations() *
                                            layout_.nloc)) {}

  void covariance(const CovarianceUpdate &u) {
    covariance_step(
        u, [this](const CovarianceUpdate &v) { construct(v.proposal); },
        [this](const CovarianceUpdate &v) { return log_ratio(v); });
  }

  void latent(const LatentUpdate &u) {
    if (layout_.nloc <= 0) return;
    draw_sweep();
    propose_and_correlate(u);
    transform(u.proposal);
    const Index npop = layout_.populations();
    parallel_for(layout_.nloc, nthreads_, [&](Index l) {
      for (Index i = 0; i < npop; ++i)
        zero_sum_[l * npop + i] =
            normalise_population_locus(u.proposal, layout_.nal[l], i, l) ==
            0.0;
      if (latent_accepts(u, l, uniforms_[l])) accept_latent_locus(u, l);
    });
    for (Index l = 0; l < layout_.nloc; ++l)
      for (Index i = 0; i < npop; ++i)
        if (zero_sum_[l * npop + i]) print_label(kLabelLatentZeroSum);
  }

 private:
  // The draws of one latent sweep, as the single-threaded sweep takes them:
  // locus by locus, its steps (population outer, allele inner), then its
  // acceptance uniform.  Their number never depends on the outcomes.
  void draw_sweep() {
    for (int l = 0; l < layout_.nloc; ++l) {
      const Index first = layout_.populations() * layout_.allele_offset[l];
      const Index count = layout_.populations() * layout_.alleles_at(l);
      for (Index j = 0; j < count; ++j) steps_[first + j] = draw_latent_step();
      uniforms_[l] = draw_acceptance_uniform();
    }
  }

  void propose_and_correlate(const LatentUpdate &u) {
    const Index npop = layout_.populations();
    parallel_for(layout_.alleles, nthreads_, [&](Index c) {
      const Column col = layout_.columns[c];
      const double *step = steps_ + npop * layout_.allele_offset[col.l] + col.k;
      const int stride = layout_.alleles_at(col.l);
      for (Index i = 0; i < npop; ++i)
        u.xprop(i, col.l, col.k) = u.x(i, col.l, col.k) + step[i * stride];
      correlate_column(u.proposal.factor, &u.xprop(0, col.l, col.k),
                       &u.proposal.correlated(0, col.l, col.k), layout_.npop);
    });
  }

  // Every locus and allele, as for the covariance update.  The proposal's
  // arrays are written only where the single-threaded construction writes
  // them, so their content matches it too.
  void construct(const Construction &c) {
    parallel_for(layout_.alleles, nthreads_, [&](Index j) {
      const Column col = layout_.columns[j];
      correlate_column(c.factor, &c.latent(0, col.l, col.k),
                       &c.correlated(0, col.l, col.k), layout_.npop);
    });
    transform(c);
    const Index npop = layout_.populations();
    parallel_for(npop * layout_.nloc, nthreads_, [&](Index j) {
      const Index i = j / layout_.nloc, l = j % layout_.nloc;
      normalise_population_locus(c, layout_.nal[l], i, l);
    });
  }

  void transform(const Construction &c) {
    const Index npop = layout_.populations();
    const int nthreads =
        transform_safe_off_main_thread(c.par[kShape]) ? nthreads_ : 1;
    parallel_for(layout_.elements(), nthreads, [&](Index e) {
      const Column col = layout_.columns[e / npop];
      const Index i = e % npop;
      c.gamma(i, col.l, col.k) = gamma_value(c.correlated(i, col.l, col.k), c.par);
    });
  }

  // Terms in parallel, summed on the calling thread in the order of
  // covariance_log_ratio: population outer, locus, allele inner.
  double log_ratio(const CovarianceUpdate &u) {
    const Index npop = layout_.populations();
    parallel_for(npop * layout_.nloc, nthreads_, [&](Index j) {
      const Index i = j / layout_.nloc, l = j % layout_.nloc;
      double *term = terms_ + i * layout_.alleles + layout_.allele_offset[l];
      for (int k = 0; k < layout_.alleles_at(l); ++k)
        term[k] = covariance_ratio_term(u, i, l, k);
    });
    double s = 0.0;
    for (Index j = 0; j < layout_.elements(); ++j) s = s + terms_[j];
    return s;
  }

  ElementLayout layout_;
  int nthreads_;
  double *steps_;
  double *terms_;
  double *uniforms_;
  unsigned char *zero_sum_;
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
                                  *nthreads > 1 ? *nthreads : 1);
  brannoquil::run_chain(args, steps);
}
