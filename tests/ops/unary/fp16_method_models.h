#pragma once
// The test's own models of the float16 exponential, logarithm and GELU tanh
// steps, in integer and single-precision arithmetic written here (with the
// Q15 coefficients copied from the text of the method), and the qf32 step
// of the exponential's conversion: a single value rounded to 23 significant
// bits, ties to even.
#include <bit>
#include <cmath>
#include <cstdint>

#include "tests/ops/common/fp16_values.h"

namespace ops_int_test::fp16_models {

using fp16_values::nan16;
using fp16_values::round16;
using fp16_values::value16;

inline uint32_t fbits(float f) { return std::bit_cast<uint32_t>(f); }
inline float bitsf(uint32_t b) { return std::bit_cast<float>(b); }

// The qf32 word keeps 23 bits of a single's 24-bit significand.
inline double through_qf32(float f) {
  const double a = std::fabs(double(f));
  if (a == 0 || !std::isfinite(a) || a < std::ldexp(1.0, -126)) return f;
  int e = 0;
  std::frexp(a, &e);  // a in [2^(e-1), 2^e)
  const double q = std::nearbyint(std::ldexp(a, 23 - e)) * std::ldexp(1.0, e - 23);
  return f < 0 ? -q : q;
}

// e^x as the method's single value (mended ends: NaN, past the range).
inline float exp_single(uint16_t x) {
  if (nan16(x)) return NAN;
  const float s = float(value16(x));
  const uint32_t b = fbits(s);
  const int E = (b >> 23) & 0xFF;
  const uint64_t m = (b & 0x7FFFFF) | 0x800000;
  int64_t t = int64_t((m * 0x5C551D80ull + (1ull << 30)) >> 31);
  const int k = std::min(126 - E, 31);
  if (k >= 0)
    t >>= k;
  else
    t = -k > 40 ? (int64_t{1} << 50) : t << -k;
  const int64_t y = (b >> 31) ? 0x3F800000 - t : 0x3F800000 + t;
  if (y >= 0x7F800000) return INFINITY;
  if (y < 0) return 0.0f;
  const int64_t f = (y >> 7) & 0xFFFF;
  int64_t a = 0x1CF480 + ((f * 1277) >> 7);
  a = (a * f) >> 16;
  int64_t bb = a - 0x26F0A0;
  bb = (bb * f) >> 16;
  const int64_t c = bb - 626;
  const int64_t r = y + c;
  return r < 0 ? 0.0f : bitsf(uint32_t(r));
}
inline uint16_t exp16(uint16_t x) {
  if (nan16(x)) return x | 0x200;
  return round16(through_qf32(exp_single(x)));
}

inline float ln_table(unsigned e) {
  if (e == 0) return bitsf(0x00C601D0);
  if (e == 1) return bitsf(0xC1102CB4);
  if (e == 27) return bitsf(0x41102CB4);
  if (e == 31) return 0.0f;
  return float((int(e) - 14) * std::log(2.0L));
}

inline uint16_t ln16(uint16_t x) {
  if (x == 0x3C00) return 0;
  if (nan16(x)) return x | 0x200;
  if ((x & 0x7FFF) == 0) return 0xFC00;
  if (x & 0x8000) return 0x7E00;
  if (x == 0x7C00) return 0x7C00;
  uint16_t xs = x;
  float corr = 0;
  if ((x & 0x7C00) == 0) {
    xs = round16(value16(x) * 1024);
    corr = bitsf(0x40DDCE9E);
  }
  const uint16_t m = (xs & 0x83FF) | 0x3800;
  const float t = float(value16(m)) - 1.0f;
  const float c4 = bitsf(0x3F7ECCF1), c3 = bitsf(0x3EB6AD33), c2 = bitsf(0x3F04D8E2), c1 = bitsf(0xBEF38329),
              c0 = bitsf(0x3F802599);
  float p = c4 * t;
  p = p + c3;
  p = p * t;
  p = p + c2;
  p = p * t;
  p = p + c1;
  p = p * t;
  p = p + c0;
  p = p * t;
  float s = p + ln_table((xs >> 10) & 0x1F);
  s = s - corr;
  return round16(s);
}

// The float16 steps of the float16 arithmetic, rounded once each; a NaN
// operand gives the first one quiet, an invalid operation 0x7E00.
inline uint16_t nan_result(uint16_t a, uint16_t b) { return nan16(a) ? a | 0x200 : nan16(b) ? b | 0x200 : 0x7E00; }
inline uint16_t mul16(uint16_t a, uint16_t b) {
  const double r = value16(a) * value16(b);
  return std::isnan(r) ? nan_result(a, b) : round16(r);
}
inline uint16_t add16(uint16_t a, uint16_t b) {
  const double r = value16(a) + value16(b);
  return std::isnan(r) ? nan_result(a, b) : round16(r);
}

inline int32_t sat(int64_t v) { return v > 32767 ? 32767 : v < -32768 ? -32768 : int32_t(v); }
inline int32_t R(int64_t a, int64_t b) {
  const int64_t n = 2 * a * b + 32768;
  return sat(n >= 0 ? n / 65536 : -((-n + 65535) / 65536));
}

inline uint16_t tanh16(uint16_t u) {
  static const int16_t C[16][4] = {
      {-1125, -36, -58, 32766},     {-742, -390, -117, 32746},     {-1192, -672, -250, 32702},
      {-1725, -1115, -475, 32613},  {-2424, -1760, -837, 32453},   {-3266, -2667, -1392, 32179},
      {-4178, -3894, -2214, 31735}, {-5006, -5465, -3385, 31044},  {-5405, -7354, -4987, 30007},
      {-4952, -9406, -7078, 28509}, {-3158, -11296, -9658, 26426}, {262, -12509, -12622, 23647},
      {4941, -12443, -15726, 20101}, {9594, -10586, -18595, 15800}, {12789, -6953, -20788, 10858},
      {13087, -2101, -21927, 5494}};
  const uint16_t a = u & 0x7FFF;
  const uint16_t g = std::min<uint16_t>(a, 0x4500);
  uint16_t t;
  if (a < 0x3400) {
    t = add16(g, mul16(mul16(g, 0xB533), mul16(g, g)));
  } else {
    const int E = g >> 10;
    const uint32_t v = (((g & 0x3FF) | 0x400) << (E - 13)) & 0xFFFF;
    const uint32_t w = ((0xFFFF - 3 * v) * (0xFFFF - 3 * v)) >> 16;
    const int j = w >> 12, f = w & 0xFFF;
    const int32_t r1 = sat(R(C[j][0], f) + C[j][1]);
    const int32_t r2 = sat(R(r1, f) + C[j][2]);
    const int32_t p = sat(R(r2, 2 * f) + C[j][3]);
    // p / 32768 rounded half up to 11 significant bits.
    t = p <= 0 ? 0 : round16(std::floor(p / 32768.0 * std::ldexp(1.0, 10 - std::ilogb(p / 32768.0)) + 0.5) *
                            std::ldexp(1.0, std::ilogb(p / 32768.0) - 10));
  }
  t |= u & 0x8000;
  return value16(t) < 1.0 ? t : 0x3C00;
}

}  // namespace ops_int_test::fp16_models
