// The 16-bit float quantizer on 32-bit lanes against its former form with
// 64-bit sums (kept here as the model): lengths with tails, halves of a step
// (ties), values past both ends, infinities, NaNs of both signs, and offsets
// at the ends of the 32-bit range.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "conversion_kernels.h"

namespace kernels_test {
namespace quantize_u16_lanes_test {
namespace {

uint16_t model(float x, float inv_step, int32_t offset) {
  const float p = x * inv_step;
  int64_t i;
  if (p != p) {
    i = (std::bit_cast<uint32_t>(p) >> 31) != 0 ? INT32_MIN : INT32_MAX;
  } else {
    float r = std::trunc(p);
    const float f = p - r;
    r += f >= 0.5f ? 1.0f : f <= -0.5f ? -1.0f : 0.0f;
    i = r >= 2147483648.0f ? INT32_MAX : r <= -2147483648.0f ? INT32_MIN : static_cast<int64_t>(r);
  }
  const int64_t sum = i + offset;
  const int64_t s32 = sum < INT32_MIN ? INT32_MIN : sum > INT32_MAX ? INT32_MAX : sum;
  return static_cast<uint16_t>(s32 < 0 ? 0 : s32 > 65535 ? 65535 : s32);
}

TEST(QuantizeU16Lanes, EqualsTheFormerForm) {
  std::mt19937 rng(1173);
  const int32_t offsets[] = {0,          32768,      1,          65535,      -1,         70000,
                             -70000,     INT32_MAX,  INT32_MIN,  INT32_MIN + 1, -2147418112, -2147418113,
                             2147418112, -2147483520, -2147483521, 1 << 30};
  const float steps[] = {1.0f, 16.0f, 0.5f, 3.0f, 1.0e-3f, 1.0e9f, 7.0e30f};
  const float special[] = {0.0f, -0.0f, INFINITY, -INFINITY, std::numeric_limits<float>::quiet_NaN(),
                           -std::numeric_limits<float>::quiet_NaN(), 2147483648.0f, -2147483648.0f,
                           2147483520.0f, -2147483520.0f, 0.5f, -0.5f, 1.5f, -2.5f,
                           std::bit_cast<float>(0x3EFFFFFFu) /* just below a half */};
  for (int32_t z : offsets)
    for (float r : steps)
      for (int32_t n : {1, 3, 4, 7, 16, 33, 1000}) {
        std::vector<float> x(static_cast<size_t>(n));
        for (auto& v : x) {
          const int pick = int(rng() % 6);
          if (pick == 0) {
            v = special[rng() % std::size(special)];
          } else if (pick == 1) {
            v = std::bit_cast<float>(static_cast<uint32_t>(rng()));
          } else if (pick == 2) {
            // Halves of a step around the offset's window: ties after the product.
            v = (static_cast<float>(int32_t(rng() % 300000) - 150000) + 0.5f) / r;
          } else {
            v = std::uniform_real_distribution<float>(-80000.0f, 80000.0f)(rng) / r;
          }
        }
        std::vector<uint16_t> out(static_cast<size_t>(n) + 1, 0xBEEF);
        quantize_sf_to_u16(out.data(), r, z, x.data(), n);
        for (int32_t i = 0; i < n; ++i)
          ASSERT_EQ(out[size_t(i)], model(x[size_t(i)], r, z))
              << std::hexfloat << x[size_t(i)] << " step recip " << r << " offset " << z;
        EXPECT_EQ(out[size_t(n)], 0xBEEF);
      }
}

}  // namespace
}  // namespace quantize_u16_lanes_test
}  // namespace kernels_test
