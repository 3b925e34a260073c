// The shared scale-word requantization against a model written with floor
// division on exact 64-bit values: Q15 ties, both saturation ends of each
// working width, the final shift, and the shift counts the words can carry.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "sarn_conventions.h"

namespace requantize_words_test {
namespace {

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

template <typename T>
int64_t clamp_to(int64_t v) {
  return v < std::numeric_limits<T>::min() ? std::numeric_limits<T>::min()
         : v > std::numeric_limits<T>::max() ? std::numeric_limits<T>::max()
                                             : v;
}

// round(t m / 2^15) with halves up, held to W; plus the offset term, held to
// W; then round(q / 2^s) with halves up, held to Out.
template <typename Out, typename W>
int64_t model(int64_t t, int64_t m, int64_t out_term, uint32_t s) {
  const int64_t p = clamp_to<W>(floor_div(2 * t * m + 32768, 65536));
  const int64_t q = clamp_to<W>(p + out_term);
  const int64_t r = s == 0 ? q : floor_div(q + (int64_t{1} << (s - 1)), int64_t{1} << s);
  return clamp_to<Out>(r);
}

struct Case {
  int64_t t, m, out_term;
  uint32_t s;
};

const Case kCases[] = {
    {1, 0x4000, 0, 0},          {3, 0x4000, 0, 0},        {-3, 0x4000, 0, 0},      {5, 0x4000, 0, 1},
    {-5, 0x4000, 0, 1},         {100, 0x7FFF, 128, 1},    {255, 0x4000, 0, 0},     {255, 0x7FFF, 512, 2},
    {-255, 0x4000, 0, 0},       {30000, 0x7FFF, 0, 0},    {-30000, 0x7FFF, 0, 0},  {32767, 0xFFFF, 0, 0},
    {-32768, 0xFFFF, 0, 0},     {16384, 0x4000, 30000, 0}, {-16384, 0x4000, -30000, 0},
    {65535, 0x4000, 65535, 1},  {0x7FFFFFFF, 0x7FFF, 0, 7}, {-0x7FFFFFFF, 0x7FFF, 0, 7},
    {1 << 20, 0x5555, 1 << 24, 15}, {12345, 0x6000, -99999, 3}, {7, 0x4000, 0, 3},  {-7, 0x4000, 0, 3},
};

template <typename Out, typename W>
void check_all() {
  for (Case const& c : kCases) {
    EXPECT_EQ(int64_t{(sarn::requantize_steps<Out, W>(c.t, c.m, c.out_term, c.s))},
              (model<Out, W>(c.t, c.m, c.out_term, c.s)))
        << c.t << " " << c.m << " " << c.out_term << " " << c.s;
  }
}

TEST(RequantizeWordsShared, StepsAtEveryCallersWidths) {
  check_all<uint8_t, int16_t>();   // u8 kernels and pooling
  check_all<uint16_t, int32_t>();  // u16 kernels and pooling
  check_all<int16_t, int32_t>();   // 8-bit sums through 16 bits
  check_all<uint8_t, int32_t>();
}

TEST(RequantizeWordsShared, PackedWordsAndLargeShifts) {
  struct W {
    int32_t x;
    uint32_t m, s1, s2, in, out;
  };
  const W cases[] = {{200, 0x4000, 1, 0, 100, 10},  {0, 0x7FFF, 0, 6, 255, 0},   {255, 0x7FFF, 3, 6, 0, 7},
                     {10, 0x4000, 0, 1, 12, 0},     {1000, 0x4000, 2, 2, 0, 3},  {65535, 0x7FFF, 8, 6, 0, 200},
                     {3, 0x4000, 0, 0, 0, 0},       {1, 0x4000, 1, 0, 0, 0}};
  for (W const& c : cases) {
    const uint32_t sw = sarn::pack_scale_word(c.m, c.s1, c.s2), ow = sarn::pack_offset_word(c.in, c.out);
    const int64_t t = (int64_t{c.x} - c.in) * (int64_t{1} << c.s2);
    EXPECT_EQ(int64_t{(sarn::requantize<uint8_t, int16_t>(c.x, sw, ow))},
              (model<uint8_t, int16_t>(t, c.m, int64_t{c.out} << c.s1, c.s1)));
    EXPECT_EQ(int64_t{(sarn::requantize<uint16_t, int32_t>(c.x, sw, ow))},
              (model<uint16_t, int32_t>(t, c.m, int64_t{c.out} << c.s1, c.s1)));
  }
  // Shift counts up to 255 come from the words: a pre-shift of 70 sends any
  // nonzero difference to the saturated end of its sign, a final shift of
  // 200 sends any 32-bit value to 0.
  EXPECT_EQ((sarn::requantize<uint16_t, int32_t>(5, sarn::pack_scale_word(1, 0, 70), 0)), 65535);
  EXPECT_EQ((sarn::requantize<uint16_t, int32_t>(0, sarn::pack_scale_word(1, 0, 70), sarn::pack_offset_word(5, 0))),
            0);
  EXPECT_EQ((sarn::requantize<int16_t, int32_t>(5, sarn::pack_scale_word(1, 0, 70), 0)), 32767);
  EXPECT_EQ((sarn::requantize<uint16_t, int32_t>(65535, sarn::pack_scale_word(0x7FFF, 200, 6), 0)), 0);
  EXPECT_EQ((sarn::requantize<uint8_t, int16_t>(255, sarn::pack_scale_word(0x7FFF, 0, 200), 0)), 255);
  EXPECT_EQ((sarn::requantize<uint8_t, int16_t>(0, sarn::pack_scale_word(0x7FFF, 100, 0), sarn::pack_offset_word(0, 255))),
            0);
}

}  // namespace
}  // namespace requantize_words_test

namespace requantize_words_test {
namespace {

// The one saturation helper at both ends of every type the ops use.
TEST(SaturateShared, BothEndsOfEveryType) {
  const int64_t values[] = {INT64_MIN / 2, -2147483649LL, -2147483648LL, -32769, -32768, -129, -128, -1, 0,
                            1,             127,           128,           255,    256,    32767, 32768, 65535,
                            65536,         2147483647LL,  2147483648LL,  4294967296LL, INT64_MAX / 2};
  for (int64_t v : values) {
    EXPECT_EQ(int64_t{sarn::saturate<int16_t>(v)}, clamp_to<int16_t>(v)) << v;
    EXPECT_EQ(int64_t{sarn::saturate<uint16_t>(v)}, clamp_to<uint16_t>(v)) << v;
    EXPECT_EQ(int64_t{sarn::saturate<uint8_t>(v)}, clamp_to<uint8_t>(v)) << v;
    EXPECT_EQ(int64_t{sarn::saturate<int8_t>(v)}, clamp_to<int8_t>(v)) << v;
    EXPECT_EQ(int64_t{sarn::saturate<int32_t>(v)}, clamp_to<int32_t>(v)) << v;
  }
  EXPECT_EQ(sarn::saturate<int32_t>(int64_t{1} << 31), INT32_MAX);
  EXPECT_EQ(sarn::saturate<uint16_t>(-5), 0);
}

// Arguments of 8, 16 and 32 bits, signed and unsigned, are compared in their
// own width; 64-bit and floating arguments through int64_t. Every path gives
// the clamp of the exact value, and the carrying type R holds it unchanged.
template <typename V>
void check_argument_type() {
  const int64_t edges[] = {INT64_MIN / 2, -4294967296LL, -2147483649LL, -2147483648LL, -2147483647LL, -65536, -32769,
                           -32768, -32767, -256, -129, -128, -127, -1, 0, 1, 126, 127, 128, 254, 255, 256, 32766,
                           32767, 32768, 65534, 65535, 65536, 2147483646LL, 2147483647LL, 2147483648LL,
                           4294967295LL, 4294967296LL, INT64_MAX / 2};
  for (int64_t e : edges) {
    if (e < std::numeric_limits<V>::min() || e > std::numeric_limits<V>::max()) continue;
    const V v = static_cast<V>(e);
    EXPECT_EQ(int64_t{sarn::saturate<int8_t>(v)}, clamp_to<int8_t>(e)) << e;
    EXPECT_EQ(int64_t{sarn::saturate<uint8_t>(v)}, clamp_to<uint8_t>(e)) << e;
    EXPECT_EQ(int64_t{sarn::saturate<int16_t>(v)}, clamp_to<int16_t>(e)) << e;
    EXPECT_EQ(int64_t{sarn::saturate<uint16_t>(v)}, clamp_to<uint16_t>(e)) << e;
    EXPECT_EQ(int64_t{sarn::saturate<int32_t>(v)}, clamp_to<int32_t>(e)) << e;
    EXPECT_EQ(int64_t{sarn::saturate<uint32_t>(v)}, clamp_to<uint32_t>(e)) << e;
    EXPECT_EQ((sarn::saturate<int16_t, int64_t>(v)), clamp_to<int16_t>(e)) << e;
    EXPECT_EQ((sarn::saturate<uint8_t, int32_t>(v)), clamp_to<uint8_t>(e)) << e;
    EXPECT_EQ((sarn::saturate<uint16_t, int32_t>(v)), clamp_to<uint16_t>(e)) << e;
    EXPECT_EQ(int64_t{(sarn::saturate<uint16_t, uint32_t>(v))}, clamp_to<uint16_t>(e)) << e;
    EXPECT_EQ((sarn::saturate<int32_t, int64_t>(v)), clamp_to<int32_t>(e)) << e;
  }
}

TEST(SaturateShared, EveryArgumentWidthAndCarryingType) {
  check_argument_type<int8_t>();
  check_argument_type<uint8_t>();
  check_argument_type<int16_t>();
  check_argument_type<uint16_t>();
  check_argument_type<int32_t>();
  check_argument_type<uint32_t>();
  check_argument_type<int64_t>();
  // Floating arguments keep the conversion to int64_t (toward zero) first.
  EXPECT_EQ(sarn::saturate<int16_t>(-32768.9), -32768);
  EXPECT_EQ(sarn::saturate<int16_t>(40000.5f), 32767);
  EXPECT_EQ(sarn::saturate<uint8_t>(-0.75), 0);
  EXPECT_EQ(sarn::saturate<uint8_t>(254.99), 254);
  // Usable in constant expressions.
  static_assert(sarn::saturate<uint8_t>(int32_t{-7}) == 0 && sarn::saturate<int8_t>(uint32_t{200}) == 127);
}

}  // namespace
}  // namespace requantize_words_test
