// The lane steps of kernels/sse_forms.h, both the form this build selects and
// the SSE2/SSSE3 form, against a scalar model of each step written here:
// random lanes mixed with the boundary values (0, 1, -1, the 16- and 32-bit
// ends, 2^31, 2^32 - 1), every lane compared bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>

#include "kernels/sse_forms.h"

namespace sse_forms_test {
namespace {

// The draw takes its range from the array size, so a new entry is used without another edit. As
// signed lanes, 0xFFFF8000 and 0xFFFF7FFF are -32768 and -32769, the two sides of the 16-bit lower
// end.
constexpr uint32_t kEdges[] = {0u,          1u,          0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0x80000001u,
                               0xFFFFu,     0x10000u,    0x7FFFu,     0x8000u,     0xFFFF8000u, 0xFFFF7FFFu,
                               0x00FF00FFu, 0xFF00FF00u, 0x47800000u, 0x47800001u, 0x80808080u, 0x7F7F7F7Fu};

// Word 0 is the lowest 32 bits of the vector. The scalar models work on these words, so their lane
// numbers match those of the intrinsics.
struct Lanes {
  uint32_t w[4];
};

Lanes random_lanes(std::mt19937& g) {
  Lanes l{};
  for (uint32_t& v : l.w) {
    const uint32_t pick = g() % 4;
    // A quarter of the lanes are boundary values, and a quarter lie from -32768 to 98303, so that
    // they fall on both sides of 0 and 65535, where the unsigned pack clamps. The remaining half
    // are raw 32-bit values.
    v = pick == 0 ? kEdges[g() % std::size(kEdges)] : pick == 1 ? (g() & 0x1FFFFu) - 0x8000u : g();
  }
  return l;
}

__m128i to_vec(Lanes const& l) {
  __m128i v;
  // Copying through memory needs no 16-byte alignment, which Lanes doesn't promise.
  std::memcpy(&v, l.w, 16);
  return v;
}
Lanes of_vec(__m128i v) {
  Lanes l;
  std::memcpy(l.w, &v, 16);
  return l;
}
// Halfword 5 is the upper half of word 2, and in the next function byte 6 is the third byte of
// word 1, counting from the low end.
uint16_t half_of(Lanes const& l, int i) { return uint16_t(l.w[i / 2] >> (16 * (i % 2))); }
uint8_t byte_of(Lanes const& l, int i) { return uint8_t(l.w[i / 4] >> (8 * (i % 4))); }

// Stops at the first lane that differs and prints both inputs in hex. ASSERT_EQ returns from this
// function only, so the calling test carries on with its next step.
void expect_same(Lanes const& got, Lanes const& want, const char* what, Lanes const& a, Lanes const& b) {
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(got.w[i], want.w[i]) << what << " lane " << i << " a=" << std::hex << a.w[0] << ',' << a.w[1] << ','
                                   << a.w[2] << ',' << a.w[3] << " b=" << b.w[0] << ',' << b.w[1] << ',' << b.w[2]
                                   << ',' << b.w[3];
}

constexpr int kRounds = 20000;

TEST(SseForms, IntegerStepsEqualTheirScalarModels) {
  // A fixed seed makes the lanes the same in every run, so a reported mismatch can be repeated.
  std::mt19937 g(20261230);
  for (int round = 0; round < kRounds; ++round) {
    const Lanes a = random_lanes(g), b = random_lanes(g), m = random_lanes(g);
    const __m128i va = to_vec(a), vb = to_vec(b), vm = to_vec(m);

    Lanes want{};
    // The casts make the comparison signed: 0xFFFFFFFF counts as -1 and is therefore smaller than
    // 1.
    for (int i = 0; i < 4; ++i) want.w[i] = int32_t(a.w[i]) < int32_t(b.w[i]) ? a.w[i] : b.w[i];
    expect_same(of_vec(sarn::sse::min_epi32(va, vb)), want, "min_epi32", a, b);
    expect_same(of_vec(sarn::sse::portable::min_epi32(va, vb)), want, "portable min_epi32", a, b);

    for (int i = 0; i < 4; ++i) {
      // The two halves are compared on their own as unsigned values, so a large upper half has no
      // effect on the lower one.
      const uint32_t lo = std::max(a.w[i] & 0xFFFF, b.w[i] & 0xFFFF), hi = std::max(a.w[i] >> 16, b.w[i] >> 16);
      want.w[i] = lo | hi << 16;
    }
    expect_same(of_vec(sarn::sse::max_epu16(va, vb)), want, "max_epu16", a, b);
    expect_same(of_vec(sarn::sse::portable::max_epu16(va, vb)), want, "portable max_epu16", a, b);

    // Cleared because the loop below builds each word with or. Steps that assign whole words skip
    // this reset.
    want = {};
    for (int i = 0; i < 16; ++i)
      want.w[i / 4] |= uint32_t((byte_of(m, i) & 0x80) ? byte_of(b, i) : byte_of(a, i)) << (8 * (i % 4));
    // The mask is reported in place of b, since the top bit of each mask byte decides which input
    // the byte comes from.
    expect_same(of_vec(sarn::sse::blendv_epi8(va, vb, vm)), want, "blendv_epi8", a, m);
    expect_same(of_vec(sarn::sse::portable::blendv_epi8(va, vb, vm)), want, "portable blendv_epi8", a, m);

    // Bit i of the constant takes halfword i from b, a clear bit takes it from a. 0x55 picks the
    // even halfwords from b, and 0xCC picks halfwords 2, 3, 6 and 7.
    auto blend16 = [&](int imm) {
      Lanes r{};
      for (int i = 0; i < 8; ++i)
        r.w[i / 2] |= uint32_t((imm >> i) & 1 ? half_of(b, i) : half_of(a, i)) << (16 * (i % 2));
      return r;
    };
    expect_same(of_vec(sarn::sse::blend_epi16<0x55>(va, vb)), blend16(0x55), "blend_epi16 0x55", a, b);
    expect_same(of_vec(sarn::sse::portable::blend_epi16<0x55>(va, vb)), blend16(0x55), "portable 0x55", a, b);
    expect_same(of_vec(sarn::sse::blend_epi16<0xCC>(va, vb)), blend16(0xCC), "blend_epi16 0xCC", a, b);
    expect_same(of_vec(sarn::sse::portable::blend_epi16<0xCC>(va, vb)), blend16(0xCC), "portable 0xCC", a, b);
    // The two extreme constants must return one input unchanged, so no model is needed.
    expect_same(of_vec(sarn::sse::portable::blend_epi16<0x00>(va, vb)), a, "portable 0x00", a, b);
    expect_same(of_vec(sarn::sse::portable::blend_epi16<0xFF>(va, vb)), b, "portable 0xFF", a, b);

    want = {};
    for (int i = 0; i < 8; ++i) {
      // The first four results come from a and the last four from b. Lanes are read as signed
      // before clamping, so -1 becomes 0 and 70000 becomes 65535.
      const int64_t x = int32_t(i < 4 ? a.w[i] : b.w[i - 4]);
      const uint32_t c = uint32_t(x < 0 ? 0 : x > 65535 ? 65535 : x);
      want.w[i / 2] |= c << (16 * (i % 2));
    }
    expect_same(of_vec(sarn::sse::packus_epi32(va, vb)), want, "packus_epi32", a, b);
    expect_same(of_vec(sarn::sse::portable::packus_epi32(va, vb)), want, "portable packus_epi32", a, b);

    want = {};
    // Only the low eight bytes of a are widened; the upper eight must have no influence on the
    // result.
    for (int i = 0; i < 8; ++i) want.w[i / 2] |= uint32_t(byte_of(a, i)) << (16 * (i % 2));
    expect_same(of_vec(sarn::sse::cvtepu8_epi16(va)), want, "cvtepu8_epi16", a, a);
    expect_same(of_vec(sarn::sse::portable::cvtepu8_epi16(va)), want, "portable cvtepu8_epi16", a, a);

    for (int i = 0; i < 4; ++i) want.w[i] = half_of(a, i);
    expect_same(of_vec(sarn::sse::cvtepu16_epi32(va)), want, "cvtepu16_epi32", a, a);
    expect_same(of_vec(sarn::sse::portable::cvtepu16_epi32(va)), want, "portable cvtepu16_epi32", a, a);

    for (int i = 0; i < 4; ++i) want.w[i] = byte_of(a, i);
    expect_same(of_vec(sarn::sse::cvtepu8_epi32(va)), want, "cvtepu8_epi32", a, a);
    expect_same(of_vec(sarn::sse::portable::cvtepu8_epi32(va)), want, "portable cvtepu8_epi32", a, a);

    want = {};
    for (int i = 0; i < 8; ++i) want.w[i / 2] |= uint32_t(std::min(half_of(a, i), half_of(b, i))) << (16 * (i % 2));
    expect_same(of_vec(sarn::sse::min_epu16(va, vb)), want, "min_epu16", a, b);
    expect_same(of_vec(sarn::sse::portable::min_epu16(va, vb)), want, "portable min_epu16", a, b);

    // The lane number is a template argument, so the four calls have to be written out and can't
    // be put in a loop.
    const int32_t ex[4] = {sarn::sse::extract_epi32<0>(va), sarn::sse::extract_epi32<1>(va),
                           sarn::sse::extract_epi32<2>(va), sarn::sse::extract_epi32<3>(va)};
    const int32_t px[4] = {sarn::sse::portable::extract_epi32<0>(va), sarn::sse::portable::extract_epi32<1>(va),
                           sarn::sse::portable::extract_epi32<2>(va), sarn::sse::portable::extract_epi32<3>(va)};
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(uint32_t(ex[i]), a.w[i]) << "extract_epi32 " << i;
      ASSERT_EQ(uint32_t(px[i]), a.w[i]) << "portable extract_epi32 " << i;
    }

    // The even lanes' exact signed 64-bit products.
    for (int i = 0; i < 2; ++i) {
      // Widening before the multiply keeps the product exact; even the square of -2^31 is 2^62 and
      // fits. For -1 times 2 the low word is 0xFFFFFFFE and the high word 0xFFFFFFFF. Odd input
      // lanes play no part.
      const uint64_t p = uint64_t(int64_t(int32_t(a.w[2 * i])) * int64_t(int32_t(b.w[2 * i])));
      want.w[2 * i] = uint32_t(p);
      want.w[2 * i + 1] = uint32_t(p >> 32);
    }
    expect_same(of_vec(sarn::sse::mul_epi32(va, vb)), want, "mul_epi32", a, b);
    expect_same(of_vec(sarn::sse::portable::mul_epi32(va, vb)), want, "portable mul_epi32", a, b);

    // Signed 64-bit compares and equality, also of a lane with itself and
    // with one of a's words put into b's lane (equal halves).
    Lanes c = b;
    c.w[1] = a.w[1];  // lane 0: equal high words
    c.w[2] = a.w[2];  // lane 1: equal low words
    // Random lanes hardly ever match in all 64 bits, so every seventh round compares a with itself
    // to reach the equal case in both lanes.
    if (round % 7 == 0) c = a;
    for (Lanes const& rhs : {b, c}) {
      for (int i = 0; i < 2; ++i) {
        // Each half is widened to 64 bits before the shift, and only the joined value is read as
        // signed. The sign therefore comes from the high word, and the low word compares as
        // unsigned.
        const int64_t x = int64_t(uint64_t(a.w[2 * i]) | uint64_t(a.w[2 * i + 1]) << 32);
        const int64_t y = int64_t(uint64_t(rhs.w[2 * i]) | uint64_t(rhs.w[2 * i + 1]) << 32);
        // The result is a mask, so both words of a 64-bit lane are all ones or all zeros.
        want.w[2 * i] = want.w[2 * i + 1] = x > y ? 0xFFFFFFFFu : 0u;
      }
      expect_same(of_vec(sarn::sse::cmpgt_epi64(va, to_vec(rhs))), want, "cmpgt_epi64", a, rhs);
      expect_same(of_vec(sarn::sse::portable::cmpgt_epi64(va, to_vec(rhs))), want, "portable cmpgt_epi64", a, rhs);
      // One equal half is not enough. The mixed vector c, with equal high words in lane 0 and
      // equal low words in lane 1, catches a form that joins its 32-bit results wrongly.
      for (int i = 0; i < 2; ++i)
        want.w[2 * i] = want.w[2 * i + 1] =
            a.w[2 * i] == rhs.w[2 * i] && a.w[2 * i + 1] == rhs.w[2 * i + 1] ? 0xFFFFFFFFu : 0u;
      expect_same(of_vec(sarn::sse::cmpeq_epi64(va, to_vec(rhs))), want, "cmpeq_epi64", a, rhs);
      expect_same(of_vec(sarn::sse::portable::cmpeq_epi64(va, to_vec(rhs))), want, "portable cmpeq_epi64", a, rhs);
    }

    // Low 32 bits of the exact 64-bit product of the signed lanes.
    for (int i = 0; i < 4; ++i) want.w[i] = uint32_t(uint64_t(int64_t(int32_t(a.w[i])) * int32_t(b.w[i])));
    expect_same(of_vec(sarn::sse::mullo_epi32(va, vb)), want, "mullo_epi32", a, b);
    expect_same(of_vec(sarn::sse::portable::mullo_epi32(va, vb)), want, "portable mullo_epi32", a, b);
  }
}

// Signed 32-bit maximum, a lane set by insertion (at every position, with
// values whose halfwords differ in sign) and the all-zero test of a & b, also
// on pairs whose only shared bit is one at an end of a lane.
TEST(SseForms, MaxInsertAndZeroTestEqualTheirScalarModels) {
  std::mt19937 g(20261231);
  for (int round = 0; round < kRounds; ++round) {
    const Lanes a = random_lanes(g), b = random_lanes(g);
    const __m128i va = to_vec(a), vb = to_vec(b);

    Lanes want{};
    for (int i = 0; i < 4; ++i) want.w[i] = int32_t(a.w[i]) > int32_t(b.w[i]) ? a.w[i] : b.w[i];
    expect_same(of_vec(sarn::sse::max_epi32(va, vb)), want, "max_epi32", a, b);
    expect_same(of_vec(sarn::sse::portable::max_epi32(va, vb)), want, "portable max_epi32", a, b);

    // The inserted value is a word of b, taken from a different position each round, so it
    // includes boundary values too.
    const int32_t x = int32_t(b.w[round % 4]);
    // Exists only to show x in a failure message, as its last printed word.
    const Lanes xs{{0, 0, 0, uint32_t(x)}};
    // The expected vector is a with one word replaced, so the other three lanes are checked to be
    // unchanged.
    auto inserted = [&](int i) {
      Lanes r = a;
      r.w[i] = uint32_t(x);
      return r;
    };
    expect_same(of_vec(sarn::sse::insert_epi32<0>(va, x)), inserted(0), "insert_epi32 0", a, xs);
    expect_same(of_vec(sarn::sse::insert_epi32<1>(va, x)), inserted(1), "insert_epi32 1", a, xs);
    expect_same(of_vec(sarn::sse::insert_epi32<2>(va, x)), inserted(2), "insert_epi32 2", a, xs);
    expect_same(of_vec(sarn::sse::insert_epi32<3>(va, x)), inserted(3), "insert_epi32 3", a, xs);
    expect_same(of_vec(sarn::sse::portable::insert_epi32<0>(va, x)), inserted(0), "portable insert_epi32 0", a, xs);
    expect_same(of_vec(sarn::sse::portable::insert_epi32<1>(va, x)), inserted(1), "portable insert_epi32 1", a, xs);
    expect_same(of_vec(sarn::sse::portable::insert_epi32<2>(va, x)), inserted(2), "portable insert_epi32 2", a, xs);
    expect_same(of_vec(sarn::sse::portable::insert_epi32<3>(va, x)), inserted(3), "portable insert_epi32 3", a, xs);

    // b cleared of a's bits, then (some rounds) one bit of a put back.
    Lanes c = b;
    // After this a & c is zero in every lane, so the test should return 1 unless a bit is put back
    // below.
    for (int i = 0; i < 4; ++i) c.w[i] &= ~a.w[i];
    if (round % 3 != 0) {
      const int lane = int(g() % 4);
      const uint32_t bits = a.w[lane];
      // A zero lane has no bit to put back. It must also be skipped because the count of leading
      // zeros would be 32 and the shift amount -1.
      if (bits != 0) {
        const int pick = int(g() % 3);
        // Picks the lowest set bit, the highest, or a random one. For 0x0C these are 4, then 1 <<
        // (31 - 28) = 8, and a random position that may miss and give 0.
        const uint32_t bit = pick == 0 ? (bits & -bits) : pick == 1 ? (1u << (31 - std::countl_zero(bits)))
                                                                    : (1u << (g() % 32)) & bits;
        // A random position not set in a gives 0, and the lowest set bit is used instead, so
        // exactly one shared bit is put back.
        c.w[lane] |= bit != 0 ? bit : (bits & -bits);
      }
    }
    // With a as its own partner the result is 1 only if a is all zeros, which the loop below works
    // out like any other pair.
    for (Lanes const& rhs : {b, c, a}) {
      bool none = true;
      for (int i = 0; i < 4; ++i) none = none && (a.w[i] & rhs.w[i]) == 0;
      const __m128i vr = to_vec(rhs);
      ASSERT_EQ(sarn::sse::testz_si128(va, vr), none ? 1 : 0) << "testz_si128";
      ASSERT_EQ(sarn::sse::portable::testz_si128(va, vr), none ? 1 : 0) << "portable testz_si128";
    }
  }
}

// floor(x) for |x| < 2^62 from the truncated integer, stepped down for a
// negative x with a fraction; the sign of a zero kept as the rounding keeps it.
double floor_model(double x) {
  // Written as a negated less-than so that a NaN also returns here. Without this exit the cast to
  // int64_t could be out of range, which is undefined.
  if (!(std::fabs(x) < 0x1p62)) return x;  // already an integer (or not finite)
  const int64_t t = int64_t(x);
  // The cast cuts toward zero, so -2.5 becomes -2, which is greater than -2.5 and is stepped down
  // to -3. For 2.5 the cut value 2 is already the floor.
  double r = double(t - (double(t) > x ? 1 : 0));
  // Only -0.0 needs this: a negative fraction such as -0.5 has already become -1, and the trip
  // through the integer lost the sign of zero.
  if (r == 0.0 && std::signbit(x)) r = -0.0;
  return r;
}

// Comparing bits tells -0.0 from 0.0, which the == operator treats as equal.
uint64_t bits_of(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

TEST(SseForms, FloorOfDoubleLanesEqualsTheScalarModel) {
  std::mt19937_64 g(0x5EEDF100);
  // Holds ties, both zeros, values around 2^52, where doubles stop having fractions, and the
  // smallest subnormals: the positive one must floor to 0 and the negative one to -1.
  const double edges[] = {0.0,        -0.0,        0.5,         -0.5,          1.0,          -1.0,
                          2.5,        -2.5,        0x1p52,      -0x1p52,       0x1p52 + 1.5, -(0x1p52 + 1.5),
                          0x1p62,     -0x1p62,     0x1p63,      4294967295.0,  2147483648.0, -2147483648.5,
                          65535.99,   -0.0000001,  0x1p-1074,   -0x1p-1074,    1e300,        -1e300};
  for (int round = 0; round < 40000; ++round) {
    double v[2];
    for (double& x : v) {
      const uint64_t pick = g() % 4;
      if (pick == 0) x = edges[g() % std::size(edges)];
      else if (pick == 1) x = double(int64_t(g() % 200001) - 100000) / 4.0;  // quarters: ties and exact values
      else if (pick == 2) x = std::ldexp(double(int64_t(g() >> 11)) * (g() & 1 ? 1 : -1), int(g() % 80) - 70);
      else x = std::ldexp(double(int64_t(g() >> 11)), int(g() % 40) - 52) - 2147483648.0;
    }
    // _mm_set_pd takes the high lane first, so v[0] ends up in lane 0 and lines up with got[0]
    // after the store.
    const __m128d in = _mm_set_pd(v[1], v[0]);
    // The aligned store needs 16-byte alignment, which a plain double array doesn't guarantee.
    alignas(16) double got[2], port[2];
    _mm_store_pd(got, sarn::sse::floor_pd(in));
    _mm_store_pd(port, sarn::sse::portable::floor_pd(in));
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(bits_of(got[i]), bits_of(floor_model(v[i]))) << "floor_pd of " << v[i];
      ASSERT_EQ(bits_of(port[i]), bits_of(floor_model(v[i]))) << "portable floor_pd of " << v[i];
    }
  }
}

// Float lanes rounded toward zero and to the nearest even integer, against
// std::trunc and std::nearbyint (default mode): ties, signed zeros, the 2^23
// edge where every float is an integer, the int32 ends, NaN and infinities.
TEST(SseForms, FloatRoundingsEqualTheScalarModels) {
  std::mt19937 g(0x7A11);
  // 0.49999997f is the largest float below one half. Adding 0.5 to it rounds up to 1, so a
  // rounding done by adding a half and cutting would give 1 where 0 is right. 8388607.5f is the
  // largest float with a fraction.
  const float edges[] = {0.0f,       -0.0f,       0.5f,        -0.5f,       1.5f,        -1.5f,       2.5f,
                         -2.5f,      0.49999997f, -0.49999997f, 8388607.5f, -8388607.5f, 8388608.0f, -8388608.0f,
                         16777215.0f, 2147483648.0f, -2147483648.0f, 3.0e38f,  -3.0e38f,   1.0e-45f,    -1.0e-45f,
                         std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::quiet_NaN()};
  // As with the doubles, the bits are compared so that the sign of a zero counts: -0.5 must give
  // -0.0 from both roundings.
  auto fbits = [](float x) { return std::bit_cast<uint32_t>(x); };
  for (int round = 0; round < 40000; ++round) {
    // The aligned load below requires this alignment.
    alignas(16) float v[4];
    for (float& x : v) {
      const uint32_t pick = g() % 4;
      if (pick == 0) x = edges[g() % std::size(edges)];
      else if (pick == 1) x = float(int32_t(g() % 200001) - 100000) / 4.0f;  // quarters: ties and exact values
      else if (pick == 2) x = std::bit_cast<float>(g());                     // any bits, NaNs included
      else x = std::ldexp(float(int32_t(g() % 16777216)) * (g() & 1 ? 1 : -1), int(g() % 40) - 30);
    }
    const __m128 in = _mm_load_ps(v);
    alignas(16) float t[4], tp[4], r[4], rp[4];
    _mm_store_ps(t, sarn::sse::trunc_ps(in));
    _mm_store_ps(tp, sarn::sse::portable::trunc_ps(in));
    _mm_store_ps(r, sarn::sse::round_nearest_ps(in));
    _mm_store_ps(rp, sarn::sse::portable::round_nearest_ps(in));
    for (int i = 0; i < 4; ++i) {
      if (std::isnan(v[i])) {  // a NaN stays a NaN (the instruction quiets a signalling one, the SSE2 form keeps it)
        ASSERT_TRUE(std::isnan(t[i]) && std::isnan(tp[i]) && std::isnan(r[i]) && std::isnan(rp[i])) << v[i];
        // A NaN has no single bit pattern to expect, so its lane skips the exact comparisons
        // below.
        continue;
      }
      ASSERT_EQ(fbits(t[i]), fbits(std::trunc(v[i]))) << "trunc_ps of " << v[i];
      ASSERT_EQ(fbits(tp[i]), fbits(std::trunc(v[i]))) << "portable trunc_ps of " << v[i];
      // Ties go to the even neighbour: 0.5 gives 0, while 1.5 and 2.5 both give 2. std::nearbyint
      // follows the current rounding mode, so this model holds only while the mode is left at its
      // default.
      ASSERT_EQ(fbits(r[i]), fbits(std::nearbyint(v[i]))) << "round_nearest_ps of " << v[i];
      ASSERT_EQ(fbits(rp[i]), fbits(std::nearbyint(v[i]))) << "portable round_nearest_ps of " << v[i];
    }
  }
}

}  // namespace
}  // namespace sse_forms_test
