// Registration of the native routines: .C and .Fortran tables for the
// sampler, .Call for the R-level helpers, and the C-callable table through
// which other packages' compiled code reaches every exported routine.
#define R_NO_REMAP
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "Brannoquil.h"
#include "engine/engine.h"

// C linkage matches these by name alone, so the linker does not notice when a parameter list here
// differs from its definition. A changed list must be repeated here and in the count given in
// call_methods.
extern "C" SEXP bq_dpofa(SEXP matrix);
extern "C" SEXP bq_covariance(SEXP distances, SEXP par, SEXP modtype);
extern "C" SEXP bq_gamma_values(SEXP y, SEXP shape, SEXP tabulated);
extern "C" SEXP bq_gamma_log_slopes(SEXP y, SEXP shape);
extern "C" SEXP bq_shape_map_values(SEXP y, SEXP shape, SEXP shape_new, SEXP stretch);
extern "C" SEXP bq_philox(SEXP counter, SEXP key);
extern "C" SEXP bq_counter_draws(SEXP key, SEXP stream, SEXP n);

namespace {

// ROUTINE(init, 17) becomes {"init_", (DL_FUNC) &init_, 17}. The cast drops the signature, so the
// count is all R has to check a call's arguments against.
#define ROUTINE(name, nargs) {#name "_", (DL_FUNC) &name##_, nargs}
// R reads each table up to its null name, so the last entry must stay last.
const R_CMethodDef c_methods[] = {
    ROUTINE(tangle, 33),  ROUTINE(tangle_threads, 34), ROUTINE(init, 17),
    ROUTINE(anam, 2),     ROUTINE(buildcov, 6),        ROUTINE(mhcov, 31),
    ROUTINE(mhzed, 27),   ROUTINE(rndstart, 0),        ROUTINE(rndend, 0),
    ROUTINE(bq_sample, 36), {nullptr, nullptr, 0}};
#undef ROUTINE

// .Fortran names a routine without its trailing underscore.
#define ROUTINE(name, nargs) {#name, (DL_FUNC) &name##_, nargs}
const R_FortranMethodDef fortran_methods[] = {
    ROUTINE(tangle, 33),  ROUTINE(tangle_threads, 34), ROUTINE(init, 17),
    ROUTINE(anam, 2),     ROUTINE(buildcov, 6),        ROUTINE(mhcov, 31),
    ROUTINE(mhzed, 27),   ROUTINE(rndstart, 0),        ROUTINE(rndend, 0),
    {nullptr, nullptr, 0}};
#undef ROUTINE

#define CALL(name, nargs) {#name, (DL_FUNC) &name, nargs}
// Each count is the routine's number of SEXP parameters, 13 for bq_write_start. R refuses a
// registered call with another number, so a wrong count rejects correct calls or lets through
// calls that leave parameters unset.
const R_CallMethodDef call_methods[] = {
    CALL(bq_dpofa, 1),
    CALL(bq_covariance, 3),
    CALL(bq_gamma_values, 3),
    CALL(bq_gamma_log_slopes, 2),
    CALL(bq_shape_map_values, 4),
    CALL(bq_philox, 2),
    CALL(bq_counter_draws, 3),
    CALL(bq_engine_new, 2),
    CALL(bq_engine_run, 7),
    CALL(bq_engine_parts, 3),
    CALL(bq_engine_snapshot, 3),
    CALL(bq_engine_append, 6),
    CALL(bq_pack_slots, 3),
    CALL(bq_unpack_slots, 3),
    CALL(bq_store_new, 3),
    CALL(bq_samples_expand, 3),
    CALL(bq_data_file_create, 5),
    CALL(bq_data_file_append, 6),
    CALL(bq_data_file_read, 5),
    CALL(bq_data_file_traces, 5),
    CALL(bq_data_file_slice, 9),
    CALL(bq_engine_traces, 2),
    CALL(bq_checksum_bytes, 1),
    CALL(bq_state_slot_read, 6),
    CALL(bq_write_start, 13),
    CALL(bq_write_wait, 1),
    {nullptr, nullptr, 0}};
#undef CALL

// CALLABLE(tangle) is fetched with R_GetCCallable("Brannoquil", "tangle_"). No argument count is
// kept, so the caller's function pointer type must match the definition exactly.
#define CALLABLE(name) R_RegisterCCallable("Brannoquil", #name "_", (DL_FUNC) &name##_)
// These names and signatures are a binary interface: changing one breaks packages already compiled
// against it. Some entries, such as normrnd and bqrunif, are in none of the tables above.
void register_callables() {
  CALLABLE(tangle);   CALLABLE(tangle_threads); CALLABLE(init);
  CALLABLE(anam);     CALLABLE(buildcov);       CALLABLE(mhcov);
  CALLABLE(mhzed);    CALLABLE(bq_sample);
  CALLABLE(rndstart); CALLABLE(rndend);    CALLABLE(normrnd);
  CALLABLE(bqrunif);  CALLABLE(bqrbinom);  CALLABLE(bqrnorm);
  CALLABLE(bqpnorm);  CALLABLE(bqdnorm);   CALLABLE(bqrgam);
  CALLABLE(bqqgam);   CALLABLE(bqqexp);    CALLABLE(bqgammafn);
  CALLABLE(bqlgammafn); CALLABLE(bqbesselk); CALLABLE(bqlog1p);
  CALLABLE(bqpois);   CALLABLE(bqlngamma);
}
#undef CALLABLE

}  // namespace

// R finds this hook by its name, R_init_ plus the library's name, when it loads the library, hence
// the C linkage.
extern "C" void R_init_Brannoquil(DllInfo *dll) {
  // The tables go in the order .C, .Call, .Fortran, .External; the last is null because there are
  // no .External routines.
  R_registerRoutines(dll, c_methods, call_methods, fortran_methods, nullptr);
  // Callers who name a routine as a string (older scripts, other packages'
  // R code) must still find it.
  R_useDynamicSymbols(dll, TRUE);
  register_callables();
}
