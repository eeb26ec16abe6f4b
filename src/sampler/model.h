// The model state as the host hands it over: typed views over R's
// column-major arrays, the sampler's constants, and the internal entry
// points shared by the exported routines.
//
// Indices are 0-based everywhere in the C++ code: element (i, l, k) of an
// allele array is population i, locus l, allele k, each counted from 0.
#ifndef BRANNOQUIL_MODEL_H
#define BRANNOQUIL_MODEL_H

#include <cstddef>

#ifdef __FAST_MATH__
#error "Brannoquil must not be built with -ffast-math: the chain is exact IEEE arithmetic"
#endif

namespace brannoquil {

// Random-walk scale of both updates: 0.01 rounded to single precision and
// widened; chains recorded by earlier releases depend on this exact value.
constexpr double kStep = static_cast<double>(0.01f);

// The covariance parameters: the shape, one scale per distance, the power
// and the nugget, in that order, so that only the number of distances
// moves the power and the nugget.
constexpr int kShape = 0;

struct ParameterLayout {
  int distances;
  int count() const { return distances + 3; }
  int scale(int k) const { return 1 + k; }
  int power() const { return 1 + distances; }
  int nugget() const { return 2 + distances; }
  bool is_scale(int p) const { return p >= 1 && p <= distances; }
};

// The fixed chain is the two-distance chain: its parameters are these.
constexpr int kFixedDistances = 2;
constexpr int kNpar = kFixedDistances + 3;
enum Param { kScale1 = 1, kScale2 = 2, kPower = 3, kNugget = 4 };

// Distance models selected by `modtype`.
// Every distance the model has, or (for a model of two) the first or the
// second alone.
enum DistanceModel { kEveryDistance = 1, kFirstDistance = 2, kSecondDistance = 3 };

// updpar flag that marks a parameter as updated; every other value fixes it.
constexpr int kUpdated = 1;

// Console labels of numerical failures; their texts are part of the output.
constexpr const char kLabelFactorFailed[] = "non-0 exit of dpofa in mhcov";
constexpr const char kLabelInitZeroSum[] = "BBB all freq = 0";
constexpr const char kLabelLatentZeroSum[] = "AAA all freq = 0";

using Index = std::ptrdiff_t;

// Column-major (npop, nloc, nalmax) array.  The third extent never enters
// the strides, so the view needs only npop and nloc.
template <typename T>
struct AlleleArray {
  T *data;
  Index npop;
  Index nloc;
  T &operator()(Index i, Index l, Index k) const {
    return data[i + npop * (l + nloc * k)];
  }
};

// Column-major (nsave, npop, nloc, nalmax) array of saved samples.
struct SampleArray {
  double *data;
  Index nsave;
  Index npop;
  Index nloc;
  double &operator()(Index s, Index i, Index l, Index k) const {
    return data[s + nsave * (i + npop * (l + nloc * k))];
  }
};

// Column-major (parameters, nsave) trace.
struct TraceArray {
  double *data;
  Index rows;
  double &operator()(Index j, Index s) const { return data[j + rows * s]; }
};

// The distance matrices of a model, npop x npop each, in the order their
// scales take in the parameters.
struct Distances {
  const double *const *matrix;
  int count;
};

// Column-major n x n matrix; only (row <= col) is meaningful for factors.
template <typename T>
struct Square {
  T *data;
  Index n;
  T &operator()(Index row, Index col) const { return data[row + n * col]; }
};

// Dimensions shared by every stage.
struct Dims {
  int npop;
  int nloc;
  const int *nal;  // alleles per locus, nloc entries
};

struct GammaTable;

// The arrays of one frequency construction: factor R, latent X in,
// correlated Y, gamma G and frequencies F out.
struct Construction {
  Square<const double> factor;
  AlleleArray<const double> latent;
  AlleleArray<double> correlated;
  AlleleArray<double> gamma;
  AlleleArray<double> freq;
  const double *par;  // only the shape is read
  // The transform: nullptr for R's calls (the fixed chain's), or the
  // table of the shape par[0] (transform.h).
  const GammaTable *table;
  // The factor transposed, where a caller keeps it for faster products
  // (the general sampler); nullptr otherwise.
  const double *transposed = nullptr;
};

// The table of a construction that makes R's calls.
constexpr const GammaTable *kRCalls = nullptr;

// Half-open range of loci [first, last).
struct LocusRange {
  int first;
  int last;
};

// The three steps (correlation, transform, normalisation) over the loci of
// `loci`, in that order.  `zero_label` is printed once for every population
// and locus whose gamma sum is exactly zero; nullptr prints nothing.
void construct_frequencies(const Dims &dims, const Construction &c,
                           LocusRange loci, const char *zero_label);

// Pieces of the construction, exposed for the threaded chain.  Every
// correlated value and every gamma value depends on nothing but its inputs,
// so rows [first, last) of a column can be built on their own.
void correlate_rows(const Square<const double> &factor, const double *latent,
                    double *correlated, Index first, Index last);
void correlate_column(const Square<const double> &factor,
                      const double *latent, double *correlated, int npop);
// The transform step for rows [first, last) of the column (., l, k), with
// the shape c.par[0], by R's calls or by c.table.
void transform_rows(const Construction &c, int l, int k, Index first,
                    Index last);
// Normalises population i at locus l (nal alleles) where its gamma sum is
// positive and returns that sum, so that the caller decides on the label.
double normalise_population_locus(const Construction &c, int nal, int i,
                                  int l);
void normalise_frequencies(const Dims &dims, const Construction &c,
                           LocusRange loci, const char *zero_label);

// The acceptance rule of both updates: h = exp(S), with NaN and values
// above 1 taken as 1.
double acceptance_probability(double log_ratio);

// Row i of the covariance of the distance model: the elements (i, j),
// j >= i, of the upper triangle of `cov`.  Rows are independent.  The
// scaled distance adds d_k / scale_k over the distances the model uses,
// each quotient rounded before it is added, in the order of the distances:
// every distance for kEveryDistance, the first or the second alone for the
// other two models (of two distances).
void build_covariance_row(double *cov, const Distances &d, int npop,
                          const double *par, int modtype, Index i);

// The whole covariance, row after row.
void build_covariance(double *cov, const Distances &d, int npop,
                      const double *par, int modtype);

// Factorises the covariance in `cov` in place and returns the status of
// the factorisation, 0 for success.
int factorise(double *cov, int npop);

// Factorises the covariance in `cov` in place; prints the failure label if
// the matrix is not positive definite.
void factorise_covariance(double *cov, int npop);

// Covariance of the distance model into the upper triangle of `cov`, then
// its factorisation in place.
void build_and_factorise(double *cov, const double *dist1,
                         const double *dist2, int npop, const double *par,
                         int modtype);

// Prints one label, alone, through R's labelled-integer printer.
void print_label(const char *label);

// Rank of every one of `npar` updated parameters in `rank`; returns their
// number.
double rank_updated(const int *updpar, double *rank, int npar = kNpar);

}  // namespace brannoquil

#endif  // BRANNOQUIL_MODEL_H
