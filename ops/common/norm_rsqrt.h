#pragma once
// What the normalization ops share in single precision: the bit-level
// reciprocal square root with its Newton steps, and the vector unit's qf32
// word (a 24-bit two's-complement mantissa over an 8-bit exponent, value
// m * 2^(E - 149)) as Int32 tensors carry it.
#include <bit>
#include <cmath>
#include <cstdint>

namespace trisk::ops_int {

inline uint32_t float_bits(float f) { return std::bit_cast<uint32_t>(f); }
inline float bits_float(uint32_t b) { return std::bit_cast<float>(b); }

constexpr uint32_t kRsqrtMagic = 0x5f375a86u;

// The first guess from the bit pattern alone.
inline float rsqrt_estimate(float v) { return bits_float(kRsqrtMagic - (float_bits(v) >> 1)); }

// One step y * (1.5 - ((0.5 v) y) y), in that order.
inline float rsqrt_step(float v, float y) {
  float t = (0.5f * v) * y;
  t = t * y;
  return y * (1.5f - t);
}

// The estimate refined by `steps` Newton steps.
inline float rsqrt_refined(float v, int steps) {
  float y = rsqrt_estimate(v);
  for (int i = 0; i < steps; ++i) y = rsqrt_step(v, y);
  return y;
}

// As rsqrt_refined, but a v below the smallest normal float is first scaled
// by 2^24 (the estimate reads the bits of a normal number) and the result
// scaled back by 2^12.
inline float rsqrt_rescued(float v, int steps) {
  if (v < 0x1p-126f) return rsqrt_refined(v * 0x1p24f, steps) * 4096.0f;
  return rsqrt_refined(v, steps);
}

// The older form of the step: 1.5 y - (v / 2) y^3.
inline float rsqrt_step_cubic(float v, float y) { return 1.5f * y - (0.5f * v) * ((y * y) * y); }

// The value of a qf32 word, whatever its encoding.
inline float qf32_decode(uint32_t w) {
  const int32_t m = static_cast<int32_t>(w) >> 8;
  const int e = static_cast<int>(w & 0xFFu) - 149;
  return std::ldexp(static_cast<float>(m), e);
}

// The normalized qf32 word of a float: |m| in [2^22, 2^23), the float's last
// mantissa bit rounded half to even; subnormals keep exponent 0, 0 is the
// zero word, infinities and NaN become the largest magnitude of their sign.
inline uint32_t qf32_encode(float f) {
  const uint32_t b = float_bits(f);
  const bool neg = (b >> 31) != 0;
  const uint32_t be = (b >> 23) & 0xFFu, frac = b & 0x7FFFFFu;
  uint32_t mag, e;
  if (be == 0xFFu) {
    mag = 0x7FFFFFu;
    e = 0xFFu;
  } else if (be == 0) {
    mag = frac;  // exact: frac * 2^-149
    e = 0;
  } else {
    const uint32_t full = 0x800000u | frac;  // value full * 2^(be - 150) = (full / 2) * 2^(be - 149)
    mag = full >> 1;
    if ((full & 1u) != 0 && (mag & 1u) != 0) ++mag;  // a tie: to even
    e = be;
    if (mag == 0x800000u) {
      mag = 0x400000u;
      ++e;
    }
    if (e > 0xFFu) {
      mag = 0x7FFFFFu;
      e = 0xFFu;
    }
  }
  const int32_t m = neg ? -static_cast<int32_t>(mag) : static_cast<int32_t>(mag);
  return (static_cast<uint32_t>(m) << 8) | e;
}

// A float truncated toward zero to int32, saturating; NaN gives 0.
inline int32_t trunc_sat_i32(float f) {
  if (!(f == f)) return 0;
  if (f >= 2147483648.0f) return INT32_MAX;
  if (f <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(f);
}

// The qf32 integer conversion of the float normalize ops: the word shifted
// right arithmetically by min(156 - E, 31), then by one more bit rounding half
// up: floor(value + 0.5) for any encoding whose shift is at least 8, the
// saturated extreme of the mantissa's sign for a shift below 1.
inline int64_t qf32_round_half_up(uint32_t w) {
  const int s = 156 - static_cast<int>(w & 0xFFu);
  const int32_t word = static_cast<int32_t>(w);
  if (s < 1) return (word >> 8) < 0 ? INT32_MIN : (word >> 8) > 0 ? INT32_MAX : 0;
  const int32_t x = word >> (s < 31 ? s : 31);
  return (int64_t{x} + 1) >> 1;
}

// floor(y + 0.5) by shifts on the float's word: the 24-bit mantissa under its
// sign, shifted right arithmetically by min(156 - exponent, 31) so that one
// fraction bit remains, then by one more with rounding. Zero and subnormals
// give 0, NaN 0, infinities and values past 2^30 the extreme of their sign.
inline int64_t float_round_half_up(float y) {
  const uint32_t b = float_bits(y);
  const int e = static_cast<int>((b >> 23) & 0xFFu);
  const bool neg = (b >> 31) != 0;
  if (e == 0) return 0;
  if (e == 0xFF) return (b & 0x7FFFFFu) != 0 ? 0 : neg ? INT32_MIN : INT32_MAX;
  const int32_t mag = static_cast<int32_t>(((b & 0x7FFFFFu) | 0x800000u) << 7);
  const int32_t word = neg ? -mag : mag;
  const int s = 156 - e;
  if (s < 0) return neg ? INT32_MIN : INT32_MAX;
  const int32_t half = word >> (s < 31 ? s : 31);
  return (int64_t{half} + 1) >> 1;
}

}  // namespace trisk::ops_int
