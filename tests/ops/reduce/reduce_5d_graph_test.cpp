// The 5-D reductions from their computed signatures in serialized graphs,
// run through the exported interface: the quantized Sum and Mean (buffered
// and plain branches, the outermost group) against the integer model of the
// summation and requantization steps, Min_5D and Max_5D against the fold of
// the codes, and the vectors the ops refuse failing the execution.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/reduce/reduce_models.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace reduce_5d_graph_test {
namespace {

OpTensor words_of(std::vector<int32_t> w) {
  OpTensor t;
  t.tag = "fi";
  t.dims = {1, 1, 1, uint32_t(w.size())};
  t.elements = bytes_of(w);
  t.constant = true;
  return t;
}

// The axes operand the 5-D ops take and do not read.
OpTensor no_axes() {
  OpTensor t;
  t.tag = "ff";
  t.dims = {1, 1, 1, 5};
  t.elements = bytes_of(std::vector<float>(5, 0.0f));
  t.constant = true;
  return t;
}

std::vector<uint32_t> codes_of(OpTensor const& t) {
  const unsigned es = element_bytes(t.tag);
  std::vector<uint32_t> c(t.count(), 0);
  for (uint32_t i = 0; i < t.count(); ++i) std::memcpy(&c[i], &t.elements[i * es], es);
  return c;
}

std::vector<uint8_t> pack(std::vector<int64_t> const& v, unsigned es) {
  std::vector<uint8_t> r(v.size() * es);
  for (size_t i = 0; i < v.size(); ++i) {
    const uint32_t x = static_cast<uint32_t>(v[i]);
    std::memcpy(&r[i * es], &x, es);
  }
  return r;
}

// One 5-D shape reduced over some of its axes, and its vector
// {O, A, M, B, I, case, R}: the storage is [R][O][A][M][B][I].
struct Case {
  std::vector<uint32_t> in, out;
  std::vector<int32_t> vec;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      // Axes 1 and 3, the innermost kept: the plain branch.
      {{2, 3, 4, 5, 6}, {2, 1, 4, 1, 6}, {2, 3, 4, 5, 6, 0, 1}},
      // Axes 0 and 4: the outermost group and the innermost run (buffered).
      {{3, 2, 4, 5, 7}, {1, 2, 4, 5, 1}, {1, 1, 40, 7, 1, 0, 3}},
      // Axes 0, 2 and 4, runs of 70 codes: vectors with tails (buffered).
      {{2, 3, 4, 5, 70}, {1, 3, 1, 5, 1}, {3, 4, 5, 70, 1, 0, 2}},
      // Axis 2 only, one position per run.
      {{1, 2, 9, 1, 1}, {1, 2, 1, 1, 1}, {2, 9, 1, 1, 1, 0, 1}},
  };
  return c;
}

// For each kept position in storage order: the codes it folds.
template <class F>
std::vector<int64_t> fold_model(std::vector<uint32_t> const& in, std::vector<int32_t> const& w, F&& fold) {
  const uint32_t O = w[0], A = w[1], M = w[2], B = w[3], I = w[4], R = w[6];
  std::vector<int64_t> r;
  for (uint32_t o = 0; o < O; ++o)
    for (uint32_t m = 0; m < M; ++m)
      for (uint32_t k = 0; k < I; ++k) {
        std::vector<uint32_t> group;
        for (uint32_t x = 0; x < R; ++x)
          for (uint32_t a = 0; a < A; ++a)
            for (uint32_t b = 0; b < B; ++b) group.push_back(in[((((x * O + o) * A + a) * M + m) * B + b) * I + k]);
        r.push_back(fold(group));
      }
  return r;
}

TEST(Reduce5DGraphs, SumAndMeanAgainstTheIntegerModel) {
  OpRunner runner;
  for (std::string tag : {"f5B", "F5B", "f5H", "F5H"})
    for (bool mean : {false, true})
      for (auto const& c : cases()) {
        const bool bytes = element_bytes(tag) == 1;
        const int32_t zin = bytes ? 99 : 20000, zout = bytes ? 7 : 1400;
        const OpTensor in = tensor_of(tag, c.in, 300 + c.vec[0] * 7 + c.vec[3], zin, 0.1f);
        const OpTensor out = out_of(tag, c.out, zout, mean ? 0.35f : 3.5f);
        const uint32_t P = uint32_t(c.vec[1] * c.vec[3] * c.vec[6]);
        const float n = float(c.vec[1]) * float(c.vec[3]) * float(c.vec[6]);
        const uint32_t scale = model_scale(model_ratio(in.step, out.step, mean, n), P, false);
        const uint32_t offsets = (uint32_t(zout) & 0xFFFF) << 16 | (uint32_t(zin) & 0xFFFF);
        const auto want = fold_model(codes_of(in), c.vec, [&](std::vector<uint32_t> const& g) {
          uint32_t s = 0;
          for (uint32_t v : g) s += v;
          return model_requant(s, P, offsets, scale, bytes);
        });
        const std::string sig = std::string(mean ? "Mean@" : "Sum@") + tag + "*2.fi.t";
        auto r = runner.run(sig, {in, words_of(c.vec), no_axes()}, out);
        ASSERT_EQ(r.load, 0) << sig;
        ASSERT_EQ(r.status, 0) << sig << " " << c.vec[0] << "x" << c.vec[3];
        EXPECT_EQ(r.elements, pack(want, element_bytes(tag))) << sig << " " << c.vec[0] << "x" << c.vec[3];
      }
}

TEST(Reduce5DGraphs, MinAndMaxFoldTheCodes) {
  OpRunner runner;
  for (std::string tag : {"f5B", "f5H"})
    for (bool max : {false, true})
      for (auto const& c : cases()) {
        const OpTensor in = tensor_of(tag, c.in, 500 + c.vec[2] + (max ? 1 : 0));
        const auto want = fold_model(codes_of(in), c.vec, [&](std::vector<uint32_t> const& g) {
          return int64_t(max ? *std::max_element(g.begin(), g.end()) : *std::min_element(g.begin(), g.end()));
        });
        const std::string sig = std::string(max ? "Max_5D@" : "Min_5D@") + tag + "*2.fi.t";
        auto r = runner.run(sig, {in, words_of(c.vec), no_axes()}, out_of(tag, c.out));
        ASSERT_EQ(r.load, 0) << sig;
        ASSERT_EQ(r.status, 0) << sig;
        EXPECT_EQ(r.elements, pack(want, element_bytes(tag))) << sig << " " << c.vec[0] << "x" << c.vec[3];
      }
}

// The graph's tensors are the op's 5-D tensors: its own lines name five dims.
TEST(Reduce5DGraphs, TheOpsSeeFiveDims) {
  OpRunner runner;
  const OpTensor in = tensor_of("f5B", {1, 2, 3, 4, 5}, 4, 1, 1.0f);
  zp_test::LogCapture log(11);
  auto r = runner.run("Mean@f5B*2.fi.t", {in, words_of({24, 1, 1, 5, 1, 0, 1}), no_axes()},
                      out_of("f5B", {1, 2, 3, 4, 1}, 1, 1.0f));
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(log.contains("reduce_opt:247:reduce_sum_5D_opt execute... in_dims=1x2x3x4x5\n"));
  EXPECT_TRUE(log.contains("reduce_opt:249:reduce_sum_5D_opt execute... out_dims=1x2x3x4x1\n"));
  log.clear();
  r = runner.run("Max_5D@f5H*2.fi.t", {tensor_of("f5H", {1, 2, 3, 4, 5}, 5), words_of({24, 1, 1, 5, 1, 0, 1}), no_axes()},
                 out_of("f5H", {1, 2, 3, 4, 1}));
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(log.contains("reduce_opt:366:reduce_minmax_5D_opt execute... in_dims=1x2x3x4x5\n"));
  EXPECT_TRUE(log.contains("reduce_opt:368:reduce_minmax_5D_opt execute... out_dims=1x2x3x4x1\n"));
}

// Refused vectors fail the execution: an outermost group with an inner run
// (Sum and Mean), extents past the storage, a vector too short.
TEST(Reduce5DGraphs, RefusedVectorsFailTheExecution) {
  OpRunner runner;
  const OpTensor in = tensor_of("f5B", {2, 3, 4, 5, 6}, 9, 3, 0.5f);
  const OpTensor out = out_of("f5B", {1, 3, 1, 5, 6}, 3, 0.5f);
  struct Refusal {
    std::string sig;
    std::vector<int32_t> vec;
  };
  for (auto const& f : std::vector<Refusal>{{"Sum@f5B*2.fi.t", {3, 4, 5, 1, 6, 0, 2}},
                                            {"Mean@f5B*2.fi.t", {3, 4, 5, 1, 6, 0, 2}},
                                            {"Sum@f5B*2.fi.t", {3, 4, 5, 2, 6, 0, 2}},
                                            {"Max_5D@f5B*2.fi.t", {3, 4, 5, 2, 6, 0, 2}},
                                            {"Min_5D@f5B*2.fi.t", {3, 4, 5, 1, 6, 0}}}) {
    auto r = runner.run(f.sig, {in, words_of(f.vec), no_axes()}, out);
    ASSERT_EQ(r.load, 0) << f.sig;
    EXPECT_NE(r.status, 0) << f.sig << " " << f.vec[3];
  }
}

}  // namespace
}  // namespace reduce_5d_graph_test
}  // namespace ops_int_test
