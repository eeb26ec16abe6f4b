// Packed samples: the model's elements only, a sample per column, written
// by the chain as it saves and unpacked into allele arrays on request.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#ifdef _OPENMP
#include <omp.h>
#endif

#include "engine.h"
#include "threads.h"

namespace brannoquil {

namespace {

// A sample smaller than this is saved on the calling thread: a team would
// cost more than the copy.
constexpr Index kElementsPerTeam = 16384;

// Samples unpacked together: enough that each write of the sample-major
// result fills a run of adjacent slots, few enough that the packed columns
// read at once stay in cache.
constexpr Index kSamplesPerTile = 16;

template <typename Body>
void for_each_column(const PackedLayout &p, int nthreads, Body &&body) {
#ifdef _OPENMP
  if (nthreads > 1 && p.elements >= kElementsPerTeam) {
#pragma omp parallel for num_threads(nthreads) schedule(static)
    for (Index c = 0; c < p.columns; ++c) body(c);
    return;
  }
#else
  (void)nthreads;
#endif
  for (Index c = 0; c < p.columns; ++c) body(c);
}

int whole(SEXP v, const char *what) {
  if (!Rf_isInteger(v) || XLENGTH(v) != 1 || INTEGER(v)[0] == NA_INTEGER)
    Rf_error("'%s' must be one integer", what);
  return INTEGER(v)[0];
}

// The extents (npop, nloc, nalmax) and nal of a packed layout, checked.
PackedLayout layout_from(SEXP nal, SEXP dims) {
  if (!Rf_isInteger(dims) || XLENGTH(dims) != 3)
    Rf_error("'dims' must hold three integers");
  const int npop = INTEGER(dims)[0], nloc = INTEGER(dims)[1],
            nalmax = INTEGER(dims)[2];
  if (npop < 0 || nloc < 0 || nalmax < 0 || !Rf_isInteger(nal) ||
      XLENGTH(nal) != nloc)
    Rf_error("'nal' and 'dims' do not fit");
  for (int l = 0; l < nloc; ++l)
    if (INTEGER(nal)[l] < 0 || INTEGER(nal)[l] > nalmax)
      Rf_error("'nal' must lie in 0..nalmax");
  return packed_layout(npop, nloc, INTEGER(nal), nalmax);
}

Index slot_count(SEXP dims) {
  return static_cast<Index>(INTEGER(dims)[0]) * INTEGER(dims)[1] *
         INTEGER(dims)[2];
}

// Values filled per task of a store's NA fill: a store is fresh memory,
// and the system's first touch of each page, which the fill makes, is
// most of its cost, so large ones are shared by the run's threads.
constexpr Index kFillPerTask = Index{1} << 18;

}  // namespace

SEXP na_store(Index rows, Index columns, int nthreads) {
  SEXP m = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(rows), static_cast<int>(columns)));
  double *v = REAL(m);
  const Index n = rows * columns;
  const Index tasks = (n + kFillPerTask - 1) / kFillPerTask;
  const auto fill = [&](Index t) {
    const Index last = std::min(n, (t + 1) * kFillPerTask);
    for (Index j = t * kFillPerTask; j < last; ++j) v[j] = NA_REAL;
  };
  const int team = nthreads > 1 && tasks > 1 ? nthreads : 1;
#ifdef _OPENMP
#pragma omp parallel for num_threads(team) schedule(static) if (team > 1)
#else
  (void)team;
#endif
  for (Index t = 0; t < tasks; ++t) fill(t);
  UNPROTECT(1);
  return m;
}

PackedLayout packed_layout(int npop, int nloc, const int *nal, int nalmax) {
  PackedLayout p;
  p.npop = npop;
  for (int l = 0; l < nloc; ++l) p.columns += nal[l];
  p.elements = p.columns * npop;
  if (p.columns == 0) return p;
  p.from = reinterpret_cast<Index *>(R_alloc(p.columns, sizeof(Index)));
  p.to = reinterpret_cast<Index *>(R_alloc(p.columns, sizeof(Index)));
  Index c = 0;
  for (int k = 0; k < nalmax; ++k)
    for (int l = 0; l < nloc; ++l)
      if (k < nal[l]) {
        p.from[c] = static_cast<Index>(npop) * (l + static_cast<Index>(nloc) * k);
        p.to[c] = c * npop;
        ++c;
      }
  return p;
}

void pack_slots(const PackedLayout &p, const double *slots, double *packed) {
  for (Index c = 0; c < p.columns; ++c)
    std::memcpy(packed + p.to[c], slots + p.from[c], sizeof(double) * p.npop);
}

void unpack_slots(const PackedLayout &p, const double *packed, double *slots) {
  for (Index c = 0; c < p.columns; ++c)
    std::memcpy(slots + p.from[c], packed + p.to[c], sizeof(double) * p.npop);
}

bool all_finite(const PackedLayout &p, const double *slots, int nthreads) {
  std::atomic<bool> finite{true};
  for_each_column(p, nthreads, [&](Index c) {
    bool column_finite = true;
    for (Index i = 0; i < p.npop; ++i) column_finite &= std::isfinite(slots[p.from[c] + i]);
    if (!column_finite) finite.store(false, std::memory_order_relaxed);
  });
  return finite.load();
}

void StoreSaves::save(const ChainArgs &a, int iter) {
  const Index col = column_++;
  const Index rows = stores_.rows;
  for (Index j = 0; j < rows; ++j) {
    stores_.trace[j + rows * col] = a.par[j];
    stores_.latent_trace[j + rows * col] = latent_trace_value(a, static_cast<int>(j));
  }
  if (stores_.freq != nullptr) {
    if (!save_values(a)) nonfinite_ = true;
  } else if (!nonfinite_) {
    nonfinite_ = !all_finite(layout_, a.f, nthreads_);
  }
  if (moments_ != nullptr && iter > warmup_) add_to_moments(a);
}

bool StoreSaves::save_values(const ChainArgs &a) const {
  const Index col = column_ - 1;
  double *freq = stores_.freq + stores_.elements * col;
  double *latent = stores_.latent + stores_.elements * col;
  const PackedLayout &p = layout_;
  // Checked where they were copied to, while they are in cache, on the
  // team: a pass of its own would be the save's one serial part.
  std::atomic<bool> finite{true};
  for_each_column(p, nthreads_, [&](Index c) {
    double *to = freq + p.to[c];
    std::memcpy(to, a.f + p.from[c], sizeof(double) * p.npop);
    std::memcpy(latent + p.to[c], a.x + p.from[c], sizeof(double) * p.npop);
    bool column_finite = true;
    for (Index i = 0; i < p.npop; ++i) column_finite &= std::isfinite(to[i]);
    if (!column_finite) finite.store(false, std::memory_order_relaxed);
  });
  return finite.load();
}

void StoreSaves::add_to_moments(const ChainArgs &a) const {
  const Moments &m = *moments_;
  const double n = *m.n + 1.0;
  const PackedLayout &p = layout_;
  const auto fold = [n](double v, double &mean, double &m2) {
    const double delta = v - mean;
    mean = mean + delta / n;
    m2 = m2 + delta * (v - mean);
  };
  for_each_column(p, nthreads_, [&](Index c) {
    for (Index i = 0; i < p.npop; ++i) {
      const Index e = p.to[c] + i;
      fold(a.f[p.from[c] + i], m.freq_mean[e], m.freq_m2[e]);
      fold(a.x[p.from[c] + i], m.latent_mean[e], m.latent_m2[e]);
    }
  });
  *m.n = n;
}

}  // namespace brannoquil

using brannoquil::Index;

extern "C" SEXP bq_pack_slots(SEXP slots, SEXP nal, SEXP dims) {
  const brannoquil::PackedLayout p = brannoquil::layout_from(nal, dims);
  const bool integer = TYPEOF(slots) == INTSXP;
  if ((!integer && TYPEOF(slots) != REALSXP) ||
      XLENGTH(slots) != brannoquil::slot_count(dims))
    Rf_error("'slots' must be an allele array of the extents in 'dims'");
  SEXP out = PROTECT(Rf_allocVector(TYPEOF(slots), p.elements));
  if (integer) {
    for (Index c = 0; c < p.columns; ++c)
      std::memcpy(INTEGER(out) + p.to[c], INTEGER(slots) + p.from[c],
                  sizeof(int) * p.npop);
  } else {
    brannoquil::pack_slots(p, REAL(slots), REAL(out));
  }
  UNPROTECT(1);
  return out;
}

extern "C" SEXP bq_unpack_slots(SEXP packed, SEXP nal, SEXP dims) {
  const brannoquil::PackedLayout p = brannoquil::layout_from(nal, dims);
  const bool integer = TYPEOF(packed) == INTSXP;
  if ((!integer && TYPEOF(packed) != REALSXP) || XLENGTH(packed) != p.elements)
    Rf_error("'packed' must hold the elements of 'nal' and 'dims'");
  const Index n = brannoquil::slot_count(dims);
  SEXP out = PROTECT(Rf_allocVector(TYPEOF(packed), n));
  if (integer) {
    std::fill(INTEGER(out), INTEGER(out) + n, 0);
    for (Index c = 0; c < p.columns; ++c)
      std::memcpy(INTEGER(out) + p.from[c], INTEGER(packed) + p.to[c],
                  sizeof(int) * p.npop);
  } else {
    std::fill(REAL(out), REAL(out) + n, 0.0);
    brannoquil::unpack_slots(p, REAL(packed), REAL(out));
  }
  UNPROTECT(1);
  return out;
}

// Samples x populations x loci x alleles, NA where a locus has fewer
// alleles, from blocks of packed samples (one sample per column).
extern "C" SEXP bq_samples_expand(SEXP blocks, SEXP nal, SEXP dims) {
  const brannoquil::PackedLayout p = brannoquil::layout_from(nal, dims);
  if (TYPEOF(blocks) != VECSXP) Rf_error("'blocks' must be a list");
  Index n = 0;
  for (R_xlen_t b = 0; b < XLENGTH(blocks); ++b) {
    SEXP m = VECTOR_ELT(blocks, b);
    if (TYPEOF(m) != REALSXP ||
        (p.elements > 0 ? XLENGTH(m) % p.elements != 0 : XLENGTH(m) != 0))
      Rf_error("block %d does not hold whole packed samples", (int)b + 1);
    if (p.elements > 0) n += XLENGTH(m) / p.elements;
  }
  const Index slots = brannoquil::slot_count(dims);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n * slots));
  double *o = REAL(out);
  std::fill(o, o + n * slots, NA_REAL);
  Index first = 0;
  for (R_xlen_t b = 0; b < XLENGTH(blocks) && p.elements > 0; ++b) {
    SEXP m = VECTOR_ELT(blocks, b);
    const double *v = REAL(m);
    const Index count = XLENGTH(m) / p.elements;
    for (Index s0 = 0; s0 < count; s0 += brannoquil::kSamplesPerTile) {
      const Index s1 = std::min(count, s0 + brannoquil::kSamplesPerTile);
      for (Index c = 0; c < p.columns; ++c)
        for (Index i = 0; i < p.npop; ++i) {
          const Index slot = p.from[c] + i;
          for (Index s = s0; s < s1; ++s)
            o[first + s + n * slot] = v[p.to[c] + i + p.elements * s];
        }
    }
    first += count;
  }
  UNPROTECT(1);
  return out;
}

// An NA store of `rows` x `columns` for a run, filled on `threads`.
extern "C" SEXP bq_store_new(SEXP rows, SEXP columns, SEXP threads) {
  const double r = Rf_asReal(rows), c = Rf_asReal(columns);
  if (!(r >= 0 && r <= INT_MAX && c >= 0 && c <= INT_MAX))
    Rf_error("'rows' and 'columns' must be counts");
  return brannoquil::na_store(static_cast<Index>(r), static_cast<Index>(c),
                              brannoquil::team_size(Rf_asInteger(threads)));
}
