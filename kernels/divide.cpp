// Quantized division by normalization and a polynomial reciprocal, and the
// 32-bit integer division through single precision with Newton steps.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "division_kernels.h"
#include "kernels/sarn_vec.h"

using namespace sarn;

namespace {

// Q15(a, b) of two 16-bit values: (2ab + 0x8000) >> 16 equals (ab + 0x4000) >> 15,
// and ab fits 32 bits.
SARN_INLINE int32_t q15(int32_t a, int32_t b) { return std::clamp((a * b + 0x4000) >> 15, -32768, 32767); }

// Redundant sign bits of a signed 16-bit value (15 for 0 and -1).
SARN_INLINE int32_t norm16(int32_t v) { return __builtin_clrsb(v) - 16; }
// Leading zeros of an unsigned 16-bit value, minus one (15 for 0).
SARN_INLINE int32_t norm_u16(uint32_t v) { return v == 0 ? 15 : __builtin_clz(v) - 17; }
SARN_INLINE int32_t clz32(uint32_t v) { return v == 0 ? 32 : __builtin_clz(v); }
// v << t for t >= 0, v >> -t (arithmetic) otherwise; callers keep |t| below 32.
SARN_INLINE int32_t shift_s(int32_t v, int32_t t) {
  return t >= 0 ? static_cast<int32_t>(static_cast<uint32_t>(v) << t) : v >> -t;
}
SARN_INLINE uint64_t shift_u(uint32_t v, int32_t t) { return t >= 0 ? uint64_t{v} << t : uint64_t{v >> -t}; }

constexpr uint16_t kRecip[4][3] = {
    {0x2E12, 0x7D56, 0x8001}, {0x199B, 0x6AB6, 0x7DE8}, {0x0F69, 0x5751, 0x794E}, {0x09E2, 0x472E, 0x736C}};

// With these coefficients every intermediate stays within 32 bits: the first
// step is at least -c1 / 2, so r x and the c0 term stay below 2^31 in magnitude.
SARN_INLINE int32_t recip(uint32_t D) {
  const int32_t x = static_cast<int32_t>((4 * D) & 0xFFFF);
  const uint16_t* c = kRecip[x >> 14];
  int32_t r = c[0];
  r = std::clamp((r * x - int32_t{c[1]} * 32768) >> 16, -32768, 32767);
  r = std::clamp((r * x + int32_t{c[2]} * 32768) >> 16, -32768, 32767);
  return r;
}

struct Scale {
  int32_t m, e;
  explicit Scale(uint32_t w) : m(static_cast<int32_t>(w & 0xFFFF)), e(static_cast<int16_t>(w >> 16)) {}
};

// The 8-bit operands: d the denominator's magnitude, n the numerator carrying
// the quotient's sign, both normalized.
struct Operands8 {
  int32_t d, n, kd, D, kn, N;
  SARN_INLINE Operands8(int32_t a, int32_t b, int32_t a_off, int32_t b_off) {
    const int32_t an = a - a_off, bd = b - b_off;
    d = bd < 0 ? -bd : bd;
    n = bd < 0 ? -an : an;
    kd = norm16(d);
    D = d << kd;
    kn = norm16(n);
    N = static_cast<int16_t>(n << kn);
  }
};

// Steps 5 and 6 of the 8-bit kernels: saturation, zeroing, the shift and the
// rounding of the doubled result with the output offset.
SARN_INLINE uint8_t finish8(const Operands8& v, int32_t R, int32_t t, int32_t o) {
  int32_t res;
  if (v.d == 0 || t > norm16(R))
    res = v.n >= 0 ? 32767 : -32768;
  else if (t < -15)
    res = 0;
  else
    res = shift_s(R, t);
  const int32_t doubled = saturate<int16_t, int32_t>(int64_t{res} + 2 * int64_t{o});
  return static_cast<uint8_t>(saturate<uint8_t, int32_t>((doubled + 1) >> 1));
}

struct Operands16 {
  uint32_t d, n, D, N;
  int32_t kd, kn;
  bool negative;
  SARN_INLINE Operands16(int32_t a, int32_t b, int32_t a_off, int32_t b_off) {
    const int32_t an = a - a_off, bd = b - b_off;
    d = static_cast<uint32_t>(bd < 0 ? -bd : bd);
    n = static_cast<uint32_t>(an < 0 ? -an : an);
    negative = (bd < 0) != (an < 0);
    kd = norm_u16(d);
    D = static_cast<uint32_t>(shift_u(d, kd)) & 0x7FFF;
    kn = norm_u16(n);
    N = static_cast<uint32_t>(shift_u(n, kn)) & 0x7FFF;
  }
};

SARN_INLINE uint32_t magnitude16(uint32_t R, int32_t t) {
  if (t < -31) return 0u;
  return static_cast<uint32_t>(saturate<uint16_t, int32_t>(static_cast<int64_t>((shift_u(R, t) + 16384) >> 15)));
}

SARN_INLINE uint16_t signed_out16(bool negative, uint32_t q, int32_t o) {
  return static_cast<uint16_t>(saturate<uint16_t, int32_t>(negative ? int64_t{o} - q : int64_t{o} + q));
}

// Whole vectors: elements of ceil(n / 128) vectors of elem-byte elements.
SARN_INLINE int32_t vector_elements(int32_t n, int32_t elem) {
  return n <= 0 ? 0 : static_cast<int32_t>((static_cast<uint32_t>(n) + 127) / 128 * (128 / elem));
}

}  // namespace

int32_t sarn::divide_reciprocal(uint32_t D) { return recip(D); }

ZP_API void sarn_divide_u8(uint8_t* out, const uint8_t* num, const uint8_t* den, int32_t n, uint32_t offsets,
                           int32_t out_offset, uint32_t scale) {
  const int32_t count = vector_elements(n, 1);
  const int32_t a_off = (offsets >> 16) & 0xFF, b_off = offsets & 0xFF;
  const Scale sc(scale);
  for (int32_t i = 0; i < count; ++i) {
    const Operands8 v(num[i], den[i], a_off, b_off);
    const int32_t P = q15(v.N, sc.m);
    const int32_t R = q15(P, recip(static_cast<uint32_t>(v.D)));
    out[i] = finish8(v, R, v.kd - v.kn - (12 - sc.e), out_offset);
  }
}

ZP_API void sarn_divide_u16(uint16_t* out, const uint16_t* num, const uint16_t* den, int32_t n, uint32_t offsets,
                            int32_t out_offset, uint32_t scale) {
  const int32_t count = vector_elements(n, 2);
  const int32_t a_off = static_cast<int32_t>(offsets >> 16), b_off = static_cast<int32_t>(offsets & 0xFFFF);
  const Scale sc(scale);
  for (int32_t i = 0; i < count; ++i) {
    const Operands16 v(num[i], den[i], a_off, b_off);
    const uint32_t P = std::min<uint32_t>(65535, (v.N * static_cast<uint32_t>(sc.m) + 16384) >> 15);
    const uint32_t R = P * static_cast<uint32_t>(recip(v.D));
    const int32_t t = v.kd - v.kn - (13 - sc.e);
    if (v.D == 0 || t > clz32(R)) {
      out[i] = v.negative ? 0 : 65535;
      continue;
    }
    out[i] = signed_out16(v.negative, magnitude16(R, t), out_offset);
  }
}

ZP_API void sarn_floor_divide_u8(uint8_t* out, const uint8_t* num, const uint8_t* den, int32_t n, uint32_t offsets,
                                 int32_t out_offset, uint32_t scale1, uint32_t scale2) {
  const int32_t count = vector_elements(n, 1);
  const int32_t a_off = (offsets >> 16) & 0xFF, b_off = offsets & 0xFF;
  const Scale s1(scale1), s2(scale2);
  for (int32_t i = 0; i < count; ++i) {
    const Operands8 v(num[i], den[i], a_off, b_off);
    const int32_t P0 = q15(v.N, recip(static_cast<uint32_t>(v.D)));
    const int32_t P1 = q15(P0, s1.m);
    // P1 carries s fraction bits; with none (a numerator step far above the
    // denominator's) it is already the floor.
    const int32_t s = 13 - v.kd + v.kn - s1.e;
    int32_t F = P1;
    if (s >= 0) {
      const int32_t c = std::min(15, s);
      F = (P1 >> c) * (1 << c);
    }
    const int32_t P2 = q15(F, s2.m);
    const int32_t t = s < 15 ? v.kd - v.kn - (12 - s1.e - s2.e) : s2.e - 14;
    out[i] = finish8(v, P2, t, out_offset);
  }
}

ZP_API void sarn_floor_divide_u16(uint16_t* out, const uint16_t* num, const uint16_t* den, int32_t n,
                                  uint32_t offsets, int32_t out_offset, uint32_t scale1, uint32_t scale2) {
  const int32_t count = vector_elements(n, 2);
  const int32_t a_off = static_cast<int32_t>(offsets >> 16), b_off = static_cast<int32_t>(offsets & 0xFFFF);
  const Scale s1(scale1), s2(scale2);
  // One output unit: the integer part of the second factor.
  const int32_t gs = s2.e - 15;
  const uint32_t g = (gs >= 0 ? (gs >= 32 ? 0u : static_cast<uint32_t>(s2.m) << gs)
                              : (-gs >= 32 ? 0u : static_cast<uint32_t>(s2.m) >> -gs)) & 0xFFFF;
  for (int32_t i = 0; i < count; ++i) {
    const Operands16 v(num[i], den[i], a_off, b_off);
    const uint32_t P = std::min<uint32_t>(65535, (v.N * static_cast<uint32_t>(s1.m)) >> 15);
    const uint32_t R = P * static_cast<uint32_t>(recip(v.D));
    // R carries s fraction bits: none below 0 (R is its own floor), all of it above 31.
    const int32_t s = 28 - v.kd + v.kn - s1.e;
    const uint32_t F = s < 0 ? R : s > 31 ? 0u : (R >> s) << s;
    const uint32_t Fr =
        static_cast<uint32_t>(saturate<uint16_t, int32_t>(static_cast<int64_t>((uint64_t{F} + 16384) >> 15)));
    const bool fraction =
        static_cast<uint32_t>(saturate<uint16_t, int32_t>(static_cast<int64_t>((uint64_t{R} + 16384) >> 15))) != Fr;
    const uint32_t R2 = Fr * static_cast<uint32_t>(s2.m);
    const int32_t t = v.kd - v.kn - (13 - s1.e - s2.e);
    if (v.D == 0 || t > clz32(R2)) {
      out[i] = v.negative ? 0 : 65535;
      continue;
    }
    uint32_t q = magnitude16(R2, t);
    if (v.negative && fraction) q = static_cast<uint32_t>(saturate<uint16_t, int32_t>(int64_t{q} + g));
    out[i] = signed_out16(v.negative, q, out_offset);
  }
}

namespace {

SARN_INLINE float float_of_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// The operand with its low bits cleared after normalization (24 significant
// bits, rounded toward minus infinity): its mantissa in [0.5, 1) and exponent.
SARN_INLINE float split_operand(int32_t v, int32_t* e) {
  const int32_t k = __builtin_clrsb(v);
  const int32_t w = static_cast<int32_t>((static_cast<uint32_t>(v) << k) & 0xFFFFFF00u);
  uint32_t b;
  const float f = std::fabs(static_cast<float>(w));  // exact: at most 24 significant bits
  std::memcpy(&b, &f, 4);
  *e = static_cast<int32_t>((b >> 23) & 0xFF) - 126 - k;
  return float_of_bits((b & 0x007FFFFF) | 126u << 23);
}

SARN_INLINE int32_t divide_i32(int32_t a, int32_t b) {
  if (b == 0) return a > 0 ? INT32_MAX : a < 0 ? INT32_MIN : 1;
  if (a == 0) return 0;
  int32_t en, ed;
  const float nm = split_operand(a, &en);
  const float d = split_operand(b, &ed);
  const float c48 = 48.0f / 17.0f, c32 = 32.0f / 17.0f;
  float y = c48 - c32 * d;
  for (int i = 0; i < 3; ++i) y = y * (2.0f - d * y);
  // 2^(en - ed), with en - ed in -31 .. 32: an exact scaling.
  float q = nm * y * float_of_bits(static_cast<uint32_t>(en - ed + 127) << 23);
  if ((a < 0) != (b < 0)) q = -q;
  const float r = q >= 0.0f ? q + 0.5f : q - 0.5f;
  if (r >= 2147483648.0f) return INT32_MAX;
  if (r <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(r);
}

}  // namespace

ZP_API void sarn_divide_flat_i32(int32_t* out, const int32_t* num, const int32_t* den, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = divide_i32(num[i], den[i]);
}
