#pragma once
// Single floats by their bits, and the tests' own bfloat16 widening and
// narrowing (nearest even on the magnitude, every NaN to 0x7FA0).
#include <cstdint>
#include <cstring>

namespace ops_int_test::float_bits {

inline float F(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
inline uint32_t B(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
inline float wide(uint16_t h) { return F(uint32_t(h) << 16); }
inline uint16_t to_bf16(float f) {
  const uint32_t b = B(f), a = b & 0x7FFFFFFF;
  if (a > 0x7F800000) return 0x7FA0;
  const uint32_t keep = a >> 16, rest = a & 0xFFFF;
  const uint32_t r = keep + (rest > 0x8000 || (rest == 0x8000 && (keep & 1)) ? 1 : 0);
  return uint16_t(((b >> 16) & 0x8000) | r);
}

}  // namespace ops_int_test::float_bits
