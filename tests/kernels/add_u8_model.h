#pragma once
// The 8-bit weighted add's per-byte form, as the kernels had it before they
// went to lanes: the reference of their equality tests. lo and hi are the
// packed multiplier words (a's byte low, b's high).
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

namespace kernels_test {

struct AddU8Model {
  int32_t a_lo, b_lo, a_hi, b_hi, bias, round;
  uint32_t s;
  AddU8Model(uint32_t lo, uint32_t hi, int32_t s_, int32_t bias_) {
    a_lo = static_cast<uint8_t>(lo);
    b_lo = static_cast<uint8_t>(lo >> 8);
    a_hi = static_cast<int8_t>(hi);
    b_hi = static_cast<int8_t>(hi >> 8);
    bias = static_cast<int16_t>(bias_);
    // The shift word whole: for s >= 32 the rounding term alone passes |x| <=
    // 2^15, so the rounding shift is 0 (as the shift by 31 gives).
    s = static_cast<uint32_t>(s_) > 31 ? 31u : static_cast<uint32_t>(s_);
    round = s == 0 ? 0 : int32_t{1} << (s - 1);
  }
  uint8_t operator()(uint8_t a, uint8_t b) const {
    const int32_t lo = ((a * a_lo + b * b_lo) & 0xFFFF) >> 7;
    const int32_t hi = static_cast<int16_t>(static_cast<uint16_t>(a * a_hi + b * b_hi));
    int32_t x = ((hi + lo) >> 1) + bias;
    x = x < -32768 ? -32768 : x > 32767 ? 32767 : x;
    x = (x + round) >> s;
    return static_cast<uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x);
  }
};

// Operand bytes of one of four kinds: any, only 0 and 255, mostly 0x80 and
// 0x7F (the midpoints), or the generator's top byte.
inline std::vector<uint8_t> random_bytes(size_t n, std::mt19937& rng) {
  std::vector<uint8_t> v(n);
  const unsigned mode = rng() % 4;
  for (auto& x : v) {
    const uint32_t w = rng();
    x = mode == 0 ? static_cast<uint8_t>(w) : mode == 1 ? (w & 1 ? 0xFF : 0x00)
        : mode == 2 ? static_cast<uint8_t>(w % 4 == 0 ? 0x80 : w % 4 == 1 ? 0x7F : w >> 8)
                    : static_cast<uint8_t>(w >> 24);
  }
  return v;
}

// Blocks of 2,048 bytes in shuffled order, with their table.
struct BlockSet {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t*> ptrs;
  BlockSet(unsigned n, std::mt19937& rng) : bytes(size_t(n) * 2048) {
    std::vector<unsigned> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), rng);
    for (unsigned i = 0; i < n; ++i) ptrs.push_back(bytes.data() + size_t(order[i]) * 2048);
  }
  void* const* table() { return reinterpret_cast<void* const*>(ptrs.data()); }
  const void* const* in() const { return reinterpret_cast<const void* const*>(ptrs.data()); }
  std::vector<const uint8_t*> in_rows() const { return {ptrs.begin(), ptrs.end()}; }
};

}  // namespace kernels_test
