// A counter-based generator for the general sampler: Philox4x32-10
// (Salmon, Moraes, Dror and Shaw 2011, "Parallel random numbers: as easy as
// 1, 2, 3"), which maps a 128-bit counter and a 64-bit key to 128 random
// bits with no state.  A chain's draw is named by what it is for (its
// iteration, its purpose, the locus or move it belongs to, its index), so
// that it is the same number whichever thread makes it and whenever it is
// made: a sweep's loci can draw their own steps on the threads that use
// them, in any order.
#ifndef BRANNOQUIL_COUNTER_RNG_H
#define BRANNOQUIL_COUNTER_RNG_H

#include <cstdint>

namespace brannoquil {

struct PhiloxKey {
  std::uint32_t word[2];
};

struct PhiloxBlock {
  std::uint32_t word[4];
};

namespace philox {

constexpr std::uint32_t kMultiplier0 = 0xD2511F53u;
constexpr std::uint32_t kMultiplier1 = 0xCD9E8D57u;
// The key's increments between rounds: the golden ratio and sqrt(3) - 1,
// as fractions of 2^32.
constexpr std::uint32_t kWeyl0 = 0x9E3779B9u;
constexpr std::uint32_t kWeyl1 = 0xBB67AE85u;
constexpr int kRounds = 10;

inline PhiloxBlock round(const PhiloxBlock &c, const PhiloxKey &k) {
  const std::uint64_t p0 = static_cast<std::uint64_t>(kMultiplier0) * c.word[0];
  const std::uint64_t p1 = static_cast<std::uint64_t>(kMultiplier1) * c.word[2];
  const auto hi = [](std::uint64_t p) { return static_cast<std::uint32_t>(p >> 32); };
  const auto lo = [](std::uint64_t p) { return static_cast<std::uint32_t>(p); };
  return PhiloxBlock{{hi(p1) ^ c.word[1] ^ k.word[0], lo(p1),
                      hi(p0) ^ c.word[3] ^ k.word[1], lo(p0)}};
}

}  // namespace philox

// The 128 bits of counter `c` under key `k`.
inline PhiloxBlock philox4x32_10(PhiloxBlock c, PhiloxKey k) {
  for (int r = 0; r < philox::kRounds; ++r) {
    if (r > 0) {
      k.word[0] += philox::kWeyl0;
      k.word[1] += philox::kWeyl1;
    }
    c = philox::round(c, k);
  }
  return c;
}

// A uniform on (0, 1) from 53 of the 64 bits (hi, lo): a multiple of
// 2^-53, and for the one draw in 2^53 whose bits are all zero half a step,
// so that the normal quantile of every draw is finite.
inline double uniform_of_bits(std::uint32_t hi, std::uint32_t lo) {
  constexpr double kStep53 = 1.0 / 9007199254740992.0;  // 2^-53
  const std::uint64_t bits = (static_cast<std::uint64_t>(hi) << 32 | lo) >> 11;
  return bits == 0 ? 0.5 * kStep53 : static_cast<double>(bits) * kStep53;
}

// What a stream of a chain's draws is for.  With the iteration, the locus
// or move (`sub`) and the draw's index it makes the counter, so no two
// draws of a chain share one.  New purposes go at the end: the numbers
// name draws of stored chains.
enum DrawPurpose : std::uint32_t {
  kDrawNonCentred = 1,       // sub 0; pick, step, acceptance
  kDrawJointNonCentred = 2,  // sub: the move's number within the iteration
  kDrawCentredShape = 3,     // sub: the move's number within the iteration
  kDrawCentred = 4,          // sub: the move's number within the iteration
  kDrawJointCentred = 5,     // sub: the round
  kDrawLatentStep = 6,       // sub: the locus; index: the step's place
  kDrawLatentAcceptance = 7  // sub: the locus; index: the allele column
};

// Indices of a move's draws within its stream.
enum MoveDraw : std::uint32_t {
  kDrawAcceptance = 0,
  kDrawPick = 1,
  kDrawFirstStep = 2  // then one per coordinate the move steps
};

// One stream: the draws of one purpose at one iteration.  Two uniforms
// come from each block, so draws 2j and 2j + 1 share block j.
struct DrawStream {
  std::uint32_t iteration;
  DrawPurpose purpose;
  std::uint32_t sub;
  PhiloxBlock block(std::uint32_t j, const PhiloxKey &key) const {
    return philox4x32_10(PhiloxBlock{{j, sub, purpose, iteration}}, key);
  }
};

// Uniform number `index` of a stream.
inline double stream_uniform(const DrawStream &s, std::uint32_t index,
                             const PhiloxKey &key) {
  const PhiloxBlock b = s.block(index >> 1, key);
  const int half = static_cast<int>(index & 1u) * 2;
  return uniform_of_bits(b.word[half], b.word[half + 1]);
}

// The uniforms of a stream in index order, each block made once: for a
// locus's steps, drawn one after another.
class StreamReader {
 public:
  StreamReader(const DrawStream &s, const PhiloxKey &key) : stream_(s), key_(key) {}
  double uniform(std::uint32_t index) {
    const std::uint32_t j = index >> 1;
    if (!held_ || j != held_index_) {
      block_ = stream_.block(j, key_);
      held_index_ = j;
      held_ = true;
    }
    const int half = static_cast<int>(index & 1u) * 2;
    return uniform_of_bits(block_.word[half], block_.word[half + 1]);
  }

 private:
  DrawStream stream_;
  PhiloxKey key_;
  PhiloxBlock block_{};
  std::uint32_t held_index_ = 0;
  bool held_ = false;
};

}  // namespace brannoquil

#endif  // BRANNOQUIL_COUNTER_RNG_H
