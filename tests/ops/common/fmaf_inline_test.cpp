// The inline fused multiply-add against the library's std::fmaf (one
// rounding, what the scale-offset write used to call): worked ties where a
// sum rounded twice would differ, random operands with sums of about 25 to 50
// bits (many ties and near ties), special values; and the 8- and 16-bit
// scale-offset writes against their former std::fmaf form over ties and both
// saturations.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "engine/tensor/interface.h"
#include "zp/fmaf_inline.h"

namespace fmaf_inline_test {
namespace {

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

void expect_same(float a, float b, float c) {
  const float want = std::fmaf(a, b, c), got = zp::fmaf_inline(a, b, c);
  if (want != want) {
    EXPECT_NE(got, got) << a << " " << b << " " << c;
  } else {
    EXPECT_EQ(bits(got), bits(want)) << std::hexfloat << a << " * " << b << " + " << c;
  }
}

TEST(FmafInline, WorkedTies) {
  // 24929 x 673 = 2^24 + 1, halfway between two floats: the addend decides.
  struct Case {
    float a, b, c, want;
  } const cases[] = {
      {24929.0f, 673.0f, 0x1p-40f, 16777218.0f},   // just above the tie: up
      {24929.0f, 673.0f, -0x1p-40f, 16777216.0f},  // just below: down
      {24929.0f, 673.0f, 0.0f, 16777216.0f},       // the tie itself: to even
      {24929.0f, 673.0f, 2.0f, 16777220.0f},       // 2^24 + 3: tie, to even (up)
      {-24929.0f, 673.0f, -0x1p-60f, -16777218.0f},
      {3.0f, 5.0f, -15.0f, 0.0f},
      {0x1p100f, 0x1p100f, -1.0f, std::numeric_limits<float>::infinity()},
      {0x1p-100f, 0x1p-100f, 0x1p-149f, 0x1p-149f},  // the product below every subnormal
      {0x1p-75f, 0x1p-75f, 0x1p-149f, 0x1p-148f},    // 1.5 subnormal units: a tie, to even
  };
  for (auto const& k : cases) {
    EXPECT_EQ(bits(zp::fmaf_inline(k.a, k.b, k.c)), bits(k.want)) << k.a << " " << k.b << " " << k.c;
    expect_same(k.a, k.b, k.c);
  }
}

TEST(FmafInline, RandomOperandsEqualTheLibrary) {
  std::mt19937 rng(117);
  std::uniform_int_distribution<int32_t> mant(-(1 << 13), 1 << 13);
  std::uniform_int_distribution<int> ex(-40, 40), pick(0, 9);
  const float special[] = {0.0f,
                           -0.0f,
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::max(),
                           -std::numeric_limits<float>::max(),
                           std::numeric_limits<float>::denorm_min(),
                           std::numeric_limits<float>::min(),
                           0.5f,
                           -0.5f};
  auto any = [&] { return std::bit_cast<float>(static_cast<uint32_t>(rng())); };
  for (int i = 0; i < 2000000; ++i) {
    float a = std::ldexp(static_cast<float>(mant(rng)), ex(rng));
    float b = std::ldexp(static_cast<float>(mant(rng)), ex(rng) / 4);
    float c = std::ldexp(static_cast<float>(mant(rng) * (1 << 10) + mant(rng)), ex(rng));
    const int p = pick(rng);
    if (p == 0) a = special[rng() % std::size(special)];
    if (p == 1) c = special[rng() % std::size(special)];
    if (p == 2) {
      a = any();
      b = any();
      c = any();
    }
    if (p == 3) c = -static_cast<float>(static_cast<double>(a) * b);  // the product's rounding error
    expect_same(a, b, c);
    if (HasFailure()) return;
  }
}

// The former scale-offset write, with the library call.
template <class T>
T write_model(ScaleOffsetInterface<T> const& f, float x) {
  int32_t q = trisk::round_sat_i32(std::fmaf(x, f.scale_recip, static_cast<float>(f.offset)));
  if constexpr (sizeof(T) < 4) {
    constexpr int32_t lo = std::is_signed_v<T> ? -(1 << (8 * sizeof(T) - 1)) : 0;
    constexpr int32_t hi = std::is_signed_v<T> ? (1 << (8 * sizeof(T) - 1)) - 1 : (1 << (8 * sizeof(T))) - 1;
    q = q < lo ? lo : (q > hi ? hi : q);
  }
  return static_cast<T>(q);
}

template <class T>
void writes_equal(int offset, float step, std::mt19937& rng) {
  const ScaleOffsetInterface<T> f(offset, step);
  std::uniform_real_distribution<float> span(-70000.0f * step, 70000.0f * step);
  std::uniform_int_distribution<int32_t> half(-140000, 140000);
  for (int i = 0; i < 200000; ++i) {
    // Halves of a step (ties once scaled), values past both ends, anything.
    const float x = i % 3 == 0 ? (static_cast<float>(half(rng)) * 0.5f) * step
                    : i % 3 == 1 ? span(rng)
                                 : std::bit_cast<float>(static_cast<uint32_t>(rng()));
    ASSERT_EQ(f.convert_from_float(x), write_model(f, x)) << std::hexfloat << x << " step " << step;
  }
  for (float x : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                  std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::max(),
                  -std::numeric_limits<float>::max(), 0.0f, -0.0f})
    EXPECT_EQ(f.convert_from_float(x), write_model(f, x)) << x;
}

TEST(FmafInline, ScaleOffsetWritesEqualTheLibraryForm) {
  std::mt19937 rng(1170);
  for (float step : {1.0f / 16, 0.01f, 0.37f, 1.0f, 3.0f, 1.0e-6f, 1.0e6f}) {
    writes_equal<uint16_t>(32768, step, rng);
    writes_equal<uint16_t>(0, step, rng);
    writes_equal<uint8_t>(128, step, rng);
    writes_equal<int8_t>(-3, step, rng);
    writes_equal<int16_t>(5, step, rng);
    writes_equal<int32_t>(17, step, rng);
  }
}

}  // namespace
}  // namespace fmaf_inline_test
