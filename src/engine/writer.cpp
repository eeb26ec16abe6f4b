// A checkpoint written while the next chunk runs: the chunk's samples
// appended, the state's large arrays written into their slot, then the
// small state file replaced, in that order, on a thread of its own.  The
// caller prepares everything on R's thread (the stores' columns, the
// snapshot of the state, the serialised state file) and keeps it alive and
// unchanged until the write has been waited for; the thread touches no R
// object, only that memory and the files.
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "data_file.h"
#include "engine.h"

namespace brannoquil {

namespace {

constexpr const char kWriteTag[] = "bq_checkpoint_write";

// What one write does, with every byte it needs already in place.
struct WriteJob {
  std::string data_path, temporary, state_path;
  char token[kTokenBytes] = {};
  Stores stores;
  Index from = 0, to = 0, first = 0, expected = 0;
  int slot = 0;
  std::int64_t sequence = 0;
  std::vector<Piece> pieces;
  Piece state_file{nullptr, 0};
  Why why = nullptr;
  std::thread thread;

  void run() {
    why = append_records(data_path.c_str(), stores, from, to, first, expected);
    if (why == nullptr)
      why = write_slot(data_path.c_str(), token, slot, sequence, pieces.data(), pieces.size());
    if (why == nullptr)
      why = replace_file(temporary.c_str(), state_path.c_str(), state_file.data,
                         state_file.bytes);
  }
};

WriteJob *job_of(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != Rf_install(kWriteTag))
    Rf_error("not a checkpoint write");
  return static_cast<WriteJob *>(R_ExternalPtrAddr(handle));
}

// Waits for the write and frees it; returns why it failed, or nullptr.
Why finish(SEXP handle) {
  WriteJob *job = job_of(handle);
  if (job == nullptr) return nullptr;
  if (job->thread.joinable()) job->thread.join();
  const Why why = job->why;
  delete job;
  R_ClearExternalPtr(handle);
  return why;
}

// A write still running when R collects its handle (or exits) is waited
// for: the memory it reads goes with the handle.
void finalise(SEXP handle) { finish(handle); }

void check_text(SEXP v, const char *what) {
  if (!Rf_isString(v) || XLENGTH(v) != 1 || STRING_ELT(v, 0) == NA_STRING)
    Rf_error("'%s' must be one string", what);
}

// A checked string, as a path.
std::string text_of(SEXP v) {
  return R_ExpandFileName(Rf_translateChar(STRING_ELT(v, 0)));
}

Index count_of(SEXP v, const char *what) {
  const double d = Rf_asReal(v);
  if (!(d >= 0 && d < 9e15)) Rf_error("'%s' is out of range", what);
  return static_cast<Index>(d);
}

}  // namespace

}  // namespace brannoquil

using namespace brannoquil;

// Starts writing a checkpoint: store columns [from, to) of the engine's
// stores as samples first + 1 onwards to the data file (which holds
// `expected`), the vectors of `parts` into state slot `slot` under
// `sequence`, then the bytes `state` to `temporary`, renamed to
// `state_path`.  Returns a handle for bq_write_wait(), which keeps
// the engine, `parts` and `state` alive until then.
extern "C" SEXP bq_write_start(SEXP engine, SEXP data_path, SEXP token,
                                          SEXP from, SEXP to, SEXP first, SEXP expected,
                                          SEXP slot, SEXP sequence, SEXP parts,
                                          SEXP state, SEXP temporary, SEXP state_path) {
  if (TYPEOF(engine) != EXTPTRSXP || TYPEOF(R_ExternalPtrProtected(engine)) != VECSXP)
    Rf_error("not a chain engine that holds a state");
  if (TYPEOF(parts) != VECSXP) Rf_error("'parts' must be a list");
  if (TYPEOF(state) != RAWSXP) Rf_error("'state' must be a raw vector");
  const int s = Rf_asInteger(slot);
  if (s != 0 && s != 1) Rf_error("'slot' must be 0 or 1");
  SEXP engine_parts = R_ExternalPtrProtected(engine);
  const Stores stores = stores_of(VECTOR_ELT(engine_parts, kStores), parameters_of(engine_parts));
  const Index a = count_of(from, "from"), b = count_of(to, "to");
  if (a > b || b > stores.capacity) Rf_error("'from' and 'to' must lie within the stores");
  for (R_xlen_t j = 0; j < XLENGTH(parts); ++j) {
    const SEXPTYPE type = TYPEOF(VECTOR_ELT(parts, j));
    if (type != REALSXP && type != INTSXP) Rf_error("'parts' must hold double or integer vectors");
  }
  check_text(token, "token");
  check_text(data_path, "data_path");
  check_text(temporary, "temporary");
  check_text(state_path, "state_path");
  const Index first_number = count_of(first, "first");
  const Index held = count_of(expected, "expected");
  const std::int64_t number = count_of(sequence, "sequence");

  SEXP keep = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(keep, 0, engine);
  SET_VECTOR_ELT(keep, 1, parts);
  SET_VECTOR_ELT(keep, 2, state);
  auto *job = new WriteJob();
  job->data_path = text_of(data_path);
  job->temporary = text_of(temporary);
  job->state_path = text_of(state_path);
  std::strncpy(job->token, CHAR(STRING_ELT(token, 0)), kTokenBytes);
  job->stores = stores;
  job->from = a;
  job->to = b;
  job->first = first_number;
  job->expected = held;
  job->slot = s;
  job->sequence = number;
  for (R_xlen_t j = 0; j < XLENGTH(parts); ++j) job->pieces.push_back(piece_of(VECTOR_ELT(parts, j)));
  job->state_file = Piece{RAW(state), static_cast<std::size_t>(XLENGTH(state))};
  SEXP handle = PROTECT(R_MakeExternalPtr(job, Rf_install(kWriteTag), keep));
  R_RegisterCFinalizerEx(handle, finalise, TRUE);
  try {
    job->thread = std::thread([job] { job->run(); });
  } catch (const std::system_error &) {
    // No thread to be had: the write is made now instead.
    job->run();
  }
  UNPROTECT(2);
  return handle;
}

// Waits for a write started by bq_write_start(); returns NULL,
// or why it failed.  Waiting again returns NULL.
extern "C" SEXP bq_write_wait(SEXP handle) {
  const Why why = finish(handle);
  return why == nullptr ? R_NilValue : Rf_mkString(why);
}
