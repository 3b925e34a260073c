// Bfloat16 RMS normalization through the exported interface, against a
// double model: y = x gamma / sqrt(mean of x^2 over the channels + eps).
#include <gtest/gtest.h>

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
using float_bits::bf;
using float_bits::bf16_values;
using float_bits::bf_ulp;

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
// group), two batches, and a shallow D = 5.
TEST(Bf16RmsnormValues, WithinOneUnitOfADoubleModel) {
  OpRunner runner;
  const Case cases[] = {{1, 12, 6, 48, 1e-5f, -2.0, 2.0},
                        {2, 3, 5, 40, 1e-3f, -8.0, 3.0},
                        {1, 2, 3, 5, 0.25f, 0.5, 1.5},
                        {1, 9, 4, 64, 0.0f, -1e-3, 1e-3}};
  for (Case const& k : cases) {
    const size_t P = size_t(k.B) * k.H * k.W;
    const auto x = bf16_values(P * k.D, k.D + k.H, k.lo, k.hi);
    const unsigned Dp = (k.D + 31) / 32 * 32;
    std::vector<float> gamma(Dp, 0.0f);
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
      for (unsigned c = 0; c < k.D; ++c) {
        const double want = bf(x[p * k.D + c]) * double(gamma[c]) * s;
        EXPECT_LE(std::fabs(bf(got[p * k.D + c]) - want), bf_ulp(want))
            << "D " << k.D << " position " << p << " channel " << c << " got " << bf(got[p * k.D + c]) << " want "
            << want;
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

// A gamma shorter than the depth blocks read is refused with a line.
TEST(Bf16RmsnormErrors, ShortGammaIsRefused) {
  OpRunner runner;
  const std::vector<uint16_t> x(40, 0x3F80);
  zp_test::LogCapture log(11);
  auto r = runner.run("rmsnorm_bf16@cg*2.ff.t",
                      {halves_t("cg", {1, 1, 1, 40}, x), floats_t("ff", std::vector<float>(40, 1.0f)),
                       floats_t("ff", {0.0f})},
                      result("cg", {1, 1, 1, 40}));
  ASSERT_EQ(r.load, 0);
  EXPECT_EQ(r.status, 7);
  EXPECT_TRUE(log.contains("rmsnorm_bf16: gamma holds fewer than 64 floats"));
  EXPECT_TRUE(log.contains("int rmsnorm_bf16(OutTtype &, const InTtype &, const GammaTtype &, const Tensor &) "
                           "[OutTtype = ConcreteTensor<Tdefs::BFloat16Crouton>, InTtype = "
                           "ConcreteTensor<Tdefs::BFloat16Crouton>, GammaTtype = ConcreteTensor<Tdefs::PlainFloat>], "
                           "dims=1x1x1x40"));
}

}  // namespace
}  // namespace rmsnorm_bf16_test
}  // namespace ops_int_test
