// The shared multiplier split and words against a model in exact arithmetic:
// frexp splits a float exactly, and every product below is exact in double.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/include/multiplier_word.h"

namespace multiplier_word_test {
namespace {

struct Split {
  int64_t m;
  int e;
};

// |f| rounded half up to `width` significant bits; e is the exponent of the
// rounded value in [0.5, 1) terms (|f| ~ m * 2^(e - width)).
Split model_split(float f, int width) {
  int E = 0;
  const double fr = std::frexp(std::fabs(static_cast<double>(f)), &E);
  int64_t m = static_cast<int64_t>(std::floor(std::ldexp(fr, width) + 0.5));
  if (m == (int64_t{1} << width)) {
    m >>= 1;
    ++E;
  }
  return {m, E};
}

struct Shifts {
  int64_t m;
  int l, r;
};

Shifts model_shifts(float f, int l_limit, int base) {
  const Split s = model_split(f, 15);
  const int biased = s.e + 126;
  if (s.e >= 0) return {s.m, s.e, 0};
  int l = biased - base;
  l = l < 0 ? 0 : l > l_limit ? l_limit : l;
  return {s.m, l, l - s.e};  // l - r = e: the word stands for the rounded value
}

TEST(MultiplierWordShared, SplitRoundsHalfUpAtEachWidth) {
  struct Case {
    float f;
    int width;
  };
  const Case cases[] = {
      {1.0f, 15}, {0.5f, 15}, {0.75f, 15}, {3.0f, 15}, {1e-6f, 15}, {123456.0f, 15}, {-0.3f, 15},
      // one ulp below the half-way point, the half-way point, one above (15 bits)
      {1.0f + 0x1p-15f - 0x1p-23f, 15}, {1.0f + 0x1p-15f, 15}, {1.0f + 0x1p-15f + 0x1p-23f, 15},
      // the tie that carries into the exponent
      {2.0f - 0x1p-15f, 15}, {2.0f - 0x1p-23f, 15}, {0x1p-126f, 15}, {3.4e38f, 15},
      {1.0f, 23}, {1.0f + 0x1p-23f, 23}, {3.0f, 23}, {0.1f, 23}, {2.0f - 0x1p-23f, 23}, {1e-30f, 23}, {7e37f, 23},
  };
  for (Case const& c : cases) {
    const trisk::MantissaSplit s = trisk::split_mantissa(c.f, c.width);
    const Split w = model_split(c.f, c.width);
    EXPECT_EQ(s.m, w.m) << c.f << " width " << c.width;
    EXPECT_EQ(s.e, w.e) << c.f << " width " << c.width;
  }
  // Zero has no leading one: the bits give the bare leading one at the bottom exponent.
  EXPECT_EQ(trisk::split_mantissa(0.0f).m, 0x4000);
  EXPECT_EQ(trisk::split_mantissa(0.0f).e, -126);
}

TEST(MultiplierWordShared, ShiftsAndWordAtEveryCallersLimits) {
  struct Limit {
    int l_limit, base;
  };
  // rsqrt; power, scatter, exp; resize; pooling and normalization; reductions (head 0 to 23, bases 95 and 103)
  const Limit limits[] = {{16, 118}, {1, 111}, {6, 119}, {0, 111}, {0, 126}, {0, 95}, {3, 95}, {5, 95},
                          {0, 103}, {14, 103}, {23, 95}, {23, 103}};
  const float values[] = {1.0f,  0.5f,     0.499999f, 0.25f,   0x1p-10f, 0x1p-20f, 0x1p-31f, 0x1p-40f,
                          3.7f,  1000.0f,  0.7071f,   1e-5f,   1e-9f,    0x1p-126f, 2.0f - 0x1p-15f,
                          0.5f - 0x1p-17f, 6.0e12f, 0x1p-15f, 0x1p-16f};
  for (Limit const& L : limits) {
    for (float v : values) {
      const Shifts want = model_shifts(v, L.l_limit, L.base);
      const trisk::MultiplierShifts got = trisk::multiplier_shifts(v, L.l_limit, L.base);
      EXPECT_EQ(got.m, want.m) << v << " " << L.l_limit << "/" << L.base;
      EXPECT_EQ(got.l, want.l) << v << " " << L.l_limit << "/" << L.base;
      EXPECT_EQ(got.r, want.r) << v << " " << L.l_limit << "/" << L.base;
      const uint32_t word = static_cast<uint32_t>(want.m) | static_cast<uint32_t>(want.r) << 16 |
                            static_cast<uint32_t>(want.l) << 24;
      EXPECT_EQ(trisk::encode_multiplier_word(v, L.l_limit, L.base), word) << v;
    }
  }
}

// The signed form: l and r clamped apart, the mantissa v * 2^(15 + r - l)
// rounded half away from zero and saturated to a signed 16-bit value.
TEST(MultiplierWordShared, SignedQ15WordRoundsAwayAndSaturatesBothEnds) {
  struct Case {
    float v;
    int l_max, r_max;
    int l, r;
    int32_t m;
  };
  const Case cases[] = {
      {1.0f, 6, 15, 1, 0, 16384},
      {0.5f, 6, 15, 0, 0, 16384},
      {-0.5f, 6, 15, 0, 0, -16384},
      {0.75f, 6, 15, 0, 0, 24576},
      // a half at the Q15 point: away from zero, both signs
      {(16384.0f + 0.5f) / 32768.0f, 6, 15, 0, 0, 16385},
      {-(16384.0f + 0.5f) / 32768.0f, 6, 15, 0, 0, -16385},
      // the largest value below 1 rounds into the exponent: e from bits + 0x100 is 127
      {1.0f - 0x1p-24f, 6, 15, 1, 0, 16384},
      // l capped at 6: 1000 * 2^(15 - 6) saturates at the top end, -1000 at the bottom
      {1000.0f, 6, 15, 6, 0, 32767},
      {-1000.0f, 6, 15, 6, 0, -32768},
      // r capped at 15: 2^-20 * 2^30 = 1024
      {0x1p-20f, 6, 15, 0, 15, 1024},
      {0x1p-20f, 14, 31, 0, 19, 16384},
      {3.0f / 32768.0f, 14, 31, 0, 13, 24576},
  };
  for (Case const& c : cases) {
    const uint32_t w = trisk::encode_signed_q15_word(c.v, c.l_max, c.r_max);
    EXPECT_EQ(static_cast<int>(w >> 24), c.l) << c.v;
    EXPECT_EQ(static_cast<int>((w >> 16) & 0xFF), c.r) << c.v;
    EXPECT_EQ(static_cast<int16_t>(w & 0xFFFF), c.m) << c.v;
  }
  EXPECT_EQ(trisk::encode_signed_q15_word(std::nanf(""), 6, 15) & 0xFFFF, 0u);
}

}  // namespace
}  // namespace multiplier_word_test
