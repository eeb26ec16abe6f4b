// The data file of a checkpoint: a header, two slots for the large arrays
// of the chain state, then one record per saved sample, appended as the run
// goes and never rewritten.
//
// The state is written into the slot that the checkpoint's state file does
// not name, and only then does the (small, atomically replaced) state file
// name it: a write cut short leaves the slot named intact.  Slots are
// rewritten in place, which costs far less than a new file per chunk.
// A sample record is the sample's number, its traces and packed values,
// and a checksum over both, so that a record cut short by a crash, or any
// damage, is recognised; a slot carries its sequence number and a checksum
// likewise.
//
// Header (128 bytes): magic (12), byte-order mark (uint32), format version
// (int32), doubles per record (int64), packed elements per sample (int64;
// 0 when the run keeps running means), bytes per slot (int64), the run's
// token (24 bytes), then zeros.  Slot: sequence (int64), payload bytes
// (int64), payload, checksum (uint64).  Record: number (int64),
// 2 * parameters + 2 * elements doubles, checksum (uint64).  Numbers are those
// of the machine that wrote the file; the byte-order mark refuses a file
// from a machine of the other order.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "data_file.h"
#include "engine.h"

namespace brannoquil {

namespace {

constexpr char kMagic[12] = {'B', 'Q', 'C', 'H', 'E', 'C', 'K', 'D', 'A', 'T', 'A', '\n'};
constexpr std::uint32_t kByteOrder = 0x01020304u;
constexpr std::int32_t kFileVersion = 1;
constexpr std::int64_t kHeaderBytes = 128;
constexpr std::int64_t kSlotOverhead = 24;

struct Header {
  std::int64_t values = 0;
  std::int64_t elements = 0;
  std::int64_t slot_bytes = 0;
  char token[kTokenBytes] = {};
};

std::int64_t record_values(std::int64_t rows, std::int64_t elements) {
  return 2 * rows + 2 * elements;
}

// Trace rows (parameters) of a header's records.
std::int64_t record_rows(const Header &h) { return (h.values - 2 * h.elements) / 2; }

std::int64_t record_bytes(const Header &h) { return 16 + 8 * h.values; }

std::int64_t records_start(const Header &h) {
  return kHeaderBytes + 2 * h.slot_bytes;
}

// A 64-bit checksum over whole 8-byte words, in four interleaved lanes so
// that it costs little beside the write.
class Checksum {
 public:
  void add(const void *data, std::size_t bytes) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (std::size_t j = 0; j + 8 <= bytes; j += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + j, 8);
      std::uint64_t &h = lane_[words_++ & 3];
      h = rotate((h ^ w) * kPrime1, 31) * kPrime2;
    }
    // A tail shorter than a word (an odd number of integers) counts too.
    std::uint64_t tail = 0;
    const std::size_t rest = bytes % 8;
    if (rest) {
      std::memcpy(&tail, p + bytes - rest, rest);
      std::uint64_t &h = lane_[words_++ & 3];
      h = rotate((h ^ tail) * kPrime1, 31) * kPrime2;
    }
  }
  std::uint64_t value() const {
    std::uint64_t h = words_ * kPrime1;
    for (std::uint64_t v : lane_) h = rotate(h ^ v, 27) * kPrime2 + kPrime1;
    h ^= h >> 33;
    h *= kPrime2;
    h ^= h >> 29;
    return h;
  }

 private:
  static constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
  static constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
  static std::uint64_t rotate(std::uint64_t x, int r) {
    return (x << r) | (x >> (64 - r));
  }
  std::uint64_t lane_[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull,
                            0xA4093822299F31D0ull, 0x082EFA98EC4E6C89ull};
  std::uint64_t words_ = 0;
};

// The pieces of one record in the stores, in their order in the file.
struct RecordPieces {
  double *part[4];
  std::size_t count[4];
};

RecordPieces pieces_of(const Stores &s, Index column) {
  return RecordPieces{{s.trace + s.rows * column, s.latent_trace + s.rows * column,
                       s.freq ? s.freq + s.elements * column : nullptr,
                       s.latent ? s.latent + s.elements * column : nullptr},
                      {static_cast<std::size_t>(s.rows), static_cast<std::size_t>(s.rows),
                       static_cast<std::size_t>(s.freq ? s.elements : 0),
                       static_cast<std::size_t>(s.latent ? s.elements : 0)}};
}

// Closes the file whatever happens.  R errors are raised only once the
// file is closed, since they leave the function without unwinding it.
class File {
 public:
  File(const char *path, const char *mode) : f_(std::fopen(path, mode)) {}
  ~File() { close(); }
  File(const File &) = delete;
  File &operator=(const File &) = delete;
  std::FILE *get() const { return f_; }
  bool close() {
    if (f_ == nullptr) return true;
    const bool ok = std::fclose(f_) == 0;
    f_ = nullptr;
    return ok;
  }

 private:
  std::FILE *f_;
};

// Offsets beyond 2 GB: long is 32 bits on some systems.
bool seek_to(std::FILE *f, std::int64_t offset, int whence) {
#ifdef _WIN32
  return _fseeki64(f, offset, whence) == 0;
#else
  return fseeko(f, static_cast<off_t>(offset), whence) == 0;
#endif
}

std::int64_t position(std::FILE *f) {
#ifdef _WIN32
  return _ftelli64(f);
#else
  return static_cast<std::int64_t>(ftello(f));
#endif
}

bool write_all(std::FILE *f, const void *p, std::size_t bytes) {
  return bytes == 0 || std::fwrite(p, 1, bytes, f) == bytes;
}

bool read_all(std::FILE *f, void *p, std::size_t bytes) {
  return bytes == 0 || std::fread(p, 1, bytes, f) == bytes;
}

Why write_header(std::FILE *f, const Header &h) {
  unsigned char buf[kHeaderBytes] = {};
  const std::int32_t version = kFileVersion;
  std::memcpy(buf, kMagic, sizeof kMagic);
  std::memcpy(buf + 12, &kByteOrder, 4);
  std::memcpy(buf + 16, &version, 4);
  std::memcpy(buf + 24, &h.values, 8);
  std::memcpy(buf + 32, &h.elements, 8);
  std::memcpy(buf + 40, &h.slot_bytes, 8);
  std::memcpy(buf + 48, h.token, kTokenBytes);
  return write_all(f, buf, kHeaderBytes) ? nullptr : "cannot write its header";
}

Why read_header(std::FILE *f, Header *h) {
  unsigned char buf[kHeaderBytes];
  if (!read_all(f, buf, kHeaderBytes)) return "it is shorter than its header";
  std::uint32_t order;
  std::int32_t version;
  std::memcpy(&order, buf + 12, 4);
  std::memcpy(&version, buf + 16, 4);
  std::memcpy(&h->values, buf + 24, 8);
  std::memcpy(&h->elements, buf + 32, 8);
  std::memcpy(&h->slot_bytes, buf + 40, 8);
  std::memcpy(h->token, buf + 48, kTokenBytes);
  if (std::memcmp(buf, kMagic, sizeof kMagic) != 0) return "it is not a checkpoint data file";
  if (order != kByteOrder) return "it was written on a machine of another byte order";
  if (version != kFileVersion) return "its format version is unknown";
  if (h->elements < 0 || h->values < record_values(1, h->elements) ||
      (h->values - 2 * h->elements) % 2 != 0 || h->slot_bytes < kSlotOverhead)
    return "its header is inconsistent";
  return nullptr;
}

// Opens a data file and checks its header against `token` (when given).
Why open_checked(File &file, const char *token, Header *h) {
  if (file.get() == nullptr) return "cannot open it";
  Why why = read_header(file.get(), h);
  if (why == nullptr && token != nullptr && std::memcmp(h->token, token, kTokenBytes) != 0)
    why = "it belongs to another run";
  return why;
}

void token_of(SEXP token, char *out) {
  if (!Rf_isString(token) || XLENGTH(token) != 1) Rf_error("'token' must be one string");
  const char *t = CHAR(STRING_ELT(token, 0));
  std::memset(out, 0, kTokenBytes);
  std::strncpy(out, t, kTokenBytes);
}

// A copy that R reclaims at the end of the call, also when an error ends it.
const char *path_of(SEXP path) {
  if (!Rf_isString(path) || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
    Rf_error("'path' must be one string");
  const char *expanded = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
  char *copy = R_alloc(std::strlen(expanded) + 1, 1);
  std::strcpy(copy, expanded);
  return copy;
}

std::int64_t index_argument(SEXP v, const char *what) {
  const double d = Rf_asReal(v);
  if (!(d >= 0 && d < 9e15)) Rf_error("'%s' is out of range", what);
  return static_cast<std::int64_t>(d);
}

// The arguments every reader of records takes: the file, the run it must
// belong to, values per sample and the number of records that count.
struct RecordArgs {
  const char *path;
  char token[kTokenBytes];
  Index elements;
  Index count;
};

RecordArgs record_args(SEXP path, SEXP token, SEXP elements, SEXP n) {
  RecordArgs r;
  r.path = path_of(path);
  token_of(token, r.token);
  r.elements = index_argument(elements, "elements");
  r.count = index_argument(n, "n");
  return r;
}

// Names the elements of the list `out`.
void set_names(SEXP out, const char *const *names, int n) {
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
  for (int j = 0; j < n; ++j) SET_STRING_ELT(nm, j, Rf_mkChar(names[j]));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  UNPROTECT(1);
}

// Reads the record at the file's position into the pieces `r` and checks
// that it is record `number` and that its checksum holds.
Why read_record(std::FILE *f, Index number, const RecordPieces &r) {
  const char *short_file = "it holds fewer samples than its checkpoint counts";
  std::int64_t read = 0;
  std::uint64_t check = 0;
  Checksum sum;
  if (!read_all(f, &read, 8)) return short_file;
  sum.add(&read, 8);
  for (int j = 0; j < 4; ++j) {
    if (!read_all(f, r.part[j], 8 * r.count[j])) return short_file;
    sum.add(r.part[j], 8 * r.count[j]);
  }
  if (!read_all(f, &check, 8)) return short_file;
  if (read != number || check != sum.value()) return "a sample record is damaged";
  return nullptr;
}

// Reads records 1..n into columns 0..n-1 of `s`.
Why read_records(std::FILE *f, const Stores &s, Index n) {
  for (Index c = 0; c < n; ++c) {
    const Why why = read_record(f, c + 1, pieces_of(s, c));
    if (why != nullptr) return why;
  }
  return nullptr;
}

void *data_of(SEXP v) {
  return TYPEOF(v) == INTSXP ? static_cast<void *>(INTEGER(v)) : static_cast<void *>(REAL(v));
}

// Reads slot `slot` into `parts`, vectors allocated by the caller with the
// types and lengths the slot was written with.
Why read_slot(const char *path, const char *token, int slot, std::int64_t sequence,
                      SEXP parts) {
  File file(path, "rb");
  Header h;
  Why why = open_checked(file, token, &h);
  if (why != nullptr) return why;
  std::FILE *f = file.get();
  std::int64_t seq = 0, payload = 0, want = 0;
  for (R_xlen_t j = 0; j < XLENGTH(parts); ++j)
    want += static_cast<std::int64_t>(data_bytes(VECTOR_ELT(parts, j)));
  if (!seek_to(f, kHeaderBytes + slot * h.slot_bytes, SEEK_SET) || !read_all(f, &seq, 8) ||
      !read_all(f, &payload, 8))
    return "its chain state is cut short";
  if (seq != sequence || payload != want) return "its chain state is not the one its checkpoint names";
  Checksum sum;
  sum.add(&seq, 8);
  for (R_xlen_t j = 0; j < XLENGTH(parts); ++j) {
    SEXP v = VECTOR_ELT(parts, j);
    if (!read_all(f, data_of(v), data_bytes(v))) return "its chain state is cut short";
    sum.add(data_of(v), data_bytes(v));
  }
  std::uint64_t check = 0;
  if (!read_all(f, &check, 8)) return "its chain state is cut short";
  if (check != sum.value()) return "its chain state is damaged";
  return nullptr;
}

[[noreturn]] void file_error(const char *path, Why why) {
  Rf_error("data file '%s': %s", path, why);
}

int slot_argument(SEXP slot) {
  const int s = Rf_asInteger(slot);
  if (s != 0 && s != 1) Rf_error("'slot' must be 0 or 1");
  return s;
}

}  // namespace

std::size_t data_bytes(SEXP v) {
  return static_cast<std::size_t>(XLENGTH(v)) * (TYPEOF(v) == INTSXP ? sizeof(int) : sizeof(double));
}

Piece piece_of(SEXP v) {
  return Piece{TYPEOF(v) == INTSXP ? static_cast<const void *>(INTEGER(v))
                                   : static_cast<const void *>(REAL(v)),
               data_bytes(v)};
}

// Appends the records of store columns [from, to), numbered first + 1
// onwards, to a file that holds `expected` records.
Why append_records(const char *path, const Stores &s, Index from,
                           Index to, Index first, Index expected) {
  File file(path, "r+b");
  Header h;
  Why why = open_checked(file, nullptr, &h);
  if (why != nullptr) return why;
  std::FILE *f = file.get();
  const Index elements = s.freq ? s.elements : 0;
  if (h.elements != elements) return "its samples have another number of elements";
  if (record_rows(h) != s.rows) return "its samples have another number of parameters";
  if (!seek_to(f, 0, SEEK_END)) return "cannot find its end";
  if (position(f) != records_start(h) + expected * record_bytes(h))
    return "it does not hold the samples its checkpoint counts";
  for (Index c = from; c < to; ++c) {
    const std::int64_t number = first + (c - from) + 1;
    const RecordPieces r = pieces_of(s, c);
    Checksum sum;
    sum.add(&number, 8);
    bool ok = write_all(f, &number, 8);
    for (int j = 0; j < 4; ++j) {
      sum.add(r.part[j], 8 * r.count[j]);
      ok = ok && write_all(f, r.part[j], 8 * r.count[j]);
    }
    const std::uint64_t check = sum.value();
    if (!(ok && write_all(f, &check, 8))) return "cannot write to it";
  }
  return file.close() ? nullptr : "cannot write to it";
}

// Writes the pieces one after the other into slot `slot`.
Why write_slot(const char *path, const char *token, int slot, std::int64_t sequence,
                    const Piece *pieces, std::size_t n) {
  std::int64_t payload = 0;
  for (std::size_t j = 0; j < n; ++j) payload += static_cast<std::int64_t>(pieces[j].bytes);
  File file(path, "r+b");
  Header h;
  Why why = open_checked(file, token, &h);
  if (why != nullptr) return why;
  if (payload + kSlotOverhead > h.slot_bytes) return "its state slots are too small";
  std::FILE *f = file.get();
  if (!seek_to(f, kHeaderBytes + slot * h.slot_bytes, SEEK_SET)) return "cannot write to it";
  Checksum sum;
  sum.add(&sequence, 8);
  bool ok = write_all(f, &sequence, 8) && write_all(f, &payload, 8);
  for (std::size_t j = 0; j < n && ok; ++j) {
    sum.add(pieces[j].data, pieces[j].bytes);
    ok = write_all(f, pieces[j].data, pieces[j].bytes);
  }
  const std::uint64_t check = sum.value();
  ok = ok && write_all(f, &check, 8);
  return ok && file.close() ? nullptr : "cannot write to it";
}

Why replace_file(const char *temporary, const char *path, const void *bytes,
                 std::size_t n) {
  Why why = nullptr;
  {
    File file(temporary, "wb");
    if (file.get() == nullptr) return "cannot create its temporary file";
    if (!write_all(file.get(), bytes, n) || !file.close()) why = "cannot write to it";
  }
  if (why == nullptr && std::rename(temporary, path) != 0) why = "cannot rename it";
  if (why != nullptr) std::remove(temporary);
  return why;
}

}  // namespace brannoquil

using namespace brannoquil;

// A new data file with room for states of `slot_bytes` and no record, for
// samples of `rows` parameters and `elements` packed values (0: traces
// only).  The slots are left as holes until written.
extern "C" SEXP bq_data_file_create(SEXP path, SEXP token, SEXP elements,
                                      SEXP slot_bytes, SEXP rows) {
  const char *p = path_of(path);
  Header h;
  token_of(token, h.token);
  h.elements = index_argument(elements, "elements");
  const Index r = index_argument(rows, "rows");
  if (r < 1) Rf_error("'rows' must be positive");
  h.values = record_values(r, h.elements);
  h.slot_bytes = index_argument(slot_bytes, "slot_bytes") + kSlotOverhead;
  Why why = nullptr;
  {
    File file(p, "wb");
    const char zero = 0;
    if (file.get() == nullptr) {
      why = "cannot create it";
    } else {
      why = write_header(file.get(), h);
      if (why == nullptr && !(seek_to(file.get(), records_start(h) - 1, SEEK_SET) &&
                           write_all(file.get(), &zero, 1)))
        why = "cannot write to it";
      if (!file.close() && why == nullptr) why = "cannot write to it";
    }
  }
  if (why != nullptr) file_error(p, why);
  return R_NilValue;
}

// Appends columns [from, to) of `stores` (trace, latent_trace, freq,
// latent matrices, the last two NULL with running means) as samples
// first + 1 onwards to a file holding `expected` records.
extern "C" SEXP bq_data_file_append(SEXP path, SEXP stores, SEXP from, SEXP to,
                                      SEXP first, SEXP expected) {
  const char *p = path_of(path);
  if (TYPEOF(stores) != VECSXP || XLENGTH(stores) != kStoreParts)
    Rf_error("'stores' must be a list of four stores");
  SEXP trace = VECTOR_ELT(stores, kTrace), latent_trace = VECTOR_ELT(stores, kLatentTrace);
  SEXP freq = VECTOR_ELT(stores, kFreq), latent = VECTOR_ELT(stores, kLatentValues);
  if (TYPEOF(trace) != REALSXP || TYPEOF(latent_trace) != REALSXP || !Rf_isMatrix(trace) ||
      XLENGTH(latent_trace) != XLENGTH(trace) ||
      Rf_isNull(freq) != Rf_isNull(latent) ||
      (!Rf_isNull(freq) && (TYPEOF(freq) != REALSXP || TYPEOF(latent) != REALSXP ||
                            XLENGTH(freq) != XLENGTH(latent))))
    Rf_error("'stores' do not fit each other");
  const Stores s = stores_of(stores, Rf_nrows(trace));
  if (!Rf_isNull(freq) && XLENGTH(freq) != s.elements * s.capacity)
    Rf_error("'stores' do not fit each other");
  const Index a = index_argument(from, "from"), b = index_argument(to, "to");
  if (a > b || b > s.capacity) Rf_error("'from' and 'to' must lie within the stores");
  const Why why = append_records(p, s, a, b, index_argument(first, "first"),
                                         index_argument(expected, "expected"));
  if (why != nullptr) file_error(p, why);
  return R_NilValue;
}

extern "C" SEXP bq_engine_append(SEXP engine, SEXP path, SEXP from, SEXP to,
                                 SEXP first, SEXP expected) {
  if (TYPEOF(engine) != EXTPTRSXP || TYPEOF(R_ExternalPtrProtected(engine)) != VECSXP)
    Rf_error("not a chain engine that holds a state");
  SEXP stores = VECTOR_ELT(R_ExternalPtrProtected(engine), kStores);
  return bq_data_file_append(path, stores, from, to, first, expected);
}

// The vectors of slot `slot`, written under `sequence` with the given
// types ("double" or "integer") and lengths.
extern "C" SEXP bq_state_slot_read(SEXP path, SEXP token, SEXP slot, SEXP sequence,
                                   SEXP types, SEXP lengths) {
  const char *p = path_of(path);
  char t[kTokenBytes];
  token_of(token, t);
  if (!Rf_isString(types) || TYPEOF(lengths) != REALSXP || XLENGTH(types) != XLENGTH(lengths))
    Rf_error("'types' and 'lengths' must describe the same vectors");
  const R_xlen_t n = XLENGTH(types);
  SEXP parts = PROTECT(Rf_allocVector(VECSXP, n));
  for (R_xlen_t j = 0; j < n; ++j) {
    const bool integer = std::strcmp(CHAR(STRING_ELT(types, j)), "integer") == 0;
    SET_VECTOR_ELT(parts, j, Rf_allocVector(integer ? INTSXP : REALSXP,
                                            index_argument(Rf_ScalarReal(REAL(lengths)[j]),
                                                           "lengths")));
  }
  const Why why = read_slot(p, t, slot_argument(slot),
                                    index_argument(sequence, "sequence"), parts);
  if (why != nullptr) file_error(p, why);
  UNPROTECT(1);
  return parts;
}

// The first n samples of a file written for `token`, in stores with room
// for `capacity`; the rest of each store is NA.  Also the file's size and
// the size up to the end of its first n records, so that the caller can
// cut off records written after the checkpoint that counts n.
extern "C" SEXP bq_data_file_read(SEXP path, SEXP token, SEXP elements, SEXP n,
                                    SEXP capacity) {
  const RecordArgs args = record_args(path, token, elements, n);
  const char *p = args.path;
  const char *want = args.token;
  const Index e = args.elements;
  const Index count = args.count;
  const Index room = index_argument(capacity, "capacity");
  if (count > room) Rf_error("'n' must be at most 'capacity'");
  // The header first, for the number of parameters the stores need.
  Why why = nullptr;
  Header h;
  {
    File file(p, "rb");
    why = open_checked(file, want, &h);
  }
  if (why == nullptr && h.elements != e) why = "its samples have another number of elements";
  if (why != nullptr) file_error(p, why);
  const Index rows = record_rows(h);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, kStoreParts + 2));
  SET_VECTOR_ELT(out, kTrace, na_store(rows, room, 1));
  SET_VECTOR_ELT(out, kLatentTrace, na_store(rows, room, 1));
  if (e > 0) {
    SET_VECTOR_ELT(out, kFreq, na_store(e, room, 1));
    SET_VECTOR_ELT(out, kLatentValues, na_store(e, room, 1));
  }
  double size = 0, used = 0;
  {
    File file(p, "rb");
    why = open_checked(file, want, &h);
    if (why == nullptr && !seek_to(file.get(), records_start(h), SEEK_SET))
      why = "it holds fewer samples than its checkpoint counts";
    if (why == nullptr) why = read_records(file.get(), stores_of(out, rows), count);
    if (why == nullptr && seek_to(file.get(), 0, SEEK_END)) {
      size = static_cast<double>(position(file.get()));
      used = static_cast<double>(records_start(h) + count * record_bytes(h));
    }
  }
  if (why != nullptr) file_error(p, why);
  SET_VECTOR_ELT(out, kStoreParts, Rf_ScalarReal(size));
  SET_VECTOR_ELT(out, kStoreParts + 1, Rf_ScalarReal(used));
  const char *nm[] = {"trace", "latent_trace", "freq", "latent", "size", "used"};
  set_names(out, nm, kStoreParts + 2);
  UNPROTECT(1);
  return out;
}

// The checksum of a byte string, as 16 hexadecimal digits: what the state
// file of a checkpoint carries of its own payload.
extern "C" SEXP bq_checksum_bytes(SEXP bytes) {
  Checksum sum;
  sum.add(RAW(bytes), static_cast<std::size_t>(XLENGTH(bytes)));
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(sum.value()));
  return Rf_mkString(text);
}

// ---- reading parts of records -------------------------------------------
//
// A run that keeps its values in the data file (store = "file") reads them
// back a slice at a time: each record is found by its number, since every
// record has the same size, and only the requested bytes of it are read.
// A slice of every value of a part is read with the whole record, whose
// checksum is then verified; a smaller one checks the record's number
// (its framing), which a record cut short or out of place does not have.

namespace brannoquil {
namespace {

std::int64_t record_offset(const Header &h, Index number) {
  return records_start(h) + (number - 1) * record_bytes(h);
}

// Opens the data file of `token` and checks that it holds `count` records
// of `elements` values each.
Why open_records(File &file, const char *token, Index elements, Index count, Header *h) {
  Why why = open_checked(file, token, h);
  if (why == nullptr && h->elements != elements)
    why = "its samples have another number of elements";
  if (why == nullptr && !seek_to(file.get(), 0, SEEK_END)) why = "cannot find its end";
  if (why == nullptr && position(file.get()) < records_start(*h) + count * record_bytes(*h))
    why = "it holds fewer samples than its checkpoint counts";
  return why;
}

Why read_number(std::FILE *f, const Header &h, Index number) {
  std::int64_t read = 0;
  if (!seek_to(f, record_offset(h, number), SEEK_SET) || !read_all(f, &read, 8))
    return "it holds fewer samples than its checkpoint counts";
  return read == number ? nullptr : "a sample record is damaged";
}

// Reads record `number` whole into `values` (h.values doubles) and checks
// its checksum.
Why read_whole_record(std::FILE *f, const Header &h, Index number, double *values) {
  if (!seek_to(f, record_offset(h, number), SEEK_SET))
    return "it holds fewer samples than its checkpoint counts";
  const RecordPieces whole{{values, nullptr, nullptr, nullptr},
                           {static_cast<std::size_t>(h.values), 0, 0, 0}};
  return read_record(f, number, whole);
}

// Reads the values at the sorted offsets `from[0..m)` (in doubles from
// value `start` of record `number`, after its number) into `out`, one
// read per run of adjacent offsets.
Why read_record_values(std::FILE *f, const Header &h, Index number, std::int64_t start,
                       const int *from, Index m, double *out) {
  Why why = read_number(f, h, number);
  if (why != nullptr) return why;
  const std::int64_t at = record_offset(h, number) + 8 + 8 * start;
  for (Index j0 = 0; j0 < m;) {
    Index j1 = j0 + 1;
    while (j1 < m && from[j1] == from[j1 - 1] + 1) ++j1;
    if (!seek_to(f, at + 8 * static_cast<std::int64_t>(from[j0]), SEEK_SET) ||
        !read_all(f, out + j0, 8 * static_cast<std::size_t>(j1 - j0)))
      return "it holds fewer samples than its checkpoint counts";
    j0 = j1;
  }
  return nullptr;
}

struct Slice {
  const double *records;
  Index nrecords;
  int part;
  const int *from;
  const int *to;
  Index m;
  Index slots;
  double *out;
};

Why read_slice(std::FILE *f, const Header &h, const Slice &s) {
  const Index rows = record_rows(h);
  const std::int64_t start = 2 * rows + s.part * h.elements;
  const bool whole = s.m == h.elements;
  double *buf = reinterpret_cast<double *>(
      R_alloc(static_cast<std::size_t>(whole ? h.values : s.m), sizeof(double)));
  const double *values = whole ? buf + start : buf;
  for (Index r = 0; r < s.nrecords; ++r) {
    const Index number = static_cast<Index>(s.records[r]);
    const Why why = whole ? read_whole_record(f, h, number, buf)
                          : read_record_values(f, h, number, start, s.from, s.m, buf);
    if (why != nullptr) return why;
    for (Index j = 0; j < s.m; ++j)
      s.out[r + s.nrecords * s.to[j]] = values[whole ? s.from[j] : j];
  }
  return nullptr;
}

}  // namespace
}  // namespace brannoquil

// The parameter and latent traces of the first n records of the data file
// of `token` (without `traces`, none: only the sizes), each record's number
// checked; the file's size and the size up to the end of record n, as
// bq_data_file_read() gives them.
extern "C" SEXP bq_data_file_traces(SEXP path, SEXP token, SEXP elements, SEXP n,
                                    SEXP traces) {
  const RecordArgs args = record_args(path, token, elements, n);
  const char *p = args.path;
  const Index count = args.count;
  const bool keep = Rf_asLogical(traces) == TRUE;
  Why why = nullptr;
  Header h;
  double size = 0;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
  {
    File file(p, "rb");
    why = open_records(file, args.token, args.elements, count, &h);
    if (why == nullptr) size = static_cast<double>(position(file.get()));
    const Index rows = why == nullptr ? record_rows(h) : 0;
    SEXP trace = Rf_allocMatrix(REALSXP, static_cast<int>(rows), keep ? static_cast<int>(count) : 0);
    SET_VECTOR_ELT(out, 0, trace);
    SEXP latent = Rf_allocMatrix(REALSXP, static_cast<int>(rows), keep ? static_cast<int>(count) : 0);
    SET_VECTOR_ELT(out, 1, latent);
    for (Index c = 0; c < count && why == nullptr; ++c) {
      why = read_number(file.get(), h, c + 1);
      if (why == nullptr && keep &&
          !(read_all(file.get(), REAL(trace) + rows * c, 8 * static_cast<std::size_t>(rows)) &&
            read_all(file.get(), REAL(latent) + rows * c, 8 * static_cast<std::size_t>(rows))))
        why = "it holds fewer samples than its checkpoint counts";
    }
  }
  if (why != nullptr) file_error(p, why);
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(size));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(static_cast<double>(records_start(h) + count * record_bytes(h))));
  const char *nm[] = {"trace", "latent_trace", "size", "used"};
  set_names(out, nm, 4);
  UNPROTECT(1);
  return out;
}

// Values of part `part` (0: frequencies, 1: latent values) of the records
// numbered `records` (at most `count`, the number the checkpoint counts):
// packed elements `from` (0-based, increasing) of each go to slots `to` of
// a records x `slots` matrix, whose other entries are NA.
extern "C" SEXP bq_data_file_slice(SEXP path, SEXP token, SEXP elements, SEXP count,
                                   SEXP records, SEXP part, SEXP from, SEXP to, SEXP slots) {
  const RecordArgs args = record_args(path, token, elements, count);
  const char *p = args.path;
  const Index e = args.elements;
  const Index n = args.count;
  const Index per = index_argument(slots, "slots");
  const int which = Rf_asInteger(part);
  if (which != 0 && which != 1) Rf_error("'part' must be 0 or 1");
  if (TYPEOF(records) != REALSXP || TYPEOF(from) != INTSXP || TYPEOF(to) != INTSXP ||
      XLENGTH(from) != XLENGTH(to))
    Rf_error("'records', 'from' and 'to' must be numeric, integer and integer");
  const Index k = XLENGTH(records), m = XLENGTH(from);
  for (Index r = 0; r < k; ++r)
    if (!(REAL(records)[r] >= 1 && REAL(records)[r] <= static_cast<double>(n)))
      Rf_error("'records' must lie in 1..%.0f", static_cast<double>(n));
  for (Index j = 0; j < m; ++j)
    if (INTEGER(from)[j] < 0 || INTEGER(from)[j] >= e || (j > 0 && INTEGER(from)[j] <= INTEGER(from)[j - 1]) ||
        INTEGER(to)[j] < 0 || INTEGER(to)[j] >= per)
      Rf_error("'from' and 'to' must be increasing elements and slots");
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(k), static_cast<int>(per)));
  std::fill(REAL(out), REAL(out) + k * per, NA_REAL);
  Why why = nullptr;
  {
    File file(p, "rb");
    Header h;
    why = open_records(file, args.token, e, n, &h);
    if (why == nullptr && m > 0)
      why = read_slice(file.get(), h, Slice{REAL(records), k, which, INTEGER(from),
                                               INTEGER(to), m, per, REAL(out)});
  }
  if (why != nullptr) file_error(p, why);
  UNPROTECT(1);
  return out;
}
