// R-level access to LINPACK's Cholesky factorisation, the very routine the
// sampler factorises with, so that R code (input checks, tests) sees exactly
// the factor a chain would use.
#define R_NO_REMAP
#include <R.h>
#include <R_ext/Linpack.h>
#include <Rinternals.h>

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
