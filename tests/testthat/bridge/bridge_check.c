/* A client of the library's header: reaches every routine through
 * R_GetCCallable with the types the header declares, passing pointers to
 * read-only constants.  The same file is built as C and as C++. */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include <Brannoquil.h>

#ifdef __cplusplus
/* The pointer type is taken from the header's own declaration, so the calls below are checked at
   compile time against the argument and return types it gives. */
#define BQ_TYPE(fn) decltype(&fn)
extern "C" {
#else
#define BQ_TYPE(fn) __typeof__(&fn)
#endif

/* The token serves twice, as the declared name that gives the cast its type and, through #fn, as
   the string looked up, so the two cannot drift apart. */
#define BQ_GET(fn) ((BQ_TYPE(fn)) R_GetCCallable("Brannoquil", #fn))

static const double x = 0.3, mean = 0.1, sd = 1.7, p = 0.25, shape = 2.5,
                    scale = 1.5, two = 2.0, bessel_x = 1.2, order = 0.4,
                    unscaled = 1.0, minus_half = -0.5, minus_one = -1.0,
                    minus_two = -2.0, low = 2.0, high = 5.0, mu = 1.0,
                    sigma = 3.0, size = 10.0, prob = 0.3, lambda = 3.5;
static const int lower = 1, plain = 0, flag_two = 2;

SEXP bridge_callable(SEXP name) {
  return Rf_ScalarLogical(
      R_GetCCallable("Brannoquil", CHAR(STRING_ELT(name, 0))) != NULL);
}

/* Results are told apart only by position, so a new call needs its own slot and a larger
   allocation. */
SEXP bridge_values(void) {
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 13));
  double *v = REAL(out);
  v[0] = BQ_GET(bqpnorm_)(&x, &mean, &sd, &lower, &plain);
  v[1] = BQ_GET(bqpnorm_)(&x, &mean, &sd, &flag_two, &plain);
  /* Both arguments point to the same object, so x equals the mean and the standardised value is 0. */
  v[2] = BQ_GET(bqpnorm_)(&x, &x, &sd, &lower, &plain);
  v[3] = BQ_GET(bqdnorm_)(&x, &mean, &sd, &plain);
  v[4] = BQ_GET(bqqgam_)(&p, &shape, &scale, &lower, &plain);
  v[5] = BQ_GET(bqqexp_)(&p, &two, &lower, &plain);
  v[6] = BQ_GET(bqgammafn_)(&shape);
  /* Gamma is negative at -0.5 (about -3.545), so a real logarithm exists only for its absolute
     value, about 1.266. */
  v[7] = BQ_GET(bqlgammafn_)(&minus_half);
  v[8] = BQ_GET(bqlngamma_)(&minus_half);
  v[9] = BQ_GET(bqbesselk_)(&bessel_x, &order, &unscaled);
  v[10] = BQ_GET(bqlog1p_)(&p);
  /* At -1 the argument of the logarithm, 1 + x, is exactly 0; the next call takes it to -1,
     outside the domain. */
  v[11] = BQ_GET(bqlog1p_)(&minus_one);
  v[12] = BQ_GET(bqlog1p_)(&minus_two);
  UNPROTECT(1);
  return out;
}

/* The gamma transform of each value of v with the given shape. */
SEXP bridge_anam(SEXP v, SEXP shape) {
  /* An empty v skips the loop and gives an empty result, but shape must still hold at least one
     double, read before the loop. */
  SEXP out = PROTECT(Rf_allocVector(REALSXP, XLENGTH(v)));
  double par[5] = {REAL(shape)[0], 1.0, 1.0, 1.0, 0.0};
  R_xlen_t i;
  for (i = 0; i < XLENGTH(v); ++i) {
    /* The routine gets the address of a local copy, so R's input vector is out of its reach. */
    double value = REAL(v)[i];
    REAL(out)[i] = BQ_GET(anam_)(&value, par);
  }
  UNPROTECT(1);
  return out;
}

SEXP bridge_draws(void) {
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 7));
  double *v = REAL(out);
  /* The draws run between rndstart_ and rndend_, and their order fixes which part of the random
     stream each one uses. */
  BQ_GET(rndstart_)();
  v[0] = BQ_GET(normrnd_)();
  v[1] = BQ_GET(bqrunif_)(&low, &high);
  /* Equal bounds leave an interval of zero width, whose only point is 2. */
  v[2] = BQ_GET(bqrunif_)(&low, &low);
  v[3] = BQ_GET(bqrnorm_)(&mu, &sigma);
  v[4] = BQ_GET(bqrbinom_)(&size, &prob);
  v[5] = BQ_GET(bqrgam_)(&shape, &scale);
  v[6] = BQ_GET(bqpois_)(&lambda);
  BQ_GET(rndend_)();
  UNPROTECT(1);
  return out;
}

#ifdef __cplusplus
}
#endif
