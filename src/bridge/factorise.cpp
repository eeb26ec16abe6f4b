// R-level access to LINPACK's Cholesky factorisation, the very routine the
// sampler factorises with, and to the sampler's covariance builder, so that
// R code (input checks, simulation, tests) sees exactly the matrix and the
// factor a chain would use.
#define R_NO_REMAP
#include <R.h>
#include <R_ext/Linpack.h>
#include <Rinternals.h>

#include <algorithm>

#include "model.h"

extern "C" SEXP bq_dpofa(SEXP matrix) {
  SEXP dim = Rf_getAttrib(matrix, R_DimSymbol);
  if (TYPEOF(matrix) != REALSXP || Rf_length(dim) != 2 ||
      INTEGER(dim)[0] != INTEGER(dim)[1])
    Rf_error("'matrix' must be a square double matrix");
  int n = INTEGER(dim)[0];
  SEXP factor = PROTECT(Rf_duplicate(matrix));
  int info = 0;
  if (n > 0) F77_CALL(dpofa)(REAL(factor), &n, &n, &info);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, factor);
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(info));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("factor"));
  SET_STRING_ELT(names, 1, Rf_mkChar("info"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(3);
  return out;
}

// The covariance of the distance model for R code: the sampler's own
// builder over a list of npop x npop distances (any number), so that R sees
// the matrix a chain of those distances would factorise.  Diagonal and
// upper triangle, as the builder writes them; the lower triangle is zero.
extern "C" SEXP bq_covariance(SEXP distances, SEXP par, SEXP modtype) {
  if (TYPEOF(distances) != VECSXP || XLENGTH(distances) < 1)
    Rf_error("'distances' must be a non-empty list of square double matrices");
  const int count = static_cast<int>(XLENGTH(distances));
  SEXP first = VECTOR_ELT(distances, 0);
  const int npop = Rf_isMatrix(first) ? Rf_nrows(first) : 0;
  const auto **m = reinterpret_cast<const double **>(R_alloc(count, sizeof(const double *)));
  for (int k = 0; k < count; ++k) {
    SEXP d = VECTOR_ELT(distances, k);
    if (TYPEOF(d) != REALSXP || !Rf_isMatrix(d) || Rf_nrows(d) != npop || Rf_ncols(d) != npop)
      Rf_error("'distances' must be a non-empty list of square double matrices");
    m[k] = REAL(d);
  }
  const brannoquil::ParameterLayout layout{count};
  if (TYPEOF(par) != REALSXP || XLENGTH(par) != layout.count())
    Rf_error("'par' must hold %d numbers", layout.count());
  SEXP cov = PROTECT(Rf_allocMatrix(REALSXP, npop, npop));
  std::fill(REAL(cov), REAL(cov) + static_cast<R_xlen_t>(npop) * npop, 0.0);
  brannoquil::build_covariance(REAL(cov), brannoquil::Distances{m, count}, npop, REAL(par),
                               Rf_asInteger(modtype));
  UNPROTECT(1);
  return cov;
}
