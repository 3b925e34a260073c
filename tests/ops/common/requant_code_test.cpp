// The shared requantizing element copy against a model: every sum below is
// exact in double, so one rounding to float and one to an integer is the
// fused multiply-add's result; the clamp is in 64-bit integers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "ops/common/requant_code.h"

namespace requant_code_test {
namespace {

template <class E>
int64_t model_code(double v, double r, double z) {
  const double x = v * r + z;
  if (x != x) return std::is_signed_v<E> ? -1 : 0;  // -1 before the clamp
  const float f = static_cast<float>(x);
  const double n = std::nearbyint(static_cast<double>(f));
  const double lo = static_cast<double>(std::numeric_limits<E>::min());
  const double hi = static_cast<double>(std::numeric_limits<E>::max());
  return static_cast<int64_t>(n < lo ? lo : n > hi ? hi : n);
}

struct Case {
  float v, r, z;
};

// Ties both ways, both ends of each range, the 2^31 edge, infinities, NaN.
const Case kCases[] = {
    {2.5f, 1.0f, 0.0f},     {3.5f, 1.0f, 0.0f},       {-2.5f, 1.0f, 0.0f},   {-3.5f, 1.0f, 0.0f},
    {0.5f, 1.0f, 0.0f},     {-0.5f, 1.0f, 0.0f},      {1.5f, 2.0f, 0.5f},    {0.25f, 2.0f, 127.0f},
    {254.5f, 1.0f, 0.0f},   {255.5f, 1.0f, 0.0f},     {300.0f, 1.0f, 0.0f},  {-1.0f, 1.0f, 0.0f},
    {127.5f, 1.0f, 0.0f},   {-128.5f, 1.0f, 0.0f},    {-129.0f, 1.0f, 0.0f}, {65535.5f, 1.0f, 0.0f},
    {65534.5f, 1.0f, 0.0f}, {32767.5f, 1.0f, 0.0f},   {-32768.5f, 1.0f, 0.0f},
    {0x1p31f, 1.0f, 0.0f},  {2147483520.0f, 1.0f, 0.0f}, {-0x1p31f, 1.0f, 0.0f}, {-0x1p31f, 1.0f, -256.0f},
    {0x1p32f, 1.0f, 0.0f},  {1e30f, 1.0f, 0.0f},      {-1e30f, 1.0f, 0.0f},
    {10.0f, 0.1f, 3.0f},    {7.0f, 0x1.1e2492p+7f, -1000.0f}, {12.0f, 0.0625f, 128.0f},
    {INFINITY, 1.0f, 0.0f}, {-INFINITY, 1.0f, 0.0f},  {NAN, 1.0f, 5.0f},     {INFINITY, 0.0f, 0.0f},
};

template <class E>
void check_all() {
  for (Case const& c : kCases) {
    const E got = trisk::ops_int::quantize_code<E>(c.v, c.r, c.z);
    EXPECT_EQ(int64_t{got}, model_code<E>(c.v, c.r, c.z)) << c.v << " * " << c.r << " + " << c.z;
  }
}

TEST(RequantCodeShared, QuantizeEveryElementType) {
  check_all<uint8_t>();
  check_all<int8_t>();
  check_all<uint16_t>();
  check_all<int16_t>();
  check_all<int32_t>();
}

TEST(RequantCodeShared, WorkedValues) {
  using trisk::ops_int::quantize_code;
  EXPECT_EQ(quantize_code<uint8_t>(2.5f, 1.0f, 0.0f), 2);  // ties to even
  EXPECT_EQ(quantize_code<uint8_t>(3.5f, 1.0f, 0.0f), 4);
  EXPECT_EQ(quantize_code<uint8_t>(NAN, 1.0f, 0.0f), 0);
  EXPECT_EQ(quantize_code<int8_t>(NAN, 1.0f, 0.0f), -1);
  EXPECT_EQ(quantize_code<int32_t>(0x1p31f, 1.0f, 0.0f), INT32_MAX);  // not wrapped to INT32_MIN
  EXPECT_EQ(quantize_code<int32_t>(-0x1p31f, 1.0f, 0.0f), INT32_MIN);
  EXPECT_EQ(quantize_code<uint16_t>(-7.0f, 1.0f, 0.0f), 0);
  EXPECT_EQ(quantize_code<int16_t>(40000.0f, 1.0f, 0.0f), 32767);
  // One rounding: 7 * 0x1.1e2492p+7 is 1001.5 - 2^-16 exactly, less 1000 it
  // is below the tie, 1; the product rounded first is 1001.5, a tie, 2.
  EXPECT_EQ(quantize_code<uint8_t>(7.0f, 0x1.1e2492p+7f, -1000.0f), 1);
}

TEST(RequantCodeShared, RequantizeDifferenceRule) {
  using trisk::ops_int::requantize_code;
  struct R {
    int64_t q;
    float s;
    int32_t z_in;
    float r, z_out;
  };
  const R cases[] = {{200, 0.5f, 100, 1.0f, 0.0f},  {201, 0.5f, 100, 1.0f, 0.0f},   {203, 0.5f, 100, 1.0f, 0.0f},
                     {0, 1.0f, 255, 1.0f, 0.0f},    {255, 1.0f, 0, 1.0f, 128.0f},   {65535, 1.0f, -1, 1.0f, 0.0f},
                     {3, 0.25f, 1, 2.0f, 10.0f},   {-128, 1.0f, 127, 1.0f, 0.0f}};
  for (R const& c : cases) {
    // 8- and 16-bit codes: the difference in integers, exact.
    const double t = static_cast<double>(c.s) * static_cast<double>(c.q - c.z_in);
    if (c.q >= 0 && c.q <= 255) {
      EXPECT_EQ(int64_t{requantize_code<uint8_t>(static_cast<uint8_t>(c.q), c.s, c.z_in, c.r, c.z_out)},
                model_code<uint8_t>(t, c.r, c.z_out));
    }
    if (c.q >= 0 && c.q <= 65535) {
      EXPECT_EQ(int64_t{requantize_code<uint16_t>(static_cast<uint16_t>(c.q), c.s, c.z_in, c.r, c.z_out)},
                model_code<uint16_t>(t, c.r, c.z_out));
    }
    if (c.q >= -128 && c.q <= 127) {
      EXPECT_EQ(int64_t{requantize_code<int8_t>(static_cast<int8_t>(c.q), c.s, c.z_in, c.r, c.z_out)},
                model_code<int8_t>(t, c.r, c.z_out));
    }
  }
  // The difference of a narrow code with any 32-bit offset, no overflow:
  // 89 + 2^31 is 2^31 in float, times 2^-24 exactly 128.
  EXPECT_EQ(requantize_code<uint8_t>(uint8_t{89}, 0x1p-24f, INT32_MIN, 1.0f, 0.0f), 128);
  // 32-bit codes: code and offset each become a float before the
  // difference; 16777217 rounds to 16777216 (ties to even), less 1.
  EXPECT_EQ(requantize_code<int32_t>(int32_t{16777217}, 1.0f, 1, 1.0f, 0.0f), 16777215);
  EXPECT_EQ(requantize_code<int32_t>(INT32_MAX, 1.0f, 0, 1.0f, 0.0f), INT32_MAX);
  EXPECT_EQ(requantize_code<int32_t>(INT32_MIN, 1.0f, 0, 1.0f, 0.0f), INT32_MIN);
  EXPECT_EQ(requantize_code<int32_t>(INT32_MIN, 1.0f, 1, 1.0f, 0.0f), INT32_MIN);
}

}  // namespace
}  // namespace requant_code_test
