// The counter-based generator for R: its block function, for the
// published known-answer vectors, and the uniforms and normals of a
// stream, as the sampler draws them, for the tests that compare them with
// R's own qnorm.
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <cstdint>

#include "counter_rng.h"
#include "moves/draws.h"

namespace {

constexpr double kWordValues = 4294967296.0;  // 2^32

// Element j of a double vector of 32-bit words.
std::uint32_t word_of(SEXP v, R_xlen_t j, const char *what) {
  const double d = REAL(v)[j];
  if (!(d >= 0.0 && d < kWordValues && d == static_cast<double>(static_cast<std::uint64_t>(d))))
    Rf_error("'%s' must hold whole numbers in [0, 2^32)", what);
  return static_cast<std::uint32_t>(d);
}

void expect_words(SEXP v, R_xlen_t n, const char *what) {
  if (TYPEOF(v) != REALSXP || XLENGTH(v) != n)
    Rf_error("'%s' must be %d doubles", what, static_cast<int>(n));
}

brannoquil::PhiloxKey key_of(SEXP key) {
  expect_words(key, 2, "key");
  return brannoquil::PhiloxKey{{word_of(key, 0, "key"), word_of(key, 1, "key")}};
}

}  // namespace

// Philox4x32-10 of a counter of four words under a key of two.
extern "C" SEXP bq_philox(SEXP counter, SEXP key) {
  expect_words(counter, 4, "counter");
  brannoquil::PhiloxBlock c{};
  for (int j = 0; j < 4; ++j) c.word[j] = word_of(counter, j, "counter");
  const brannoquil::PhiloxBlock b = brannoquil::philox4x32_10(c, key_of(key));
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 4));
  for (int j = 0; j < 4; ++j) REAL(out)[j] = b.word[j];
  UNPROTECT(1);
  return out;
}

// Draws 0..n-1 of the stream (iteration, purpose, sub) under `key`: the
// uniforms, and the standard normals the sampler makes of them.
extern "C" SEXP bq_counter_draws(SEXP key, SEXP stream, SEXP n) {
  using namespace brannoquil;
  expect_words(stream, 3, "stream");
  const DrawStream s{word_of(stream, 0, "stream"),
                     static_cast<DrawPurpose>(word_of(stream, 1, "stream")),
                     word_of(stream, 2, "stream")};
  const PhiloxKey k = key_of(key);
  const int count = Rf_asInteger(n);
  if (count == NA_INTEGER || count < 0) Rf_error("'n' must be a count");
  const char *names[] = {"uniform", "normal", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP u = SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, count));
  SEXP z = SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, count));
  const ChainDraws draws{kCounterStream, k};
  for (int j = 0; j < count; ++j) {
    const std::uint32_t index = static_cast<std::uint32_t>(j);
    REAL(u)[j] = draws.uniform(s, index);
    REAL(z)[j] = draws.normal(s, index, 1.0);
  }
  UNPROTECT(1);
  return out;
}
