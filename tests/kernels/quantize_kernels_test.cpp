// The float quantizers against references in exact arithmetic: the product
// of two floats is exact in double precision, and every rounding below is
// done on that exact value (dyadic rationals of few bits, exact in double).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "conversion_kernels.h"
#include "tests/kernels/canary.h"

namespace kernels_test {
namespace quantize_kernels_test {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The nearest half-precision value of v (ties to even), infinity from 65520 up.
double to_half(double v) {
  if (std::isnan(v) || std::isinf(v)) return v;
  const double a = std::fabs(v);
  if (a == 0) return v;
  const int e = std::ilogb(a);
  const double ulp = e < -14 ? std::ldexp(1.0, -24) : std::ldexp(1.0, e - 10);
  const double q = std::nearbyint(a / ulp) * ulp;  // a / ulp is exact: a power-of-two division
  if (q >= 65536.0) return std::copysign(kInf, v);
  return std::copysign(q, v);
}

uint8_t ref_u8(float x, float r, int32_t z) {
  const float p = static_cast<float>(static_cast<double>(x) * r);  // one rounding of the exact product
  const double h = to_half(p);
  int64_t v;
  if (std::isnan(h) || std::fabs(h) >= 32768.0) {
    v = std::signbit(h) ? -32768 : 32767;
  } else {
    const double y = std::nearbyint(h * 64.0) / 64.0;  // to 1/64, ties to even
    v = static_cast<int64_t>(std::floor(y + 0.5));     // halves up
  }
  const int64_t s = std::clamp<int64_t>(v + static_cast<int16_t>(z), -32768, 32767);
  return static_cast<uint8_t>(std::clamp<int64_t>(s, 0, 255));
}

uint16_t ref_u16(float x, float r, int32_t z) {
  const float p = static_cast<float>(static_cast<double>(x) * r);
  int64_t i;
  if (std::isnan(p)) {
    i = std::signbit(p) ? INT32_MIN : INT32_MAX;
  } else {
    const double a = std::floor(std::fabs(static_cast<double>(p)) + 0.5);  // halves away from zero
    i = std::clamp<double>(std::copysign(a, p), INT32_MIN, INT32_MAX);
  }
  return static_cast<uint16_t>(std::clamp<int64_t>(std::clamp<int64_t>(i + z, INT32_MIN, INT32_MAX), 0, 65535));
}

std::vector<float> inputs() {
  std::vector<float> v = {0.0f, -0.0f, 0.5f, -0.5f, 1.5f, -1.5f, 2.5f, -2.5f, 0.496f, -0.496f, 0.4921875f,
                          0.50390625f, 1.0f / 128, 127.5f, 128.5f, 255.5f, 32767.0f, 32767.5f, 32768.0f,
                          -32768.5f, 65519.0f, 65520.0f, 1e20f, -1e20f, kInf, -kInf, kNaN, -kNaN, 1e-30f,
                          std::nextafter(0.5f, 0.0f), std::nextafter(2.5f, 3.0f), 8388609.0f, 16777215.0f,
                          2147483520.0f, -2147483648.0f, 65535.5f, 1.0f / 3};
  for (int i = -300; i <= 300; i += 7) v.push_back(static_cast<float>(i) / 8.0f + 0.001f * (i % 5));
  return v;
}

const float kSteps[] = {1.0f, 0.5f, 2.0f, 1.0f / 3, 3.0f, 1e-8f, 1e8f, 256.0f, 0.0078125f};

TEST(QuantizeSfToU8, EveryRoundingStepOverStepsOffsetsAndValues) {
  const auto x = inputs();
  std::vector<uint8_t> out(x.size());
  for (float r : kSteps)
    for (int32_t z : {0, 128, 255, -5, 65535, 300, -40000}) {
      quantize_sf_to_u8(out.data(), r, z, x.data(), static_cast<int32_t>(x.size()));
      for (size_t i = 0; i < x.size(); ++i)
        ASSERT_EQ(out[i], ref_u8(x[i], r, z)) << "x " << x[i] << " r " << r << " z " << z;
    }
}

TEST(QuantizeSfToU8, TheEdgeCasesOfTheRounding) {
  auto one = [](float x, float r, int32_t z) {
    uint8_t o;
    quantize_sf_to_u8(&o, r, z, &x, 1);
    return int(o);
  };
  EXPECT_EQ(one(kInf, 1.0f, 0), 255);
  EXPECT_EQ(one(-kInf, 1.0f, 0), 0);
  EXPECT_EQ(one(2.5f, 1.0f, 10), 13);   // halves up
  EXPECT_EQ(one(-2.5f, 1.0f, 10), 8);   // -2 before the offset
  EXPECT_EQ(one(0.496f, 1.0f, 10), 11);  // 0.496 is first rounded to 32/64
  EXPECT_EQ(one(0.0f, 0.37f, 77), 77);
}

// The rounding to half precision is to nearest, ties to even: in [512, 1024)
// halves are 0.5 apart, so k + 0.25 lies midway between k (even significand)
// and k + 0.5 (odd), and goes to k; the integer step then sees no half.
TEST(QuantizeSfToU8, HalfPrecisionTiesGoToTheEvenHalf) {
  auto one = [](float x, float r, int32_t z) {
    uint8_t o;
    quantize_sf_to_u8(&o, r, z, &x, 1);
    return int(o);
  };
  EXPECT_EQ(one(700.25f, 1.0f, -600), 100);   // 700, not 700.5 (101)
  EXPECT_EQ(one(700.75f, 1.0f, -600), 101);   // 701 (even), not 700.5
  EXPECT_EQ(one(-600.25f, 1.0f, 700), 100);   // -600
  EXPECT_EQ(one(350.125f, 2.0f, -600), 100);  // the product 700.25
  EXPECT_EQ(one(std::nextafter(700.25f, 1000.0f), 1.0f, -600), 101);  // past the tie: 700.5, halves up
}

TEST(QuantizeSfToU16, HalvesAwayFromZeroAtEveryMagnitude) {
  const auto x = inputs();
  std::vector<uint16_t> out(x.size());
  for (float r : kSteps)
    for (int32_t z : {0, 128, 65535, -7, 70000, 32768}) {
      quantize_sf_to_u16(out.data(), r, z, x.data(), static_cast<int32_t>(x.size()));
      for (size_t i = 0; i < x.size(); ++i)
        ASSERT_EQ(out[i], ref_u16(x[i], r, z)) << "x " << x[i] << " r " << r << " z " << z;
    }
  uint16_t o[2];
  const float v[2] = {2.5f, -2.5f};
  quantize_sf_to_u16(o, 1.0f, 10, v, 2);
  EXPECT_EQ(o[0], 13);
  EXPECT_EQ(o[1], 7);
}

TEST(QuantizeSfToU8AndU16, TailsWriteExactlyTheirElements) {
  for (int32_t n = 1; n <= 140; ++n) {
    std::vector<float> x(n);
    for (int32_t i = 0; i < n; ++i) x[i] = static_cast<float>(i * 3 - 200) * 0.75f;
    CanaryBuffer b8(n + 256, n), b16(2 * n + 256, 2 * n);
    for (int32_t i = 0; i < n; ++i) {
      b8.expected()[i] = ref_u8(x[i], 0.5f, 100);
      const uint16_t y = ref_u16(x[i], 0.5f, 100);
      std::memcpy(b16.expected() + 2 * i, &y, 2);
    }
    quantize_sf_to_u8(b8.data(), 0.5f, 100, x.data(), n);
    quantize_sf_to_u16(reinterpret_cast<uint16_t*>(b16.data()), 0.5f, 100, x.data(), n);
    EXPECT_MATCHES_REFERENCE(b8, "u8 n " << n);
    EXPECT_MATCHES_REFERENCE(b16, "u16 n " << n);
  }
}

}  // namespace
}  // namespace quantize_kernels_test
}  // namespace kernels_test
