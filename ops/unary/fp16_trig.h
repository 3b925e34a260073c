#pragma once
// Float16 sine, cosine, arcsine and arctangent: the per-lane methods, bit-
// exact, which the random-normal op reuses for its sine and cosine. Sine and
// cosine reduce |x| to a 16-bit phase through float16 and evaluate a cubic in
// 16-bit fixed point per quarter-quarter segment; arcsine interpolates in a
// 32-entry table; arctangent folds |x| >= 1 to its reciprocal (a fixed-point
// cubic and an exponent rebuild) and evaluates one of two quadratics.
// Arithmetic as in fp16_arith.h: qf32 steps in single precision, each qf16
// step rounded to float16.
#include <cmath>
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/common/fp16_arith.h"

template <class T, int Cos>
GraphStatus sin_cos_fp16_sarn(T& out, T const& x);
template <class T>
GraphStatus asin_fp16_opt(T& out, T const& x);
template <class T>
GraphStatus atan_fp16_opt(T& out, T const& x);

namespace trisk::fp16_trig {

namespace fp16 = ops_int::fp16;

// The four-entry lookup with three saturating multiply-accumulate steps: the
// segment is u's two leading bits; y = c3, then y = sarn::saturate<int16_t>(floor((y u +
// s c 2^15 + 2^15) / 2^16)) for (c, s) = (c2, s2), (c1, s1), (c0, s0).
struct Cubic {
  int16_t c3[4];
  uint16_t c2[4], c1[4], c0[4];
  int s2, s1, s0;
};


constexpr int32_t cubic_step(Cubic const& c, uint32_t u) {
  const unsigned k = (u >> 14) & 3;
  int64_t y = c.c3[k];
  const uint32_t cs[3] = {c.c2[k], c.c1[k], c.c0[k]};
  const int ss[3] = {c.s2, c.s1, c.s0};
  for (unsigned i = 0; i < 3; ++i)
    y = sarn::saturate<int16_t>((y * int64_t{u} + int64_t{ss[i]} * int64_t{cs[i]} * 32768 + 32768) >> 16);  // >> is floor
  return static_cast<int32_t>(y);
}

inline constexpr Cubic kSine = {{-5245, -4405, -2951, -975}, {34, 1286, 5694, 14642}, {25738, 26082, 28334, 35125},
                                {1, 33, 421, 2148}, -1, +1, -1};
inline constexpr Cubic kCosine = {{1950, 5902, 8809, 10394}, {40985, 46801, 55430, 62432}, {24, 1526, 5846, 11029},
                                  {32769, 32634, 31904, 30619}, -1, +1, +1};
inline constexpr Cubic kReciprocal = {{-10589, -4493, -2348, -1306}, {31252, 22793, 16481, 11849},
                                      {32706, 30635, 27505, 24054}, {32769, 32590, 32066, 31205}, +1, -1, +1};

constexpr uint32_t kInvTwoPi = 0x3E22F987u;  // 0.15915499
constexpr uint32_t kTrigScale = 0x38800006u;  // 6.1035192e-05

// The phase of |x| in 2^-16 of a period, and where it lies.
struct Phase {
  uint32_t u;  // position inside the quarter, 16 bits
  bool h2;     // second half of the period
  bool q2;     // second quarter of the half
};

inline Phase phase(uint16_t x) {
  const uint16_t w = fp16::narrow(fp16::value(x & 0x7FFF) * ops_int::bits_float(kInvTwoPi));
  // floor(w) on the bits: w >= 0, so clearing the fraction bits is enough.
  const int e = (w >> 10) & 0x1F;
  uint16_t fl;
  if (e < 15)
    fl = 0;
  else if (e >= 25)
    fl = w;
  else
    fl = static_cast<uint16_t>(w & ~((1u << (25 - e)) - 1u));
  // w - fl is exact in float16 (it drops w's integer bits), so the qf16
  // difference needs no rounding.
  const float fr = fp16::value(w) - fp16::value(fl);
  // The phase conversion rounds to nearest, ties to even (the 2^23 sum does
  // it for 0 <= v < 2^23); fr < 1, so only a round-up at the very top
  // reaches 65536 and saturates.
  const float p = (fr * 65536.0f + 8388608.0f) - 8388608.0f;
  const uint32_t P = !(p > 0.0f) ? 0u : p >= 65535.0f ? 65535u : static_cast<uint32_t>(p);
  const uint32_t v = P & 0x7FFF;
  Phase r;
  r.h2 = P > 0x7FFF;
  r.q2 = v > 0x3FFF;
  const uint32_t q = r.q2 ? 0x7FFF - v : v;
  r.u = (q << 2) & 0xFFFF;
  return r;
}

// Infinities have no phase: sine and cosine of them are the invalid NaN, a
// NaN stays itself made quiet (the phase steps would give finite values).
inline bool trig_special(uint16_t x, uint16_t* r) {
  if ((x & 0x7FFF) < 0x7C00) return false;
  *r = fp16::is_nan(x) ? static_cast<uint16_t>(x | fp16::kQuietBit) : fp16::kInvalid;
  return true;
}

inline uint16_t sin_lane(uint16_t x) {
  uint16_t special;
  if (trig_special(x, &special)) return special;
  const Phase ph = phase(x);
  const int32_t y = sarn::saturate<int16_t>(int64_t{cubic_step(kSine, ph.u)} + 1);
  uint16_t r = fp16::narrow(static_cast<float>(2 * y) * ops_int::bits_float(kTrigScale));
  if (ph.h2 != ((x & 0x8000) != 0)) r ^= 0x8000;
  return r;
}

inline uint16_t cos_lane(uint16_t x) {
  uint16_t special;
  if (trig_special(x, &special)) return special;
  const Phase ph = phase(x);
  const uint16_t y = static_cast<uint16_t>(cubic_step(kCosine, ph.u));
  uint16_t r = fp16::narrow(static_cast<float>(y) * ops_int::bits_float(kTrigScale));
  if (ph.h2 != ph.q2) r ^= 0x8000;
  return r;
}

// A[i] = asin(i/32) and S[i] = asin((i+1)/32) - asin(i/32), each rounded to
// float16.
inline constexpr uint16_t kAsinA[32] = {
    0x0000, 0x2800, 0x2C01, 0x2E02, 0x3003, 0x3105, 0x3209, 0x330F, 0x340B, 0x3490, 0x3516,
    0x359D, 0x3626, 0x36B2, 0x373F, 0x37CE, 0x3830, 0x387B, 0x38C7, 0x3916, 0x3967, 0x39BA,
    0x3A10, 0x3A6B, 0x3AC9, 0x3B2C, 0x3B96, 0x3C04, 0x3C43, 0x3C8A, 0x3CDD, 0x3D48};
inline constexpr uint16_t kAsinS[32] = {
    0x2800, 0x2801, 0x2803, 0x2806, 0x280A, 0x2810, 0x2816, 0x281D, 0x2826, 0x2830, 0x283C,
    0x2849, 0x2858, 0x286A, 0x287D, 0x2893, 0x28AB, 0x28C7, 0x28E7, 0x290C, 0x2936, 0x2967,
    0x29A1, 0x29E5, 0x2A39, 0x2AA0, 0x2B25, 0x2BD6, 0x2C69, 0x2D30, 0x2EB4, 0x3403};

inline uint16_t asin_lane(uint16_t x) {
  const uint16_t s = x & 0x8000, a = x & 0x7FFF;
  // Outside [-1, 1] the last segment would be extrapolated: asin has no
  // value there.
  if (a > fp16::kOne) return fp16::is_nan(x) ? static_cast<uint16_t>(x | fp16::kQuietBit) : fp16::kInvalid;
  const uint16_t v = fp16::mul(a, 0x5000);  // 32 a
  const float vf = fp16::value(v);
  const unsigned i = vf >= 31.0f ? 31u : static_cast<unsigned>(vf);
  const uint16_t f = fp16::narrow(vf - static_cast<float>(i));
  return s | fp16::add(kAsinA[i], fp16::mul(f, kAsinS[i]));
}

constexpr uint16_t kHalfPi = 0x3E48;  // 1.5703125

constexpr unsigned clz16(uint32_t v) { return v == 0 ? 16 : static_cast<unsigned>(__builtin_clz(v)) - 16; }

inline uint16_t atan_lane(uint16_t x) {
  if (fp16::is_nan(x)) return x | fp16::kQuietBit;
  const uint16_t a = x & 0x7FFF;
  const bool neg = static_cast<int16_t>(a) > static_cast<int16_t>(x);
  uint16_t z = a;
  const bool folded = a >= fp16::kOne;
  if (folded) {
    const uint32_t bits = ops_int::float_bits(fp16::value(a));
    const int e8 = static_cast<int>((bits >> 23) & 0xFF);
    const uint32_t u = (bits >> 7) & 0xFFFF;
    const uint32_t y = static_cast<uint16_t>(cubic_step(kReciprocal, u));
    const unsigned zc = clz16(y);
    const uint32_t n = (y << zc) & 0xFFFF;
    const int32_t F = sarn::saturate<int16_t>(143 - e8 - static_cast<int>(zc));
    // Past 32768 (and for infinity) the reciprocal falls below the normal
    // range and the rebuilt exponent field would wrap into the sign and NaN
    // bits: there the reciprocal is taken as 0, whose arctangent is pi/2.
    z = F < 1 ? uint16_t{0} : static_cast<uint16_t>((F << 10) | ((n >> 5) & 0x3FF));
  }
  uint16_t a2, a1, a0;
  if (z > 0x3400) {
    a2 = 0xB4E9, a1 = 0x3C6A, a0 = 0xA204;
  } else {
    a2 = 0xB005, a1 = 0x3C0C, a0 = 0x8665;
  }
  const uint16_t p = fp16::add(fp16::mul(fp16::add(fp16::mul(a2, z), a1), z), a0);
  const uint16_t r = folded ? fp16::sub(kHalfPi, p) : p;
  return neg ? static_cast<uint16_t>(r | 0x8000) : r;
}

}  // namespace trisk::fp16_trig
