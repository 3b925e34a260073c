#pragma once
// Rounding to float16 kept in single precision, in straight-line integer and
// float steps the compiler can vectorize: the same results as a conversion
// to Float16 and back (nearest even, overflow to infinity, a NaN quiet with
// its top payload bits), for the pooling kernels' qf16 steps.
#include <bit>
#include <cstdint>

namespace trisk::fp16_pool {

// x where m is all ones, y where it is 0: no branch for the vectorizer.
inline int32_t pick(int32_t m, int32_t x, int32_t y) { return (x & m) | (y & ~m); }
inline int32_t all_ones_if(bool c) { return -static_cast<int32_t>(c); }

// f rounded to the nearest float16 value, as a float.
inline float round_to_half(float f) {
  // Signed comparisons of the magnitude's bits (below 2^31), so that the
  // vector unit can take whole lanes at once.
  const int32_t u = std::bit_cast<int32_t>(f);
  const int32_t s = u & int32_t(0x80000000u), a = u & 0x7FFFFFFF;
  // Below 2^-14 the half quantum is 2^-24, the ulp of 0.5: adding and taking
  // away 0.5 rounds to it, ties to even, and both steps are exact otherwise.
  const int32_t small = std::bit_cast<int32_t>((std::bit_cast<float>(a) + 0.5f) - 0.5f);
  // (Unsigned: a NaN's magnitude may carry past bit 30; that lane takes nan.)
  int32_t normal = static_cast<int32_t>((uint32_t(a) + 0x0FFFu + ((uint32_t(a) >> 13) & 1u)) & 0xFFFFE000u);
  normal = pick(all_ones_if(normal >= 0x47800000), 0x7F800000, normal);  // 65520 and above: infinity
  const int32_t nan = (a | 0x00400000) & int32_t(0xFFFFE000u);  // (a NaN's normal wraps: never taken)
  const int32_t r = pick(all_ones_if(a < 0x38800000), small, pick(all_ones_if(a > 0x7F800000), nan, normal));
  return std::bit_cast<float>(r | s);
}

// The float16 bits of a float that holds a float16 value exactly.
inline uint16_t half_bits_of(float h) {
  const int32_t u = std::bit_cast<int32_t>(h);
  const int32_t s = (u >> 16) & 0x8000, a = u & 0x7FFFFFFF;
  // Only magnitudes below 2^-14 are scaled, so the conversion stays in range.
  const int32_t below = pick(all_ones_if(a < 0x38800000), a, 0);
  const int32_t small = static_cast<int32_t>(std::bit_cast<float>(below) * 16777216.0f);
  const int32_t normal = (a >> 13) - 0x1C000;
  const int32_t special = 0x7C00 | ((a >> 13) & 0x3FF);
  return static_cast<uint16_t>(
      s | pick(all_ones_if(a < 0x38800000), small, pick(all_ones_if(a >= 0x7F800000), special, normal)));
}

}  // namespace trisk::fp16_pool
