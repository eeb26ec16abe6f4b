// The frequency construction (latent values -> correlated values -> gamma
// values -> frequencies) and the small pieces every update shares.
#include <R.h>
#include <R_ext/Linpack.h>

#include <cmath>
#include <cstring>

#include "Brannoquil.h"
#include "model.h"
#include "transform.h"

// R's labelled-integer printer is Fortran: the label's length travels as a
// hidden trailing argument, without which a count of -1 prints no label.
extern "C" void F77_NAME(intpr)(const char *label, int *nchar, int *data,
                                int *ndata, std::size_t label_len);

namespace brannoquil {

void print_label(const char *label) {
  int whole_label = -1;
  int no_data = 0;
  int data = 0;
  F77_CALL(intpr)(label, &whole_label, &data, &no_data, std::strlen(label));
}

namespace {

// Row i of Y = R^T X: the products of column i of R with X added from 0.0
// in ascending m.
double correlate_row(const Square<const double> &factor, const double *latent,
                     Index i) {
  double sum = 0.0;
  for (Index m = 0; m <= i; ++m) sum += factor(m, i) * latent[m];
  return sum;
}

// Rows correlated together.  Each row is one long chain of dependent
// additions; interleaving independent rows hides the adder's latency,
// which otherwise costs several cycles per term at a few hundred
// populations.
constexpr Index kRowsAtOnce = 4;

// Rows i .. i+3: the shared terms m <= i together, then the triangle's
// remaining terms of the later rows, still in ascending m.  Every row makes
// the very operations of correlate_row in the same order; only the operand
// order within a product or sum is left to the compiler, and that can change
// a result only through the NaN it propagates when two NaNs meet.  A NaN
// anywhere in a row makes its sum NaN, so those rows are redone one by one.
void correlate_four_rows(const Square<const double> &factor,
                         const double *latent, double *correlated, Index i) {
  const double *r0 = &factor(0, i), *r1 = &factor(0, i + 1),
               *r2 = &factor(0, i + 2), *r3 = &factor(0, i + 3);
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  for (Index m = 0; m <= i; ++m) {
    const double v = latent[m];
    s0 += r0[m] * v;
    s1 += r1[m] * v;
    s2 += r2[m] * v;
    s3 += r3[m] * v;
  }
  s1 += r1[i + 1] * latent[i + 1];
  s2 += r2[i + 1] * latent[i + 1];
  s2 += r2[i + 2] * latent[i + 2];
  s3 += r3[i + 1] * latent[i + 1];
  s3 += r3[i + 2] * latent[i + 2];
  s3 += r3[i + 3] * latent[i + 3];
  const double sums[kRowsAtOnce] = {s0, s1, s2, s3};
  for (Index r = 0; r < kRowsAtOnce; ++r)
    correlated[i + r] = std::isnan(sums[r])
                            ? correlate_row(factor, latent, i + r)
                            : sums[r];
}

}  // namespace

void correlate_rows(const Square<const double> &factor, const double *latent,
                    double *correlated, Index first, Index last) {
  Index i = first;
  if (i == 0 && last > 0) {
    // A lone product: 0.0 + (-0.0) would lose the sign.
    correlated[0] = factor(0, 0) * latent[0];
    i = 1;
  }
  for (; i + kRowsAtOnce <= last; i += kRowsAtOnce)
    correlate_four_rows(factor, latent, correlated, i);
  for (; i < last; ++i) correlated[i] = correlate_row(factor, latent, i);
}

void correlate_column(const Square<const double> &factor,
                      const double *latent, double *correlated, int npop) {
  correlate_rows(factor, latent, correlated, 0, npop);
}

namespace {

void correlate(const Dims &dims, const Construction &c, LocusRange loci) {
  for (int l = loci.first; l < loci.last; ++l)
    for (int k = 0; k < dims.nal[l]; ++k)
      correlate_column(c.factor, &c.latent(0, l, k), &c.correlated(0, l, k),
                       dims.npop);
}

void transform(const Dims &dims, const Construction &c, LocusRange loci) {
  for (int l = loci.first; l < loci.last; ++l)
    for (int k = 0; k < dims.nal[l]; ++k) transform_rows(c, l, k, 0, dims.npop);
}

}  // namespace

void transform_rows(const Construction &c, int l, int k, Index first,
                    Index last) {
  if (c.table != kRCalls) {
    for (Index i = first; i < last; ++i)
      c.gamma(i, l, k) = tabulated_gamma(*c.table, c.correlated(i, l, k));
    return;
  }
  double *par = const_cast<double *>(c.par);  // anam_ only reads it
  for (Index i = first; i < last; ++i)
    c.gamma(i, l, k) = anam_(&c.correlated(i, l, k), par);
}

double normalise_population_locus(const Construction &c, int nal, int i,
                                  int l) {
  double sum = 0.0;
  for (int k = 0; k < nal; ++k) sum += c.gamma(i, l, k);
  if (sum > 0.0)
    for (int k = 0; k < nal; ++k) c.freq(i, l, k) = c.gamma(i, l, k) / sum;
  // A negative or NaN sum keeps the previous frequencies, silently.
  return sum;
}

void normalise_frequencies(const Dims &dims, const Construction &c,
                           LocusRange loci, const char *zero_label) {
  for (int i = 0; i < dims.npop; ++i)
    for (int l = loci.first; l < loci.last; ++l)
      if (normalise_population_locus(c, dims.nal[l], i, l) == 0.0 &&
          zero_label != nullptr)
        print_label(zero_label);
}

void construct_frequencies(const Dims &dims, const Construction &c,
                           LocusRange loci, const char *zero_label) {
  correlate(dims, c, loci);
  transform(dims, c, loci);
  normalise_frequencies(dims, c, loci, zero_label);
}

double acceptance_probability(double log_ratio) {
  const double h = std::exp(log_ratio);
  if (std::isnan(h) || h > 1.0) return 1.0;
  return h;
}

int factorise(double *cov, int npop) {
  int info = 0;
  F77_CALL(dpofa)(cov, &npop, &npop, &info);
  return info;
}

void factorise_covariance(double *cov, int npop) {
  if (factorise(cov, npop) != 0) print_label(kLabelFactorFailed);
}

void build_and_factorise(double *cov, const double *dist1,
                         const double *dist2, int npop, const double *par,
                         int modtype) {
  const double *two[kFixedDistances] = {dist1, dist2};
  build_covariance(cov, Distances{two, kFixedDistances}, npop, par, modtype);
  factorise_covariance(cov, npop);
}

double rank_updated(const int *updpar, double *rank, int npar) {
  double nupd = 0.0;
  for (int p = 0; p < npar; ++p) {
    if (updpar[p] == kUpdated) {
      nupd += 1.0;
      rank[p] = nupd;
    } else {
      rank[p] = 0.0;
    }
  }
  return nupd;
}

}  // namespace brannoquil
