// Float16 cumulative sums: the derived rows, every axis through the exported
// interface against models written here (running float16 sums with one
// rounding per step for the height, width and depth; double sums narrowed
// through single precision for the batch), and an axis past 3 copying.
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
namespace fp16_cumsum_test {
namespace {

using fp16_values::count;
using fp16_values::decode;
using fp16_values::Dims;
using fp16_values::halves_t;
using fp16_values::mask_t;
using fp16_values::nan16;
using fp16_values::noise;
using fp16_values::round16;
using fp16_values::value16;

const std::vector<std::string> kSigs = {"CumSum.fp16@fe*2.fi", "CumSum.fp16.tcm@Fe*2.fi"};

TEST(Fp16CumSumSignatures, TheRegisteredRowsAreTheDerivedOnes) {
  EXPECT_EQ(registered_in("reduce/fp16_cumsum.cpp"),
            (std::set<std::string>{"q::CumSum.fp16 " + kSigs[0], "q::CumSum.fp16.tcm " + kSigs[1]}));
}

// Small values of few mantissa bits mixed with values near 1, so that the
// running sums round and sometimes overflow to infinity.
std::vector<uint16_t> values(uint32_t n, uint32_t seed) {
  auto v = noise(n, seed);
  for (uint32_t i = 0; i < n; ++i)
    if (i % 3 == 0 || nan16(v[i])) v[i] = uint16_t((0x3800 + 97 * i) & 0xBFFF);
  return v;
}

// The sum of two halves rounded once (exact in double).
uint16_t add16(uint16_t a, uint16_t b) {
  const double s = value16(a) + value16(b);
  if (std::isnan(s)) return 0x7E00;
  return round16(s);
}

std::vector<uint16_t> model(Dims const& d, std::vector<uint16_t> const& x, unsigned axis) {
  std::vector<uint16_t> o(x.size());
  const uint32_t st[4] = {d[1] * d[2] * d[3], d[2] * d[3], d[3], 1};
  if (axis == 0) {
    for (uint32_t i = 0; i < st[0]; ++i) {
      double acc = 0;
      for (uint32_t b = 0; b < d[0]; ++b) {
        acc += value16(x[b * st[0] + i]);
        const float f = float(acc);
        o[b * st[0] + i] = std::isnan(f) ? 0x7E00 : round16(double(f));
      }
    }
    return o;
  }
  for (uint32_t i = 0; i < x.size(); ++i) {
    const uint32_t pos = (i / st[axis]) % d[axis];
    o[i] = pos == 0 ? x[i] : add16(o[i - st[axis]], x[i]);
  }
  return o;
}

struct Outcome {
  int status = -1;
  std::vector<uint16_t> out;
};
Outcome run(OpRunner& runner, std::string const& sig, Dims const& d, std::vector<uint16_t> const& x, int32_t axis) {
  OpTensor out;
  out.tag = sig.find(".tcm") != std::string::npos ? "Fe" : "fe";
  out.dims = d;
  const auto r = runner.run(sig, {halves_t(out.tag, d, x), mask_t(axis)}, out);
  EXPECT_EQ(r.load, 0);
  return {r.status, decode(r.elements)};
}

void expect_same(std::vector<uint16_t> const& got, std::vector<uint16_t> const& want, std::string const& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i)
    if (nan16(want[i]))
      ASSERT_TRUE(nan16(got[i])) << what << " at " << i;
    else
      ASSERT_EQ(got[i], want[i]) << what << " at " << i;
}

TEST(Fp16CumSumGraphs, EveryAxisMatchesTheModel) {
  OpRunner runner;
  uint32_t seed = 11;
  for (Dims d : {Dims{3, 5, 4, 70}, Dims{2, 1, 7, 3}, Dims{1, 6, 1, 65}, Dims{4, 2, 3, 1}}) {
    const auto x = values(count(d), seed++);
    for (auto const& sig : kSigs)
      for (int32_t axis = 0; axis < 4; ++axis) {
        const Outcome r = run(runner, sig, d, x, axis);
        ASSERT_EQ(r.status, 0) << sig << " axis " << axis;
        expect_same(r.out, model(d, x, axis), sig + " axis " + std::to_string(axis));
      }
  }
  // Worked by hand along the depth: 1, 2, 3.5 -> 1, 3, 6.5.
  const Outcome r = run(runner, kSigs[0], {1, 1, 1, 3}, {0x3C00, 0x4000, 0x4300}, 3);
  EXPECT_EQ(r.out, (std::vector<uint16_t>{0x3C00, 0x4200, 0x4680}));
  // One row along the height and one batch along the batch: copies.
  const auto x = values(40, 5);
  EXPECT_EQ(run(runner, kSigs[0], {1, 1, 5, 8}, x, 1).out, x);
  EXPECT_EQ(run(runner, kSigs[0], {1, 1, 5, 8}, x, 0).out, x);
  // A negative axis counts as 0.
  const Dims d = {3, 1, 2, 2};
  const auto y = values(count(d), 9);
  EXPECT_EQ(run(runner, kSigs[0], d, y, -2).out, model(d, y, 0));
}

// An axis past the four: the output is the input, every value through
// double and back (finite values, infinities and zeros unchanged), and no
// line is written.
TEST(Fp16CumSumGraphs, AnAxisPastThreeCopiesTheInput) {
  OpRunner runner;
  auto x = values(8, 1);
  x[1] = 0x7C00, x[2] = 0x8000, x[3] = 0x0001, x[4] = 0x7E00, x[5] = 0xFBFF;
  for (auto const& sig : kSigs)
    for (int32_t axis : {4, 5, 1000}) {
      zp_test::LogCapture log(11);
      const Outcome r = run(runner, sig, {1, 2, 2, 2}, x, axis);
      EXPECT_EQ(r.status, 0) << sig << " axis " << axis;
      expect_same(r.out, x, sig + " axis " + std::to_string(axis));
      EXPECT_FALSE(log.contains("CumSum")) << sig;
      EXPECT_FALSE(log.contains("input shape")) << sig;
    }
}

}  // namespace
}  // namespace fp16_cumsum_test
}  // namespace ops_int_test
