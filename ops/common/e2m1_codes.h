#pragma once
// The E2M1 codes of the microscaling 4-bit weights: bit 3 sign, bits 2-1
// exponent e, bit 0 mantissa m; magnitude m / 2 for e = 0, else
// 2^(e - 1) (1 + m / 2), so 0, 0.5, 1, 1.5, 2, 3, 4, 6 and their negatives
// (code 8 is -0). The float16 expansion and the int8 decompression share it.
#include <cstdint>

namespace trisk::e2m1 {

// Twice each code's value (integers), codes 0..15.
inline constexpr int8_t kTwiceValue[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};

// The single-precision pattern of a code: the sign at bit 31; a nonzero
// magnitude has exponent field e + 126 and, for e > 0, m at bit 22.
constexpr uint32_t float_bits(unsigned code) {
  const uint32_t sign = (code & 8u) << 28, e = (code >> 1) & 3u, m = code & 1u;
  if (e == 0 && m == 0) return sign;
  return sign | ((e + 126u) << 23) | (e > 0 ? m << 22 : 0u);
}

}  // namespace trisk::e2m1
