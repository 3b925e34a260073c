// Bfloat16 instance and batch normalization through the exported interface:
// the Welford record against two-pass double statistics, the normalize (with
// and without ReLU) against a double instance norm, and the batchnorm forms
// with two batches against a per-batch model.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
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
namespace instance_norm_bf16_test {
namespace {

using fp16_values::halves_t;
using float_bits::bf;
using float_bits::bf16_values;
using float_bits::bf_ulp;

float real_of(uint32_t b) { return std::bit_cast<float>(b); }
uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }
// Nearest-even bfloat16 of a float, NaN as 0x7FA0 (written out here).
uint16_t rne(float f) {
  const uint32_t b = bits_of(f);
  if ((b & 0x7FFFFFFFu) > 0x7F800000u) return 0x7FA0;
  const uint32_t lo = b & 0xFFFFu, hi = b >> 16;
  if (lo > 0x8000u || (lo == 0x8000u && (hi & 1))) return uint16_t(hi + 1);
  return uint16_t(hi);
}
OpTensor floats_t(std::string tag, std::vector<float> const& v, std::vector<uint32_t> dims = {}) {
  if (dims.empty()) dims = {1, 1, 1, uint32_t(v.size())};
  return konst(std::move(tag), dims, bytes_of(v));
}
std::vector<float> floats_of(std::vector<uint8_t> const& e) {
  std::vector<float> f(e.size() / 4);
  if (!f.empty()) std::memcpy(f.data(), e.data(), e.size());
  return f;
}

// DERIVED from the execute functions' operand types (output first); the
// Welford rows follow the ".tcm" pattern of the normalize rows.
const DerivedRow kDerived[] = {
    {"q::InstanceNorm.bf16.welford_algorithm", "InstanceNorm.bf16.welford_algorithm@ff.cg.ff", 0x52, 0},
    {"q::InstanceNorm.bf16.welford_algorithm.tcm", "InstanceNorm.bf16.welford_algorithm.tcm@Ff.Cg.Ff", 0x52, 0},
    {"q::InstanceNorm.bf16", "InstanceNorm.bf16@cg*2.ff*3", 0x72, 0},
    {"q::InstanceNorm.bf16.tcm", "InstanceNorm.bf16.tcm@Cg*2.Ff*3", 0x72, 0},
    {"q::InstanceNorm.bf16.relu", "InstanceNorm.bf16.relu@cg*2.ff*3", 0x72, 0},
    {"q::InstanceNorm.bf16.relu.tcm", "InstanceNorm.bf16.relu.tcm@Cg*2.Ff*3", 0x72, 0},
    {"q::Batchnorm.bf16.tcm", "Batchnorm.bf16.tcm@Cg*2.Fg.Ff", 0x62, 0},
    {"q::Batchnorm.bf16.relu.tcm", "Batchnorm.bf16.relu.tcm@Cg*2.Fg.Ff", 0x62, 0},
    {"q::Batchnorm.bf16.scalar.tcm", "Batchnorm.bf16.scalar.tcm@Cg*2.fg.ff", 0x62, 0},
};

TEST(Bf16InstanceNormSignatures, TheRegisteredRowsAreTheDerivedTable) {
  expect_registered_rows_are({"norm/instance_norm_bf16.cpp"}, kDerived);
}

// Two batches, H = 10 (a second row of blocks), W = 5 (odd: the last column
// once a row), D = 40: the record's mean and M2 against two-pass statistics;
// then the normalize of a record built here from double statistics, with
// and without ReLU, against a double instance norm.
TEST(Bf16InstanceNormChains, WelfordRecordAndNormalize) {
  OpRunner runner;
  const unsigned B = 2, H = 10, W = 5, D = 40, N = H * W;
  const auto x = bf16_values(size_t(B) * N * D, 3, -2.0, 3.0);
  std::vector<float> weights(32 * N);
  for (unsigned k = 0; k < N; ++k)
    for (unsigned l = 0; l < 32; ++l) weights[32 * k + l] = float(1.0 / double(k + 1));
  auto rec = runner.run("InstanceNorm.bf16.welford_algorithm@ff.cg.ff",
                        {halves_t("cg", {B, H, W, D}, x), floats_t("ff", weights)}, result("ff", {B, 1, 2, D}));
  ASSERT_EQ(rec.load, 0);
  ASSERT_EQ(rec.status, 0);
  const auto st = floats_of(rec.elements);
  ASSERT_EQ(st.size(), size_t(B) * 2 * D);
  const double eps = 1e-3;
  std::vector<float> norm(size_t(B) * 2 * D), gamma(size_t(B) * D), beta(size_t(B) * D);
  std::vector<double> mean(B * D), var(B * D);
  for (unsigned b = 0; b < B; ++b)
    for (unsigned c = 0; c < D; ++c) {
      double s = 0, q = 0;
      for (unsigned p = 0; p < N; ++p) s += bf(x[(size_t(b) * N + p) * D + c]);
      const double m = s / N;
      for (unsigned p = 0; p < N; ++p) q += std::pow(bf(x[(size_t(b) * N + p) * D + c]) - m, 2);
      EXPECT_NEAR(st[(b * 2) * D + c], m, 1e-5) << b << " " << c;
      EXPECT_NEAR(st[(b * 2 + 1) * D + c], q, 1e-5 * q) << b << " " << c;
      mean[b * D + c] = m;
      var[b * D + c] = q / N;
      gamma[b * D + c] = 0.5f + 0.0625f * float(c % 11) + float(b);
      beta[b * D + c] = 0.125f * float(int(c % 7) - 3);
      norm[(b * 2) * D + c] = float(m * gamma[b * D + c]);
      norm[(b * 2 + 1) * D + c] = float(1.0 / std::sqrt(q / N + eps));
    }
  for (bool relu : {false, true}) {
    const std::string sig = relu ? "InstanceNorm.bf16.relu@cg*2.ff*3" : "InstanceNorm.bf16@cg*2.ff*3";
    auto r = runner.run(sig,
                        {halves_t("cg", {B, H, W, D}, x), floats_t("ff", norm, {B, 1, 2, D}),
                         floats_t("ff", gamma, {B, 1, 1, D}), floats_t("ff", beta, {B, 1, 1, D})},
                        result("cg", {B, H, W, D}));
    ASSERT_EQ(r.status, 0) << sig;
    const auto got = fp16_values::decode(r.elements);
    ASSERT_EQ(got.size(), x.size());
    for (unsigned b = 0; b < B; ++b)
      for (unsigned p = 0; p < N; ++p)
        for (unsigned c = 0; c < D; ++c) {
          const size_t i = (size_t(b) * N + p) * D + c;
          double want = gamma[b * D + c] * (bf(x[i]) - mean[b * D + c]) / std::sqrt(var[b * D + c] + eps) +
                        beta[b * D + c];
          if (relu) want = std::max(want, 0.0);
          EXPECT_LE(std::fabs(bf(got[i]) - want), bf_ulp(want) + 1e-6)
              << sig << " " << i << " got " << bf(got[i]) << " want " << want;
        }
  }
}

// Two batches (the second with its own values), H = 10, W = 5, D = 40, one
// channel's scale pair differing by column parity: each batchnorm form equals
// the model y = rne(x s + t) (ReLU after) in every batch.
TEST(Bf16BatchnormForms, EveryBatchEqualsTheModel) {
  OpRunner runner;
  const unsigned B = 2, H = 10, W = 5, D = 40;
  const auto x = bf16_values(size_t(B) * H * W * D, 17, -4.0, 4.0);
  std::vector<uint16_t> scale(2 * D);
  std::vector<float> bias(D);
  for (unsigned c = 0; c < D; ++c) {
    scale[2 * c] = scale[2 * c + 1] = uint16_t(bits_of(0.75f + 0.125f * float(c % 5)) >> 16);
    bias[c] = 0.25f * float(int(c % 9) - 4);
  }
  scale[2 * 7 + 1] = 0xC000;  // -2 in odd columns of channel 7
  struct Form {
    std::string sig, stag;
    bool scalar, relu;
  };
  const Form forms[] = {{"Batchnorm.bf16.tcm@Cg*2.Fg.Ff", "Fg", false, false},
                        {"Batchnorm.bf16.relu.tcm@Cg*2.Fg.Ff", "Fg", false, true},
                        {"Batchnorm.bf16.scalar.tcm@Cg*2.fg.ff", "fg", true, false}};
  for (Form const& f : forms) {
    const std::vector<uint16_t> s = f.scalar ? std::vector<uint16_t>{0x3FC0} : scale;  // 1.5
    const std::vector<float> t = f.scalar ? std::vector<float>{-0.5f} : bias;
    zp_test::LogCapture log(11);
    auto r = runner.run(f.sig,
                        {halves_t("Cg", {B, H, W, D}, x), halves_t(f.stag, {1, 1, 1, uint32_t(s.size())}, s),
                         floats_t(f.scalar ? "ff" : "Ff", t)},
                        result("Cg", {B, H, W, D}));
    ASSERT_EQ(r.load, 0) << f.sig;
    ASSERT_EQ(r.status, 0) << f.sig;
    EXPECT_TRUE(log.contains("bf16_batchnorm in.tile_strides: [8,4,2,1]")) << f.sig;
    const auto got = fp16_values::decode(r.elements);
    ASSERT_EQ(got.size(), x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      const unsigned c = i % D, w = (i / D) % W;
      const float sv = real_of(uint32_t(f.scalar ? s[0] : s[2 * c + w % 2]) << 16);
      float y = real_of(uint32_t(x[i]) << 16) * sv + (f.scalar ? t[0] : t[c]);
      if (f.relu && !(y > 0.0f)) y = 0.0f;
      ASSERT_EQ(got[i], rne(y)) << f.sig << " element " << i;
    }
  }
}

// A short scale, a record of too few batches: refused with status 7.
TEST(Bf16InstanceNormErrors, ShortOperandsAreRefused) {
  OpRunner runner;
  const unsigned B = 2, H = 2, W = 2, D = 40;
  const std::vector<uint16_t> x(size_t(B) * H * W * D, 0x3F80);
  {
    zp_test::LogCapture log(0);
    auto r = runner.run("Batchnorm.bf16.tcm@Cg*2.Fg.Ff",
                        {halves_t("Cg", {B, H, W, D}, x), halves_t("Fg", {1, 1, 1, D}, std::vector<uint16_t>(D)),
                         floats_t("Ff", std::vector<float>(D))},
                        result("Cg", {B, H, W, D}));
    ASSERT_EQ(r.load, 0);
    EXPECT_EQ(r.status, 7);
    EXPECT_TRUE(log.contains("bf16_batchnorm: the scale or bias holds fewer values"));
  }
  {
    zp_test::LogCapture log(0);
    auto r = runner.run("InstanceNorm.bf16@cg*2.ff*3",
                        {halves_t("cg", {B, H, W, D}, x), floats_t("ff", std::vector<float>(2 * D), {1, 1, 2, D}),
                         floats_t("ff", std::vector<float>(B * D), {B, 1, 1, D}),
                         floats_t("ff", std::vector<float>(B * D), {B, 1, 1, D})},
                        result("cg", {B, H, W, D}));
    ASSERT_EQ(r.load, 0);
    EXPECT_EQ(r.status, 7);
    EXPECT_TRUE(log.contains("InstanceNorm.bf16: the record, gamma or beta holds fewer"));
  }
}

}  // namespace
}  // namespace instance_norm_bf16_test
}  // namespace ops_int_test
