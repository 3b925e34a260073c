// The branch-free float16 conversions of the lane loops give Float16's bits:
// every half widened, and narrowed floats over every sign, exponent and top
// mantissa bits with the rounding-relevant low bits (ties, just below and
// above them), plus random patterns.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>

#include "common/include/float16.h"
#include "ops/common/fp16_lanes.h"

namespace fp16_lanes_test {
namespace {

namespace lanes = trisk::ops_int::fp16_lanes;

TEST(Fp16Lanes, WideningEveryHalfGivesFloat16sValue) {
  for (uint32_t h = 0; h < 65536; ++h) {
    const float want = static_cast<float>(Float16::from_bits(uint16_t(h)));
    EXPECT_EQ(std::bit_cast<uint32_t>(lanes::widen(uint16_t(h))), std::bit_cast<uint32_t>(want)) << std::hex << h;
  }
}

TEST(Fp16Lanes, NarrowingGivesFloat16sBits) {
  const uint32_t low[] = {0, 1, 0x0FFF, 0x1000, 0x1001, 0x1FFF, 0x0800, 0x17FF};
  uint32_t bad = 0;
  for (uint32_t top = 0; top < (1u << 19); ++top)
    for (uint32_t l : low) {
      const uint32_t f = (top << 13) | l;
      if (lanes::narrow(std::bit_cast<float>(f)) != Float16::from_float_bits(f) && ++bad < 10)
        ADD_FAILURE() << std::hex << f;
    }
  std::mt19937 rng(3);
  for (int i = 0; i < 1000000; ++i) {
    const uint32_t f = rng();
    if (lanes::narrow(std::bit_cast<float>(f)) != Float16::from_float_bits(f) && ++bad < 10) ADD_FAILURE() << std::hex << f;
  }
  EXPECT_EQ(bad, 0u);
}

}  // namespace
}  // namespace fp16_lanes_test
