#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include <cmath>
#include <cstring>

#include "draws.h"

namespace brannoquil {

namespace {

// R's inversion spreads two uniforms over 2^27 steps of the first, since
// one uniform alone has too few bits for the tails.
constexpr double kInversionSteps = 134217728.0;
constexpr double kZero = 0.0;
constexpr double kOne = 1.0;
constexpr double kKeyWords = 4294967296.0;  // 2^32

}  // namespace

bool normals_by_inversion() {
  SEXP call = PROTECT(Rf_lang1(Rf_install("RNGkind")));
  SEXP kinds = PROTECT(Rf_eval(call, R_BaseEnv));
  const bool inversion = TYPEOF(kinds) == STRSXP && XLENGTH(kinds) >= 2 &&
                         std::strcmp(CHAR(STRING_ELT(kinds, 1)), "Inversion") == 0;
  UNPROTECT(2);
  return inversion;
}

double normal_draw_uniforms() {
  const double first = unif_rand();
  return static_cast<int>(kInversionSteps * first) + unif_rand();
}

double normal_from_uniforms(double combined, double sd) {
  return kZero + sd * Rf_qnorm5(combined / kInversionSteps, kZero, kOne, 1, 0);
}

double standard_normal_quantile(double u) { return Rf_qnorm5(u, kZero, kOne, 1, 0); }

std::uint32_t key_word_from_r() {
  return static_cast<std::uint32_t>(std::floor(unif_rand() * kKeyWords));
}

}  // namespace brannoquil
