#pragma once
// The softmax-family approximations that work on single-precision bits: the
// logarithm split at 2/3 with its quartic, the exponential whose mantissa is
// linear in the argument, and the cubic correction of that mantissa.
#include <cstdint>

#include "ops/common/norm_rsqrt.h"

namespace trisk::ops_int {

constexpr uint32_t kLnSplit = 0x3F2AAAABu;  // 2/3
constexpr uint32_t kLn2Bits = 0x3F317215u;
constexpr uint32_t kLnC2 = 0xBEFF712Du, kLnC3 = 0x3EA9E519u, kLnC4 = 0xBE8EF46Du, kLnC5 = 0x3E6C6089u;

// ln s for a positive normal s: s = 2^k r with r in [2/3, 4/3), t = r - 1,
// ln s = k ln 2 + (t + t^2 (c2 + t (c3 + t (c4 + t c5)))), Horner from c5.
inline float ln_split(float s) {
  const uint32_t b = float_bits(s);
  const int32_t k = static_cast<int32_t>(b - kLnSplit) >> 23;  // arithmetic: s below 2/3 gives k < 0
  const float r = bits_float(b - (static_cast<uint32_t>(k) << 23));
  const float t = r - 1.0f;
  float p = bits_float(kLnC5);
  p = bits_float(kLnC4) + t * p;
  p = bits_float(kLnC3) + t * p;
  p = bits_float(kLnC2) + t * p;
  return static_cast<float>(k) * bits_float(kLn2Bits) + (t + (t * t) * p);
}

// The cubic correction added to the bits of a linear-mantissa exponential:
// u the top 16 mantissa bits; each product by u keeps the upper bits of a
// 32 x 16-bit product (arithmetic shift for the signed middle term).
inline int32_t exp_mantissa_correction(uint32_t bits) {
  const int64_t u = (bits >> 7) & 0xFFFFu;
  int64_t c = 1897600 + ((u * 1277) >> 7);
  c = ((c * u) >> 16) - 2551968;
  c = ((c * u) >> 16) - 626;
  return static_cast<int32_t>(c);
}

// The term of a linear-mantissa pattern f: f plus its correction read as a
// float; a pattern below zero (an argument below about -88 in base e, -127
// in base 2) is the term 0, one past the largest finite float is infinity.
inline float exp_term(int64_t f) {
  if (f < 0) return 0.0f;
  if (f >= 0x7F800000) return bits_float(0x7F800000u);
  const int64_t g = f + exp_mantissa_correction(static_cast<uint32_t>(f));
  return g < 0 ? 0.0f : bits_float(static_cast<uint32_t>(g));
}

// e^d as a linear-mantissa pattern: |d| log2(e) with 23 fraction bits (the
// 24-bit mantissa times log2(e)/2 in Q31, rounded, then shifted by
// min(126 - exponent, 31), left when negative) added to or taken from 1.0.
inline int64_t exp_e_linear(float d) {
  const uint32_t y = float_bits(d);
  const uint64_t m = (y & 0x7FFFFFu) | 0x800000u;
  const int e = static_cast<int>((y >> 23) & 0xFFu);
  const int s = 126 - e < 31 ? 126 - e : 31;
  const uint64_t v = (m * 0x5C551D80u + (uint64_t{1} << 30)) >> 31;
  const int64_t a = s >= 0 ? static_cast<int64_t>(v >> s) : -s >= 38 ? int64_t{1} << 62 : static_cast<int64_t>(v << -s);
  return (y >> 31) != 0 ? int64_t{0x3F800000} - a : int64_t{0x3F800000} + a;
}

// 2^t for t <= 0 as a linear-mantissa pattern: the 24-bit mantissa shifted by
// clamp(127 - exponent, -5, 31) (left when negative), |t| 2^23 for |t| < 64,
// taken from 1.0. Infinities and NaN land on small positive patterns.
inline int64_t exp2_linear(float t) {
  const uint32_t y = float_bits(t);
  const uint32_t m = (y & 0x7FFFFFu) | 0x800000u;
  int k = 127 - static_cast<int>((y >> 23) & 0xFFu);
  k = k < -5 ? -5 : k > 31 ? 31 : k;
  const uint32_t u = k >= 0 ? m >> k : m << -k;
  return int64_t{0x3F800000} - u;
}

}  // namespace trisk::ops_int
