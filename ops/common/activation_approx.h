#pragma once
// The lane routines of the float16 activation ops: tanh by the one Q15 table
// (the GELU tanh, not a copy), the logistic function through it, and the
// single-precision exponential and Newton quotient of the fp32 sigmoid and the
// bfloat16 divide. Each is a pure function of its lane.
#include <cstdint>

#include "ops/common/fp16_arith.h"
#include "ops/common/fp16_exp_log.h"
#include "ops/common/norm_rsqrt.h"

namespace trisk::approx {

namespace fp16 = ops_int::fp16;
using ops_int::bits_float;
using ops_int::float_bits;

// tanh of a float16 by the Q15 segment cubic (cubic below 0.25), capped at 1.
inline uint16_t tanh_fp16_table(uint16_t x) { return fp16_methods::gelu_tanh(x); }

// 1 / (1 + e^-x) = (tanh(x / 2) + 1) / 2, each step rounded to half.
inline uint16_t sigmoid_fp16_via_tanh(uint16_t x) {
  constexpr uint16_t kHalf = 0x3800;
  const uint16_t t = tanh_fp16_table(fp16::mul(x, kHalf));
  return fp16::min(fp16::mul(fp16::add(t, fp16::kOne), kHalf), fp16::kOne);
}

// e^z built in the exponent field: |z| log2(e) as a fixed-point exponent,
// then a cubic correction of the linear fraction. Callers keep z in range.
inline float exp_f32_fast(float z) {
  const uint32_t B = float_bits(z);
  const int32_t e = static_cast<int32_t>((B >> 23) & 0xFF);
  const uint64_t sig = (B & 0x7FFFFFu) | 0x800000u;
  const int64_t P = static_cast<int64_t>((sig * 0x5C551D80ull + (1ull << 30)) >> 31);
  const int32_t k = 126 - e < 31 ? 126 - e : 31;
  const int64_t t = k >= 0 ? (P >> k) : static_cast<int64_t>(static_cast<uint64_t>(P) << -k);
  const uint32_t ut = static_cast<uint32_t>(t);
  const int32_t E = static_cast<int32_t>(static_cast<int32_t>(B) >= 0 ? 0x3F800000u + ut : 0x3F800000u - ut);
  const int64_t g = (E >> 7) & 0xFFFF;
  const int64_t a = 0x1CF480 + ((g * 0x4FD) >> 7);
  const int64_t b = (a * g) >> 16;
  const int64_t c = b - 0x26F0A0;
  const int64_t d = (c * g) >> 16;
  return bits_float(static_cast<uint32_t>(static_cast<int64_t>(E) + d - 0x272));
}

// n / d by a Newton reciprocal of d's significand and an integer rebuild of
// the exponent, every step in single precision. Operands are not classified:
// 0/0 gives 1, x/0 the NaN pattern, inf/2 2^127 and 2/inf a subnormal, the
// values the bfloat16 divide's table states.
inline float div_f32_newton(float n, float d) {
  const uint32_t nb = float_bits(n), db = float_bits(d);
  auto prescale = [](uint32_t x, int32_t& adj) {
    if ((x & 0x7F000000u) != 0) {
      adj = 0;
      return x;
    }
    adj = 23;
    return float_bits(bits_float(x) * bits_float(0x4B000000u));
  };
  int32_t adjN, adjD;
  const uint32_t N = prescale(nb, adjN), D = prescale(db, adjD);
  const float Nm = bits_float((N & 0x7FFFFFu) | 0x3F000000u);
  const float Dm = bits_float((D & 0x7FFFFFu) | 0x3F000000u);
  float R = bits_float(0x4034B4B5u) + bits_float(0xBFF0F0F1u) * Dm;
  const float m = Dm * -1.0f;
  for (int i = 0; i < 3; ++i) R = R * (R * m + 2.0f);
  const uint32_t q = float_bits(Nm * R);
  auto field = [](uint32_t x) { return static_cast<int32_t>((x & 0x7F800000u) >> 23); };
  const int32_t E = (field(N) - 127) - (field(D) - 127) + adjD - adjN - 127 + field(q);
  const uint32_t s = (N ^ D) & 0x80000000u;
  if (E > 127) return bits_float(s | 0x7FFFFFFFu);
  if (E < -126) {
    const int32_t sh = -(E + 126) < 24 ? -(E + 126) : 24;
    return bits_float(s | ((0x800000u | (q & 0x7FFFFFu)) >> sh));
  }
  return bits_float(s | (static_cast<uint32_t>(E + 127) << 23) | (q & 0x7FFFFFu));
}

// Single to float16, round to nearest even (the scalar conversion).
constexpr uint16_t float_to_fp16_rne(uint32_t f) { return Float16::from_float_bits(f); }

// Reciprocal square root of a float16: y2 in single precision and the scale
// g (1.0, or 32.0 for a zero or subnormal x scaled by 1024 first).
struct RsqrtFp16 {
  float y;
  uint16_t g;
};
inline RsqrtFp16 rsqrt_fp16_newton(uint16_t x) {
  uint16_t xs = x, g = fp16::kOne;
  if ((x & 0x7C00) == 0) {
    xs = fp16::mul(x, 0x6400);
    g = 0x5000;
  }
  const uint16_t y0b = static_cast<uint16_t>(0x5994 - (static_cast<int16_t>(xs) >> 1));
  const float v = fp16::value(xs), y0 = fp16::value(y0b);
  const float h = v * 0.5f;
  const float y1 = y0 * (1.5f - h * (y0 * y0));
  return {y1 * (1.5f - h * (y1 * y1)), g};
}
// The float16 reciprocal square root y2 x g, rounded once; +0 is scaled as a
// subnormal and gives the finite 0x7246. The seed does not treat the sign:
// -0 gives +inf, values below zero NaN.
inline uint16_t rsqrt_fp16_value(uint16_t x) {
  const RsqrtFp16 r = rsqrt_fp16_newton(x);
  if (x == 0x8000) return 0x7C00;
  if ((x & 0x8000) != 0 && !fp16::is_nan(x)) return fp16::kInvalid;
  return fp16::narrow(r.y * fp16::value(r.g));
}

// Reciprocal square root of a single by `steps` Newton steps (2 or 3); values
// below 2^-126 scaled by 2^24 through their bits, the result by 4096.
inline float rsqrt_f32_newton(float x, int steps) {
  uint32_t xb = float_bits(x);
  bool scaled = false;
  if (x < bits_float(0x00800000u)) {
    const int32_t sx = static_cast<int32_t>(xb);
    const int32_t n = (sx < 0 ? (~xb == 0 ? 32 : __builtin_clz(~xb)) : (xb == 0 ? 32 : __builtin_clz(xb))) - 1;
    const int32_t E = 32 - n > 0 ? 32 - n : 0;
    const int32_t S = 25 - E > 0 ? 25 - E : 0;
    xb = (static_cast<uint32_t>(E) << 23) | ((S >= 32 ? 0u : (xb << S)) & 0x7FFFFFu);
    scaled = true;
  }
  const float v = bits_float(xb);
  float y = ops_int::rsqrt_estimate_signed(v);
  for (int i = 0; i < steps; ++i) y = ops_int::rsqrt_step(v, y);
  if (scaled) y = y * bits_float(0x45800000u);
  // +0 is rebuilt as 2^-126 and gives the finite 2^75; the seed does not
  // treat the sign: -0 gives +inf, values below zero NaN.
  if (float_bits(x) == 0x80000000u) return bits_float(0x7F800000u);
  if (x < 0.0f) return bits_float(0x7FC00000u);
  return y;
}

}  // namespace trisk::approx
