// The checkpoint data file's writes, callable from any thread: they touch
// no R object, only memory and files the caller keeps alive.
#ifndef BRANNOQUIL_DATA_FILE_H
#define BRANNOQUIL_DATA_FILE_H

#include <cstddef>
#include <cstdint>

#include "engine.h"

namespace brannoquil {

// Why an operation on a file failed, or nullptr when it did not.
using Why = const char *;

// The run's token as the data file keeps it.
constexpr std::size_t kTokenBytes = 24;

// A run of bytes to write.
struct Piece {
  const void *data;
  std::size_t bytes;
};

// Bytes of the data of a double or integer vector, and the piece they
// make.  Called on R's thread: the piece is then safe to write from any.
std::size_t data_bytes(SEXP v);
Piece piece_of(SEXP v);

// Appends the records of store columns [from, to), numbered first + 1
// onwards, to the data file at `path`, which must hold `expected`.
Why append_records(const char *path, const Stores &s, Index from, Index to,
                   Index first, Index expected);

// Writes `pieces` one after the other into state slot `slot` of the data
// file of the run `token`, under `sequence`.
Why write_slot(const char *path, const char *token, int slot,
               std::int64_t sequence, const Piece *pieces, std::size_t n);

// Writes `bytes` to the file `temporary` and renames it to `path`.
Why replace_file(const char *temporary, const char *path, const void *bytes,
                 std::size_t n);

}  // namespace brannoquil

#endif  // BRANNOQUIL_DATA_FILE_H
