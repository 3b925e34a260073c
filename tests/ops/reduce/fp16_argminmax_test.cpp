// Float16 arg-min/max: every registered signature derived from the operand
// types; every axis of both layouts, both versions and both directions run
// as one-op graphs against a model written here (visit in order, a strictly
// greater value moves the position, NaN never taken; the flat depth-2 rule
// per version); the crouton direct path against the padded walk; the named
// edge cases; refusals with out untouched; the row routine's writes.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ops/common/fp16_argmax_row.h"
#include "ops/reduce/fp16_argminmax.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_argminmax_test {
namespace {

using namespace fp16_values;
using fp16_values::noise;  // hides op_operands.h's byte noise in a unity batch

// Position along the axis by the walk rule; Argmin on the negated values.
int32_t walk_model(std::vector<uint16_t> const& v, bool is_max) {
  double best = -INFINITY;
  int32_t pos = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    double x = value16(v[i]);
    if (!is_max) x = -x;
    if (x > best) {
      best = x;
      pos = static_cast<int32_t>(i);
    }
  }
  return pos;
}

int32_t depth2_model(uint16_t a, uint16_t b, bool is_max, int version) {
  double x = value16(a), y = value16(b);
  if (!is_max) x = -x, y = -y;
  if (y > x) return 1;
  return version == 1 && std::isnan(x) && !std::isnan(y) ? 1 : 0;
}

// The keep-dims results in (b, h, w, d) order.
std::vector<int32_t> model(Dims const& e, std::vector<uint16_t> const& v, int axis, bool is_max, int version,
                           bool flat) {
  Dims k = e;
  k[axis] = 1;
  std::vector<int32_t> r;
  for (uint32_t b = 0; b < k[0]; ++b)
    for (uint32_t h = 0; h < k[1]; ++h)
      for (uint32_t w = 0; w < k[2]; ++w)
        for (uint32_t d = 0; d < k[3]; ++d) {
          std::vector<uint16_t> line;
          for (uint32_t i = 0; i < e[axis]; ++i) {
            uint32_t c[4] = {b, h, w, d};
            c[axis] = i;
            line.push_back(v[((c[0] * e[1] + c[1]) * e[2] + c[2]) * e[3] + c[3]]);
          }
          if (flat && axis == 3 && e[3] == 2)
            r.push_back(depth2_model(line[0], line[1], is_max, version));
          else
            r.push_back(walk_model(line, is_max));
        }
  return r;
}

// Values with many ties, both zeros, infinities and NaNs.
std::vector<uint16_t> tie_rich(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  const uint16_t pool[] = {0x3C00, 0x4000, 0xC000, 0x0000, 0x8000, 0x7C00, 0xFC00, 0x7E00, 0xFE01, 0x7BFF, 0xFBFF, 0x3C01};
  std::vector<uint16_t> v(n);
  for (auto& h : v) h = pool[rng() % std::size(pool)];
  return v;
}

std::string name_of(bool is_max, int version, bool tcm) {
  return std::string(is_max ? "Argmax" : "Argmin") + ".fp16" + (tcm ? ".tcm" : "") + (version ? "^010" : "");
}

std::vector<int32_t> ints(std::vector<uint8_t> const& b) {
  std::vector<int32_t> v(b.size() / 4);
  if (!v.empty()) std::memcpy(v.data(), b.data(), b.size());
  return v;
}

OpTensor axis_t(int32_t a) { return mask_t(a); }

TEST(Fp16ArgminmaxSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  std::set<std::string> want;
  for (bool is_max : {false, true})
    for (int v : {0, 1})
      for (char layout : {'f', 'c'}) {
        const std::string lo(1, layout), up(1, char(layout - 32));
        const std::string plain = name_of(is_max, v, false), tcm = name_of(is_max, v, true);
        // The all-DDR row and every placement of out and in.
        for (std::string o : {"fi", "Fi"})
          for (std::string i : {lo + "e", up + "e"}) {
            const std::string codes = o + "." + i + ".fi";
            want.insert("q::" + plain + " " + plain + "@" + codes);
            if (o == "Fi" || i[0] == up[0]) want.insert("q::" + tcm + " " + tcm + "@" + codes);
          }
      }
  EXPECT_EQ(want.size(), 56u);
  EXPECT_EQ(registered_in("reduce/fp16_argminmax.cpp"), want);
  // The rows a producer writes for the all-DDR instances.
  EXPECT_TRUE(want.count("q::Argmin.fp16 Argmin.fp16@fi.fe.fi"));
  EXPECT_TRUE(want.count("q::Argmin.fp16 Argmin.fp16@fi.ce.fi"));
  EXPECT_TRUE(want.count("q::Argmax.fp16^010 Argmax.fp16^010@fi.ce.fi"));
}

// Every axis (as -4 .. 3) of both layouts, versions and directions.
TEST(Fp16ArgminmaxGraphs, EveryAxisOfBothLayoutsMatchesTheModel) {
  OpRunner runner;
  const std::vector<Dims> shapes = {{1, 5, 7, 40}, {2, 3, 9, 70}, {1, 1, 1, 2},  {3, 2, 5, 2},
                                    {1, 9, 5, 1},  {2, 3, 3, 33}, {1, 2, 4, 32}, {1, 8, 8, 32}};
  uint32_t seed = 1;
  for (auto const& e : shapes) {
    const auto v = seed % 2 ? tie_rich(count(e), seed) : noise(count(e), seed);
    ++seed;
    for (int axis = -4; axis <= 3; ++axis) {
      const int ax = axis < 0 ? axis + 4 : axis;
      Dims k = e;
      k[ax] = 1;
      for (char layout : {'f', 'c'})
        for (bool is_max : {false, true})
          for (int ver : {0, 1}) {
            const std::string n = name_of(is_max, ver, false);
            const std::string sig = n + "@fi." + std::string(1, layout) + "e.fi";
            OpTensor out;
            out.tag = "fi";
            out.dims = k;
            const auto r = runner.run(sig, {halves_t(std::string(1, layout) + "e", e, v), axis_t(axis)}, out);
            ASSERT_EQ(r.load, 0) << sig;
            ASSERT_EQ(r.status, 0) << sig;
            ASSERT_EQ(ints(r.elements), model(e, v, ax, is_max, ver, layout == 'f'))
                << sig << " axis " << axis << " dims " << e[0] << "x" << e[1] << "x" << e[2] << "x" << e[3];
          }
    }
  }
}

// The VTCM placements run the same bodies.
TEST(Fp16ArgminmaxGraphs, TheVtcmPlacementsMatchTheModel) {
  OpRunner runner;
  const Dims e = {2, 5, 6, 35};
  const auto v = tie_rich(count(e), 77);
  for (std::string codes : {"Fi.Fe.fi", "fi.Fe.fi", "Fi.fe.fi", "Fi.Ce.fi", "fi.Ce.fi", "Fi.ce.fi"})
    for (int axis : {0, 2, 3}) {
      const std::string sig = "Argmax.fp16.tcm@" + codes;
      Dims k = e;
      k[axis] = 1;
      OpTensor out;
      out.tag = codes.substr(0, 2);
      out.dims = k;
      const auto r = runner.run(sig, {halves_t(codes.substr(3, 2), e, v), axis_t(axis)}, out);
      ASSERT_EQ(r.status, 0) << sig;
      EXPECT_EQ(ints(r.elements), model(e, v, axis, true, 0, codes[3] == 'f' || codes[3] == 'F')) << sig << axis;
    }
}

template <class T>
void put_axis(T& t, int32_t a) {
  *static_cast<int32_t*>(t.raw_data()) = a;
}

template <bool M, int V>
std::vector<int32_t> run_crouton(std::array<uint32_t, 4> dims, std::array<uint8_t, 4> pad,
                                 std::vector<uint16_t> const& v, int axis) {
  PaddedCroutons pc;
  Tensors ts;
  auto& in = pc.make<F16CroutonTensor>(dims, pad);
  fill_blocks(in, v);
  auto& ax = ts.make<Int32Tensor>({1, 1, 1, 1});
  put_axis(ax, axis);
  std::vector<uint32_t> k(dims.begin(), dims.end());
  k[axis] = 1;
  auto& out = ts.make<Int32Tensor>(k);
  EXPECT_EQ((argminmax_fp16<Int32Tensor, F16CroutonTensor, M, V>(out, in, ax)), 0);
  std::vector<int32_t> r(count(k));
  std::memcpy(r.data(), out.raw_data(), r.size() * 4);
  return r;
}

// One batch, up to 8 rows, width a multiple of 4, depth 32: the direct path
// (no pads) gives the padded walk's results, NaN rows included.
TEST(Fp16ArgminmaxCrouton, TheDirectPathEqualsTheStridedWalk) {
  uint32_t seed = 200;
  for (uint32_t h : {1u, 2u, 5u, 8u})
    for (uint32_t w : {4u, 8u, 12u}) {
      const std::array<uint32_t, 4> d = {1, h, w, 32};
      const Dims e = {1, h, w, 32};
      const auto v = tie_rich(count(e), seed++);
      auto direct_max = run_crouton<true, 0>(d, {0, 0, 0, 0}, v, 1);
      auto walk_max = run_crouton<true, 0>(d, {0, 3, 1, 0}, v, 1);
      EXPECT_EQ(direct_max, walk_max) << h << "x" << w;
      EXPECT_EQ(direct_max, model(e, v, 1, true, 0, false));
      auto direct_min = run_crouton<false, 1>(d, {0, 0, 0, 0}, v, 1);
      auto walk_min = run_crouton<false, 1>(d, {0, 1, 2, 0}, v, 1);
      EXPECT_EQ(direct_min, walk_min) << h << "x" << w;
      EXPECT_EQ(direct_min, model(e, v, 1, false, 1, false));
    }
}

// Leading pads in every dimension (the depth pad splitting the 32-channel
// chunks) on every axis.
TEST(Fp16ArgminmaxCrouton, LeadingPadsAreHonouredOnEveryAxis) {
  const std::array<uint32_t, 4> d = {2, 9, 5, 40};
  const Dims e = {2, 9, 5, 40};
  const auto v = tie_rich(count(e), 300);
  for (int axis = 0; axis < 4; ++axis) {
    EXPECT_EQ((run_crouton<true, 0>(d, {1, 3, 1, 5}, v, axis)), model(e, v, axis, true, 0, false)) << axis;
    EXPECT_EQ((run_crouton<false, 0>(d, {0, 7, 3, 0}, v, axis)), model(e, v, axis, false, 0, false)) << axis;
  }
}

struct Edge {
  const char* what;
  char layout;
  Dims dims;
  std::vector<uint16_t> v;
  int axis;
  bool is_max;
  int version;
  std::vector<int32_t> want;
};

TEST(Fp16ArgminmaxGraphs, TheNamedEdgeCases) {
  std::vector<uint16_t> nan5_h = {0x7E00, 0x4500};  // (NaN, 5)
  std::vector<uint16_t> inf_max(64, 0x7C00), inf_max_h(64, 0x7C00);
  for (unsigned i = 32; i < 64; ++i) inf_max[i] = 0x7BFF;  // +inf in row 0, 65504 in row 1
  std::vector<Edge> cases = {
      {"equal values", 'f', {1, 1, 4, 1}, {0x4000, 0x4000, 0x4000, 0x4000}, 2, true, 0, {0}},
      {"all -inf (max)", 'f', {1, 3, 1, 1}, {0xFC00, 0xFC00, 0xFC00}, 1, true, 1, {0}},
      {"all +inf (min)", 'c', {1, 3, 1, 1}, {0x7C00, 0x7C00, 0x7C00}, 1, false, 0, {0}},
      {"all NaN", 'f', {1, 1, 1, 3}, {0x7E00, 0xFE00, 0x7C01}, 3, true, 0, {0}},
      {"(NaN, 5) along h", 'f', {1, 2, 1, 1}, nan5_h, 1, true, 0, {1}},
      {"(NaN, 5) along h, crouton", 'c', {1, 2, 1, 1}, nan5_h, 1, true, 0, {1}},
      {"(NaN, 5) depth 2, v0", 'f', {1, 1, 1, 2}, nan5_h, 3, true, 0, {0}},
      {"(NaN, 5) depth 2, v1", 'f', {1, 1, 1, 2}, nan5_h, 3, true, 1, {1}},
      {"(5, NaN) depth 2, v1", 'f', {1, 1, 1, 2}, {0x4500, 0x7E00}, 3, true, 1, {0}},
      {"(NaN, -inf) depth 2, v1", 'f', {1, 1, 1, 2}, {0x7E00, 0xFC00}, 3, true, 1, {1}},
      {"(+0, -0) strided", 'f', {2, 1, 1, 1}, {0x0000, 0x8000}, 0, true, 0, {0}},
      {"(-0, +0) strided min", 'c', {1, 1, 2, 1}, {0x8000, 0x0000}, 2, false, 1, {0}},
      {"depth 1", 'f', {1, 2, 2, 1}, {0x4000, 0xC000, 0x7E00, 0x0000}, 3, false, 0, {0, 0, 0, 0}},
      {"depth 2 pairwise, ties", 'f', {1, 1, 2, 2}, {0x4000, 0x4000, 0x3C00, 0x4000}, 3, true, 0, {0, 1}},
  };
  // Argmin of (+inf, 65504) along the height of a 1x2x4x32 crouton: 1 everywhere.
  {
    Dims e = {1, 2, 4, 32};
    std::vector<uint16_t> v(count(e));
    for (uint32_t i = 0; i < v.size(); ++i) v[i] = i < 128 ? 0x7C00 : 0x7BFF;
    cases.push_back({"argmin (+inf, 65504) along h", 'c', e, v, 1, false, 0, std::vector<int32_t>(128, 1)});
  }
  OpRunner runner;
  for (auto const& c : cases) {
    const std::string sig = name_of(c.is_max, c.version, false) + "@fi." + std::string(1, c.layout) + "e.fi";
    Dims k = c.dims;
    k[c.axis] = 1;
    OpTensor out;
    out.tag = "fi";
    out.dims = k;
    const auto r = runner.run(sig, {halves_t(std::string(1, c.layout) + "e", c.dims, c.v), axis_t(c.axis)}, out);
    ASSERT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(ints(r.elements), c.want) << c.what;
    EXPECT_EQ(c.want, model(c.dims, c.v, c.axis, c.is_max, c.version, c.layout == 'f')) << c.what;
  }
}

// Axes 4 and -5: the error line, status 2, out untouched; -1 is 3, -4 is 0.
TEST(Fp16ArgminmaxRefusals, AnAxisOutOfRangeLogsAndLeavesOutUntouched) {
  for (int32_t a : {4, -5, 100, INT32_MIN}) {
    Tensors ts;
    auto& in = ts.make<PlainFloat16Tensor>({1, 2, 3, 4});
    std::memset(in.raw_data(), 0, 48);
    auto& ax = ts.make<Int32Tensor>({1, 1, 1, 1});
    put_axis(ax, a);
    auto& out = ts.make<Int32Tensor>({1, 2, 3, 1});
    zp_test::LogCapture log(0);
    EXPECT_EQ((argminmax_fp16<Int32Tensor, PlainFloat16Tensor, true, 0>(out, in, ax)), 2) << a;
    EXPECT_TRUE(untouched(out)) << a;
    const std::string line = "Axis value " + std::to_string(a) +
                             " is out of range. Must be in the range -4 < axis < 4";
    EXPECT_TRUE(log.contains(line)) << line;
  }
  const Dims e = {2, 3, 4, 5};
  const auto v = tie_rich(count(e), 9);
  OpRunner runner;
  for (auto [given, ax] : {std::pair{-1, 3}, std::pair{-4, 0}, std::pair{-2, 2}, std::pair{-3, 1}}) {
    Dims k = e;
    k[ax] = 1;
    OpTensor out = result("fi", k);
    const auto r = runner.run("Argmax.fp16@fi.fe.fi", {halves_t("fe", e, v), axis_t(given)}, out);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(ints(r.elements), model(e, v, ax, true, 0, true)) << given;
  }
  // Through a graph the refusal is the run's status.
  OpTensor out = result("fi", {2, 3, 4, 1});
  EXPECT_NE(runner.run("Argmax.fp16@fi.fe.fi", {halves_t("fe", e, v), axis_t(4)}, out).status, 0);
}

// Above log level 10 the debug line names the instance.
TEST(Fp16ArgminmaxLog, TheDebugLineNamesTheInstance) {
  Tensors ts;
  auto& in = ts.make<PlainFloat16Tensor>({1, 1, 2, 3});
  std::memset(in.raw_data(), 0, 12);
  auto& ax = ts.make<Int32Tensor>({1, 1, 1, 1});
  put_axis(ax, 2);
  auto& out = ts.make<Int32Tensor>({1, 1, 1, 3});
  {
    zp_test::LogCapture log(11);
    ASSERT_EQ((argminmax_fp16<Int32Tensor, PlainFloat16Tensor, true, 1>(out, in, ax)), 0);
    EXPECT_TRUE(log.contains(
        "argminmax_fp16 GraphStatus argminmax_fp16(OType &, const IType &, const Int32Tensor &) [OType = "
        "ConcreteTensor<Tdefs::Int32>, IType = ConcreteTensor<Tdefs::PlainFloat16>, IS_MAX = true, VERSION = 1] "
        "execute!"));
  }
  zp_test::LogCapture quiet(10);
  ASSERT_EQ((argminmax_fp16<Int32Tensor, PlainFloat16Tensor, true, 1>(out, in, ax)), 0);
  EXPECT_FALSE(quiet.contains("execute!"));
}

// An output that cannot hold what would be written: 2, untouched.
TEST(Fp16ArgminmaxRefusals, AnOutputTooSmallIsRefusedUntouched) {
  struct Case {
    std::vector<uint32_t> out;
    int axis;
  };
  for (auto const& c : std::vector<Case>{{{1, 2, 3, 1}, 2}, {{1, 2, 2, 1}, 3}, {{1, 1, 3, 4}, 1}, {{1, 2, 3, 3}, 0}}) {
    Tensors ts;
    auto& in = ts.make<PlainFloat16Tensor>({2, 2, 3, 4});
    std::memset(in.raw_data(), 0, 96);
    auto& ax = ts.make<Int32Tensor>({1, 1, 1, 1});
    put_axis(ax, c.axis);
    auto& out = ts.make<Int32Tensor>(c.out);
    EXPECT_EQ((argminmax_fp16<Int32Tensor, PlainFloat16Tensor, false, 1>(out, in, ax)), 2) << c.axis;
    EXPECT_TRUE(untouched(out)) << c.axis;
  }
}

// A flat depth reduction writes exactly B x H x W results (here 35, not a
// multiple of 32) from out's first element, and nothing after them.
TEST(Fp16ArgminmaxFlat, TheDepthAxisWritesExactlyTheRows) {
  Tensors ts;
  const Dims e = {1, 5, 7, 9};
  const auto v = tie_rich(count(e), 11);
  auto& in = ts.make<PlainFloat16Tensor>(e);
  std::memcpy(in.raw_data(), v.data(), v.size() * 2);
  auto& ax = ts.make<Int32Tensor>({1, 1, 1, 1});
  put_axis(ax, 3);
  auto& out = ts.make<Int32Tensor>({1, 5, 7, 1});
  ASSERT_EQ((argminmax_fp16<Int32Tensor, PlainFloat16Tensor, true, 0>(out, in, ax)), 0);
  std::vector<int32_t> got(35);
  std::memcpy(got.data(), out.raw_data(), 140);
  EXPECT_EQ(got, model(e, v, 3, true, 0, true));
  auto const* after = after_storage(out);
  for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(after[i], kCanary) << i;
}

// The row routine: out[0 .. R - 1] only; R <= 0 nothing; n = 0 zeros; long
// rows (beyond 16-bit positions) by the walk rule.
TEST(Fp16ArgmaxRow, TheRowRoutineWritesItsRowsOnly) {
  std::vector<uint16_t> in = tie_rich(70000 * 2, 5);
  for (uint32_t i = 0; i < 70000; ++i)
    if (in[i] == 0x7C00 || in[i] == 0x7BFF) in[i] = 0x3C00;
  in[69999] = 0x7BFF;  // row 0's maximum far out, once
  std::vector<int32_t> out(4, -7);
  argminmax_fp16_row(out.data(), in.data(), 1, 2, 1, 70000);
  EXPECT_EQ(out[0], 69999);
  EXPECT_EQ(out[1], walk_model(std::vector<uint16_t>(in.begin() + 70000, in.end()), true));
  EXPECT_EQ(out[2], -7);
  std::vector<int32_t> none(4, -7);
  argminmax_fp16_row(none.data(), in.data(), 0, 5, 5, 3);
  argminmax_fp16_row(none.data(), in.data(), 2, -1, 3, 3);
  EXPECT_EQ(none, std::vector<int32_t>(4, -7));
  argminmax_fp16_row(none.data(), in.data(), 1, 1, 3, 0);
  EXPECT_EQ(none, (std::vector<int32_t>{0, 0, 0, -7}));
  // Rows of every length 1 .. 70 against the model, ties and NaNs included.
  for (int32_t n = 1; n <= 70; ++n) {
    const auto v = tie_rich(3 * n, 100 + n);
    std::vector<int32_t> r(3);
    argminmax_fp16_row(r.data(), v.data(), 3, 1, 1, n);
    for (int32_t k = 0; k < 3; ++k)
      EXPECT_EQ(r[k], walk_model(std::vector<uint16_t>(v.begin() + k * n, v.begin() + (k + 1) * n), true)) << n;
  }
}

}  // namespace
}  // namespace fp16_argminmax_test
}  // namespace ops_int_test
