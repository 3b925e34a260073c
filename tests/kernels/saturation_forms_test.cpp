// The kernels whose saturations now go through sarn::saturate against their
// former scalar forms, kept here as the models with their own 64-bit clamps:
// random codes and words plus the boundary words (zero and extreme
// multipliers, offsets at both ends, shifts 0 and past the widths), lengths
// with tails, every element compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "division_kernels.h"
#include "lookup_transform.h"
#include "quant_activation.h"

namespace saturation_forms_test {
namespace {

// ---- The former forms --------------------------------------------------------------

int64_t fclamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }
// The clamps return 64-bit values, so a sum formed right after one, such as a clamped product plus
// a 32-bit offset, can't wrap before the next clamp sees it.
int64_t f8u(int64_t v) { return fclamp(v, 0, 255); }
int64_t f16(int64_t v) { return fclamp(v, -32768, 32767); }
int64_t f16u(int64_t v) { return fclamp(v, 0, 65535); }
int64_t f32(int64_t v) { return fclamp(v, INT32_MIN, INT32_MAX); }
// Keeps the low 32 bits and reads them as signed, modelling lanes that wrap instead of saturating:
// 2^31 becomes -2^31. The casts go through unsigned types so that negative input is reduced modulo
// 2^32.
int32_t fwrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
// The shift runs in 64 unsigned bits and the bits above 31 are then dropped, so 1 shifted by 31
// gives -2^31. Counts of 32 and more return 0 early, because a count of 64 or more would be
// undefined even in 64 bits.
int32_t fshl32(int64_t v, uint32_t k) { return k >= 32 ? 0 : fwrap32(static_cast<int64_t>(static_cast<uint64_t>(v) << k)); }
// The count stops at 63, the largest one defined for 64 bits; there only the sign is left, 0 or
// -1.
int64_t fsar(int64_t v, uint32_t k) { return v >> std::min<uint32_t>(k, 63); }
// Rounding right shift: half of the last unit is added first, so ties go up. With s = 1, 5 gives 3
// and -5 gives -2. A shift of 0 has to return early, since s - 1 would wrap to a huge count, and
// from 63 on only the sign is returned.
int64_t frshift(int64_t v, uint32_t s) {
  return s == 0 ? v : s >= 63 ? (v < 0 ? -1 : 0) : (v + (int64_t{1} << (s - 1))) >> s;
}
// Rounded a * b / 2^15: 16384 times 16384 gives 8192. Nothing is clamped here. Two operands of
// -32768 give 32768, one past the 16-bit range, so a caller that needs a lane value must apply f16
// or f32 itself.
int64_t frmul15(int64_t a, int64_t b) { return (2 * a * b + 0x8000) >> 16; }
// The former (2ab + 2^31) >> 32 overflowed 64 bits for a = b = -2^31; it is
// taken here in long double, exact for 32-bit operands (below 2^64).
int64_t frmul31(int64_t a, int64_t b) {
  // Two operands of -2^31 give 2^31 here, one above INT32_MAX, which is why the callers pass the
  // result through f32. Floor matters for negative products: a plain cast would round them toward
  // zero, unlike an arithmetic shift.
  return static_cast<int64_t>(std::floor((2.0L * a * b + 2147483648.0L) / 4294967296.0L));
}

// Two paths start from the same difference x - z. One scales it into a gate g of 0 to 32767, the
// other into the value v; their product plus the offset is then shifted down to the output. Each
// mw word holds a signed multiplier in its low 16 bits, a right shift in bits 16 to 23 and a left
// shift in the top 8.
uint16_t hardswish_former(int32_t x, int32_t z, int32_t o, uint32_t mw_out, uint32_t mw_gate) {
  const int32_t mg = static_cast<int16_t>(mw_gate & 0xFFFF), mo = static_cast<int16_t>(mw_out & 0xFFFF);
  const uint32_t gk = mw_gate >> 24, ok = mw_out >> 24, gs = (mw_gate >> 16) & 0xFF, os = (mw_out >> 16) & 0xFF;
  // The left shifts become multipliers, so a count of 32 or more has to turn into a factor of 0 by
  // hand; shifting 1u that far is undefined.
  const uint32_t kg_mul = gk >= 32 ? 0u : 1u << gk, ko_mul = ok >= 32 ? 0u : 1u << ok;
  const int32_t sg = static_cast<int32_t>(std::min<uint32_t>(gs, 31));
  // The offset is scaled up by the same shift that the last step takes off, so it reaches the
  // output in its own units. The uncapped os is used here: from 32 on the bias is 0, while the
  // final shift still works with the count capped at 62.
  const int64_t bias = fshl32(o, os);
  const uint32_t so = std::min<uint32_t>(os, 62);
  const int64_t round_add = so == 0 ? 0 : int64_t{1} << (so - 1);
  const uint32_t d = static_cast<uint32_t>(x - z);
  // The scaling is done on unsigned values because it may pass 32 bits. The lanes wrap there, and
  // a signed multiply that overflowed would be undefined.
  const int32_t dg = static_cast<int32_t>(d * kg_mul), dv = static_cast<int32_t>(d * ko_mul);
  const int64_t g1 = f32(frmul15(dg, mg));
  // The 32768 centres the gate. At x equal to z, g1 is 0, g3 is 32768 and g becomes 32769 >> 1 =
  // 16384, half of full scale. Far below z the gate clamps to 0, far above it to 32767, given a
  // positive multiplier.
  const int64_t g3 = f32((g1 >> sg) + 32768);
  const int64_t g = fclamp((g3 + 1) >> 1, 0, 32767);
  const int64_t v = f32(frmul15(dv, mo));
  // The product and the biased sum saturate to 32 bits one after the other, and only then is the
  // rounding term added, in 64 bits without a clamp. Merging the steps would change results near
  // the 32-bit ends.
  return static_cast<uint16_t>(f16u((f32(f32(frmul15(v, g)) + bias) + round_add) >> so));
}

// Below z the difference is multiplied by the slope, otherwise it's used alone; each side has its
// own left shift and Q31 multiplier. With z 100, slope zero 0, x 90 and slope 64, d * a is -640.
// Unshifted and times 2^30 it halves to -320, and an offset of 400 gives 80.
uint8_t prelu_former(uint8_t x, uint8_t slope, uint32_t zeros, int32_t m_neg, int32_t m_pos, uint32_t shifts) {
  // The three fields of zeros differ in sign: the input zero is an unsigned byte, the slope zero a
  // signed byte and the output offset a signed halfword.
  const int32_t z = zeros & 0xFF, za = static_cast<int8_t>(zeros >> 8), o = static_cast<int16_t>(zeros >> 16);
  const uint32_t s_neg = shifts & 0xFFFF, s_pos = shifts >> 16;
  const int32_t d = x - z, a = slope - za;
  const int64_t y = d < 0 ? f32(frmul31(fshl32(d * a, s_neg), m_neg)) : f32(frmul31(fshl32(d, s_pos), m_pos));
  // The sum saturates at 16 bits before the byte clamp, and y does so before the offset is added.
  // A large positive y therefore counts as 32767, and a negative offset can still pull it back
  // into the byte range.
  return static_cast<uint8_t>(f8u(f16(f16(y) + o)));
}

// The slope is already folded into mn, one multiplier per lane. Take x 110, z 100, mp 16384, shift
// 6 and offset 20: d is 1280, p is 640, the shifted offset is 1280, and 1920 rounds down by 6 bits
// to 30.
uint8_t prelu_scaled_former(uint8_t x, int16_t mn, uint32_t packed, int32_t m_pos, int32_t s) {
  const int32_t z = packed & 0xFF, o = static_cast<int16_t>(packed >> 16);
  const int32_t mp = static_cast<int16_t>(m_pos);
  const uint32_t sh = static_cast<uint32_t>(s);
  // The factor 128 uses up the 16-bit range without leaving it: the difference of two bytes is at
  // most 255 in size, and 255 * 128 = 32640.
  const int32_t d = x * 128 - z * 128;
  const int64_t p = f16(frmul15(d, d < 0 ? mn : mp));
  return static_cast<uint8_t>(f8u(frshift(f16(p + fshl32(o, sh)), sh)));
}

uint16_t prelu_h_former(uint16_t x16, uint16_t pc, uint16_t nc, int32_t s, int32_t z, int32_t o) {
  const uint32_t sh = static_cast<uint32_t>(s);
  const int64_t bias = fshl32(o, sh);
  const int64_t x = x16;
  // At most one of the two parts is nonzero, so adding both products chooses a side without a
  // branch. The positive coefficient pc is taken as unsigned and nc as signed.
  const int64_t pos = std::max<int64_t>(x - z, 0), neg = std::max<int64_t>(z - x, 0);
  // This sum wraps at 32 bits where the other PReLU models saturate. A product can come close to
  // 2^32, so the difference shows for large codes. In range, x 1100, z 1000, pc 16384, s 14 and
  // offset 500 give 600.
  const int32_t sum = fwrap32(pos * pc + neg * static_cast<int16_t>(nc) + bias);
  return static_cast<uint16_t>(f16u(frshift(sum, sh)));
}

uint8_t linearclip_former(uint16_t x, int32_t m_, int32_t s_, int32_t off, uint32_t clip) {
  const int32_t m = static_cast<int16_t>(m_), lower = (clip >> 16) & 0xFF, upper = clip & 0xFF;
  const uint32_t s = static_cast<uint32_t>(s_);
  // Flipping the low 15 bits and reading the result as signed equals 32767 - x: code 0 becomes
  // 32767, 32767 becomes 0 and 65535 becomes -32768. The order is reversed, so a rising output
  // needs a negative multiplier.
  const int32_t v = static_cast<int16_t>(x ^ 0x7FFF);
  const int64_t y = f16(f16(frmul15(v, m)) + off);
  // The lower bound is applied before the upper one, so the upper bound wins when the two are
  // crossed. The test draws the clip word at random and does reach that case; swapping min and max
  // would change it.
  return static_cast<uint8_t>(std::min<int64_t>(std::max<int64_t>(f8u(frshift(y, s)), lower), upper));
}

// The distance from z is scaled to u, turned into w = (65535 - u)^2 >> 16, and w picks a table
// segment and a position inside it. A cubic gives the curve for one side and the other side
// mirrors it. The result then multiplies x - z.
uint16_t swish_former(uint16_t x16, const int16_t* tb, int32_t z, int32_t m_in, int32_t s_in, int32_t bias,
                      int32_t m_out, int32_t o) {
  auto rm = [](int64_t a, int64_t b) { return f16(frmul15(a, b)); };
  const int64_t x = x16;
  const int64_t u = f16u(fsar((x < z ? z - x : x - z) * m_in, static_cast<uint32_t>(s_in)));
  const int64_t v = 65535 - u, w = (v * v) >> 16;
  // The top four bits of w choose one of 16 segments and the low 12 are the position in it. For u
  // = 0, w is 65534, so i is 15 and f is 4094. The highest index read is then 33 + 30 = 63, so the
  // table needs 64 entries.
  const int32_t i = static_cast<int32_t>(w >> 12);
  const int64_t f = w & 0xFFF;
  // Horner steps with the highest power first. Each segment's four coefficients lie at 2i, 32 +
  // 2i, 2i + 1 and 33 + 2i, not next to each other. The last step multiplies by 2f where the
  // earlier ones use f, and every sum saturates at 16 bits.
  int64_t acc = tb[2 * i];
  acc = f16(rm(acc, f) + tb[32 + 2 * i]);
  acc = f16(rm(acc, f) + tb[2 * i + 1]);
  const int64_t q = f16(rm(acc, 2 * f) + tb[33 + 2 * i]);
  // ~q is -1 - q, so after adding 32768 the two sides sum to exactly 65535. A plain negation would
  // be off by one and would pass the 16-bit range for -32768.
  const int64_t sigma = x < z ? ~q : q;
  // Halving and doubling clears the lowest bit, so the factor is always even, from 0 to 65534.
  const int64_t sig16 = (2 * ((sigma + 32768) >> 1)) & 0xFFFF;
  // The difference times sig16 is formed as two products and wraps modulo 2^32 together with the
  // bias; the Q31 multiply that follows needs a signed 32-bit operand.
  const int32_t t = fwrap32(x * sig16 - int64_t{z} * sig16 + bias);
  return static_cast<uint16_t>(f16u(frshift(f32(f32(frmul31(t, m_out)) + o), 3)));
}

// Computes (m * d) >> 16 from the two halves of m without a 64-bit product; the sum wraps at 32
// bits. For m = 0x18000 and d = 10 it is 10 + 5 = 15. d has to fit in 16 bits, or the low product
// itself would wrap. A negative s shifts left, and counts of 32 or more give 0.
uint32_t fscaled(uint32_t m, uint32_t d, int32_t s) {
  const uint32_t t = (m >> 16) * d + (((m & 0xFFFF) * d) >> 16);
  const uint32_t count = static_cast<uint32_t>(s < 0 ? -s : s);
  if (count >= 32) return 0;
  return s < 0 ? t << count : t >> count;
}

uint16_t swish16b_former(uint16_t x16, uint32_t m_exp, int32_t z, uint32_t m_out, int32_t o, int32_t s) {
  // Only the low seven bits of s count, read as a signed number: 0x7F gives 63 - 64 = -1. The test
  // can therefore pass any random word as the shift.
  const int32_t sh = ((s & 0x7F) ^ 0x40) - 0x40;
  const int32_t x = x16;
  const bool neg = x < z;
  const uint32_t d = static_cast<uint32_t>(neg ? z - x : x - z);
  const uint32_t t = fscaled(m_exp, d, sh);
  // t is a fixed-point number with 16 fraction bits. The polynomial p falls from 65535 at f = 0 to
  // 32768 at f = 65535, so it halves across one unit of t; the whole units are then applied as nn
  // further halvings, rounded.
  const int64_t f = t & 0xFFFF;
  const uint32_t nn = std::min<uint32_t>(t >> 16, 16);
  const int64_t p =
      (f * ((f * ((f * ((f * 3591 - 1828805663) >> 20) + 514242896) >> 16) - 1488285871) >> 16) + 2147479190) >> 15;
  const int64_t e = ((p + (nn > 0 ? int64_t{1} << (nn - 1) : 0)) >> nn) & 0xFFFF;
  // A polynomial first guess r at 1 / (1 + e), scaled by 65536: 65453 for e = 0 and 32685 for e =
  // 65535.
  const int64_t r = (e * ((e * ((1473799775 - 7716 * e) >> 16) - 2041813469) >> 16) + 2144772109) >> 15;
  // One Newton step, r * (2 - r * (1 + e)), sharpens the guess; for e = 0 it lifts 65453 to 65534.
  // The exclusive or stands for 131071 - r, which holds because r lies between 0 and 131071.
  const int64_t r1 = (((r ^ 131071) - ((r * e) >> 16)) * r) >> 16;
  const int64_t sigma = neg ? (65535 ^ r1) : r1;
  const uint32_t vu = fscaled(m_out, d, sh);
  const int32_t v = neg ? fwrap32(-int64_t{vu}) : static_cast<int32_t>(vu);
  // v * sigma >> 16 is put together from the halves of v, the upper one signed and the lower one
  // unsigned. The rounding term is 32767 on the positive side and 0 on the negative, so the two
  // sides don't round alike.
  const int64_t res = o + int64_t{v >> 16} * sigma + (((neg ? 0 : 32767) + int64_t{v & 0xFFFF} * sigma) >> 16);
  return static_cast<uint16_t>(fclamp(res, 0, 65535));
}

// Division: the former helpers returned int32_t.
int32_t d16(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, -32768, 32767)); }
int32_t d16u(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, 0, 65535)); }
int32_t d8u(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, 0, 255)); }
// Both operands must fit in 16 signed bits, since the product is formed in 32. Two values of
// -32768 give 2^30, which still fits and rounds to 32768; the clamp takes it to 32767.
int32_t dq15(int32_t a, int32_t b) { return std::clamp((a * b + 0x4000) >> 15, -32768, 32767); }
// How far v can shift left and still fit in 16 signed bits: 100 gives 8, as 25600 fits and 51200
// does not. Zero gives 15. A value already too wide gives a negative count, which dfinish8 relies
// on in its comparison.
int32_t dnorm16(int32_t v) { return __builtin_clrsb(v) - 16; }
// The shift that brings the top set bit to bit 14. It is 14 for the value 1 and -1 for 0x8000 and
// above, hence the signed count in dshift_u. Zero is handled apart because __builtin_clz(0) is
// undefined.
int32_t dnorm_u16(uint32_t v) { return v == 0 ? 15 : __builtin_clz(v) - 17; }
int32_t dclz32(uint32_t v) { return v == 0 ? 32 : __builtin_clz(v); }
int32_t dshift_s(int32_t v, int32_t t) { return t >= 0 ? static_cast<int32_t>(static_cast<uint32_t>(v) << t) : v >> -t; }
// The left shift returns 64 bits, so a large count loses nothing before the caller rounds and
// clamps.
uint64_t dshift_u(uint32_t v, int32_t t) { return t >= 0 ? uint64_t{v} << t : uint64_t{v >> -t}; }
constexpr uint16_t kFormerRecip[4][3] = {
    {0x2E12, 0x7D56, 0x8001}, {0x199B, 0x6AB6, 0x7DE8}, {0x0F69, 0x5751, 0x794E}, {0x09E2, 0x472E, 0x736C}};
// A quadratic reciprocal for D normalised to 0x4000..0x7FFF. Masking 4 * D drops the leading bit,
// and the top two bits of what is left choose the row. The result falls from 16384 at D = 0x4000
// to 8192 at 0x7FFF, so 16384 stands for one. A divisor of zero gives 16384 too, and the callers
// must catch it themselves.
int32_t drecip(uint32_t D) {
  const int32_t x = static_cast<int32_t>((4 * D) & 0xFFFF);
  const uint16_t* c = kFormerRecip[x >> 14];
  int32_t r = c[0];
  r = std::clamp((r * x - int32_t{c[1]} * 32768) >> 16, -32768, 32767);
  r = std::clamp((r * x + int32_t{c[2]} * 32768) >> 16, -32768, 32767);
  return r;
}
// Splits a scale word into an unsigned multiplier and a signed exponent. Together they mean m *
// 2^(e - 15), so m = 0x4000 with e = 1 is a scale of one.
struct DScale {
  int32_t m, e;
  explicit DScale(uint32_t w) : m(static_cast<int32_t>(w & 0xFFFF)), e(static_cast<int16_t>(w >> 16)) {}
};
// Moves the divisor's sign to the numerator so that d is never negative, then normalises both. A
// numerator of 20 over -4 becomes n = -20 and d = 4, with kd = 12, D = 16384, kn = 10 and N =
// -20480.
struct DOps8 {
  int32_t d, n, kd, D, kn, N;
  DOps8(int32_t a, int32_t b, int32_t a_off, int32_t b_off) {
    const int32_t an = a - a_off, bd = b - b_off;
    d = bd < 0 ? -bd : bd;
    n = bd < 0 ? -an : an;
    kd = dnorm16(d);
    D = d << kd;
    kn = dnorm16(n);
    N = static_cast<int16_t>(n << kn);
  }
};
// The quotient carries one extra fraction bit until the end, so the offset is doubled to match and
// the last step rounds: res 7 with offset 10 gives 28 >> 1 = 14. The headroom test must come
// before the shift, which would otherwise leave the 16-bit range. Division by zero goes to the end
// given by the sign of n, zero counting as positive.
uint8_t dfinish8(const DOps8& v, int32_t R, int32_t t, int32_t o) {
  int32_t res;
  if (v.d == 0 || t > dnorm16(R)) res = v.n >= 0 ? 32767 : -32768;
  else if (t < -15) res = 0;
  else res = dshift_s(R, t);
  return static_cast<uint8_t>(d8u((d16(int64_t{res} + 2 * int64_t{o}) + 1) >> 1));
}
// Differences of 16-bit codes need 17 signed bits, so the magnitudes and the sign are kept apart
// here, unlike in DOps8. A zero numerator over a negative divisor counts as negative, which does
// no harm because a magnitude of 0 is then subtracted.
struct DOps16 {
  uint32_t d, n, D, N;
  int32_t kd, kn;
  bool negative;
  DOps16(int32_t a, int32_t b, int32_t a_off, int32_t b_off) {
    const int32_t an = a - a_off, bd = b - b_off;
    d = static_cast<uint32_t>(bd < 0 ? -bd : bd);
    n = static_cast<uint32_t>(an < 0 ? -an : an);
    negative = (bd < 0) != (an < 0);
    kd = dnorm_u16(d);
    D = static_cast<uint32_t>(dshift_u(d, kd)) & 0x7FFF;
    kn = dnorm_u16(n);
    N = static_cast<uint32_t>(dshift_u(n, kn)) & 0x7FFF;
  }
};
uint32_t dmagnitude16(uint32_t R, int32_t t) {
  // R has 15 fraction bits after the shift by t; they are rounded off and the magnitude saturates
  // at 65535. Below -31 the shift would be undefined for 32 bits, so the result is set to 0.
  return t < -31 ? 0u : static_cast<uint32_t>(d16u(static_cast<int64_t>((dshift_u(R, t) + 16384) >> 15)));
}
uint16_t dsigned_out16(bool negative, uint32_t q, int32_t o) {
  return static_cast<uint16_t>(negative ? d16u(int64_t{o} - q) : d16u(int64_t{o} + q));
}

// For 20 / 4 with a scale of one (m = 0x4000, e = 1) and no offsets, N is 20480, P is 10240 and R
// is 5120. t is 12 - 10 - 11 = -9, which leaves 10, and dfinish8 halves that to 5.
uint8_t divide_u8_former(uint8_t a, uint8_t b, uint32_t offsets, int32_t o, uint32_t scale) {
  const DOps8 v(a, b, (offsets >> 16) & 0xFF, offsets & 0xFF);
  const DScale sc(scale);
  const int32_t P = dq15(v.N, sc.m);
  const int32_t R = dq15(P, drecip(static_cast<uint32_t>(v.D)));
  return dfinish8(v, R, v.kd - v.kn - (12 - sc.e), o);
}
uint16_t divide_u16_former(uint16_t a, uint16_t b, uint32_t offsets, int32_t o, uint32_t scale) {
  const DOps16 v(a, b, static_cast<int32_t>(offsets >> 16), static_cast<int32_t>(offsets & 0xFFFF));
  const DScale sc(scale);
  const uint32_t P = std::min<uint32_t>(65535, (v.N * static_cast<uint32_t>(sc.m) + 16384) >> 15);
  const uint32_t R = P * static_cast<uint32_t>(drecip(v.D));
  const int32_t t = v.kd - v.kn - (13 - sc.e);
  // A zero divisor leaves D at 0, since only zero normalises to it. The second test catches a t
  // that would push R past 32 bits. Both results go to the end of the range chosen by the sign and
  // ignore the output offset.
  if (v.D == 0 || t > dclz32(R)) return v.negative ? 0 : 65535;
  return dsigned_out16(v.negative, dmagnitude16(R, t), o);
}
uint8_t floor_divide_u8_former(uint8_t a, uint8_t b, uint32_t offsets, int32_t o, uint32_t scale1, uint32_t scale2) {
  const DOps8 v(a, b, (offsets >> 16) & 0xFF, offsets & 0xFF);
  const DScale s1(scale1), s2(scale2);
  const int32_t P0 = dq15(v.N, drecip(static_cast<uint32_t>(v.D)));
  const int32_t P1 = dq15(P0, s1.m);
  // s is the number of fraction bits in P1. For 22 / 4 at a scale of one, P1 is 5632 and s is 10;
  // dropping those bits leaves 5120, which is 5. For -22 the arithmetic shift takes -5.5 to -6, so
  // this is a floor on both sides.
  const int32_t s = 13 - v.kd + v.kn - s1.e;
  int32_t F = P1;
  if (s >= 0) {
    const int32_t c = std::min(15, s);
    F = (P1 >> c) * (1 << c);
  }
  const int32_t P2 = dq15(F, s2.m);
  // In the normal case t equals s2.e + 1 - s. From s = 15 on only the sign of P1 is left and F is
  // 0 or -32768, so t stays at its value for s = 15. With the true s, a quotient of -1 would
  // shrink further.
  const int32_t t = s < 15 ? v.kd - v.kn - (12 - s1.e - s2.e) : s2.e - 14;
  return dfinish8(v, P2, t, o);
}
uint16_t floor_divide_u16_former(uint16_t a, uint16_t b, uint32_t offsets, int32_t o, uint32_t scale1,
                                 uint32_t scale2) {
  const DOps16 v(a, b, static_cast<int32_t>(offsets >> 16), static_cast<int32_t>(offsets & 0xFFFF));
  const DScale s1(scale1), s2(scale2);
  const int32_t gs = s2.e - 15;
  // One whole quotient step in output units, m * 2^(e - 15) of the second scale, cut to 16 bits.
  // Counts of 32 or more are sorted out first because the shifts would be undefined.
  const uint32_t g = (gs >= 0 ? (gs >= 32 ? 0u : static_cast<uint32_t>(s2.m) << gs)
                              : (-gs >= 32 ? 0u : static_cast<uint32_t>(s2.m) >> -gs)) & 0xFFFF;
  const uint32_t P = std::min<uint32_t>(65535, (v.N * static_cast<uint32_t>(s1.m)) >> 15);
  const uint32_t R = P * static_cast<uint32_t>(drecip(v.D));
  const int32_t s = 28 - v.kd + v.kn - s1.e;
  // Clears the s fraction bits of R. For 22 / 4 at a scale of one, R is 11264 * 16384 and s is 25,
  // so 5.5 becomes 5. A negative s means there is no fraction to clear.
  const uint32_t F = s < 0 ? R : s > 31 ? 0u : (R >> s) << s;
  const uint32_t Fr = static_cast<uint32_t>(d16u(static_cast<int64_t>((uint64_t{F} + 16384) >> 15)));
  // The fraction is judged after both values are rounded to 16 bits, so a remainder too small to
  // show there does not count as one.
  const bool fraction = static_cast<uint32_t>(d16u(static_cast<int64_t>((uint64_t{R} + 16384) >> 15))) != Fr;
  const uint32_t R2 = Fr * static_cast<uint32_t>(s2.m);
  const int32_t t = v.kd - v.kn - (13 - s1.e - s2.e);
  if (v.D == 0 || t > dclz32(R2)) return v.negative ? 0 : 65535;
  uint32_t q = dmagnitude16(R2, t);
  // The magnitude was rounded toward zero, so a negative quotient with a fraction needs one more
  // step to be a floor: 5 becomes 6, and -5.5 ends at -6.
  if (v.negative && fraction) q = static_cast<uint32_t>(d16u(int64_t{q} + g));
  return dsigned_out16(v.negative, q, o);
}

// The butterfly's former 16-bit clamp, and the GELU steps.
uint16_t fbits16(int32_t v) { return static_cast<uint16_t>(std::clamp<int32_t>(v, -32768, 32767)); }

// Cubic coefficients for gelu_former, one column per segment and the highest power first. kFC2 is
// subtracted in the evaluation while the others are added, so its entries hold the opposite sign.
constexpr int32_t kFC3[4] = {-19971, 19199, 0x0328, 0x0008};
constexpr int32_t kFC2[4] = {0x2A4A, 0xD9B9, 0x0D84, 0x002C};
constexpr int32_t kFC1[4] = {0x4A2E, 0x6B91, 0x09AB, 0x002A};
constexpr int32_t kFC0[4] = {0x022B, 0x0001, 0x0FDD, 0x121E};
// A negative count shifts left, by 31 at most. gapply passes a product of two 16-bit values, which
// is below 2^32, so the result stays below 2^63.
int64_t gshr(int64_t v, int32_t s) { return s >= 0 ? v >> std::min(s, 63) : v << std::min(-s, 31); }
int64_t ground_shift(int64_t v, int32_t s) { return s <= 0 ? v : s > 62 ? 0 : (v + (int64_t{1} << (s - 1))) >> s; }
int64_t gapply(int64_t v, uint32_t w, int32_t extra) {
  // The word holds a multiplier in its low half, the rounded right shift s1 above it and a left
  // shift s2 in the top byte. w = 0x8000 returns v unchanged; with extra = 1 it takes 100 to 50.
  const int64_t m = w & 0xFFFF;
  const int32_t s1 = static_cast<int32_t>((w >> 16) & 0xFF), s2 = static_cast<int32_t>(w >> 24);
  return f16u(ground_shift(gshr(v * m, 15 - s2), s1 + extra));
}
// Works on the distance d from in_off. z, the scaled distance, feeds the cubic, with its top two
// bits choosing the segment. phi is a weight in which 4096 is one, and it multiplies d itself, not
// z. At x equal to in_off both d and y are 0, and the result is out_off clamped to 16 bits.
uint16_t gelu_former(int32_t x, uint32_t w1, uint32_t w2, int32_t in_off, int32_t out_off) {
  const bool negative = x < in_off;
  const int64_t d = negative ? in_off - x : x - in_off;
  const int64_t z = gapply(d, w2, 1);
  const int32_t seg = static_cast<int32_t>(z >> 14);
  int64_t p = kFC3[seg];
  p = f16((p * z - int64_t{kFC2[seg]} * 32768) >> 16);
  p = f16((p * z + int64_t{kFC1[seg]} * 32768) >> 16);
  p = f16((p * z + int64_t{kFC0[seg]} * 32768) >> 16);
  p = f16(p - 277);
  // The two sides mirror around 2048, which is one half. Only the negative side can fall below
  // zero for a large p, and there it is clamped, so the output settles at out_off.
  const int64_t phi = negative ? f16u(2048 - p) : 2048 + p;
  const int64_t g = f16u((d * phi + 2048) >> 12);
  const int64_t y = gapply(g, w1, 0);
  return static_cast<uint16_t>(negative ? f16u(out_off - y) : f16u(out_off + y));
}

// ---- Inputs ------------------------------------------------------------------------

uint32_t seed_from_env() {
  const char* s = std::getenv("ZP_FUZZ_SEED");
  // Base 0 accepts decimal and 0x-prefixed seeds. Without the variable the seed is fixed, so a
  // plain run repeats the same data.
  return s ? static_cast<uint32_t>(std::strtoul(s, nullptr, 0)) : 20261230u;
}
int iterations_from_env(int fallback) {
  const char* s = std::getenv("ZP_FUZZ_ITERATIONS");
  // atoi gives 0 for text that isn't a number, and the lower bound turns that into one round, so
  // the tests never pass without comparing something.
  return s ? std::max(1, std::atoi(s)) : fallback;
}

// A 32-bit word: random, or one of the boundary values.
uint32_t word(std::mt19937& rng) {
  static const uint32_t kEdges[] = {0u, 1u, 2u, 0x7FFFu, 0x8000u, 0xFFFFu, 0x10000u, 0x7FFFFFFFu, 0x80000000u,
                                    0xFFFFFFFFu, 0x00FF0000u, 0x1F000000u, 0xFF7FFFFFu};
  return rng() % 3 == 0 ? kEdges[rng() % std::size(kEdges)] : static_cast<uint32_t>(rng());
}
// A 16-bit code biased toward both ends and the middle.
uint16_t code16(std::mt19937& rng) {
  static const uint16_t kEdges[] = {0, 1, 0x7FFF, 0x8000, 0x8001, 0xFFFE, 0xFFFF};
  return rng() % 4 == 0 ? kEdges[rng() % std::size(kEdges)] : static_cast<uint16_t>(rng());
}
uint8_t code8(std::mt19937& rng) {
  static const uint8_t kEdges[] = {0, 1, 127, 128, 254, 255};
  return rng() % 4 == 0 ? kEdges[rng() % std::size(kEdges)] : static_cast<uint8_t>(rng());
}
int32_t small_shift(std::mt19937& rng) {
  // The listed counts sit where the models change branch: fshl32 returns 0 from 32 on and frshift
  // keeps only the sign from 63.
  static const int32_t kEdges[] = {0, 1, 15, 16, 31, 32, 62, 63};
  return rng() % 3 == 0 ? kEdges[rng() % std::size(kEdges)] : static_cast<int32_t>(rng() % 20);
}

// Builds the pointer table the block kernels take. The pointers lead into v, so v must not be
// resized while they are in use, and its size should be a whole number of blocks.
template <typename T>
std::vector<T*> blocks_of(std::vector<T>& v, size_t per_block) {
  std::vector<T*> p;
  for (size_t i = 0; i < v.size(); i += per_block) p.push_back(v.data() + i);
  return p;
}
template <typename T>
std::vector<const T*> const_blocks_of(std::vector<T>& v, size_t per_block) {
  std::vector<const T*> p;
  for (size_t i = 0; i < v.size(); i += per_block) p.push_back(v.data() + i);
  return p;
}

// ---- Tests -------------------------------------------------------------------------

TEST(SaturationFormsActivations, EqualTheFormerScalarForms) {
  std::mt19937 rng(seed_from_env());
  const int rounds = iterations_from_env(60);
  for (int it = 0; it < rounds; ++it) {
    SCOPED_TRACE("round " + std::to_string(it));
    // Hard swish, flat, with a tail.
    {
      const int32_t n = 1 + static_cast<int32_t>(rng() % 700);
      std::vector<uint16_t> in(n), out(n + 1, 0xA5A5);
      for (auto& x : in) x = code16(rng);
      const int32_t z = code16(rng), o = static_cast<int32_t>(word(rng));
      const uint32_t mo = word(rng), mg = word(rng);
      sarn_hardswish_flat_u16(in.data(), out.data(), n, z, o, mo, mg);
      for (int32_t i = 0; i < n; ++i)
        ASSERT_EQ(out[i], hardswish_former(in[i], z, o, mo, mg)) << "hard swish " << i << " z " << z << " o " << o;
      ASSERT_EQ(out[n], 0xA5A5);
    }
    // PReLU 8-bit, two chunks of slopes over three positions.
    {
      const int32_t nspatial = 3, nd32 = 2;
      std::vector<uint8_t> in(2048 * nspatial * nd32), out(in.size());
      for (auto& x : in) x = code8(rng);
      std::vector<uint8_t> slopes(32 * nd32);
      for (auto& x : slopes) x = code8(rng);
      // The mask keeps each of the two shifts within 0 to 63, so both the usual range and the
      // counts of 32 and more are drawn.
      const uint32_t zeros = word(rng), shifts = word(rng) & 0x003F003F;
      const int32_t mn = static_cast<int32_t>(word(rng)), mp = static_cast<int32_t>(word(rng));
      auto ip = const_blocks_of(in, 2048);
      auto op = blocks_of(out, 2048);
      sarn_prelu_u8(op.data(), ip.data(), slopes.data(), nspatial, nd32, zeros, mn, mp, shifts);
      for (int32_t c = 0; c < nd32; ++c)
        for (int32_t i = 0; i < nspatial; ++i)
          for (uint32_t j = 0; j < 2048; ++j) {
            // Blocks are ordered by position first and chunk second, while the slopes are indexed
            // by chunk and lane. Swapping the two indices here would compare against another
            // channel's slope.
            const size_t at = 2048 * size_t(i * nd32 + c) + j;
            ASSERT_EQ(out[at], prelu_former(in[at], slopes[32 * c + j % 32], zeros, mn, mp, shifts)) << "prelu " << at;
          }
      // The scaled form.
      std::vector<int16_t> mneg(32 * nd32);
      for (auto& x : mneg) x = static_cast<int16_t>(code16(rng));
      const uint32_t packed = word(rng);
      const int32_t s = small_shift(rng);
      sarn_prelu_u8_scaled(op.data(), ip.data(), mneg.data(), nspatial, nd32, packed, mp, s);
      for (int32_t c = 0; c < nd32; ++c)
        for (int32_t i = 0; i < nspatial; ++i)
          for (uint32_t j = 0; j < 2048; ++j) {
            const size_t at = 2048 * size_t(i * nd32 + c) + j;
            ASSERT_EQ(out[at], prelu_scaled_former(in[at], mneg[32 * c + j % 32], packed, mp, s)) << "scaled " << at;
          }
    }
    // PReLU 16-bit pairs, a depth with a partial chunk.
    {
      const int32_t depth = 1 + static_cast<int32_t>(rng() % 64), chunks = (depth + 31) / 32, nspatial = 2;
      std::vector<uint16_t> in(1024 * size_t(chunks * nspatial)), out(in.size());
      for (auto& x : in) x = code16(rng);
      std::vector<uint16_t> params(64 * chunks);
      for (auto& x : params) x = code16(rng);
      const int32_t s = small_shift(rng), z = static_cast<int32_t>(code16(rng)), o = static_cast<int32_t>(word(rng));
      auto ip = const_blocks_of(in, 1024);
      auto op = blocks_of(out, 1024);
      prelu_h_111d(op.data(), ip.data(), params.data(), s, depth, nspatial, z, o, chunks, chunks);
      for (int32_t c = 0; c < chunks; ++c)
        for (int32_t i = 0; i < nspatial; ++i)
          for (uint32_t e = 0; e < 1024; ++e) {
            const size_t at = 1024 * size_t(c + i * chunks) + e;
            // Elements lie in pairs, two neighbours to a channel, and the parameters alternate
            // positive and negative per channel. Elements 2 and 3 both use channel 1, which reads
            // params 2 and 3 of the chunk.
            const uint32_t ch = (e % 64) >> 1;
            ASSERT_EQ(out[at], prelu_h_former(in[at], params[64 * c + 2 * ch], params[64 * c + 2 * ch + 1], s, z, o))
                << "prelu 16 " << at;
          }
    }
    // Linear clip, flat, with a tail.
    {
      const int32_t n = 1 + static_cast<int32_t>(rng() % 500);
      std::vector<uint16_t> in(n);
      std::vector<uint8_t> out(n + 1, 0x5A);
      for (auto& x : in) x = code16(rng);
      const int32_t m = static_cast<int32_t>(word(rng)), s = small_shift(rng), off = static_cast<int32_t>(word(rng));
      const uint32_t clip = word(rng);
      linearclip_u16tou8_flat(out.data(), in.data(), m, s, off, clip, n);
      for (int32_t i = 0; i < n; ++i) ASSERT_EQ(out[i], linearclip_former(in[i], m, s, off, clip)) << "clip " << i;
      ASSERT_EQ(out[n], 0x5A);
    }
    // Swish on croutons and the scalar swish.
    {
      const int32_t nblocks = 2, height = static_cast<int32_t>(rng() % 10);
      std::vector<uint16_t> in(1024 * nblocks), out(in.size());
      for (auto& x : in) x = code16(rng);
      const int32_t z = code16(rng), m_in = static_cast<int32_t>(word(rng) & 0xFFFF), s_in = small_shift(rng);
      const int32_t bias = static_cast<int32_t>(word(rng)), m_out = static_cast<int32_t>(word(rng));
      const int32_t o = static_cast<int32_t>(word(rng));
      auto ip = const_blocks_of(in, 1024);
      auto op = blocks_of(out, 1024);
      swish_u16_crouton(op.data(), ip.data(), sarn_swish_sigmoid_table, nblocks, height, z, m_in, s_in, bias, m_out,
                        o);
      // The kernel's row count becomes two 64-element vectors per row, held between 3 and 16:
      // height 0 gives 192 elements, 5 gives 640 and 9 gives the full 1024. Elements past that are
      // not compared.
      const int32_t elems = std::max(3, std::min(16, 2 * std::max(height, 0))) * 64;
      for (int32_t b = 0; b < nblocks; ++b)
        for (int32_t e = 0; e < elems; ++e)
          ASSERT_EQ(out[1024 * b + e],
                    swish_former(in[1024 * b + e], sarn_swish_sigmoid_table, z, m_in, s_in, bias, m_out, o))
              << "swish " << b << " " << e;
      const int32_t n = 1 + static_cast<int32_t>(rng() % 300);
      std::vector<uint16_t> flat_out(n + 1, 0x1234);
      const uint32_t m_exp = word(rng), mo = word(rng);
      const int32_t s = static_cast<int32_t>(word(rng));
      swish16b_h(flat_out.data(), in.data(), n, m_exp, z, mo, o, s);
      for (int32_t i = 0; i < n; ++i)
        ASSERT_EQ(flat_out[i], swish16b_former(in[i], m_exp, z, mo, o, s)) << "scalar swish " << i;
      ASSERT_EQ(flat_out[n], 0x1234);
    }
  }
}

// Two full-scale negative operands: (-2^31)(-2^31) in the Q31 multiply is
// +1 at full scale, saturated to the top, so a negative difference with a
// slope of one, shifted to -2^31, times a multiplier of -2^31 gives 255. The
// former form wrapped 2ab to -2^63 and gave the low end, 0.
TEST(SaturationFormsActivations, FullScaleNegativeProductsSaturateAtTheTop) {
  std::vector<uint8_t> in(2048, 99), out(2048, 0xEE);
  in[7] = 101;  // d = +1 on the positive side for comparison: 1 << 31 wraps to -2^31 too
  const uint8_t* ip[] = {in.data()};
  uint8_t* op[] = {out.data()};
  std::vector<uint8_t> slopes(32, 1);                // a = slope - 0 = 1
  const uint32_t zeros = 100u | 0u << 8 | 0u << 16;   // z 100, slope zero 0, output offset 0
  // Both halves of the last word are 31, so either side shifts to -2^31. The product then
  // saturates in turn to 2^31 - 1, 32767 and 255.
  sarn_prelu_u8(op, ip, slopes.data(), 1, 1, zeros, INT32_MIN, INT32_MIN, 31u | 31u << 16);
  EXPECT_EQ(out[0], 255);  // d = -1: (-1 << 31) times -2^31
  EXPECT_EQ(out[7], 255);  // d = +1: (1 << 31) wraps to -2^31 as well
  EXPECT_EQ(out[2047], 255);
}

TEST(SaturationFormsDivision, EqualTheFormerScalarForms) {
  // Each test adds its own number to the seed, so the three draw different data from one
  // environment value.
  std::mt19937 rng(seed_from_env() + 1);
  const int rounds = iterations_from_env(60);
  // Scale words: a multiplier with bit 14 set and a signed exponent, random or
  // at the ends the kernels' shifts reach.
  auto scale = [&]() {
    static const int16_t kE[] = {-40, -16, -15, -1, 0, 1, 2, 12, 13, 15, 16, 31, 40};
    const uint32_t m = 0x4000 | (word(rng) & 0x3FFF);
    const int16_t e = rng() % 2 ? kE[rng() % std::size(kE)] : static_cast<int16_t>(int32_t(rng() % 33) - 16);
    return m | uint32_t(uint16_t(e)) << 16;
  };
  for (int it = 0; it < rounds; ++it) {
    SCOPED_TRACE("round " + std::to_string(it));
    const int32_t n = 1 + static_cast<int32_t>(rng() % 400);
    // The kernels write ceil(n / 128) whole vectors: room for them plus one
    // canary vector.
    const size_t room8 = (size_t(n) + 127) / 128 * 128, room16 = (size_t(n) + 127) / 128 * 64;
    // n counts bytes for both widths, so the 16-bit buffers hold half as many elements: n = 200
    // makes room for 256 bytes or 128 halfwords. The inputs are filled to the same rounded size
    // because whole vectors are read and compared.
    std::vector<uint8_t> a8(room8), b8(room8), o8(room8 + 128, 0xC3);
    std::vector<uint16_t> a16(room16), b16(room16), o16(room16 + 64, 0xC3C3);
    for (auto& x : a8) x = code8(rng);
    for (auto& x : b8) x = code8(rng);
    for (auto& x : a16) x = code16(rng);
    for (auto& x : b16) x = code16(rng);
    const uint32_t off8 = word(rng) & 0x00FF00FF, off16 = word(rng);
    const int32_t o = rng() % 3 == 0 ? static_cast<int32_t>(word(rng)) : static_cast<int32_t>(rng() % 65536);
    const uint32_t s1 = scale(), s2 = scale();
    sarn_divide_u8(o8.data(), a8.data(), b8.data(), n, off8, o, s1);
    for (size_t i = 0; i < room8; ++i) ASSERT_EQ(o8[i], divide_u8_former(a8[i], b8[i], off8, o, s1)) << "u8 " << i;
    ASSERT_EQ(o8[room8], 0xC3);
    sarn_floor_divide_u8(o8.data(), a8.data(), b8.data(), n, off8, o, s1, s2);
    for (size_t i = 0; i < room8; ++i)
      ASSERT_EQ(o8[i], floor_divide_u8_former(a8[i], b8[i], off8, o, s1, s2)) << "floor u8 " << i;
    sarn_divide_u16(o16.data(), a16.data(), b16.data(), n, off16, o, s1);
    for (size_t i = 0; i < room16; ++i)
      ASSERT_EQ(o16[i], divide_u16_former(a16[i], b16[i], off16, o, s1)) << "u16 " << i;
    ASSERT_EQ(o16[room16], 0xC3C3);
    sarn_floor_divide_u16(o16.data(), a16.data(), b16.data(), n, off16, o, s1, s2);
    for (size_t i = 0; i < room16; ++i)
      ASSERT_EQ(o16[i], floor_divide_u16_former(a16[i], b16[i], off16, o, s1, s2)) << "floor u16 " << i;
  }
}

TEST(SaturationFormsLookup, ButterflyAndGeluEqualTheFormerScalarForms) {
  std::mt19937 rng(seed_from_env() + 2);
  const int rounds = iterations_from_env(40);
  for (int it = 0; it < rounds; ++it) {
    SCOPED_TRACE("round " + std::to_string(it));
    // One group of four blocks, every vector: sums that pass both 16-bit ends.
    {
      std::vector<uint16_t> v(4 * 1024);
      for (auto& x : v) x = code16(rng);
      // The transform works in place, so the inputs have to be copied before the call.
      const std::vector<uint16_t> before = v;
      auto cur = blocks_of(v, 1024);
      const int32_t in_offset = static_cast<int32_t>(code16(rng));
      fast_walsh_hadamard_transform_mixprec_inter_4_crt_inplace_impl_qu16_q16(cur.data(), 1, 1, 16, 4, in_offset);
      const uint16_t off = static_cast<uint16_t>(in_offset);
      for (uint32_t e = 0; e < 1024; ++e) {
        // The offset is subtracted modulo 2^16 and the result read as signed, so codes far from
        // the offset wrap instead of saturating.
        const int32_t a0 = static_cast<int16_t>(static_cast<uint16_t>(before[e] - off));
        const int32_t a1 = static_cast<int16_t>(static_cast<uint16_t>(before[1024 + e] - off));
        const int32_t a2 = static_cast<int16_t>(static_cast<uint16_t>(before[2048 + e] - off));
        const int32_t a3 = static_cast<int16_t>(static_cast<uint16_t>(before[3072 + e] - off));
        // The first stage halves its sums and differences and so stays within 16 bits; sums round
        // up and differences down, so 3 and 0 give 2 and 1. The second stage does not halve, and
        // 32767 + 32767 needs the clamp in fbits16.
        const int32_t u = (a0 + a1 + 1) >> 1, w0 = (a0 - a1) >> 1;
        const int32_t w = (a2 + a3 + 1) >> 1, z = (a2 - a3) >> 1;
        ASSERT_EQ(v[e], fbits16(u + w)) << e;
        ASSERT_EQ(v[1024 + e], fbits16(w0 + z)) << e;
        ASSERT_EQ(v[2048 + e], fbits16(u - w)) << e;
        ASSERT_EQ(v[3072 + e], fbits16(w0 - z)) << e;
      }
    }
    // GELU over two blocks with a row count that clips to 3..16 vectors.
    {
      const int32_t nblocks = 2, rows = static_cast<int32_t>(rng() % 11) - 1;
      std::vector<uint16_t> in(1024 * nblocks), out(in.size(), 0x7777);
      for (auto& x : in) x = code16(rng);
      const uint32_t w1 = word(rng), w2 = word(rng);
      const int32_t in_off = code16(rng), out_off = static_cast<int32_t>(word(rng));
      auto ip = const_blocks_of(in, 1024);
      auto op = blocks_of(out, 1024);
      gelu_u16_crouton(op.data(), ip.data(), nblocks, rows, w1, w2, in_off, out_off);
      const int32_t vectors = std::clamp(2 * std::clamp(rows, 0, 8), 3, 16);
      for (int32_t b = 0; b < nblocks; ++b)
        for (int32_t e = 0; e < 1024; ++e) {
          // Elements past the processed vectors must still hold the fill value, so a kernel that
          // wrote whole blocks regardless of rows would fail here.
          const uint16_t want = e < vectors * 64 ? gelu_former(in[1024 * b + e], w1, w2, in_off, out_off) : 0x7777;
          ASSERT_EQ(out[1024 * b + e], want) << b << " " << e;
        }
    }
  }
}

}  // namespace
}  // namespace saturation_forms_test
