// The branch-free lane conversions against the test's own half model (beside
// the comparison with Float16): every half widens to its exact value (NaNs to
// a NaN of the same sign and payload), and narrowing rounds to nearest even
// over normals, subnormals, ties, overflow and NaNs.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "ops/common/fp16_lanes.h"
#include "tests/ops/common/fp16_values.h"

namespace ops_int_test {
namespace fp16_lanes_model_test {
namespace {

using namespace fp16_values;
namespace lanes = trisk::ops_int::fp16_lanes;

TEST(Fp16LanesModel, EveryHalfWidensExactly) {
  for (uint32_t h = 0; h < 65536; ++h) {
    const float f = lanes::widen(uint16_t(h));
    if (nan16(uint16_t(h))) {
      ASSERT_TRUE(std::isnan(f)) << h;
      const uint32_t b = std::bit_cast<uint32_t>(f);
      ASSERT_EQ(b >> 31, h >> 15) << h;
      // The payload below the quiet bit (a float returned through the i386
      // x87 register comes back quiet).
      ASSERT_EQ((b >> 13) & 0x1FF, h & 0x1FF) << h;
    } else {
      ASSERT_EQ(double(f), value16(uint16_t(h))) << h;
    }
  }
}

TEST(Fp16LanesModel, NarrowingRoundsToNearestEven) {
  std::mt19937 rng(5);
  auto check = [](uint32_t bits) {
    const float f = std::bit_cast<float>(bits);
    const uint16_t got = lanes::narrow(f);
    if (std::isnan(f)) {
      // Quiet, sign and the top nine payload bits.
      EXPECT_EQ(got, uint16_t(((bits >> 16) & 0x8000) | 0x7E00 | ((bits >> 13) & 0x1FF))) << bits;
      return;
    }
    EXPECT_EQ(got, round16(double(f))) << std::hex << bits;
  };
  // Every half, the ties between neighbours and the values one ulp either side.
  for (uint32_t h = 0; h < 0x7C00; ++h) {
    const double lo = value16(uint16_t(h)), hi = h + 1 == 0x7C00 ? 65536.0 : value16(uint16_t(h + 1));
    const uint32_t mid = std::bit_cast<uint32_t>(float((lo + hi) / 2));
    for (uint32_t b : {std::bit_cast<uint32_t>(float(lo)), mid - 1, mid, mid + 1})
      for (uint32_t s : {0u, 0x80000000u}) check(b | s);
  }
  for (int i = 0; i < 200000; ++i) check(rng());
  for (uint32_t b : {0x00000000u, 0x80000000u, 0x33000000u, 0x33000001u, 0x387FFFFFu, 0x38800000u, 0x477FEFFFu,
                     0x477FF000u, 0x47800000u, 0x7F800000u, 0xFF800000u, 0x7F800001u, 0xFFC12345u, 0x00000001u})
    check(b);
}

}  // namespace
}  // namespace fp16_lanes_model_test
}  // namespace ops_int_test
