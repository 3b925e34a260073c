// The shared Q31 encoder of a positive real factor against a model on the
// float's integer mantissa and exponent: the shift, the rounding of
// r 2^(31 - s) half away from zero (ties at the subnormal and small factors),
// the cap at 2^31 - 1, and the factors that give 0.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "ops/common/q31_multiplier.h"

namespace q31_multiplier_test {
namespace {

struct Model {
  uint32_t q;
  int32_t s;
};

// r = m 2^e with an integer m below 2^24; s from the biased exponent; then
// m 2^(e + 31 - s), shifted left exactly or right with the half added.
Model model(float r) {
  uint32_t bits;
  std::memcpy(&bits, &r, sizeof bits);
  const int32_t biased = static_cast<int32_t>((bits >> 23) & 0xFF);
  Model out{0, r > 1.0f ? biased - 126 : 0};
  if (!(r > 0.0f)) return out;
  if (biased == 255) return {0x7FFFFFFFu, out.s};  // infinity
  const uint64_t m = biased == 0 ? (bits & 0x7FFFFF) : ((bits & 0x7FFFFF) | 0x800000);
  const int32_t e = (biased == 0 ? 1 : biased) - 150;
  const int32_t k = e + 31 - out.s;
  uint64_t v;
  if (k >= 0) v = k >= 40 ? UINT64_MAX : m << k;
  else v = -k >= 63 ? 0 : (m + (uint64_t{1} << (-k - 1))) >> -k;
  out.q = v >= 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<uint32_t>(v);
  return out;
}

TEST(Q31MultiplierShared, EncoderTiesCapAndZeros) {
  const float cases[] = {
      0.5f, 0.75f, 1.0f, 1.5f, 2.0f, 3.0f, 0.1f, 0.3f, 1e-3f, 123.456f,
      std::ldexp(1.0f, -32),         // r 2^31 = 0.5: rounds away to 1
      std::ldexp(1.0f, -33),         // 0.25: 0
      std::ldexp(3.0f, -33),         // 0.75: 1
      std::ldexp(3.0f, -32),         // 1.5: 2
      std::ldexp(5.0f, -32),         // 2.5: 3 (away, not to even)
      std::ldexp(1.0f, -31),         // exactly 1
      std::ldexp(0x7FFFFFp0f, -54),  // a fraction of .99...: rounds up
      std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
      std::nextafter(1.0f, 2.0f), std::nextafter(1.0f, 0.0f),  // around the cap at 1
      std::ldexp(1.0f, 100), std::numeric_limits<float>::max(), std::numeric_limits<float>::infinity(),
      0.0f, -0.0f, -1.0f, -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
  for (float r : cases) {
    const trisk::ops_int::Q31Multiplier got = trisk::ops_int::q31_encode(r);
    const Model want = model(r);
    EXPECT_EQ(got.q, want.q) << r;
    EXPECT_EQ(got.s, want.s) << r;
  }
  // Worked values of the table above.
  EXPECT_EQ(trisk::ops_int::q31_encode(std::ldexp(1.0f, -32)).q, 1u);
  EXPECT_EQ(trisk::ops_int::q31_encode(std::ldexp(5.0f, -32)).q, 3u);
  EXPECT_EQ(trisk::ops_int::q31_encode(1.0f).q, 0x7FFFFFFFu);
  EXPECT_EQ(trisk::ops_int::q31_encode(std::nextafter(1.0f, 2.0f)).s, 1);
  EXPECT_EQ(trisk::ops_int::q31_encode(std::numeric_limits<float>::infinity()).s, 129);
  EXPECT_EQ(trisk::ops_int::q31_encode(std::numeric_limits<float>::quiet_NaN()).q, 0u);
}

}  // namespace
}  // namespace q31_multiplier_test
