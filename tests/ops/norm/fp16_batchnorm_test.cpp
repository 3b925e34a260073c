// Float16 batch normalization: the derived rows, every row run as a one-op
// graph through the exported interface against a single-precision model of
// the same rounding points (exact product, bias added, one rounding), the
// first batch alone computed, the column parity of the doubled scale entries,
// an input starting inside its blocks, and short parameters refused.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_batchnorm_test {
namespace {

using fp16_values::count;
using fp16_values::decode;
using fp16_values::Dims;
using fp16_values::halves_t;
using fp16_values::nan16;
using fp16_values::noise;
using fp16_values::round16;
using fp16_values::tags_of;
using fp16_values::value16;

const std::string kPlain = "Batchnorm.fp16.tcm@Ce*2.Fe.Ff", kRelu = "Batchnorm.fp16.relu.tcm@Ce*2.Fe.Ff",
                  kScalar = "Batchnorm.fp16.scalar.tcm@Ce*2.fe.ff";

TEST(Fp16BatchnormSignatures, TheRegisteredRowsAreTheDerivedOnes) {
  const std::set<std::string> want = {"q::Batchnorm.fp16.tcm " + kPlain, "q::Batchnorm.fp16.relu.tcm " + kRelu,
                                      "q::Batchnorm.fp16.scalar.tcm " + kScalar};
  EXPECT_EQ(registered_in("norm/fp16_batchnorm.cpp"), want);
}

OpTensor floats_t(std::string const& tag, std::vector<float> const& v) {
  OpTensor t;
  t.tag = tag;
  t.dims = {1, 1, 1, uint32_t(v.size())};
  t.elements = bytes_of(v);
  t.constant = true;
  return t;
}

// The model: the product and the bias summed in single precision (the
// product of two halves is exact there), rounded once by the test's own
// rounding; NaN results compared as NaN.
uint16_t model(uint16_t x, uint16_t s, float b, bool relu) {
  const float r = float(value16(x)) * float(value16(s)) + b;
  if (std::isnan(r)) return relu ? 0 : 0x7E00;
  uint16_t h = round16(double(r));
  if (relu && (value16(h) <= 0.0)) h = 0;
  return h;
}

struct Outcome {
  int status = -1;
  std::vector<uint16_t> out;
};

Outcome run(OpRunner& runner, std::string const& sig, Dims const& d, std::vector<uint16_t> const& x,
        std::vector<uint16_t> const& s, std::vector<float> const& b, std::vector<uint32_t> pad = {}) {
  const auto tags = tags_of(sig);
  OpTensor out;
  out.tag = tags[0];
  out.dims = d;
  const auto r = runner.run(sig, {halves_t(tags[1], d, x, pad), halves_t(tags[2], {1, 1, 1, uint32_t(s.size())}, s),
                                  floats_t(tags[3], b)},
                            out);
  EXPECT_EQ(r.load, 0) << sig;
  return {r.status, decode(r.elements)};
}

void expect_model(Outcome const& r, Dims const& d, std::vector<uint16_t> const& x, std::vector<uint16_t> const& s,
                  std::vector<float> const& b, bool scalar, bool relu, std::string const& what) {
  ASSERT_EQ(r.status, 0) << what;
  ASSERT_EQ(r.out.size(), x.size()) << what;
  for (uint32_t i = 0; i < x.size(); ++i) {
    const uint32_t c = i % d[3], w = (i / d[3]) % d[2];
    const uint16_t want = scalar ? model(x[i], s[0], b[0], relu) : model(x[i], s[2 * c + w % 2], b[c], relu);
    if (nan16(want))
      ASSERT_TRUE(nan16(r.out[i])) << what << " at " << i;
    else
      ASSERT_EQ(r.out[i], want) << what << " at " << i << " x " << x[i];
  }
}

// The output area first filled with `before` (a copy through Reshape, which
// writes every batch), then the batch normalization over it.
Outcome run_over(OpRunner& runner, std::string const& sig, Dims const& d, std::vector<uint16_t> const& before,
                 std::vector<uint16_t> const& x, std::vector<uint16_t> const& s, std::vector<float> const& b) {
  const auto tags = tags_of(sig);
  OpTensor out;
  out.tag = tags[0];
  out.dims = d;
  std::vector<OpTensor> in = {halves_t("Ce", d, before), halves_t(tags[1], d, x),
                              halves_t(tags[2], {1, 1, 1, uint32_t(s.size())}, s), floats_t(tags[3], b)};
  ChainOp fill{"Reshape@Ce*2", {0}, out};
  ChainOp norm{sig, {1, 2, 3}, out};
  norm.area_of = 0;
  const auto r = runner.run_chain(in, {fill, norm});
  return {r.status, decode(r.elements)};
}

// Only the first batch is computed: the output's other batches keep what
// was there.
TEST(Fp16BatchnormGraphs, TheFirstBatchMatchesTheModelAndTheOthersAreLeft) {
  OpRunner runner;
  uint32_t seed = 3;
  // Depth 40 (a partial channel block), heights 5, 9 and 3, widths 6, 3, 4.
  for (Dims d : {Dims{2, 5, 6, 40}, Dims{1, 9, 3, 64}, Dims{3, 3, 4, 32}}) {
    const auto x = noise(count(d), seed++);
    const auto before = noise(count(d), 100 + seed);
    std::vector<uint16_t> s(2 * d[3]);
    std::vector<float> b(d[3]);
    for (uint32_t c = 0; c < d[3]; ++c) {
      // Distinct even and odd entries: the odd column uses entry 2c + 1.
      s[2 * c] = uint16_t(0x3800 + 37 * c);
      s[2 * c + 1] = uint16_t(0xB400 + 11 * c);
      b[c] = 0.3f * float(c) - 5.0f + 1e-4f;
    }
    const uint32_t item = count(d) / d[0];
    const Dims d1 = {1, d[1], d[2], d[3]};
    const std::vector<uint16_t> x0(x.begin(), x.begin() + item);
    struct Row {
      std::string sig;
      std::vector<uint16_t> s;
      std::vector<float> b;
      bool scalar, relu;
    } rows[] = {{kPlain, s, b, false, false}, {kRelu, s, b, false, true}, {kScalar, {0x3E00}, {-0.75f}, true, false}};
    for (auto const& row : rows) {
      const Outcome r = run_over(runner, row.sig, d, before, x, row.s, row.b);
      ASSERT_EQ(r.status, 0) << row.sig;
      ASSERT_EQ(r.out.size(), x.size()) << row.sig;
      const Outcome first = {r.status, std::vector<uint16_t>(r.out.begin(), r.out.begin() + item)};
      expect_model(first, d1, x0, row.s, row.b, row.scalar, row.relu, row.sig);
      for (uint32_t i = item; i < x.size(); ++i) ASSERT_EQ(r.out[i], before[i]) << row.sig << " at " << i;
    }
  }
}

TEST(Fp16BatchnormGraphs, AnInputInsideItsBlocksTakesTheSameValues) {
  OpRunner runner;
  const Dims d = {1, 5, 5, 40};
  const auto x = noise(count(d), 77);
  std::vector<uint16_t> s(80);
  std::vector<float> b(40);
  for (uint32_t c = 0; c < 40; ++c) s[2 * c] = s[2 * c + 1] = uint16_t(0x3A00 + c), b[c] = float(c) / 8.0f;
  expect_model(run(runner, kPlain, d, x, s, b, {0, 1, 2, 3}), d, x, s, b, false, false, "padded");
}

TEST(Fp16BatchnormGraphs, TheDebugLineGivesTheBlockStrides) {
  OpRunner runner;
  // 2 x 16 x 8 x 64: per batch 2 row groups of 2 column blocks of 2 depth blocks.
  const Dims d = {2, 16, 8, 64};
  zp_test::LogCapture log(11);
  ASSERT_EQ(run(runner, kPlain, d, noise(count(d), 1), std::vector<uint16_t>(128, 0x3C00), std::vector<float>(64, 0.f))
                .status,
            0);
  EXPECT_TRUE(log.contains("batchnorm in.tile_strides: [8,4,2,1]"));
}

TEST(Fp16BatchnormGraphs, ShortParametersAreRefused) {
  OpRunner runner;
  const Dims d = {1, 2, 4, 40};
  const auto x = noise(count(d), 5);
  zp_test::LogCapture log(0);
  EXPECT_EQ(run(runner, kPlain, d, x, std::vector<uint16_t>(79, 0x3C00), std::vector<float>(40, 0.f)).status, 2);
  EXPECT_EQ(run(runner, kPlain, d, x, std::vector<uint16_t>(80, 0x3C00), std::vector<float>(39, 0.f)).status, 2);
  EXPECT_TRUE(log.contains("batchnorm: scale of 79 and bias of 40 values for depth 40"));
}

}  // namespace
}  // namespace fp16_batchnorm_test
}  // namespace ops_int_test
