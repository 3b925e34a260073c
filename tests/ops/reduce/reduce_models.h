#pragma once
// Models of the quantized reductions written from their rules: the scale
// word, the ratios, the kernels' requantization steps of an exact sum, and the
// depth kernel's own order.
#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ops_int_test {

inline float from_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// The scale word rule, written out: ratio bits + 256, mantissa bits 9-22,
// shifts from the exponent; below 1/2 the pre-shift from clz(P) - 9 (at
// least 0) bounded by e - 103 (e - 95 for the depth ops).
inline uint32_t model_scale(float r, uint32_t P, bool depth) {
  uint32_t b;
  std::memcpy(&b, &r, 4);
  b += 256;
  const int e = int(b >> 23 & 255);
  const uint32_t m = 0x4000 | (b >> 9 & 0x3FFF);
  int L = 0, R = 0;
  if (e > 126) {
    L = e - 126;
  } else if (e < 126) {
    L = std::min(std::max(__builtin_clz(P) - 9, 0), std::max(e - (depth ? 95 : 103), 0));
    R = L + 126 - e;
  }
  return m | uint32_t(R) << 16 | uint32_t(L) << 24;
}

inline float model_ratio(float s_in, float s_out, bool mean, float n) {
  const float a = mean ? s_in / n : s_in;
  const float r = a * (1.0f / s_out);
  return r * from_bits(0x3F7FFE00);
}

// The requantization steps of a sum S of n codes.
inline int64_t model_requant(uint32_t S, uint32_t n, uint32_t offsets, uint32_t scale, bool bytes) {
  const int64_t m = scale & 0xFFFF, s1 = scale >> 16 & 0xFF, s2 = scale >> 24;
  const int64_t zin = offsets & 0xFFFF, zout = offsets >> 16;
  uint64_t K = uint64_t(int64_t(n) * zin * m);
  if (s2 > 15) K <<= (s2 - 15);
  if (s2 < 15) K >>= (15 - s2);
  const int32_t T = int32_t(uint32_t(zout << s1) - uint32_t(K));
  const int32_t t = int32_t(S << s2);
  const int64_t p = std::clamp<int64_t>((2 * int64_t(t) * m + 0x8000) >> 16, INT32_MIN, INT32_MAX);
  const int64_t q = std::clamp<int64_t>(p + T, INT32_MIN, INT32_MAX);
  const int64_t r = s1 == 0 ? q : (q + (int64_t(1) << (s1 - 1))) >> s1;
  return bytes ? std::clamp<int64_t>(std::clamp<int64_t>(r, -32768, 32767), 0, 255) : std::clamp<int64_t>(r, 0, 65535);
}

// The depth kernel's own order: offset first, then the product and shift.
inline int64_t model_depth(int32_t S, uint32_t n, uint32_t offsets, uint32_t scale) {
  const int64_t m = scale & 0xFFFF, s1 = scale >> 16 & 0xFF, s2 = scale >> 24;
  const int32_t zin = int32_t(offsets & 0xFFFF), zout = int32_t(offsets >> 16);
  const int32_t t = int32_t(uint32_t(S - int32_t(n) * zin) << s2);
  const int64_t p = std::clamp<int64_t>((2 * int64_t(t) * m + 0x8000) >> 16, INT32_MIN, INT32_MAX);
  const int64_t v = s1 == 0 ? p : (p + (int64_t(1) << (s1 - 1))) >> s1;
  return std::clamp<int64_t>(std::clamp<int64_t>(std::clamp<int64_t>(v + zout, INT32_MIN, INT32_MAX), -32768, 32767),
                             0, 255);
}

}  // namespace ops_int_test
