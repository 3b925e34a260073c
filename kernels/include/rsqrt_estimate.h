#pragma once
// The bit-level reciprocal square root that kernels and ops share: the first
// guess from the float's bit pattern and one Newton step, in that order of
// operations, so every caller rounds the same way.
#include <bit>
#include <cstdint>

namespace sarn {

constexpr uint32_t kRsqrtMagic = 0x5f375a86u;

// The softmax reciprocals' first guess takes this older constant.
constexpr uint32_t kRsqrtMagicSoftmax = 0x5F3759DFu;

// The first guess from the bit pattern alone: magic - (bits of v) / 2.
inline float rsqrt_estimate(float v, uint32_t magic = kRsqrtMagic) {
  return std::bit_cast<float>(magic - (std::bit_cast<uint32_t>(v) >> 1));
}
// The same with the word shifted arithmetically, as the integer unit does it:
// equal for v >= 0, a negative v keeps its sign bit in the difference.
inline float rsqrt_estimate_signed(float v) {
  return std::bit_cast<float>(kRsqrtMagic - static_cast<uint32_t>(std::bit_cast<int32_t>(v) >> 1));
}

// One step y * (1.5 - ((0.5 v) y) y), in that order.
inline float rsqrt_step(float v, float y) {
  float t = (0.5f * v) * y;
  t = t * y;
  return y * (1.5f - t);
}

}  // namespace sarn
