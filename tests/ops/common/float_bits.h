#pragma once
// Single floats by their bits, and the tests' own bfloat16 widening and
// narrowing (nearest even on the magnitude, every NaN to 0x7FA0), its unit in
// the last place, and uniform bfloat16 values.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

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


inline double bf(uint16_t h) { return double(wide(h)); }
// One unit in the last place of a bfloat16 of magnitude |x|.
inline double bf_ulp(double x) {
  int e = 0;
  std::frexp(std::fabs(x), &e);
  return std::ldexp(1.0, std::max(e - 8, -133));
}
// Truncated to bfloat16 from uniform doubles in [lo, hi).
inline std::vector<uint16_t> bf16_values(size_t n, uint32_t seed, double lo = -2.0, double hi = 2.0) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<uint16_t> v(n);
  for (auto& x : v) x = uint16_t(B(float(u(rng))) >> 16);
  return v;
}

}  // namespace ops_int_test::float_bits
