#pragma once
// The random ops' generator: 32 independent xoshiro128** lanes, one per word
// of a 128-byte vector, seeded from one 32-bit seed by xorshift chains.
// Deterministic by design: never for anything secret.
#include <cstdint>
#include <cstring>
#include <utility>

namespace trisk::ops_int {

class RandomLanes {
 public:
  static constexpr unsigned kLanes = 32;
  explicit RandomLanes(uint32_t seed) {
    for (uint32_t L = 0; L < kLanes; ++L) {
      const uint32_t w1 = xs(seed) + L, w2 = xs(w1) + L, w3 = xs(w2) + L, w4 = xs(w3) + L;
      s_[0][L] = w4;
      s_[1][L] = w3;
      s_[2][L] = w2;
      s_[3][L] = w1;
    }
  }
  // One step of every lane: 128 bytes, byte j from byte j mod 4 of lane j div 4.
  void step(uint8_t* v) {
    uint32_t words[kLanes];
    step_words(words);
    std::memcpy(v, words, sizeof words);  // little-endian lanes
  }
  void step_words(uint32_t* w) {
    for (unsigned L = 0; L < kLanes; ++L) {
      uint32_t &s0 = s_[0][L], &s1 = s_[1][L], &s2 = s_[2][L], &s3 = s_[3][L];
      w[L] = rotl(s1 * 5u, 7) * 9u;
      const uint32_t t = s1 << 9;
      s2 ^= s0;
      s3 ^= s1;
      s1 ^= s2;
      s0 ^= s3;
      s2 ^= t;
      s3 = rotl(s3, 11);
    }
  }
  // The same step, then each lane's four words stored back in reverse
  // order, so that the next step takes the old s3 as its s0.
  void step_words_reversing(uint32_t* w) {
    step_words(w);
    for (unsigned L = 0; L < kLanes; ++L) {
      std::swap(s_[0][L], s_[3][L]);
      std::swap(s_[1][L], s_[2][L]);
    }
  }
  static uint32_t xs(uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }

 private:
  static uint32_t rotl(uint32_t x, unsigned k) { return (x << k) | (x >> (32 - k)); }
  uint32_t s_[4][kLanes];
};

}  // namespace trisk::ops_int
