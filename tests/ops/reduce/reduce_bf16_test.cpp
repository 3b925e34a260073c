// Bfloat16 sums and means through the exported interface: every axis subset
// of a crouton and of a rank-5 flat tensor, and grouped flat reductions,
// against an exact model (the bfloat16 values summed in double, narrowed
// nearest even; for the reference, a bfloat16 accumulator narrowed after
// every addition); 300 ones give 256 in the reference and 300 in the vector
// forms; axis 7 is ignored.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/registered_rows.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace reduce_bf16_test {
namespace {

using fp16_values::halves_t;

double bf(uint16_t h) { return double(std::bit_cast<float>(uint32_t(h) << 16)); }
// Nearest-even bfloat16 of a double that a float holds exactly.
uint16_t rne(double v) {
  const uint32_t b = std::bit_cast<uint32_t>(float(v));
  const uint32_t lo = b & 0xFFFFu, hi = b >> 16;
  return uint16_t(lo > 0x8000u || (lo == 0x8000u && (hi & 1)) ? hi + 1 : hi);
}
// Multiples of 1/8 in [-4, 4): every partial sum is exact in single precision.
std::vector<uint16_t> eighths(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(n);
  for (auto& x : v) x = uint16_t(std::bit_cast<uint32_t>(float(int(rng() % 64) - 32) / 8.0f) >> 16);
  return v;
}
OpTensor ints_t(std::vector<int32_t> const& v) {
  return konst("fi", {1, 1, 1, uint32_t(v.size())}, bytes_of(v));
}

// The keep-dims output of dims e (outermost first) under the reduced mask:
// its dims od and element count.
size_t reduced_dims(std::vector<uint32_t> const& e, unsigned mask, std::vector<uint32_t>& od) {
  od.clear();
  size_t n_out = 1;
  for (size_t i = 0; i < e.size(); ++i) {
    od.push_back((mask >> i) & 1 ? 1 : e[i]);
    n_out *= od.back();
  }
  return n_out;
}
// f(out, in) for every input element in index order.
template <class F>
void walk_reduced(size_t n_in, std::vector<uint32_t> const& e, unsigned mask, std::vector<uint32_t> const& od, F&& f) {
  std::vector<uint32_t> c(e.size(), 0);
  for (size_t k = 0; k < n_in; ++k) {
    size_t at = 0;
    for (size_t i = 0; i < e.size(); ++i) at = at * od[i] + ((mask >> i) & 1 ? 0 : c[i]);
    f(at, k);
    for (int i = int(e.size()) - 1; i >= 0; --i) {
      if (++c[i] < e[i]) break;
      c[i] = 0;
    }
  }
}
// The model: the sums in double.
std::vector<double> model_sum(std::vector<uint16_t> const& x, std::vector<uint32_t> const& e, unsigned mask,
                              std::vector<uint32_t>& od) {
  std::vector<double> s(reduced_dims(e, mask, od), 0.0);
  walk_reduced(x.size(), e, mask, od, [&](size_t at, size_t k) { s[at] += bf(x[k]); });
  return s;
}
// The reference's model: a bfloat16 accumulator per output from +0, each
// element added in single precision (exact here) and narrowed at once.
std::vector<uint16_t> model_ref_sum(std::vector<uint16_t> const& x, std::vector<uint32_t> const& e, unsigned mask) {
  std::vector<uint32_t> od;
  std::vector<uint16_t> acc(reduced_dims(e, mask, od), 0);
  walk_reduced(x.size(), e, mask, od,
               [&](size_t at, size_t k) { acc[at] = rne(double(float(bf(acc[at])) + float(bf(x[k])))); });
  return acc;
}
std::vector<int32_t> axes_of(unsigned mask, unsigned n) {
  std::vector<int32_t> a = {7};
  for (unsigned i = 0; i < n; ++i)
    if ((mask >> i) & 1) a.push_back(int32_t(i));
  return a;
}

// DERIVED from the execute functions' operand types (output first).
const DerivedRow kDerived[] = {
    {"q::reduce_sum.bf16.5d.ref", "reduce_sum.bf16.5d.ref@f5g*2.fi", 0x52, 0},
    {"q::reduce_sum.bf16.5d.ref", "reduce_sum.bf16.5d.ref@F5g*2.fi", 0x52, 0},
    {"q::reduce_mean.bf16.5d.ref", "reduce_mean.bf16.5d.ref@f5g*2.fi", 0x52, 0},
    {"q::reduce_mean.bf16.5d.ref", "reduce_mean.bf16.5d.ref@F5g*2.fi", 0x52, 0},
    {"q::reduce_sum.bf16.flat", "reduce_sum.bf16.flat@fg*2.fi", 0x52, 0},
    {"q::reduce_sum.bf16.flat", "reduce_sum.bf16.flat@Fg*2.fi", 0x52, 0},
    {"q::reduce_mean.bf16.flat", "reduce_mean.bf16.flat@fg*2.fi", 0x52, 0},
    {"q::reduce_mean.bf16.flat", "reduce_mean.bf16.flat@Fg*2.fi", 0x52, 0},
    {"q::reduce_sum.bf16.crouton", "reduce_sum.bf16.crouton@cg*2.fi", 0x52, 0},
    {"q::reduce_sum.bf16.crouton", "reduce_sum.bf16.crouton@Cg*2.fi", 0x52, 0},
    {"q::reduce_mean.bf16.crouton", "reduce_mean.bf16.crouton@cg*2.fi", 0x52, 0},
    {"q::reduce_mean.bf16.crouton", "reduce_mean.bf16.crouton@Cg*2.fi", 0x52, 0},
};

TEST(Bf16ReduceSignatures, TheRegisteredRowsAreTheDerivedTable) {
  expect_registered_rows_are({"reduce/reduce_bf16.cpp"}, kDerived);
}

// Every subset of the four axes of a 2x3x5x40 crouton (axis 7 in every list),
// sums exactly, means within one bfloat16 unit.
TEST(Bf16ReduceCrouton, EveryAxisSubsetAgainstTheModel) {
  OpRunner runner;
  const std::vector<uint32_t> e = {2, 3, 5, 40};
  const auto x = eighths(2 * 3 * 5 * 40, 9);
  for (unsigned mask = 0; mask < 16; ++mask) {
    std::vector<uint32_t> od;
    const auto s = model_sum(x, e, mask, od);
    double N = 1;
    for (unsigned i = 0; i < 4; ++i)
      if ((mask >> i) & 1) N *= e[i];
    for (bool mean : {false, true}) {
      const std::string sig = mean ? "reduce_mean.bf16.crouton@cg*2.fi" : "reduce_sum.bf16.crouton@cg*2.fi";
      auto r = runner.run(sig, {halves_t("cg", e, x), ints_t(axes_of(mask, 4))}, result("cg", od));
      ASSERT_EQ(r.load, 0) << mask;
      ASSERT_EQ(r.status, 0) << mask;
      const auto got = fp16_values::decode(r.elements);
      ASSERT_EQ(got.size(), s.size()) << mask;
      for (size_t k = 0; k < s.size(); ++k) {
        if (!mean) {
          ASSERT_EQ(got[k], rne(s[k])) << "mask " << mask << " element " << k;
        } else {
          const double want = s[k] / N;
          EXPECT_LE(std::fabs(bf(got[k]) - want), std::ldexp(std::fabs(want), -7) + 1e-30)
              << "mean mask " << mask << " element " << k;
        }
      }
    }
  }
}

// Every subset of the five axes of a 2x3x4x5x6 flat tensor by the reference
// form (its bfloat16 accumulator); alternating groups by the flat form (the
// exact sums narrowed once).
TEST(Bf16ReduceFlat, EveryAxisSubsetReferenceAndGrouped) {
  OpRunner runner;
  const std::vector<uint32_t> e = {2, 3, 4, 5, 6};
  const auto x = eighths(2 * 3 * 4 * 5 * 6, 4);
  for (unsigned mask = 0; mask < 32; ++mask) {
    std::vector<uint32_t> od;
    const auto s = model_sum(x, e, mask, od);
    auto r = runner.run("reduce_sum.bf16.5d.ref@f5g*2.fi", {halves_t("f5g", e, x), ints_t(axes_of(mask, 5))},
                        result("f5g", od));
    ASSERT_EQ(r.load, 0) << mask;
    ASSERT_EQ(r.status, 0) << mask;
    const auto got = fp16_values::decode(r.elements);
    ASSERT_EQ(got.size(), s.size());
    const auto want = model_ref_sum(x, e, mask);
    for (size_t k = 0; k < s.size(); ++k) ASSERT_EQ(got[k], want[k]) << "mask " << mask << " element " << k;
  }
  // Grouped: [p0][p1][p2][p3][p4] of the same data, p0 > 1 with p4 > 1 too.
  const std::vector<std::vector<int32_t>> groups = {{2, 3, 4, 5, 6}, {6, 4, 1, 5, 6}, {24, 1, 1, 30, 1},
                                                    {1, 6, 20, 6, 1}, {2, 12, 1, 1, 30}};
  for (auto const& p : groups) {
    const std::vector<uint32_t> ge = {uint32_t(p[0]), uint32_t(p[1]), uint32_t(p[2]), uint32_t(p[3]),
                                      uint32_t(p[4])};
    std::vector<uint32_t> od;
    const auto s = model_sum(x, ge, 0b01010, od);
    auto r = runner.run("reduce_sum.bf16.flat@fg*2.fi", {halves_t("fg", {1, 1, 1, uint32_t(x.size())}, x), ints_t(p)},
                        result("fg", {1, 1, 1, uint32_t(s.size())}));
    ASSERT_EQ(r.status, 0) << p[0];
    const auto got = fp16_values::decode(r.elements);
    ASSERT_EQ(got.size(), s.size());
    for (size_t k = 0; k < s.size(); ++k) ASSERT_EQ(got[k], rne(s[k])) << "groups " << p[0] << " element " << k;
  }
}

// 300 ones summed along one axis: the reference's bfloat16 accumulator stops
// at 256 (256 + 1 narrows to 256); the flat and crouton forms give 300.
TEST(Bf16ReduceFlat, ThreeHundredOnesGive256InTheReferenceAnd300Elsewhere) {
  OpRunner runner;
  const std::vector<uint16_t> ones(300, 0x3F80);
  auto a = runner.run("reduce_sum.bf16.5d.ref@f5g*2.fi", {halves_t("f5g", {1, 1, 1, 1, 300}, ones), ints_t({4})},
                      result("f5g", {1, 1, 1, 1, 1}));
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(fp16_values::decode(a.elements), std::vector<uint16_t>{0x4380});  // 256
  a = runner.run("reduce_mean.bf16.5d.ref@f5g*2.fi", {halves_t("f5g", {1, 1, 1, 1, 300}, ones), ints_t({4})},
                 result("f5g", {1, 1, 1, 1, 1}));
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(fp16_values::decode(a.elements), std::vector<uint16_t>{rne(256.0 / 300.0)});
  const uint16_t want = rne(300.0);
  auto b = runner.run("reduce_sum.bf16.flat@fg*2.fi", {halves_t("fg", {1, 1, 1, 300}, ones), ints_t({1, 1, 1, 300, 1})},
                      result("fg", {1, 1, 1, 1}));
  auto c = runner.run("reduce_sum.bf16.crouton@cg*2.fi", {halves_t("cg", {1, 1, 1, 300}, ones), ints_t({3})},
                      result("cg", {1, 1, 1, 1}));
  for (auto const* r : {&b, &c}) {
    ASSERT_EQ(r->status, 0);
    const auto got = fp16_values::decode(r->elements);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], want);
  }
}

}  // namespace
}  // namespace reduce_bf16_test
}  // namespace ops_int_test

namespace ops_int_test {
namespace reduce_bf16_test {
namespace {

// The reference form says it is the slow path, with the input's five dims.
TEST(Bf16ReduceFlat, ReferenceWarnsWithItsDims) {
  OpRunner runner;
  zp_test::LogCapture log(1);
  auto r = runner.run("reduce_mean.bf16.5d.ref@f5g*2.fi",
                      {halves_t("f5g", {1, 2, 1, 3, 4}, std::vector<uint16_t>(24, 0x4000)), ints_t({1, -1})},
                      result("f5g", {1, 1, 1, 3, 4}));
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(log.contains("Reduce mean using reference code in(b x h x w x d x c)=1x2x1x3x4"));
  const auto got = fp16_values::decode(r.elements);
  ASSERT_EQ(got.size(), 12u);
  for (uint16_t g : got) EXPECT_EQ(g, 0x4000u);  // the mean of twos
}

}  // namespace
}  // namespace reduce_bf16_test
}  // namespace ops_int_test
