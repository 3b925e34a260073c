// Ceil: the fixed-point steps against an exact reference for input steps
// across the scheme's range and past both ends, flat and crouton graphs
// through the exported interface, and an output of other dims refused.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/quant/ceil.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace ceil_test {
namespace {

using trisk::ceil_fixed::ceil_element;
using trisk::ceil_fixed::ceil_params;

// The ceiling of the exact real value, requantized by the exact inverse of a
// power-of-two output step (truncating), saturated.
uint16_t exact_ceil(uint16_t q, int32_t in_off, float in_step, int32_t out_off, float out_step) {
  const double c = std::ceil(static_cast<double>(int32_t{q} - in_off) * in_step);
  const double o = std::floor(c / out_step) + out_off;
  return static_cast<uint16_t>(o < 0 ? 0 : o > 65535 ? 65535 : o);
}

// DERIVED from ceil_impl's operand types: what a graph producer writes.
TEST(CeilSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "quant/ceil.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      EXPECT_STREQ(rec->names + rec->impls[i].name_off, "q::Ceil");
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, 0x42u);
      got.insert(rec->sigs + rec->impls[i].sig_off);
    }
  }
  EXPECT_EQ(got, (std::set<std::string>{"Ceil@fH*2", "Ceil@FH*2", "Ceil@cH*2", "Ceil@CH*2"}));
}

TEST(CeilRule, ThePartsExamples) {
  auto p = ceil_params(0, 0.5f, 0, 1.0f / 0.5f);
  EXPECT_EQ(ceil_element(p, 3), 4);  // 1.5 -> 2
  EXPECT_EQ(ceil_element(p, 4), 4);  // 2.0 -> 2
  p = ceil_params(100, 0.25f, 0, 1.0f);
  EXPECT_EQ(ceil_element(p, 99), 0);  // -0.25 -> 0
  EXPECT_EQ(ceil_element(p, 95), 0);  // -1.25 -> -1, saturates
  p = ceil_params(0, 1.0f, 0, 1.0f / 0.3f);
  EXPECT_EQ(ceil_element(p, 1), 3);  // floor(3.33)
  EXPECT_EQ(trisk::ceil_fixed::split_step(0.5f).M, 0x400000);
  EXPECT_EQ(trisk::ceil_fixed::split_step(0.5f).e, 0);
  EXPECT_EQ(trisk::ceil_fixed::split_step(3.0f).e, 2);
}

// Input steps whose real values the fixed point holds exactly: 2^(e - 1)
// times (32 + j) / 32 for every exponent of the scheme (e from -17 to 14),
// then steps past both ends, which take the exact path.
std::vector<float> steps_across_the_range() {
  std::vector<float> v;
  for (int e = -17; e <= 14; ++e) v.push_back(std::ldexp(static_cast<float>(32 + (e + 40) % 31) / 32.0f, e - 1));
  for (float s : {0x1p14f, 0x1.8p15f, 1.0e6f, 3.0e9f, 0x1p-19f, 0x1.fffffep-19f, 3.0e-7f, 1.0e-9f, 0.0f}) v.push_back(s);
  return v;
}

TEST(CeilRule, EveryCodeForStepsAcrossTheRangeAndPastBothEnds) {
  for (float s : steps_across_the_range())
    for (int32_t in_off : {0, 300, 32768, 65535})
      for (auto [out_off, out_step] : {std::pair{0, 1.0f}, {1000, 0.25f}, {32768, 4.0f}, {7, 0x1p-6f}}) {
        const auto p = ceil_params(in_off, s, out_off, 1.0f / out_step);
        for (uint32_t q = 0; q < 65536; q += (q % 257 == 0 ? 1 : 13)) {
          const uint16_t want = exact_ceil(static_cast<uint16_t>(q), in_off, s, out_off, out_step);
          ASSERT_EQ(ceil_element(p, static_cast<uint16_t>(q)), want)
              << "step " << s << " in_off " << in_off << " out step " << out_step << " q " << q;
        }
      }
}

TEST(CeilGraphs, FlatCroutonAndVtcmAgreeWithTheReference) {
  OpRunner runner;
  const std::vector<uint32_t> dims = {2, 11, 7, 45};
  const uint32_t n = 2 * 11 * 7 * 45;
  std::mt19937 rng(3);
  for (float s : {0.25f, 0x1.2p-12f, 0x1.4p9f, 0x1p15f, 0x1p-20f}) {
    OpTensor in;
    in.dims = dims;
    in.offset = 30000;
    in.step = s;
    in.elements.resize(2 * n);
    for (uint32_t i = 0; i < n; ++i) {
      const uint16_t q = static_cast<uint16_t>(rng());
      std::memcpy(&in.elements[2 * i], &q, 2);
    }
    OpTensor out;
    out.dims = dims;
    out.offset = 5000;
    out.step = 0.5f;
    std::vector<uint8_t> first;
    for (std::string tag : {"fH", "cH", "FH", "CH"}) {
      in.tag = out.tag = tag;
      in.constant = is_crouton(tag);
      auto r = runner.run("Ceil@" + tag + "*2", {in}, out);
      ASSERT_EQ(r.load, 0) << tag;
      ASSERT_EQ(r.status, 0) << tag;
      for (uint32_t i = 0; i < n; ++i) {
        uint16_t q, got;
        std::memcpy(&q, &in.elements[2 * i], 2);
        std::memcpy(&got, &r.elements[2 * i], 2);
        ASSERT_EQ(got, exact_ceil(q, in.offset, s, out.offset, out.step)) << tag << " step " << s << " element " << i;
      }
      if (first.empty()) first = r.elements;
      EXPECT_EQ(r.elements, first) << tag;
    }
  }
}

TEST(CeilBodies, AnOutputOfOtherDimsIsRefusedAndNothingIsWritten) {
  zp_test::LogCapture cap;
  Tensors ts;
  auto& in = ts.make<QuantUint16Tensor>({1, 3, 5, 7}, 0, 0.5f);
  auto& out = ts.make<QuantUint16Tensor>({1, 3, 5, 8}, 0, 0.5f);
  EXPECT_EQ(ceil_impl(out, in), -1);
  auto const* b = static_cast<uint8_t const*>(out.raw_data());
  for (unsigned k = 0; k < 2 * 3 * 5 * 8; ++k) ASSERT_EQ(b[k], kCanary);
  EXPECT_TRUE(cap.contains("ceil:"));
  auto& cin = ts.make<QUint16CroutonTensor>({1, 9, 5, 33}, 0, 0.5f);
  auto& cout = ts.make<QUint16CroutonTensor>({1, 8, 5, 33}, 0, 0.5f);
  EXPECT_EQ(ceil_impl(cout, cin), -1);
  auto& ok = ts.make<QUint16CroutonTensor>({1, 9, 5, 33}, 0, 0.5f);
  EXPECT_EQ(ceil_impl(ok, cin), 0);
}

}  // namespace
}  // namespace ceil_test
}  // namespace ops_int_test
