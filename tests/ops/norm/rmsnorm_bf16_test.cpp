// Bfloat16 RMS normalization through the exported interface, against a
// model of its steps written here, bit for bit: the per-lane sums of x x r
// (r = 1/D) over the depth blocks, the lane total by rotations, the seed and
// three Newton steps of 1/sqrt(total + eps), and x gamma y narrowed to
// bfloat16; and within one unit of the double y = x gamma / sqrt(mean x^2 + eps).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/float_bits.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/registered_rows.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace rmsnorm_bf16_test {
namespace {

using fp16_values::halves_t;
using float_bits::B;
using float_bits::bf;
using float_bits::bf16_values;
using float_bits::bf_ulp;
using float_bits::F;
using float_bits::to_bf16;
using float_bits::wide;

// The output channels of one position (x its D channels) by the steps, each
// product and sum rounded to single precision in the order written.
std::vector<uint16_t> rms_model(uint16_t const* x, unsigned D, std::vector<float> const& gamma, float eps) {
  const float r = float(1.0 / double(D));
  float acc[32] = {};
  for (unsigned j = 0; j * 32 < D; ++j)
    for (unsigned l = 0; l < 32; ++l) {
      const float xl = 32 * j + l < D ? wide(x[32 * j + l]) : 0.0f;
      acc[l] = acc[l] + (xl * xl) * r;
    }
  for (unsigned s = 1; s < 32; s <<= 1) {
    float w[32];
    for (unsigned i = 0; i < 32; ++i) w[i] = acc[i] + acc[(i + s) % 32];
    std::copy(w, w + 32, acc);
  }
  float v = acc[0] + eps;
  // Below 2^-126: x 2^24 rebuilt from the bits (exponent p + 2 for the top
  // set bit p, the bits below it the fraction); the result then x 4096.
  const bool small = v < F(0x00800000u);
  if (small) {
    const uint32_t b = B(v);
    int p = 31;
    while (p > 0 && !((b >> p) & 1)) --p;
    v = F((uint32_t(p + 2) << 23) | ((b << (23 - p)) & 0x7FFFFFu));
  }
  const float h = 0.5f * v;
  float y = F(0x5F375A86u - (B(v) >> 1));
  for (int i = 0; i < 3; ++i) {
    const float a = h * y, c = a * y, d = 1.5f - c;
    y = y * d;
  }
  if (small) y = y * 4096.0f;
  std::vector<uint16_t> o(D);
  for (unsigned c = 0; c < D; ++c) o[c] = to_bf16((wide(x[c]) * gamma[c]) * y);
  return o;
}

OpTensor floats_t(std::string tag, std::vector<float> const& v) {
  return konst(std::move(tag), {1, 1, 1, uint32_t(v.size())}, bytes_of(v));
}

// DERIVED from the execute function's operand types (output first).
const DerivedRow kDerived[] = {
    {"q::rmsnorm_bf16", "rmsnorm_bf16@cg*2.ff.t", 0x62, 0},
    {"q::rmsnorm_bf16.tcm", "rmsnorm_bf16.tcm@Cg*2.Ff.t", 0x62, 0},
};

TEST(Bf16RmsnormSignatures, TheRegisteredRowsAreTheDerivedTable) {
  expect_registered_rows_are({"norm/rmsnorm_bf16.cpp"}, kDerived);
}

struct Case {
  unsigned B, H, W, D;
  float eps;
  double lo, hi;
};

// D = 48 (the second depth block half used, its padding holding 0x5B5B),
// H = 12 (a second row of blocks), W = 6 (padding columns in the last
// group), two batches, and a shallow D = 5; gammas of D floats and of whole
// depth blocks.
TEST(Bf16RmsnormValues, EqualTheStepsAndWithinOneUnitOfADoubleModel) {
  OpRunner runner;
  const Case cases[] = {{1, 12, 6, 48, 1e-5f, -2.0, 2.0},
                        {2, 3, 5, 40, 1e-3f, -8.0, 3.0},
                        {1, 2, 3, 5, 0.25f, 0.5, 1.5},
                        {1, 9, 4, 64, 0.0f, -1e-3, 1e-3}};
  for (Case const& k : cases) {
    const size_t P = size_t(k.B) * k.H * k.W;
    const auto x = bf16_values(P * k.D, k.D + k.H, k.lo, k.hi);
    const unsigned Dp = (k.D + 31) / 32 * 32;
    for (unsigned glen : {k.D, Dp}) {
      SCOPED_TRACE(::testing::Message() << "gamma of " << glen << " floats");
      std::vector<float> gamma(glen, 0.0f);
      for (unsigned c = 0; c < k.D; ++c) gamma[c] = 0.5f + 0.03125f * float(c % 37);
      auto r = runner.run("rmsnorm_bf16@cg*2.ff.t",
                          {halves_t("cg", {k.B, k.H, k.W, k.D}, x), floats_t("ff", gamma), floats_t("ff", {k.eps})},
                          result("cg", {k.B, k.H, k.W, k.D}));
      ASSERT_EQ(r.load, 0);
      ASSERT_EQ(r.status, 0);
      const auto got = fp16_values::decode(r.elements);
      ASSERT_EQ(got.size(), P * k.D);
      for (size_t p = 0; p < P; ++p) {
        double q = 0;
        for (unsigned c = 0; c < k.D; ++c) q += bf(x[p * k.D + c]) * bf(x[p * k.D + c]);
        const double s = 1.0 / std::sqrt(q / k.D + double(k.eps));
        const auto steps = rms_model(&x[p * k.D], k.D, gamma, k.eps);
        for (unsigned c = 0; c < k.D; ++c) {
          ASSERT_EQ(got[p * k.D + c], steps[c]) << "D " << k.D << " position " << p << " channel " << c;
          const double want = bf(x[p * k.D + c]) * double(gamma[c]) * s;
          EXPECT_LE(std::fabs(bf(got[p * k.D + c]) - want), bf_ulp(want))
              << "D " << k.D << " position " << p << " channel " << c << " got " << bf(got[p * k.D + c]) << " want "
              << want;
        }
      }
    }
  }
}

// An all-zero position with eps = 0 gives zeros (a finite factor), not NaN;
// a NaN channel gives 0x7FA0 and its position NaN throughout.
TEST(Bf16RmsnormValues, ZeroPositionAndNaN) {
  OpRunner runner;
  const unsigned W = 2, D = 32;
  std::vector<uint16_t> x(W * D, 0);
  for (unsigned c = 0; c < D; ++c) x[D + c] = 0x3F80;  // 1.0
  x[D + 3] = 0x7FC0;
  std::vector<float> gamma(32, 2.0f);
  zp_test::LogCapture log(11);
  auto r = runner.run("rmsnorm_bf16@cg*2.ff.t",
                      {halves_t("cg", {1, 1, W, D}, x), floats_t("ff", gamma), floats_t("ff", {0.0f})},
                      result("cg", {1, 1, W, D}));
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(log.contains("normalization_depths: 1"));
  const auto got = fp16_values::decode(r.elements);
  ASSERT_EQ(got.size(), size_t(W) * D);
  for (unsigned c = 0; c < D; ++c) {
    EXPECT_EQ(got[c], 0u) << c;
    EXPECT_EQ(got[D + c], 0x7FA0u) << c;
  }
}

// A gamma shorter than the depth is refused with a line.
TEST(Bf16RmsnormErrors, ShortGammaIsRefused) {
  OpRunner runner;
  const std::vector<uint16_t> x(40, 0x3F80);
  zp_test::LogCapture log(11);
  auto r = runner.run("rmsnorm_bf16@cg*2.ff.t",
                      {halves_t("cg", {1, 1, 1, 40}, x), floats_t("ff", std::vector<float>(39, 1.0f)),
                       floats_t("ff", {0.0f})},
                      result("cg", {1, 1, 1, 40}));
  ASSERT_EQ(r.load, 0);
  EXPECT_EQ(r.status, 7);
  EXPECT_TRUE(log.contains("rmsnorm_bf16: gamma holds fewer than 40 floats"));
  EXPECT_TRUE(log.contains("int rmsnorm_bf16(OutTtype &, const InTtype &, const GammaTtype &, const Tensor &) "
                           "[OutTtype = ConcreteTensor<Tdefs::BFloat16Crouton>, InTtype = "
                           "ConcreteTensor<Tdefs::BFloat16Crouton>, GammaTtype = ConcreteTensor<Tdefs::PlainFloat>], "
                           "dims=1x1x1x40"));
}

}  // namespace
}  // namespace rmsnorm_bf16_test
}  // namespace ops_int_test
