// Float16 conversions and math functions, exhaustively where the input is one
// Float16, against the exact reference.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "float16.h"
#include "fp_reference.h"

namespace float16_convert_test {
namespace {

using fpref::kHalf;
using fpref::kSingle;
using F16Math = ormnn_fp_priv::cmath_funcs<Float16>;

Float16 h(uint32_t bits) { return Float16::from_bits(uint16_t(bits)); }
uint32_t fbits(float f) { return std::bit_cast<uint32_t>(f); }

// The reference narrowing of single-precision bits.
uint16_t ref_narrow(uint32_t f) {
  if (fpref::is_nan(kSingle, f)) return uint16_t(((f >> 16) & 0x8000) | 0x7E00 | ((f >> 13) & 0x1FF));
  if (fpref::is_inf(kSingle, f)) return uint16_t(((f >> 16) & 0x8000) | 0x7C00);
  return uint16_t(fpref::round_exact(kHalf, fpref::decode(kSingle, f)));
}

TEST(Float16Convert, WideningIsExactForEveryValue) {
  for (uint32_t x = 0; x < 0x10000; ++x) {
    uint32_t got = fbits(float(h(x)));
    if (fpref::is_nan(kHalf, x)) {
      // Still a NaN of the same sign, payload kept below the quiet bit.
      ASSERT_TRUE(fpref::is_nan(kSingle, got)) << std::hex << x;
      ASSERT_EQ(got & 0x803FE000, ((x & 0x8000) << 16) | ((x & 0x1FF) << 13)) << std::hex << x;
      continue;
    }
    uint32_t want = fpref::is_inf(kHalf, x) ? ((x & 0x8000) << 16) | 0x7F800000
                                            : fpref::round_exact(kSingle, fpref::decode(kHalf, x));
    ASSERT_EQ(got, want) << std::hex << x;
    ASSERT_EQ(Float16(float(h(x))).bits(), x) << std::hex << x;  // and back
  }
}

// Narrowing near every rounding boundary: each Float16 value, the midpoints
// to its neighbours and the single-precision values next to them.
TEST(Float16Convert, NarrowingAtEveryBoundary) {
  size_t bad = 0, n = 0;
  std::string first;
  auto try_bits = [&](uint32_t f) {
    ++n;
    uint16_t got = Float16::from_float_bits(f), want = ref_narrow(f);
    if (got != want && ++bad <= 8) first += std::to_string(f) + " ";
    // The constructor from float takes the same path.
    if (Float16(std::bit_cast<float>(f)).bits() != got) ++bad;
  };
  for (uint32_t x = 0; x <= 0x7C00; ++x) {
    double lo = fpref::to_double(fpref::decode(kHalf, x));
    double hi = x < 0x7C00 ? fpref::to_double(fpref::decode(kHalf, x + 1)) : 131072.0;
    for (double v : {lo, (lo + hi) / 2}) {
      uint32_t f = fbits(float(v));  // exact: both have at most 12 significant bits
      for (int d = -2; d <= 2; ++d)
        for (uint32_t s : {0u, 0x80000000u}) try_bits((f + uint32_t(d)) | s);
    }
  }
  EXPECT_EQ(bad, 0u) << "of " << n << ": " << first;
}

TEST(Float16Convert, NarrowingSweep) {
  size_t bad = 0;
  std::string first;
  std::mt19937 rng(5);
  auto try_bits = [&](uint32_t f) {
    uint16_t got = Float16::from_float_bits(f), want = ref_narrow(f);
    if (got != want && ++bad <= 8) first += std::to_string(f) + " ";
  };
  for (uint64_t f = 0; f <= 0xFFFFFFFFu; f += 4099) try_bits(uint32_t(f));
  for (int i = 0; i < (1 << 20); ++i) try_bits(rng());
  EXPECT_EQ(bad, 0u) << first;
}

TEST(Float16Convert, NarrowingSpecialValues) {
  EXPECT_EQ(Float16(65504.0f).bits(), 0x7BFF);
  EXPECT_EQ(Float16(65519.99f).bits(), 0x7BFF);
  EXPECT_EQ(Float16(65520.0f).bits(), 0x7C00);  // the tie rounds to even, infinity
  EXPECT_EQ(Float16(-1e30f).bits(), 0xFC00);
  EXPECT_EQ(Float16(std::ldexp(1.0f, -25)).bits(), 0x0000);  // half the smallest subnormal
  EXPECT_EQ(Float16(std::nextafter(std::ldexp(1.0f, -25), 1.0f)).bits(), 0x0001);
  EXPECT_EQ(Float16(-0.0f).bits(), 0x8000);
  EXPECT_EQ(Float16::from_float_bits(0x7F800001), 0x7E00);  // NaNs become quiet
  EXPECT_EQ(Float16::from_float_bits(0xFFC02000), 0xFE01);  // top payload bits kept
  EXPECT_EQ(Float16::from_float_bits(0x7FFFFFFF), 0x7FFF);
}

// Floor, trunc and ceil of every Float16 against the C library on the exact value.
TEST(Float16Math, FloorTruncCeilOfEveryValue) { fpref::check_floor_trunc_ceil<Float16>(kHalf); }

TEST(Float16Math, FloorTruncCeilEdges) {
  EXPECT_EQ(F16Math::fl_tr_ce_inner<-1>(h(0xB800)).bits(), 0xBC00);  // floor(-0.5) = -1
  EXPECT_EQ(F16Math::fl_tr_ce_inner<1>(h(0x3800)).bits(), 0x3C00);   // ceil(0.5) = 1
  EXPECT_EQ(F16Math::fl_tr_ce_inner<1>(h(0xB800)).bits(), 0x8000);   // ceil(-0.5) = -0
  EXPECT_EQ(F16Math::fl_tr_ce_inner<-1>(h(0x8000)).bits(), 0x8000);  // zeros unchanged
  EXPECT_EQ(F16Math::fl_tr_ce_inner<1>(h(0x0000)).bits(), 0x0000);
  EXPECT_EQ(F16Math::fl_tr_ce_inner<1>(h(0x63FF)).bits(), 0x6400);   // 1023.5 -> 1024: exponent steps
  EXPECT_EQ(F16Math::fl_tr_ce_inner<0>(h(0x6401)).bits(), 0x6401);   // integral already
}

TEST(Float16Math, FrexpOfEveryFiniteValue) {
  for (uint32_t x = 0; x < 0x7C00; ++x) {
    for (uint32_t s : {0u, 0x8000u}) {
      int e = 12345;
      uint16_t got = F16Math::frexp(h(x | s), &e).bits();
      int want_e = 0;
      double m = std::frexp(fpref::to_double(fpref::decode(kHalf, x | s)), &want_e);
      ASSERT_EQ(e, want_e) << std::hex << x;
      ASSERT_EQ(got, uint16_t(fpref::round_exact(kHalf, fpref::decode_double(m)))) << std::hex << x;
    }
  }
  int e = 0;
  EXPECT_EQ(F16Math::frexp(h(0x7C00), &e).bits(), 0x7C00);
  EXPECT_TRUE(fpref::is_nan(kHalf, F16Math::frexp(h(0x7E00), &e).bits()));
}

TEST(Float16Math, LdexpRoundsOnce) {
  size_t bad = 0;
  for (int n : {-40, -30, -25, -24, -20, -15, -14, -11, -10, -1, 0, 1, 5, 10, 15, 16, 17, 29, 30, 40}) {
    for (uint32_t x = 0; x < 0x7C00; ++x) {
      uint16_t got = F16Math::ldexp(h(x | 0x8000), n).bits();
      fpref::Exact v = fpref::decode(kHalf, x | 0x8000);
      v.e += n;
      if (got != uint16_t(fpref::round_exact(kHalf, v))) ++bad;
    }
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(F16Math::ldexp(h(0x7C00), -100).bits(), 0x7C00);
  EXPECT_EQ(F16Math::ldexp(h(0x3C00), 16).bits(), 0x7C00);   // overflow
  EXPECT_EQ(F16Math::ldexp(h(0xBC00), -25).bits(), 0x8000);  // underflow keeps the sign
}

}  // namespace
}  // namespace float16_convert_test
