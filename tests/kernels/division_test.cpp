/*
 * Checks quantized u8 and u16 division, their floor forms and 32-bit integer division against
 * scalar models that repeat the arithmetic step by step. The quantized models subtract the operand
 * offsets, normalize, multiply by a table-driven reciprocal and the scale words, then shift,
 * saturate and add the output offset. They carry the reciprocal's approximation error too, so
 * kernels must equal the models bit for bit, while separate tests bound the distance from the true
 * quotient. Counts given to the quantized kernels are bytes and output comes in whole 128-byte
 * vectors, so buffers must have room past the count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "division_kernels.h"
#include "tests/kernels/canary.h"

namespace division_test {
namespace {

using kernels_test::CanaryBuffer;

// ---- A scalar model of the steps, written out with 64-bit arithmetic ---------

int64_t clampv(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }
int64_t s16(int64_t v) { return clampv(v, -32768, 32767); }
int64_t u16s(int64_t v) { return clampv(v, 0, 65535); }
// Rounded doubling product of two Q15 values: 25600 times 0x4000, which stands for one half, gives
// 12800. The clamp matters for -32768 times -32768, where 32768 does not fit and becomes 32767.
int64_t q15m(int64_t a, int64_t b) { return s16((2 * a * b + 0x8000) >> 16); }
// The left shift is written as a multiplication because v may be negative. The right shift floors:
// v = -3 with t = -1 gives -2.
int64_t shv(int64_t v, int64_t t) { return t >= 0 ? v * (int64_t(1) << t) : v >> -t; }

// Normalization amount of a signed 16-bit value: shift left while the two top
// bits agree.
int redundant16(int64_t v) {
  // 7 gives 12, since 7 << 12 = 0x7000 is the first shift at which bit 14 differs from bit 15.
  // Zero has no such shift and stops at the limit of 15.
  int k = 0;
  int64_t x = v;
  while (k < 15 && ((x >> 14) & 1) == ((x >> 15) & 1)) {
    x = int16_t(uint16_t(x << 1));
    ++k;
  }
  return k;
}
// Ranges from -1, for a value with bit 15 set, to 15 for zero. With -1 the caller's shv halves the
// value, so a full 16-bit magnitude still fits 15 bits.
int lz16_minus1(uint32_t v) {
  int z = 0;
  while (z < 16 && !(v & (0x8000u >> z))) ++z;
  return z - 1;
}
// Looks at the low 32 bits alone. Zero gives 32, which is why the 16-bit models accept a shift of
// 32 on a zero product.
int lz32(uint64_t v) {
  int z = 0;
  while (z < 32 && !(v & (uint64_t(0x80000000u) >> z))) ++z;
  return z;
}

// Approximates 2^28 / D for a normalized D in 0x4000..0x7FFF by a quadratic c0 x^2 - c1 x + c2 in
// Horner form. Taking 4 D modulo 2^16 drops the leading one, and the top two bits of x select one
// of four coefficient rows. D = 0x6000 gives x = 32768 and row 2, then r = -9204 and finally
// 10925, where the exact value is 10922.67.
int64_t model_recip(int64_t D) {
  static const int64_t c[4][3] = {{0x2E12, 0x7D56, 0x8001}, {0x199B, 0x6AB6, 0x7DE8}, {0x0F69, 0x5751, 0x794E},
                                  {0x09E2, 0x472E, 0x736C}};
  const int64_t x = (4 * D) % 65536, s = x >> 14;
  int64_t r = c[s][0];
  r = s16((r * x - c[s][1] * 32768) >> 16);
  return s16((r * x + c[s][2] * 32768) >> 16);
}

// The 8-bit operands after offset removal. The denominator is made non-negative and its sign moves
// to n, so the reciprocal sees positive input only and n keeps the sign of the quotient. D and N
// are d and n shifted left by kd and kn.
struct M8 {
  int64_t d, n, kd, D, kn, N;
  M8(int a, int b, int ao, int bo) {
    d = std::abs(b - bo);
    n = (b < bo) ? -(a - ao) : (a - ao);
    kd = redundant16(d);
    D = d << kd;
    kn = redundant16(n);
    N = int16_t(uint16_t(n * (1 << kn)));
  }
  // R shifted by t is twice the quotient, so adding 2 * o and then (x + 1) >> 1 rounds halves
  // upward: -3 for -1.5 at offset 128 gives (253 + 1) >> 1 = 127. A zero denominator, or a shift
  // past the spare sign bits of R, saturates by the sign of n, with 0/0 counted as positive.
  int finish(int64_t R, int64_t t, int o) const {
    int64_t res;
    if (d == 0 || t > redundant16(R))
      res = n >= 0 ? 32767 : -32768;
    else if (t < -15)
      res = 0;
    else
      res = shv(R, t);
    return int(clampv((s16(res + 2 * o) + 1) >> 1, 0, 255));
  }
};

int me(uint32_t w) { return int16_t(w >> 16); }
int mm(uint32_t w) { return int(w & 0xFFFF); }

// 200/7 with factor 1: N = 25600 and D = 28672, the scaling gives 12800, the reciprocal is 9363
// and R is 3657. The shift is 12 - 7 - 11 = -6, so the doubled quotient is 57 and the result 29.
int model_div8(int a, int b, int ao, int bo, int o, uint32_t sc) {
  M8 v(a, b, ao, bo);
  const int64_t R = q15m(q15m(v.N, mm(sc)), model_recip(v.D));
  return v.finish(R, v.kd - v.kn - (12 - me(sc)), o);
}

// Here the reciprocal comes before the scale, because the floor must be taken on the scaled
// quotient P1; w2 rescales the floored value afterwards. For 200/7 with unit factors P1 = 3658
// with s = 7 fraction bits, F = 28 * 128 = 3584, P2 = 1792, and a shift by -5 gives 56, which is
// twice 28.
int model_floor8(int a, int b, int ao, int bo, int o, uint32_t w1, uint32_t w2) {
  M8 v(a, b, ao, bo);
  const int64_t P1 = q15m(q15m(v.N, model_recip(v.D)), mm(w1));
  const int64_t s = 13 - v.kd + v.kn - me(w1);
  // s counts the fraction bits of P1. A negative s means there is no fraction to remove. From 15
  // up nothing but fraction is left, so the floor is 0 or -1, and -1 is held as -32768 with 15
  // fraction bits.
  int64_t F;
  if (s < 0)
    F = P1;
  else if (s >= 15)
    F = P1 >= 0 ? 0 : -32768;
  else
    F = (P1 >> s) * (int64_t(1) << s);
  const int64_t P2 = q15m(F, mm(w2));
  // The second form goes with the fixed 15 fraction bits chosen for s >= 15. With w2 = kOne, F =
  // -32768 gives P2 = -16384 and t = -13, so the doubled quotient is -2 as needed for -1.
  const int64_t t = s < 15 ? v.kd - v.kn - (12 - me(w1) - me(w2)) : me(w2) - 14;
  return v.finish(P2, t, o);
}

// The 16-bit form keeps magnitudes and the sign apart, because a difference can need all 16 bits
// plus a sign. A magnitude from 0x8000 up has a count of -1 and loses its lowest bit: 60000
// becomes N = 30000.
struct M16 {
  int64_t d, n, kd, kn, D, N;
  bool neg;
  M16(int a, int b, int ao, int bo) {
    d = std::abs(b - bo);
    n = std::abs(a - ao);
    neg = (b < bo) != (a < ao);
    kd = lz16_minus1(uint32_t(d));
    kn = lz16_minus1(uint32_t(n));
    D = shv(d, kd) % 0x8000;
    N = shv(n, kn) % 0x8000;
  }
  // Rounds the magnitude to nearest with halves up, so that after the sign is applied in out()
  // halves go away from zero. Shifts below -31 give 0 directly.
  int64_t mag(int64_t R, int64_t t) const { return t < -31 ? 0 : u16s((shv(R, t) + 16384) >> 15); }
  int out(int64_t q, int o) const { return int(neg ? u16s(o - q) : u16s(o + q)); }
};

// 60000/3 with factor 1: N = 30000, D = 0x6000, P = 15000, R = 15000 * 10925 = 163875000 and t =
// 2. That rounds to 20004, not 20000, which is the reciprocal's error carried through.
int model_div16(int a, int b, int ao, int bo, int o, uint32_t sc) {
  M16 v(a, b, ao, bo);
  const int64_t P = std::min<int64_t>(65535, (v.N * mm(sc) + 16384) >> 15);
  const int64_t R = (P * model_recip(v.D)) & 0xFFFFFFFF;
  const int64_t t = v.kd - v.kn - (13 - me(sc));
  if (v.D == 0 || t > lz32(uint64_t(R))) return v.neg ? 0 : 65535;
  return v.out(v.mag(R, t), o);
}

// Floors the magnitude and then corrects negative quotients. For (-3)/2 with unit factors R holds
// 1.5 with s = 27 fraction bits, F holds 1, and the two differ after rounding to halfwords, so
// frac is set. The magnitude 1 then grows by g = 16384 >> 14 = 1, and an output offset of 1000
// gives 998.
int model_floor16(int a, int b, int ao, int bo, int o, uint32_t w1, uint32_t w2) {
  M16 v(a, b, ao, bo);
  const int64_t P = std::min<int64_t>(65535, (v.N * mm(w1)) >> 15);
  const int64_t R = (P * model_recip(v.D)) & 0xFFFFFFFF;
  const int64_t s = 28 - v.kd + v.kn - me(w1);
  const int64_t F = s < 0 ? R : s > 31 ? 0 : (R >> s) << s;
  const bool frac = u16s((R + 16384) >> 15) != u16s((F + 16384) >> 15);
  const int64_t R2 = (u16s((F + 16384) >> 15) * mm(w2)) & 0xFFFFFFFF;
  const int64_t t = v.kd - v.kn - (13 - me(w1) - me(w2));
  if (v.D == 0 || t > lz32(uint64_t(R2))) return v.neg ? 0 : 65535;
  int64_t q = v.mag(R2, t);
  if (v.neg && frac) {
    // g is one unit of the floored quotient expressed in output steps, m * 2^(e - 15) of w2, cut
    // to 16 bits. The tests against 40 keep the shift counts within the width of the type.
    const int64_t gs = me(w2) - 15;
    const int64_t g = (gs >= 0 ? (gs > 40 ? 0 : int64_t(mm(w2)) << gs) : (-gs > 40 ? 0 : mm(w2) >> -gs)) % 65536;
    q = u16s(q + g);
  }
  return v.out(q, o);
}

uint32_t fbits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
uint32_t word(float factor) { return sarn::division_scale_word(fbits(factor)); }
// The exponent passes through int16_t and uint16_t so that a negative one fills just the high half
// and leaves the mantissa alone.
uint32_t word_me(int m, int e) { return uint32_t(m) | uint32_t(uint16_t(int16_t(e))) << 16; }
uint32_t offs(int a_off, int b_off) { return uint32_t(a_off) << 16 | uint32_t(b_off); }

const uint32_t kOne = 0x00014000;  // factor 1: m = 0x4000, e = 1

// ---- The reciprocal and the scale word ----------------------------------------

TEST(Divide, ReciprocalPointsAndAccuracy) {
  EXPECT_EQ(sarn::divide_reciprocal(0x4000), 16384);
  EXPECT_EQ(sarn::divide_reciprocal(0x6000), 10925);
  for (uint32_t D = 0x4000; D <= 0x7FFF; ++D) {
    const int32_t r = sarn::divide_reciprocal(D);
    ASSERT_EQ(r, model_recip(D)) << D;
    // 268435456 is 2^28, so r * D / 2^28 would be 1 for a perfect reciprocal.
    ASSERT_LT(std::fabs(r * double(D) / 268435456.0 - 1.0), 6e-4) << D;
  }
}

TEST(Divide, ScaleWordOfAFactor) {
  EXPECT_EQ(word(1.0f), kOne);
  EXPECT_EQ(word(0.5f), 0x00004000u);
  EXPECT_EQ(word(0.75f), 0x00006000u);
  // The top 14 mantissa bits, rounded: 1.99999 rounds up into the next exponent.
  EXPECT_EQ(word(1.9999999f), 0x00024000u);
  // A mantissa of 0x4000 stands for one half, so 2^-10 needs the exponent -9.
  EXPECT_EQ(word(1.0f / 1024), word_me(0x4000, -9));
}

// ---- Known results, as one table ------------------------------------------

enum class K { Div8, Floor8, Div16, Floor16 };
struct Case {
  K k;
  int a, b, a_off, b_off, o;
  int expect;
  const char* what;
};

// Returns element 0 of a call on zeroed inputs. The count is in bytes, hence 1 for the 8-bit
// kernels and 2 for the 16-bit ones. The plain divisions take w1 alone, and w2 matters just to the
// floors.
int run_one(K k, int a, int b, int ao, int bo, int o, uint32_t w1 = kOne, uint32_t w2 = kOne) {
  // Whole vectors: the kernels write all 128 bytes of a one-element call.
  alignas(128) uint8_t a8[128] = {}, b8[128] = {}, o8[128];
  alignas(128) uint16_t a16[64] = {}, b16[64] = {}, o16[64];
  switch (k) {
    case K::Div8:
    case K::Floor8:
      a8[0] = uint8_t(a), b8[0] = uint8_t(b);
      if (k == K::Div8)
        sarn_divide_u8(o8, a8, b8, 1, offs(ao, bo), o, w1);
      else
        sarn_floor_divide_u8(o8, a8, b8, 1, offs(ao, bo), o, w1, w2);
      return o8[0];
    default:
      a16[0] = uint16_t(a), b16[0] = uint16_t(b);
      if (k == K::Div16)
        sarn_divide_u16(o16, a16, b16, 2, offs(ao, bo), o, w1);
      else
        sarn_floor_divide_u16(o16, a16, b16, 2, offs(ao, bo), o, w1, w2);
      return o16[0];
  }
}

TEST(Divide, KnownResults) {
  // Two rounding rules meet here: (-3)/2 is -1.5 and gives -1 in the 8-bit kernel but -2 in the
  // 16-bit one. In the 19/19 row P1 comes to 4094 with 12 fraction bits, just under 4096, so the
  // floor is 0.
  const Case cases[] = {
      {K::Div8, 200, 7, 0, 0, 0, 29, "u8 200/7 rounds 28.57"},
      {K::Div8, 7, 2, 0, 0, 0, 4, "u8 7/2: 3.5 rounds up"},
      {K::Div8, 7, 1, 10, 0, 128, 125, "u8 (-3)/1 at offset 128"},
      {K::Div8, 7, 2, 10, 0, 128, 127, "u8 (-3)/2: -1.5 rounds up"},
      {K::Floor8, 7, 2, 10, 0, 128, 126, "u8 floor (-3)/2"},
      {K::Floor8, 9, 3, 10, 0, 128, 127, "u8 floor (-1)/3"},
      {K::Floor8, 7, 2, 0, 0, 0, 3, "u8 floor 7/2"},
      {K::Floor8, 200, 7, 0, 0, 0, 28, "u8 floor 200/7"},
      {K::Floor8, 19, 19, 0, 0, 0, 0, "u8 floor 19/19 sees the quotient below 1"},
      {K::Floor16, 7, 2, 0, 0, 0, 3, "u16 floor 7/2"},
      {K::Floor16, 200, 7, 0, 0, 0, 28, "u16 floor 200/7"},
      {K::Div16, 60000, 3, 0, 0, 0, 20004, "u16 60000/3 off by the reciprocal"},
      {K::Div16, 7, 2, 10, 0, 1000, 998, "u16 (-3)/2: negative halves away from zero"},
      {K::Floor16, 7, 2, 10, 0, 1000, 998, "u16 floor (-3)/2"},
      {K::Floor16, 9, 3, 10, 0, 1000, 999, "u16 floor (-1)/3"},
      {K::Floor16, 0, 5, 1000, 0, 1000, 799, "u16 floor (-1000)/5 gives -201"},
      {K::Div8, 50, 50, 50, 0, 77, 77, "u8 zero numerator gives the output offset"},
      {K::Div8, 60, 9, 50, 9, 0, 255, "u8 n/0 with n > 0"},
      {K::Div8, 50, 9, 50, 9, 0, 255, "u8 0/0"},
      {K::Div8, 40, 9, 50, 9, 200, 0, "u8 n/0 with n < 0"},
      {K::Floor8, 60, 9, 50, 9, 0, 255, "u8 floor n/0"},
      {K::Floor8, 40, 9, 50, 9, 200, 0, "u8 floor (-n)/0"},
      {K::Div16, 3000, 500, 1000, 500, 0, 65535, "u16 n/0 with a >= a_off"},
      {K::Div16, 1000, 500, 1000, 500, 0, 65535, "u16 0/0"},
      {K::Div16, 999, 500, 1000, 500, 7, 0, "u16 n/0 with a < a_off"},
      {K::Floor16, 999, 500, 1000, 500, 7, 0, "u16 floor (-n)/0"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_one(c.k, c.a, c.b, c.a_off, c.b_off, c.o), c.expect) << c.what;
}

// A zero numerator over 1 leaves R = 0, whose normalization count is 15 (u8)
// or whose leading zeros are 32 (u16): a shift t equal to that count is not
// past it and gives the offset, one more saturates. t is e - 13 (u8 divide),
// e - 14 (u16 divide), e2 - 12 and e2 - 13 (the floors with a first factor of 1).
TEST(Divide, ZeroNumeratorAtTheShiftLimit) {
  const struct {
    K k;
    int e;  // the exponent of the (last) scale word
    int expect;
  } cases[] = {
      {K::Div8, 28, 77},   {K::Div8, 29, 255},   {K::Floor8, 27, 77},  {K::Floor8, 28, 255},
      {K::Div16, 46, 77},  {K::Div16, 47, 65535}, {K::Floor16, 45, 77}, {K::Floor16, 46, 65535},
  };
  for (const auto& c : cases) {
    const uint32_t w = word_me(0x4000, c.e);
    const bool floor = c.k == K::Floor8 || c.k == K::Floor16;
    const int got = floor ? run_one(c.k, 50, 1, 50, 0, 77, kOne, w) : run_one(c.k, 50, 1, 50, 0, 77, w);
    EXPECT_EQ(got, c.expect) << int(c.k) << " e " << c.e;
  }
}

// ---- Every kernel against the model ---------------------------------------------

struct Params {
  int a_off, b_off, o;
  uint32_t w1, w2;
};

const Params kParams8[] = {
    {0, 0, 0, kOne, kOne},          {128, 128, 128, kOne, kOne},         {0, 255, 255, word(0.37f), word(2.5f)},
    {255, 0, 3, word(3.1f), word(0.01f)}, {17, 200, 64, word(1.0f / 300), word(40.0f)},
    {90, 3, 0, word(8000.0f), word(0.001f)},  // numerator step far above the denominator's
};

TEST(Divide, U8KernelsMatchTheModelOverAllPairs) {
  std::vector<uint8_t> a(65536), b(65536), out(65536);
  // The high byte of i is the numerator and the low byte the denominator, so 65536 elements cover
  // all pairs, zero denominators included.
  for (int i = 0; i < 65536; ++i) a[i] = uint8_t(i >> 8), b[i] = uint8_t(i);
  for (const Params& p : kParams8) {
    sarn_divide_u8(out.data(), a.data(), b.data(), 65536, offs(p.a_off, p.b_off), p.o, p.w1);
    for (int i = 0; i < 65536; ++i)
      ASSERT_EQ(out[i], model_div8(a[i], b[i], p.a_off, p.b_off, p.o, p.w1)) << a[i] << "/" << int(b[i]);
    sarn_floor_divide_u8(out.data(), a.data(), b.data(), 65536, offs(p.a_off, p.b_off), p.o, p.w1, p.w2);
    for (int i = 0; i < 65536; ++i)
      ASSERT_EQ(out[i], model_floor8(a[i], b[i], p.a_off, p.b_off, p.o, p.w1, p.w2))
          << a[i] << "/" << int(b[i]) << " w1 " << std::hex << p.w1;
  }
}

TEST(Divide, U8FloorIsTheFloorOfTheQuotientWithUnitFactors) {
  // Exact quotients may come out one below (19/19); every other floor is exact.
  std::vector<uint8_t> a(65536), b(65536), out(65536);
  for (int i = 0; i < 65536; ++i) a[i] = uint8_t(i >> 8), b[i] = uint8_t(i);
  sarn_floor_divide_u8(out.data(), a.data(), b.data(), 65536, offs(128, 0), 128, kOne, kOne);
  for (int i = 0; i < 65536; ++i) {
    if (b[i] == 0) continue;
    const double q = std::floor(double(a[i] - 128) / b[i]);
    const int want = int(std::clamp(q + 128, 0.0, 255.0));
    // The remainder of a multiple is 0 for either sign, so this finds the quotients without a
    // fraction, where a reciprocal slightly low can drop the floor by one. The lower candidate is
    // clipped at 0 like the output.
    const bool exact = (a[i] - 128) % b[i] == 0;
    ASSERT_TRUE(out[i] == want || (exact && out[i] == std::max(want - 1, 0))) << a[i] - 128 << "/" << int(b[i]);
  }
}

const Params kParams16[] = {
    {0, 0, 0, kOne, kOne},
    {1000, 0, 1000, kOne, kOne},
    {32768, 32768, 32768, word(0.37f), word(2.5f)},
    {65535, 0, 3, word(3.1f), word(0.01f)},
    {17, 60000, 640, word(1.0f / 3000), word(400.0f)},
    {9, 3, 0, word(1e9f), word(1e-9f)},   // no fraction bits left
    {9, 3, 0, word(1e-9f), word(1e9f)},   // fraction bits only
};

TEST(Divide, U16KernelsMatchTheModelOnRandomPairs) {
  std::mt19937 rng(1234);
  const int n = 64 * 1024;
  std::vector<uint16_t> a(n), b(n), out(n);
  for (const Params& p : kParams16) {
    for (int i = 0; i < n; ++i) {
      // Small magnitudes near the offsets too, where the normalizations matter.
      const uint32_t r = rng();
      // A quarter of the elements lie within 32 codes of the offset. The cast wraps, so with an
      // offset of 0 the codes below it turn into large ones near 65535.
      a[i] = (r & 3) == 0 ? uint16_t(p.a_off + int(rng() % 64) - 32) : uint16_t(rng());
      b[i] = (r & 12) == 0 ? uint16_t(p.b_off + int(rng() % 64) - 32) : uint16_t(rng());
    }
    // The count is in bytes, twice the number of elements.
    sarn_divide_u16(out.data(), a.data(), b.data(), 2 * n, offs(p.a_off, p.b_off), p.o, p.w1);
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(out[i], model_div16(a[i], b[i], p.a_off, p.b_off, p.o, p.w1)) << a[i] << "/" << b[i];
    sarn_floor_divide_u16(out.data(), a.data(), b.data(), 2 * n, offs(p.a_off, p.b_off), p.o, p.w1, p.w2);
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(out[i], model_floor16(a[i], b[i], p.a_off, p.b_off, p.o, p.w1, p.w2))
          << a[i] << "/" << b[i] << " w1 " << std::hex << p.w1;
  }
}

TEST(Divide, FloorWithoutFractionBitsIsThePlainQuotient) {
  // The numerator step 2^20 times the denominator's: the floor leaves the
  // quotient alone (no negative shift), and 1 / out step brings it back.
  const uint32_t up = word_me(0x4000, 21), down = word_me(0x4000, -19);
  // With the exponent 21 the 8-bit s is 13 - 14 + 7 - 21 = -15, which takes the branch that leaves
  // P1 as it is; the 16-bit s is exactly 0.
  EXPECT_EQ(run_one(K::Floor8, 200, 1, 0, 0, 0, up, down), model_floor8(200, 1, 0, 0, 0, up, down));
  EXPECT_EQ(run_one(K::Floor16, 200, 1, 0, 0, 0, up, down), model_floor16(200, 1, 0, 0, 0, up, down));
  EXPECT_EQ(run_one(K::Floor16, 200, 1, 0, 0, 0, up, down), 200);
  // Only fraction bits: a positive quotient floors to 0, a negative one to -1.
  const uint32_t tiny = word_me(0x4000, -40), big = word_me(0x4000, 41);
  EXPECT_EQ(run_one(K::Floor16, 1003, 1, 1000, 0, 500, tiny, big), 500);
  EXPECT_EQ(run_one(K::Floor16, 997, 1, 1000, 0, 500, tiny, big), model_floor16(997, 1, 1000, 0, 500, tiny, big));
}

TEST(Divide, QuantizedKernelsWriteWholeVectorsAndNothingForNoCount) {
  for (int n : {-5, 0, 1, 127, 128, 129}) {
    CanaryBuffer out(512, 9);
    std::vector<uint8_t> a(384, 50), b(384, 7);
    // Rounds the count up to whole vectors: 1 gives 128 and 129 gives 256, while counts of zero or
    // less give nothing. Expected bytes past this keep the canary values, and the inputs hold 384
    // bytes so that whole vectors can be read.
    const size_t whole = n <= 0 ? 0 : size_t(n + 127) / 128 * 128;
    for (size_t i = 0; i < whole; ++i) out.expected()[i] = uint8_t(model_div8(50, 7, 0, 0, 0, kOne));
    sarn_divide_u8(out.data(), a.data(), b.data(), n, 0, 0, kOne);
    EXPECT_MATCHES_REFERENCE(out, "u8 n=" << n);
  }
  CanaryBuffer out16(512, 10);
  std::vector<uint16_t> a(192, 500), b(192, 7);
  for (int i = 0; i < 128; ++i) {  // 129 bytes: two whole vectors of 64 halfwords
    const uint16_t v = uint16_t(model_floor16(500, 7, 0, 0, 0, kOne, kOne));
    std::memcpy(out16.expected() + 2 * i, &v, 2);
  }
  sarn_floor_divide_u16(reinterpret_cast<uint16_t*>(out16.data()), a.data(), b.data(), 129, 0, 0, kOne, kOne);
  EXPECT_MATCHES_REFERENCE(out16, "u16 n=129");
}

// ---- 32-bit integers -----------------------------------------------------------

// The steps in single precision, written out apart from the kernel.
int32_t model_i32(int32_t a, int32_t b) {
  // The results by definition for a zero denominator, settled first because the steps below need a
  // non-zero d.
  if (b == 0) return a > 0 ? INT32_MAX : a < 0 ? INT32_MIN : 1;
  if (a == 0) return 0;
  auto conv = [](int32_t v, int* e) {
    int k = 0;
    while (k < 31 && ((uint32_t(v) << k) >> 31) == ((uint32_t(v) << k << 1) >> 31) && k < 31) ++k;
    // After the shift the top bit of magnitude sits at bit 30, and clearing eight low bits leaves
    // at most 24 significant bits, which a float holds exactly. For v = 3 the shift is 29, w is
    // 0x60000000, m is 0.75 and the exponent is 2.
    const int32_t w = int32_t((uint32_t(v) << k) & ~0xFFu);
    // |w| / 2^31 lies in [0.5, 1] exactly; the exponent is 31 - k.
    float m = std::fabs(float(w)) / 2147483648.0f;
    *e = 31 - k;
    // A negative power of two normalizes to -2^31 and would give m = 1. Halving it and raising the
    // exponent keeps m inside the range where the estimate below holds.
    if (m == 1.0f) m = 0.5f, ++*e;
    return m;
  };
  int en, ed;
  const float nm = conv(a, &en), d = conv(b, &ed);
  // The linear first estimate of 1 / d on [0.5, 1] is off by at most 1/17, and each Newton step
  // squares the relative error, so three steps pass single precision.
  const float c1 = float(48.0 / 17.0), c2 = float(32.0 / 17.0);
  float y = c1 - c2 * d;
  y = y * (2.0f - d * y);
  y = y * (2.0f - d * y);
  y = y * (2.0f - d * y);
  float q = nm * y * std::pow(2.0f, float(en - ed));
  if ((a < 0) != (b < 0)) q = -q;
  const float rf = q < 0 ? q - 0.5f : q + 0.5f;
  // The range is tested before the cast, because converting a float outside int32 is undefined.
  // INT32_MIN / -1 reaches 2^31 and takes this exit.
  if (rf >= 2147483648.0f) return INT32_MAX;
  if (rf <= -2147483648.0f) return INT32_MIN;
  return int32_t(std::trunc(rf));
}

TEST(Divide, I32KnownResultsAndZeroDenominators) {
  const struct {
    int32_t a, b, q;
  } cases[] = {{7, 3, 2},
               {8, 3, 3},
               {-8, 3, -3},
               {6, 3, 2},
               {0, 5, 0},
               {-7, -2, 4},
               {7, -2, -4},  // halves away from zero
               {5, 0, INT32_MAX},
               {-5, 0, INT32_MIN},
               {0, 0, 1},
               {INT32_MIN, -1, INT32_MAX},  // beyond the range: saturated, no undefined conversion
               {INT32_MIN, 1, INT32_MIN},
               {INT32_MAX, INT32_MAX, 1}};
  for (const auto& c : cases) {
    int32_t out = 0x55555555;
    sarn_divide_flat_i32(&out, &c.a, &c.b, 1);
    EXPECT_EQ(out, c.q) << c.a << "/" << c.b;
  }
}

TEST(Divide, I32MatchesTheModelAndStaysNearTheQuotient) {
  std::mt19937 rng(77);
  const int n = 20000;
  std::vector<int32_t> a(n), b(n), out(n);
  for (int i = 0; i < n; ++i) {
    // Random arithmetic shifts spread the operands over all magnitudes; full random words alone
    // would give quotients near zero most of the time.
    const int sh1 = int(rng() % 32), sh2 = int(rng() % 32);
    a[i] = int32_t(rng()) >> sh1;
    b[i] = int32_t(rng()) >> sh2;
    if (i % 97 == 0) b[i] = 0;
  }
  sarn_divide_flat_i32(out.data(), a.data(), b.data(), n);
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(out[i], model_i32(a[i], b[i])) << a[i] << "/" << b[i];
    if (b[i] != 0) {
      const double q = double(a[i]) / b[i];
      // 24 significant bits per operand: large quotients are a few units off.
      ASSERT_LE(std::fabs(out[i] - q), 0.5 + std::fabs(q) * 6e-7 + 1e-9) << a[i] << "/" << b[i];
    }
  }
}

TEST(Divide, I32WritesExactlyItsCount) {
  for (int n : {0, 1, 31, 32, 33, 65}) {
    // The room after 65 integers shows a store of a whole vector where the tail should be partial;
    // unlike the quantized kernels, this one must stop at its count.
    CanaryBuffer out(4 * 80 + 256, 5 + n);
    std::vector<int32_t> a(80), b(80);
    for (int i = 0; i < 80; ++i) a[i] = 1000 * i - 7, b[i] = (i % 5) + 1;
    for (int i = 0; i < n; ++i) {
      const int32_t q = model_i32(a[i], b[i]);
      std::memcpy(out.expected() + 4 * i, &q, 4);
    }
    sarn_divide_flat_i32(reinterpret_cast<int32_t*>(out.data()), a.data(), b.data(), n);
    EXPECT_MATCHES_REFERENCE(out, "n=" << n);
  }
}

}  // namespace
}  // namespace division_test
