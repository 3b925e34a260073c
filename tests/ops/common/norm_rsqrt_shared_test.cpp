// The shared reciprocal square root: the estimate's words against two's
// complement arithmetic written out, the refined values against double
// precision, and the saturating truncation at both ends.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "ops/common/norm_rsqrt.h"

namespace norm_rsqrt_shared_test {
namespace {

using namespace trisk::ops_int;

// Models the estimate in 64-bit arithmetic. With `arithmetic`, the sign bit is copied back in
// after the shift, as a signed shift would do. Adding 2^32 keeps the difference from going
// negative, and the mask wraps it to 32 bits. For 1.0, 0x5F375A86 - 0x1FC00000 = 0x3F775A86.
uint32_t magic_minus_half(uint32_t b, bool arithmetic, uint64_t magic = 0x5f375a86u) {
  const uint32_t half = (b >> 1) | (arithmetic ? (b & 0x80000000u) : 0u);
  return static_cast<uint32_t>((magic + (uint64_t{1} << 32) - half) & 0xFFFFFFFFu);
}

TEST(NormRsqrtShared, EstimateWordsBothShifts) {
  const float values[] = {1.0f, 4.0f, 0.25f, 2.0f, 3.0f, 1e-20f, 1e30f, 0x1p-126f, 0.0f,
                          -0.0f, -1.0f, -4.0f, -1e-20f, 65504.0f, 1.5e-5f};
  for (float v : values) {
    const uint32_t b = std::bit_cast<uint32_t>(v);
    EXPECT_EQ(std::bit_cast<uint32_t>(rsqrt_estimate(v)), magic_minus_half(b, false)) << v;
    EXPECT_EQ(std::bit_cast<uint32_t>(rsqrt_estimate_signed(v)), magic_minus_half(b, true)) << v;
    // The softmax reciprocals' constant (the float16 crouton softmax kernel's too).
    EXPECT_EQ(std::bit_cast<uint32_t>(rsqrt_estimate(v, kRsqrtMagicSoftmax)), magic_minus_half(b, false, 0x5F3759DFu))
        << v;
    // With a clear sign bit both shifts give the same half, so the two forms must agree. The test
    // is on the sign bit, not on v >= 0, because -0.0 has it set.
    if (!std::signbit(v)) {
      EXPECT_EQ(rsqrt_estimate(v), rsqrt_estimate_signed(v)) << v;
    }
  }
  EXPECT_EQ(std::bit_cast<uint32_t>(rsqrt_estimate(1.0f)), 0x3F775A86u);
  EXPECT_EQ(std::bit_cast<uint32_t>(rsqrt_estimate_signed(-1.0f)), 0x7F775A86u);
  EXPECT_EQ(std::bit_cast<uint32_t>(rsqrt_estimate(1.0f, kRsqrtMagicSoftmax)), 0x3F7759DFu);
  EXPECT_EQ(std::bit_cast<uint32_t>(rsqrt_estimate(4.0f, kRsqrtMagicSoftmax)), 0x3EF759DFu);
}

TEST(NormRsqrtShared, RefinedAgainstDouble) {
  struct Case {
    float v;
    int steps;
    double tolerance;
  };
  // The estimate is within 3.5%; each step squares the error (1.5 e^2).
  const Case cases[] = {{1.0f, 1, 2e-3},   {2.0f, 2, 5e-6},     {3.0f, 3, 3e-7},  {1e-20f, 2, 5e-6}, {1e30f, 2, 5e-6},
                        {0.3f, 1, 2e-3},   {7.0e-39f, 3, 3e-7}, {1e-44f, 3, 3e-7}, {0x1p-126f, 2, 5e-6}};
  for (Case const& c : cases) {
    const double want = 1.0 / std::sqrt(static_cast<double>(c.v));
    // Checks the ratio, not the difference, so one tolerance suits results as far apart as those
    // for 1e-20 and 1e30. A starting error of 0.035 falls to about 0.0018 after one step, inside
    // 2e-3.
    EXPECT_NEAR(rsqrt_rescued(c.v, c.steps) / want, 1.0, c.tolerance) << c.v << " " << c.steps;
    if (c.v >= 0x1p-126f) {
      EXPECT_EQ(rsqrt_rescued(c.v, c.steps), rsqrt_refined(c.v, c.steps));
    }
    // Inputs below the smallest normal float are scaled by 2^24 first. That divides the root's
    // reciprocal by 2^12, hence the factor 4096 at the end. The match has to be exact, not merely
    // close.
    float y = rsqrt_estimate(c.v >= 0x1p-126f ? c.v : c.v * 0x1p24f);
    for (int i = 0; i < c.steps; ++i) y = rsqrt_step(c.v >= 0x1p-126f ? c.v : c.v * 0x1p24f, y);
    EXPECT_EQ(rsqrt_rescued(c.v, c.steps), c.v >= 0x1p-126f ? y : y * 4096.0f);
  }
}

TEST(NormRsqrtShared, TruncationSaturatesBothEnds) {
  struct Case {
    float f;
    int64_t want;
  };
  // 2147483520 is the largest float below 2^31, so it must pass unclamped, while 2^31 itself
  // saturates. NaN gives 0.
  const Case cases[] = {{2.5f, 2},          {-2.5f, -2},         {2.9999998f, 2},        {0.0f, 0},
                        {0x1p31f, INT32_MAX}, {2147483520.0f, 2147483520}, {-0x1p31f, INT32_MIN},
                        {-2147483520.0f, -2147483520}, {INFINITY, INT32_MAX}, {-INFINITY, INT32_MIN}, {NAN, 0}};
  for (Case const& c : cases) EXPECT_EQ(int64_t{trunc_sat_i32(c.f)}, c.want) << c.f;
}

}  // namespace
}  // namespace norm_rsqrt_shared_test
