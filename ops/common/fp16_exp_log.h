#pragma once
// The float16 vector methods other float16 ops reuse, each defined once and
// bit-exact: the exponential (a linear-mantissa pattern with its cubic
// correction), the logarithm (a degree-5 mantissa polynomial plus an exponent
// table) and the Q15 tanh of GELU (a cubic per segment of w = (1 - 3|u|/16)^2).
// Arithmetic as in fp16_arith.h: qf32 chains in single precision, qf16 steps
// rounded to float16 each.
#include <cmath>
#include <cstdint>

#include "kernels/include/quant_activation.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/log_exp_bits.h"

namespace trisk::fp16_methods {

namespace fp16 = ops_int::fp16;
using ops_int::bits_float;
using ops_int::float_bits;

// ---- exponential ------------------------------------------------------------

// e^x as the single-precision value the method builds, before any float16
// conversion (of a single-precision argument, or of a float16 one). The
// pattern steps would leave the single range beyond |x| of about 88.7; there
// the result is what e^x is: a pattern past the largest finite one is +inf,
// one below zero +0, and NaN stays NaN.
inline float exp_of_single(float d) {
  if (std::isnan(d)) return bits_float(0x7FC00000u);
  return ops_int::exp_term(ops_int::exp_e_linear(d));
}
inline float exp_single(uint16_t x) {
  if (fp16::is_nan(x)) return bits_float(0x7FC00000u);
  return exp_of_single(fp16::value(x));
}

// A finite single as the qf32 word holds it: 23 bits of the 24-bit
// significand, the dropped bit's tie to even (what qf32_encode does, on the
// bits); subnormal singles are held exactly.
inline float qf32_rounded(float f) {
  uint32_t b = float_bits(f);
  if ((b & 0x7F800000u) != 0 && (b & 0x7F800000u) != 0x7F800000u && (b & 1u) != 0) b = (b & 2u) != 0 ? b + 1 : b - 1;
  return bits_float(b);
}

// The float16 result: the single value through qf32, rounded once.
inline uint16_t exp_fp16(uint16_t x) {
  if (fp16::is_nan(x)) return x | fp16::kQuietBit;
  return fp16::narrow(qf32_rounded(exp_single(x)));
}

// ---- logarithm --------------------------------------------------------------

// L[E]: (E - 14) ln 2 in single precision, one unit up at E = 1 and 27, a tiny
// pattern at 0 and 0 at 31.
struct LnTable {
  float v[32];
  constexpr LnTable() : v() {
    for (int e = 0; e < 32; ++e) v[e] = static_cast<float>((e - 14) * 0.69314718055994530942);
    v[0] = std::bit_cast<float>(0x00C601D0u);
    v[1] = std::bit_cast<float>(0xC1102CB4u);
    v[27] = std::bit_cast<float>(0x41102CB4u);
    v[31] = 0.0f;
  }
};
inline constexpr LnTable kLnTable{};

constexpr uint32_t kLnC4 = 0x3F7ECCF1u, kLnC3 = 0x3EB6AD33u, kLnC2 = 0x3F04D8E2u, kLnC1 = 0xBEF38329u,
                   kLnC0 = 0x3F802599u;
constexpr uint32_t kTenLn2 = 0x40DDCE9Eu;  // the correction of the x 1024 scaling

// ln x for float16 x. The polynomial would give finite patterns of no
// meaning for zeros, negatives, infinities and NaN; those take what ln
// gives: -inf for either zero, 0x7E00 below zero, +inf for +inf, NaN quiet.
inline uint16_t ln_fp16(uint16_t x) {
  if (x == fp16::kOne) return 0;
  if (fp16::is_nan(x)) return x | fp16::kQuietBit;
  if ((x & 0x7FFF) == 0) return 0xFC00;
  if ((x & 0x8000) != 0) return fp16::kInvalid;
  if (x == 0x7C00) return 0x7C00;
  uint16_t xs = x;
  float corr = 0.0f;
  if ((x & 0x7C00) == 0) {
    xs = fp16::narrow(fp16::value(x) * 1024.0f);
    corr = bits_float(kTenLn2);
  }
  const uint16_t m = static_cast<uint16_t>((xs & 0x83FF) | 0x3800);
  const unsigned e = (xs & 0x7C00) >> 10;
  const float t = fp16::value(m) - 1.0f;
  float p = bits_float(kLnC4) * t + bits_float(kLnC3);
  p = p * t + bits_float(kLnC2);
  p = p * t + bits_float(kLnC1);
  p = p * t + bits_float(kLnC0);
  p = p * t;
  return fp16::narrow((p + kLnTable.v[e]) - corr);
}

// ---- the Q15 tanh of GELU ----------------------------------------------------

// The cubic's coefficients of segment j, from the one Q15 table of the
// sigmoid polynomial: (c0, c2) pairs in halfwords 0-31, (c1, c3) in 32-63.
inline int32_t tanh_c0(unsigned j) { return sarn_swish_sigmoid_table[2 * j]; }
inline int32_t tanh_c1(unsigned j) { return sarn_swish_sigmoid_table[32 + 2 * j]; }
inline int32_t tanh_c2(unsigned j) { return sarn_swish_sigmoid_table[2 * j + 1]; }
inline int32_t tanh_c3(unsigned j) { return sarn_swish_sigmoid_table[33 + 2 * j]; }

// The rounded Q15 product: sarn::saturate<int16_t>(floor((2ab + 2^15) / 2^16)).
constexpr int32_t q15_mul(int32_t a, int32_t b) {
  return sarn::saturate<int16_t>((2 * static_cast<int64_t>(a) * b + 32768) >> 16);
}
constexpr unsigned clz16(uint32_t v) { return v == 0 ? 16 : static_cast<unsigned>(__builtin_clz(v)) - 16; }

constexpr uint16_t kTanhSmallC = 0xB533;  // -0.32495117
constexpr uint16_t kFive = 0x4500;

// tanh u (float16 bits) as GELU computes it: the cubic g + c g^3 below 0.25,
// else the Q15 segment cubic with its rounding to 11 bits; sign of u, at most
// 1.0.
inline uint16_t gelu_tanh(uint16_t u) {
  const uint16_t a = u & 0x7FFF;
  const uint16_t g = a < kFive ? a : kFive;
  uint16_t t;
  if (a <= 0x33FF) {
    const uint16_t g2 = fp16::mul(g, g);
    t = fp16::add(g, fp16::mul(fp16::mul(g, kTanhSmallC), g2));
  } else {
    const unsigned e = (g >> 10) & 0x1F;
    const uint32_t v = ((static_cast<uint32_t>(g & 0x3FF) | 0x400) << (e - 13)) & 0xFFFF;
    const uint32_t d = 0xFFFFu - 3 * v;
    const uint32_t w = (d * d) >> 16;
    const unsigned j = w >> 12;
    const int32_t f = static_cast<int32_t>(w & 0xFFF);
    const int32_t r1 = sarn::saturate<int16_t>(int64_t{q15_mul(tanh_c0(j), f)} + tanh_c1(j));
    const int32_t r2 = sarn::saturate<int16_t>(int64_t{q15_mul(r1, f)} + tanh_c2(j));
    const int32_t p = sarn::saturate<int16_t>(int64_t{q15_mul(r2, 2 * f)} + tanh_c3(j));
    if (p <= 0) {
      t = 0;
    } else {
      const uint32_t z = clz16(static_cast<uint32_t>(p));
      const uint32_t p2 = static_cast<uint32_t>(p) + (16u >> z);
      const uint32_t z2 = clz16(p2);
      t = static_cast<uint16_t>((((p2 << z2) >> 5) & 0x3FF) | ((15 - z2) << 10));
    }
  }
  t = static_cast<uint16_t>(t | (u & 0x8000));
  return fp16::min(t, fp16::kOne);
}

}  // namespace trisk::fp16_methods
