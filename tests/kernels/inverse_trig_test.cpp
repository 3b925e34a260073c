// The arcsine and arctangent kernels: angles against the math library over
// every 16-bit magnitude, the exact points (0, the direct table, atan(1)),
// magnitudes of 1 and more, the mirror around the output offset, the
// requantization with its saturation, and the vectors written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <vector>

#include "inverse_trig.h"
#include "tests/kernels/canary.h"

namespace inverse_trig_test {
namespace {

// One input per element, whole vectors, through the kernel.
std::vector<uint16_t> run(bool atan, std::vector<uint16_t> in, float s_in, int32_t zp_in, float s_out,
                          int32_t zp_out) {
  in.resize((in.size() + 63) / 64 * 64, static_cast<uint16_t>(zp_in));
  std::vector<uint16_t> out(in.size());
  if (atan)
    atan_u16_core(out.data(), in.data(), uint32_t(in.size() / 64), s_in, 0xDEADBEEF, zp_in, 1.0f / s_out, zp_out);
  else
    asin_u16_core(out.data(), in.data(), uint32_t(in.size() / 64), s_in, zp_in, 1.0f / s_out, zp_out);
  return out;
}

std::vector<uint16_t> all_codes() {
  std::vector<uint16_t> v(65536);
  for (uint32_t i = 0; i < 65536; ++i) v[i] = uint16_t(i);
  return v;
}

// Input step 2^-16 makes the magnitude u the code itself; output step 2^-15
// gives the Q15 angle unchanged (the output factor rounds to exactly 1).
TEST(AsinKernel, EveryMagnitudeWithinTwoUnitsAndTheTopByTheTable) {
  const auto out = run(false, all_codes(), 0x1p-16f, 0, 0x1p-15f, 0);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[0xFFFF], 51471) << "pi/2";
  for (uint32_t u = 0; u < 0xFFE0; ++u)
    ASSERT_LE(std::fabs(out[u] - std::asin(u / 65536.0) * 32768.0), 2.0) << "u " << u;
  for (uint32_t u = 0xFFE0; u <= 0xFFFF; ++u)
    ASSERT_EQ(out[u], uint16_t(std::asin((u + 1) / 65536.0) * 32768.0)) << "u " << u;
  // The segments' starts hold the rounded angle, the angles are even.
  for (uint32_t u : {0x1000u, 0x7000u, 0xE000u, 0xFC00u, 0xFE00u, 0xFFC0u})
    EXPECT_LE(std::fabs(out[u] - std::asin(u / 65536.0) * 32768.0), 1.5) << u;
  for (uint32_t u = 0; u < 0xFFE0; u += 97) ASSERT_EQ(out[u] % 2, 0) << u;
}

TEST(AsinKernel, MagnitudesOfOneAndMoreClampToHalfPi) {
  // Step 2^-15: codes from 32768 up are |x| >= 1; without the clamp 65536
  // would wrap to 0.
  const auto out = run(false, all_codes(), 0x1p-15f, 0, 0x1p-15f, 0);
  for (uint32_t q = 32768; q < 65536; ++q) ASSERT_EQ(out[q], 51471) << q;
  const auto neg = run(false, {0, 1, 100}, 0.5f, 40000, 0x1p-15f, 60000);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(neg[i], 60000 - 51471) << i;
}

TEST(InverseTrigKernels, ZeroGivesTheOutputOffsetAndNegativesMirror) {
  for (bool atan : {false, true}) {
    std::vector<uint16_t> in;
    for (int d = 0; d < 30000; d += 7) in.push_back(uint16_t(30000 + d)), in.push_back(uint16_t(30000 - d));
    const float s_in = atan ? 1.0f / 3000 : 1.0f / 30000;
    const auto out = run(atan, in, s_in, 30000, 0.0001f, 31000);
    EXPECT_EQ(out[0], 31000) << atan;
    for (size_t i = 0; i < in.size(); i += 2)
      ASSERT_EQ(out[i] - 31000, 31000 - out[i + 1]) << atan << " at " << in[i];
  }
}

TEST(AtanKernel, OneIsAQuarterPiAndMagnitudesWithinEightUnits) {
  auto out = run(true, {32768, 0}, 0x1p-15f, 0, 0x1p-15f, 0);
  EXPECT_EQ(out[0], 25736);
  EXPECT_EQ(out[1], 0);
  // t = code: |x| from 0 to 2.
  out = run(true, all_codes(), 0x1p-15f, 0, 0x1p-15f, 0);
  for (uint32_t t = 0; t < 65536; ++t)
    ASSERT_LE(std::fabs(out[t] - std::atan(t / 32768.0) * 32768.0), 8.0) << "t " << t;
  // t = code << 12: |x| up to 8192, towards pi/2.
  out = run(true, all_codes(), 0x1p-3f, 0, 0x1p-15f, 0);
  for (uint32_t q = 1; q < 65536; ++q)
    ASSERT_LE(std::fabs(out[q] - std::atan(q / 8.0) * 32768.0), 8.0) << "q " << q;
  EXPECT_GE(out[65535], 51472 - 8);
  // Far beyond: the magnitude saturates, the angle stays near pi/2.
  out = run(true, {65535, 1}, 3.0e30f, 0, 0x1p-15f, 0);
  EXPECT_NEAR(out[0], 51472, 8);
  EXPECT_NEAR(out[1], 51472, 8);
}

// Output codes: zp_out +- round(angle · (1 / s_out) · 2^-15 · 0.99998999),
// the multiplier held to 15 significant bits, saturated to 0..65535; x = +-1
// gives the exact angle 25736.
TEST(InverseTrigKernels, RequantizationRoundsAndSaturates) {
  const float shrink = 0.99998999f;
  for (float s_out : {0x1p-15f, 0.00005f, 0.000031f, 0.0000123f, 0.0000231f}) {
    for (int32_t zp_out : {0, 20000, 65535}) {
      const double r = double(1.0f / s_out * (1.0f / 32768.0f) * shrink);
      const int e = std::ilogb(r);
      const double held = std::ldexp(std::floor(std::ldexp(r, 14 - e) + 0.5), e - 14);
      const double v = std::floor(25736 * held + 0.5);
      const auto out = run(true, {32768 + 16384, 32768 - 16384}, 0x1p-14f, 32768, s_out, zp_out);
      EXPECT_EQ(out[0], uint16_t(std::min(zp_out + v, 65535.0))) << s_out << " " << zp_out;
      EXPECT_EQ(out[1], uint16_t(std::max(zp_out - v, 0.0))) << s_out << " " << zp_out;
    }
  }
  const auto hi = run(false, {65535, 0}, 1.0f / 32768, 32768, 1e-9f, 60000);
  EXPECT_EQ(hi[0], 65535);
  EXPECT_EQ(hi[1], 0);
}

TEST(InverseTrigKernels, WritesExactlyTheVectorsAndReadsInPlace) {
  for (bool atan : {false, true}) {
    kernels_test::CanaryBuffer buf(5 * 128, 3);
    std::vector<uint16_t> in(64 * 3);
    for (size_t i = 0; i < in.size(); ++i) in[i] = uint16_t(i * 331);
    const auto want = run(atan, in, 0.00003f, 12345, 0.0001f, 30000);
    auto* out = reinterpret_cast<uint16_t*>(buf.data() + 128);
    if (atan)
      atan_u16_core(out, in.data(), 3, 0.00003f, 0, 12345, 1.0f / 0.0001f, 30000);
    else
      asin_u16_core(out, in.data(), 3, 0.00003f, 12345, 1.0f / 0.0001f, 30000);
    std::memcpy(buf.expected() + 128, want.data(), 3 * 128);
    EXPECT_EQ(buf.first_difference(), -1) << atan;
    // In place.
    std::vector<uint16_t> io = in;
    if (atan)
      atan_u16_core(io.data(), io.data(), 3, 0.00003f, 0, 12345, 1.0f / 0.0001f, 30000);
    else
      asin_u16_core(io.data(), io.data(), 3, 0.00003f, 12345, 1.0f / 0.0001f, 30000);
    EXPECT_EQ(io, want);
    // No vectors: nothing written.
    buf.resync();
    asin_u16_core(out, in.data(), 0, 0.00003f, 12345, 1.0f / 0.0001f, 30000);
    EXPECT_EQ(buf.first_difference(), -1);
  }
}

}  // namespace
}  // namespace inverse_trig_test
