#pragma once
// The requantizing element copy of the reference bodies, once: a real value
// stored as a code, and a code moved from one step and offset to another.
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace trisk::ops_int {

// Code of real v in an element of type E: v * r_out + z_out as one fused
// multiply-add, to nearest with ties to even, saturated to E's range. A NaN
// gives -1 before the clamp, as the value interfaces write it: 0 in the
// unsigned types, -1 in the signed ones.
template <class E>
inline E quantize_code(float v, float r_out, float z_out) {
  static_assert(std::is_integral_v<E> && sizeof(E) <= 4);
  const float q = std::nearbyint(std::fmaf(v, r_out, z_out));
  if (q != q) return static_cast<E>(std::is_signed_v<E> ? -1 : 0);
  // Both ends as floats that hold them exactly; 2^31 itself is out of range.
  constexpr float lo = static_cast<float>(std::numeric_limits<E>::min());
  constexpr float top = static_cast<float>(std::numeric_limits<E>::max() / 2 + 1) * 2.0f;
  if (q < lo) return std::numeric_limits<E>::min();
  if (q >= top) return std::numeric_limits<E>::max();
  return static_cast<E>(q);
}

// Code q of step s_in and offset z_in requantized: t = s_in * (q - z_in),
// the difference taken in integers (wide enough for any offset; 32-bit
// codes: code and offset both converted to float first), then stored as by
// quantize_code.
template <class E, class EI>
inline E requantize_code(EI q, float s_in, int32_t z_in, float r_out, float z_out) {
  const float t = sizeof(EI) == 4 ? s_in * (static_cast<float>(q) - static_cast<float>(z_in))
                                  : s_in * static_cast<float>(int64_t{q} - z_in);
  return quantize_code<E>(t, r_out, z_out);
}

}  // namespace trisk::ops_int
