// The frequency construction (latent values -> correlated values -> gamma
// values -> frequencies) and the small pieces every update shares.
#include <R.h>
#include <R_ext/Linpack.h>

#include <cmath>
#include <cstring>

#include "Brannoquil.h"
#include "model.h"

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

void correlate_rows(const Square<const double> &factor, const double *latent,
                    double *correlated, Index first, Index last) {
  for (Index i = first; i < last; ++i) {
    if (i == 0) {
      // A lone product: 0.0 + (-0.0) would lose the sign.
      correlated[0] = factor(0, 0) * latent[0];
      continue;
    }
    double sum = 0.0;
    for (Index m = 0; m <= i; ++m) sum += factor(m, i) * latent[m];
    correlated[i] = sum;
  }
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

void factorise_covariance(double *cov, int npop) {
  int info = 0;
  F77_CALL(dpofa)(cov, &npop, &npop, &info);
  if (info != 0) print_label(kLabelFactorFailed);
}

void build_covariance(double *cov, const double *dist1,
                      const double *dist2, int npop, const double *par,
                      int modtype) {
  buildcov_(cov, const_cast<double *>(dist1), const_cast<double *>(dist2),
            &npop, const_cast<double *>(par), &modtype);
}

void build_and_factorise(double *cov, const double *dist1,
                         const double *dist2, int npop, const double *par,
                         int modtype) {
  build_covariance(cov, dist1, dist2, npop, par, modtype);
  factorise_covariance(cov, npop);
}

double rank_updated(const int *updpar, double *rank) {
  double nupd = 0.0;
  for (int p = 0; p < kNpar; ++p) {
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
