#pragma once
// Models of the quantized reductions written from their rules: the scale
// word, the ratios, the kernels' requantization steps of an exact sum, and the
// depth kernel's own order.
#include <algorithm>
#include <cmath>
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

// The requantization steps of a sum S of n codes. 8-bit codes: the five
// steps in 32 bits, the shift of S wrapping. 16-bit codes: the same steps
// without wrapping or saturating before the final shift (the pre-shift of the
// scale word leaves a 16-bit sum no room in 32 bits).
inline int64_t model_requant(uint32_t S, uint32_t n, uint32_t offsets, uint32_t scale, bool bytes) {
  const int64_t m = scale & 0xFFFF, s1 = scale >> 16 & 0xFF, s2 = scale >> 24;
  const int64_t zin = offsets & 0xFFFF, zout = offsets >> 16;
  if (!bytes) {
    // (S - n zin) m 2^(s2 - 15) with the Q15 rounding of S's term and the
    // truncation of the offset term below 15.
    const int64_t pk = s2 >= 15 ? ((int64_t(S) - int64_t(n) * zin) * m) << (s2 - 15)
                                : ((int64_t(S) * m << (s2 + 1)) + 0x8000) / 65536 - ((int64_t(n) * zin * m) >> (15 - s2));
    const int64_t q = pk + (zout << s1);
    return std::clamp<int64_t>(s1 == 0 ? q : (q + (int64_t(1) << (s1 - 1))) >> s1, 0, 65535);
  }
  uint64_t K = uint64_t(int64_t(n) * zin * m);
  if (s2 > 15) K <<= (s2 - 15);
  if (s2 < 15) K >>= (15 - s2);
  const int32_t T = int32_t(uint32_t(zout << s1) - uint32_t(K));
  const int32_t t = int32_t(S << s2);
  const int64_t p = std::clamp<int64_t>((2 * int64_t(t) * m + 0x8000) >> 16, INT32_MIN, INT32_MAX);
  const int64_t q = std::clamp<int64_t>(p + T, INT32_MIN, INT32_MAX);
  const int64_t r = s1 == 0 ? q : (q + (int64_t(1) << (s1 - 1))) >> s1;
  return std::clamp<int64_t>(std::clamp<int64_t>(r, -32768, 32767), 0, 255);
}

// The exact value a sum or mean stands for: z_out + (S - n z_in) x r, r the
// ratio as the scale word encodes it (m 2^(e - 141): the float ratio rounded
// to 15 significant bits), rounded half up and saturated. The kernels round
// twice on the way (the Q15 product half up, the offset term truncated),
// together less than 1.5 / 2^s1 of an output step, so a result is the
// rounding of a value within that slack of the exact one.
struct ExactReduce {
  double value;  // before rounding; exact in a double for these sizes
  double slack;
  int64_t lo, hi;
  bool accepts(int64_t y) const { return std::abs(double(y) - std::clamp(value, double(lo), double(hi))) <= 0.5 + slack; }
};
inline ExactReduce exact_reduce(uint64_t S, uint64_t n, int32_t zin, int32_t zout, float r, bool bytes,
                                uint32_t scale) {
  uint32_t b;
  std::memcpy(&b, &r, 4);
  b += 256;
  const int e = int(b >> 23 & 255);
  const double ratio = std::ldexp(double(0x4000 | (b >> 9 & 0x3FFF)), e - 141);
  const double v = double(zout) + (double(int64_t(S) - int64_t(n) * zin)) * ratio;
  return {v, 1.5 / std::ldexp(1.0, int(scale >> 16 & 0xFF)), 0, bytes ? 255 : 65535};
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
