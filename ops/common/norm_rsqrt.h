#pragma once
// What the normalization ops share in single precision: the bit-level
// reciprocal square root with its Newton steps and the qf32 integer
// conversion; the qf32 word itself (fp16_arith.h) as Int32 tensors carry it.
#include <bit>
#include <cmath>
#include <cstdint>

#include "kernels/include/rsqrt_estimate.h"
#include "ops/common/fp16_arith.h"

namespace trisk::ops_int {

// The estimate and its Newton step live with the kernels, which use them too.
using sarn::kRsqrtMagic;
using sarn::kRsqrtMagicSoftmax;
using sarn::rsqrt_estimate;
using sarn::rsqrt_estimate_signed;
using sarn::rsqrt_step;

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
