// Float16 reductions: every registered signature derived from the operand
// types; the reference sums and means (flat, crouton, 5-D) and the 5-D
// minima and maxima over axis lists, and the flat view walks (partial 64-lane
// chunks, several K0 slices, masked tails), run as one-op graphs against a
// model written here: the references' float16 accumulators rounded after
// every element, the vector forms' exact sums rounded once, minimum-number /
// maximum-number over the reduced elements; the named edge cases and
// refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/ops/common/fp16_values.h"
#include "ops/reduce/fp16_reduce.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_reduce_test {
namespace {

using namespace fp16_values;
using fp16_values::noise;  // hides op_operands.h's byte noise in a unity batch
using D5 = std::vector<uint32_t>;

uint64_t n_of(D5 const& d) {
  uint64_t n = 1;
  for (uint32_t x : d) n *= x;
  return n;
}

OpTensor ints_t(std::vector<int32_t> const& v) {
  OpTensor t;
  t.tag = "fi";
  t.dims = {1, 1, 1, static_cast<uint32_t>(v.size())};
  t.elements = bytes_of(v);
  t.constant = true;
  return t;
}

// Multiples of 1/16 in [-8, 8]: every sum of them here is exact in single
// precision, whatever the order.
std::vector<uint16_t> sixteenths(uint64_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(n);
  for (auto& h : v) h = round16((static_cast<int>(rng() % 257) - 128) / 16.0);
  return v;
}

// The minimum (maximum) of two halves, a NaN skipped, -0 below +0.
uint16_t pick_model(uint16_t a, uint16_t b, bool is_max) {
  if (nan16(b)) return a;
  if (nan16(a)) return b;
  const double x = value16(a), y = value16(b);
  if (x == y) {
    const bool an = a & 0x8000;
    return (is_max ? !an : an) ? a : b;
  }
  return (is_max ? y > x : y < x) ? b : a;
}

enum class Op { Sum, Mean, Min, Max };

// Keep-dims reduction over the axes in `mask` of an R-axis tensor: the exact
// sum, the mean as the exact sum in single precision over N (divided, or
// multiplied by the single reciprocal), or the min/max from +-65504.
// With `f16_acc` (the references) the sum is a float16 accumulator from +0:
// each element added in single precision in storage order and the sum
// rounded to float16 at once; the mean divides that float16 sum.
std::vector<uint16_t> reduce_model(D5 const& e, std::vector<uint16_t> const& v, unsigned mask, Op op,
                                   bool mean_by_reciprocal = false, bool f16_acc = false) {
  const unsigned R = e.size();
  D5 k = e;
  double n = 1;
  for (unsigned i = 0; i < R; ++i)
    if (mask & (1u << i)) k[i] = 1, n *= e[i];
  std::vector<double> sum(n_of(k), 0.0);
  std::vector<uint16_t> acc16(n_of(k), 0x0000);
  std::vector<uint16_t> mm(n_of(k), op == Op::Max ? 0xFBFF : 0x7BFF);
  std::vector<uint32_t> c(R, 0);
  for (uint64_t x = 0; x < v.size(); ++x) {
    uint64_t rem = x;
    for (int i = int(R) - 1; i >= 0; --i) c[i] = rem % e[i], rem /= e[i];
    uint64_t o = 0;
    for (unsigned i = 0; i < R; ++i) o = o * k[i] + ((mask & (1u << i)) ? 0 : c[i]);
    sum[o] += value16(v[x]);
    acc16[o] = round16(double(float(value16(acc16[o])) + float(value16(v[x]))));
    mm[o] = pick_model(mm[o], v[x], op == Op::Max);
  }
  std::vector<uint16_t> r(sum.size());
  for (size_t i = 0; i < r.size(); ++i) {
    if (op == Op::Min || op == Op::Max)
      r[i] = mm[i];
    else if (f16_acc)
      r[i] = op == Op::Sum ? acc16[i] : round16(double(float(value16(acc16[i])) / float(n)));
    else if (op == Op::Sum)
      r[i] = round16(sum[i]);
    else
      r[i] = round16(mean_by_reciprocal ? double(float(sum[i]) * (1.0f / float(n))) : double(float(sum[i]) / float(n)));
  }
  return r;
}

unsigned mask_of(std::vector<int32_t> const& axes, unsigned rank) {
  unsigned m = 0;
  for (int32_t a : axes)
    if (a >= 0 && unsigned(a) < rank) m |= 1u << a;
  return m;
}

TEST(Fp16ReduceSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  const std::set<std::string> want = {
      "q::reduce_sum.fp16 reduce_sum.fp16@fe*2.fi",
      "q::reduce_sum.fp16 reduce_sum.fp16@ce*2.fi",
      "q::reduce_mean.fp16 reduce_mean.fp16@fe*2.fi",
      "q::reduce_mean.fp16 reduce_mean.fp16@ce*2.fi",
      "q::reduce_sum.fp16.5d.ref reduce_sum.fp16.5d.ref@f5e*2.fi",
      "q::reduce_mean.fp16.5d.ref reduce_mean.fp16.5d.ref@f5e*2.fi",
      "q::reduce_min.fp16.5d.ref reduce_min.fp16.5d.ref@f5e*2.fi",
      "q::reduce_max.fp16.5d.ref reduce_max.fp16.5d.ref@f5e*2.fi",
      "q::reduce_sum.fp16.tcm.flat reduce_sum.fp16.tcm.flat@Fe*2.fi",
      "q::reduce_mean.fp16.tcm.flat reduce_mean.fp16.tcm.flat@Fe*2.fi",
      "q::reduce_min.fp16.tcm.flat reduce_min.fp16.tcm.flat@Fe*2.fi",
      "q::reduce_min.fp16 reduce_min.fp16@fe*2.fi",
      "q::reduce_max.fp16.tcm.flat reduce_max.fp16.tcm.flat@Fe*2.fi",
      "q::reduce_max.fp16 reduce_max.fp16@fe*2.fi",
      "q::reduce_sum.fp16.tcm.crouton reduce_sum.fp16.tcm.crouton@Ce*2.fi",
      "q::reduce_mean.fp16.tcm.crouton reduce_mean.fp16.tcm.crouton@Ce*2.fi",
      "q::reduce_sum.fp16.crouton.ref reduce_sum.fp16.crouton.ref@Ce*2.fi",
      "q::reduce_mean.fp16.crouton.ref reduce_mean.fp16.crouton.ref@Ce*2.fi",
      "q::reduce_min.fp16.tcm.crouton reduce_min.fp16.tcm.crouton@Ce*2.fi",
      "q::reduce_max.fp16.crouton reduce_max.fp16.crouton@ce*2.fi",
      "q::reduce_max.fp16.tcm.crouton reduce_max.fp16.tcm.crouton@Ce*2.fi",
  };
  EXPECT_EQ(registered_in("reduce/fp16_reduce.cpp"), want);
}

// Reference sum and mean, flat and crouton, over a table of shapes and axis
// lists (entries above the last axis ignored).
TEST(Fp16ReduceGraphs, TheReferenceSumAndMeanMatchTheModel) {
  OpRunner runner;
  const std::vector<Dims> shapes = {{1, 5, 7, 40}, {2, 3, 5, 33}, {1, 1, 1, 1}, {3, 9, 2, 3}};
  const std::vector<std::vector<int32_t>> lists = {{0}, {1}, {2}, {3}, {1, 2}, {0, 3}, {3, 1, 7}, {0, 1, 2, 3}};
  uint32_t seed = 5;
  for (auto const& e : shapes) {
    const auto v = sixteenths(count(e), seed++);
    for (auto const& axes : lists)
      for (char layout : {'f', 'c'})
        for (bool mean : {false, true}) {
          const std::string tag = std::string(1, layout) + "e";
          const std::string sig = std::string(mean ? "reduce_mean" : "reduce_sum") + ".fp16@" + tag + "*2.fi";
          const unsigned m = mask_of(axes, 4);
          Dims k = e;
          for (int i = 0; i < 4; ++i)
            if (m & (1u << i)) k[i] = 1;
          OpTensor out;
          out.tag = tag;
          out.dims = k;
          const auto r = runner.run(sig, {halves_t(tag, e, v), ints_t(axes)}, out);
          ASSERT_EQ(r.status, 0) << sig;
          EXPECT_EQ(decode(r.elements), reduce_model(e, v, m, mean ? Op::Mean : Op::Sum, false, true))
              << sig << " mask " << m;
        }
  }
}

// 4096 ones along one axis: the reference's float16 accumulator stops at
// 2048 (2048 + 1 rounds to 2048), the vector sum gives 4096; the mean over
// an empty axis list is the input.
TEST(Fp16ReduceGraphs, FourThousandOnesAndTheEmptyAxisList) {
  OpRunner runner;
  const Dims e = {1, 4096, 1, 2};
  const std::vector<uint16_t> ones(count(e), 0x3C00);
  OpTensor out;
  out.tag = "fe";
  out.dims = {1, 1, 1, 2};
  auto r = runner.run("reduce_sum.fp16@fe*2.fi", {halves_t("fe", e, ones), ints_t({1})}, out);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(decode(r.elements), (std::vector<uint16_t>{0x6800, 0x6800}));  // 2048
  r = runner.run("reduce_mean.fp16@fe*2.fi", {halves_t("fe", e, ones), ints_t({1})}, out);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(decode(r.elements), (std::vector<uint16_t>{0x3800, 0x3800}));  // 2048 / 4096
  out.tag = "ce";
  r = runner.run("reduce_sum.fp16@ce*2.fi", {halves_t("ce", e, ones), ints_t({1})}, out);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(decode(r.elements), (std::vector<uint16_t>{0x6800, 0x6800}));
  {
    OpTensor o5;
    o5.tag = "f5e";
    o5.dims = {1, 1, 1, 1, 2};
    r = runner.run("reduce_sum.fp16.5d.ref@f5e*2.fi", {halves_t("f5e", {1, 4096, 1, 1, 2}, ones), ints_t({1})}, o5);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(decode(r.elements), (std::vector<uint16_t>{0x6800, 0x6800}));
  }
  // The flat vector sum keeps single precision.
  out.tag = "Fe";
  r = runner.run("reduce_sum.fp16.tcm.flat@Fe*2.fi", {halves_t("Fe", e, ones), ints_t({1, 4096, 1, 1, 2})}, out);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(decode(r.elements), (std::vector<uint16_t>{0x6C00, 0x6C00}));

  const Dims s = {2, 3, 4, 5};
  const auto v = noise(count(s), 9);
  std::vector<uint16_t> want = v;
  for (auto& h : want)
    if (nan16(h)) h = 0;  // compared below as values
  OpTensor o2;
  o2.tag = "fe";
  o2.dims = s;
  r = runner.run("reduce_mean.fp16@fe*2.fi", {halves_t("fe", s, v), ints_t({})}, o2);
  ASSERT_EQ(r.status, 0);
  const auto got = decode(r.elements);
  ASSERT_EQ(got.size(), v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (nan16(v[i]))
      EXPECT_TRUE(nan16(got[i])) << i;
    else
      EXPECT_EQ(got[i], v[i]) << i;
  }
}

// 5-D: sums, means, minima and maxima over axis lists, {1, 2} among them
// (the sums reduce every listed axis; the minima and maxima reduce only
// lists naming the batch and leave the output as it was otherwise); a
// minimum over +inf is the starting value 65504, a maximum over -inf -65504.
TEST(Fp16ReduceGraphs, TheFiveDimensionalReferencesMatchTheModel) {
  OpRunner runner;
  const D5 e = {2, 3, 4, 2, 5};
  const auto sx = sixteenths(n_of(e), 31);
  auto nz = noise(n_of(e), 32);
  const std::vector<std::vector<int32_t>> lists = {{0}, {1, 2}, {4}, {0, 2, 4}, {}, {0, 1, 2, 3, 4}};
  for (auto const& axes : lists) {
    const unsigned m = mask_of(axes, 5);
    D5 k = e;
    for (int i = 0; i < 5; ++i)
      if (m & (1u << i)) k[i] = 1;
    OpTensor out;
    out.tag = "f5e";
    out.dims = k;
    for (Op op : {Op::Sum, Op::Mean, Op::Min, Op::Max}) {
      const char* names[] = {"reduce_sum", "reduce_mean", "reduce_min", "reduce_max"};
      const std::string sig = std::string(names[int(op)]) + ".fp16.5d.ref@f5e*2.fi";
      auto const& v = op == Op::Sum || op == Op::Mean ? sx : nz;
      const auto r = runner.run(sig, {halves_t("f5e", e, v), ints_t(axes)}, out);
      ASSERT_EQ(r.status, 0) << sig;
      // Without the batch the minima and maxima write nothing (below).
      if ((op == Op::Min || op == Op::Max) && (m & 1u) == 0) continue;
      EXPECT_EQ(decode(r.elements), reduce_model(e, v, m, op, false, true)) << sig << " mask " << m;
    }
  }
  const std::vector<uint16_t> inf(n_of(e), 0x7C00), minf(n_of(e), 0xFC00);
  OpTensor one;
  one.tag = "f5e";
  one.dims = {1, 3, 4, 2, 5};
  auto r = runner.run("reduce_min.fp16.5d.ref@f5e*2.fi", {halves_t("f5e", e, inf), ints_t({0})}, one);
  EXPECT_EQ(decode(r.elements), std::vector<uint16_t>(n_of(one.dims), 0x7BFF));
  r = runner.run("reduce_max.fp16.5d.ref@f5e*2.fi", {halves_t("f5e", e, minf), ints_t({0})}, one);
  EXPECT_EQ(decode(r.elements), std::vector<uint16_t>(n_of(one.dims), 0xFBFF));
}

// The 5-D minimum and maximum reduce only lists that name the batch: over
// {1, 2}, {4} or no axis at all the output keeps every byte it held.
TEST(Fp16Reduce5D, MinimaAndMaximaWithoutTheBatchWriteNothing) {
  const D5 e = {2, 3, 4, 2, 5};
  for (std::vector<int32_t> axes : {std::vector<int32_t>{1, 2}, {4}, {}, {0, 2}}) {
    const unsigned m = mask_of(axes, 5);
    D5 k = e;
    for (int i = 0; i < 5; ++i)
      if (m & (1u << i)) k[i] = 1;
    for (bool is_max : {false, true}) {
      Tensors ts;
      auto& in = ts.make<PlainFloat16Tensor_5D>(e);
      auto& out = ts.make<PlainFloat16Tensor_5D>(k);
      auto& list = ts.make<Int32Tensor>({1, 1, 1, static_cast<uint32_t>(std::max<size_t>(axes.size(), 1))});
      std::vector<int32_t> words = axes;
      if (words.empty()) words.push_back(-1);  // a list of no reduced axis
      std::memcpy(list.raw_data(), words.data(), words.size() * 4);
      const auto v = noise(n_of(e), 77);
      std::memcpy(in.raw_data(), v.data(), v.size() * 2);
      const GraphStatus st =
          is_max ? reduce_minmax_ref_impl_5D<PlainFloat16Tensor_5D, PlainFloat16Tensor_5D, true>(out, in, list)
                 : reduce_minmax_ref_impl_5D<PlainFloat16Tensor_5D, PlainFloat16Tensor_5D, false>(out, in, list);
      ASSERT_EQ(st, 0);
      if (m & 1u) {
        std::vector<uint16_t> got(n_of(k));
        std::memcpy(got.data(), out.raw_data(), got.size() * 2);
        EXPECT_EQ(got, reduce_model(e, v, m, is_max ? Op::Max : Op::Min)) << is_max;
      } else {
        EXPECT_TRUE(untouched(out)) << is_max << " mask " << m;
      }
    }
  }
}

// The flat view walks: K4 > 1 with partial 64-lane chunks and several K0
// slices; K4 = 1 with masked K3 tails.
TEST(Fp16ReduceGraphs, TheFlatViewWalksMatchTheModel) {
  OpRunner runner;
  const std::vector<std::vector<int32_t>> views = {{1, 3, 2, 5, 70}, {2, 2, 3, 3, 130}, {3, 4, 1, 2, 5},
                                                   {2, 3, 2, 70, 1}, {1, 5, 3, 7, 1},   {4, 1, 1, 129, 1},
                                                   {1, 1, 1, 1, 1},  {2, 2, 2, 2, 64}};
  uint32_t seed = 60;
  for (auto const& vw : views) {
    const D5 e(vw.begin(), vw.end());
    const Dims in_dims = {1, 1, 1, static_cast<uint32_t>(n_of(e))};
    const auto sx = sixteenths(n_of(e), seed++);
    const auto nz = noise(n_of(e), seed++);
    OpTensor out;
    out.tag = "Fe";
    out.dims = {1, 1, 1, uint32_t(e[0] * e[2] * e[4])};
    for (Op op : {Op::Sum, Op::Mean, Op::Min, Op::Max}) {
      const char* names[] = {"reduce_sum", "reduce_mean", "reduce_min", "reduce_max"};
      const std::string sig = std::string(names[int(op)]) + ".fp16.tcm.flat@Fe*2.fi";
      auto const& v = op == Op::Sum || op == Op::Mean ? sx : nz;
      const auto r = runner.run(sig, {halves_t("Fe", in_dims, v), ints_t(vw)}, out);
      ASSERT_EQ(r.status, 0) << sig;
      // Over K1 and K3 of [K0, K1, K2, K3, K4]; the K4 = 1 mean scales each
      // half before the lanes are joined: both halves exact, so the same.
      EXPECT_EQ(decode(r.elements), reduce_model(e, v, 0b01010, op, true))
          << sig << " view " << vw[0] << "," << vw[1] << "," << vw[2] << "," << vw[3] << "," << vw[4];
    }
  }
  // Min over +inf gives the starting value 65504 on the vector forms, also
  // over a single element; the plain names run them.
  const std::vector<uint16_t> inf(70, 0x7C00);
  OpTensor out;
  out.tag = "fe";
  out.dims = {1, 1, 1, 1};
  auto r = runner.run("reduce_min.fp16@fe*2.fi", {halves_t("fe", {1, 1, 1, 70}, inf), ints_t({1, 1, 1, 70, 1})}, out);
  EXPECT_EQ(decode(r.elements), std::vector<uint16_t>{0x7BFF});
  out.dims = {1, 1, 1, 70};
  r = runner.run("reduce_min.fp16@fe*2.fi", {halves_t("fe", {1, 1, 1, 70}, inf), ints_t({1, 1, 1, 1, 70})}, out);
  EXPECT_EQ(decode(r.elements), std::vector<uint16_t>(70, 0x7BFF));
}

// The crouton vector forms: all 15 axis sets of each, over shapes with odd
// and short widths (W = 5), partial channel chunks and leading pads.
TEST(Fp16ReduceGraphs, EveryCroutonAxisSetMatchesTheModel) {
  OpRunner runner;
  struct Shape {
    Dims e;
    std::vector<uint32_t> pad;
  } shapes[] = {{{1, 3, 5, 40}, {}}, {{2, 9, 3, 33}, {}}, {{1, 2, 7, 70}, {0, 1, 1, 0}}, {{2, 1, 1, 5}, {0, 3, 2, 7}}};
  const char* sigs[] = {"reduce_sum.fp16.tcm.crouton@Ce*2.fi", "reduce_mean.fp16.tcm.crouton@Ce*2.fi",
                        "reduce_sum.fp16.crouton.ref@Ce*2.fi", "reduce_mean.fp16.crouton.ref@Ce*2.fi",
                        "reduce_min.fp16.tcm.crouton@Ce*2.fi", "reduce_max.fp16.tcm.crouton@Ce*2.fi",
                        "reduce_max.fp16.crouton@ce*2.fi"};
  const Op ops[] = {Op::Sum, Op::Mean, Op::Sum, Op::Mean, Op::Min, Op::Max, Op::Max};
  uint32_t seed = 90;
  for (auto const& sh : shapes) {
    const auto sx = sixteenths(count(sh.e), seed++);
    const auto nz = noise(count(sh.e), seed++);
    for (unsigned m = 1; m < 16; ++m) {
      std::vector<int32_t> axes;
      Dims k = sh.e;
      for (int a = 0; a < 4; ++a)
        if (m & (1u << a)) axes.push_back(a), k[a] = 1;
      for (size_t i = 0; i < std::size(sigs); ++i) {
        const std::string sig = sigs[i];
        const std::string tag = sig.substr(sig.find('@') + 1, 2);
        auto const& v = ops[i] == Op::Sum || ops[i] == Op::Mean ? sx : nz;
        OpTensor out;
        out.tag = tag;
        out.dims = k;
        const auto r = runner.run(sig, {halves_t(tag, sh.e, v, sh.pad), ints_t(axes)}, out);
        ASSERT_EQ(r.status, 0) << sig;
        EXPECT_EQ(decode(r.elements), reduce_model(sh.e, v, m, ops[i], true))
            << sig << " mask " << m << " dims " << sh.e[0] << "x" << sh.e[1] << "x" << sh.e[2] << "x" << sh.e[3];
      }
    }
  }
}

// Min over +inf and max over -inf give the starting value +-65504 on the
// crouton vector forms too, over every axis set.
TEST(Fp16ReduceGraphs, CroutonMinAndMaxOverInfinitiesGiveTheStartingValue) {
  OpRunner runner;
  const Dims e = {2, 3, 5, 40};
  for (unsigned m = 1; m < 16; ++m) {
    std::vector<int32_t> axes;
    Dims k = e;
    for (int a = 0; a < 4; ++a)
      if (m & (1u << a)) axes.push_back(a), k[a] = 1;
    for (std::string sig : {"reduce_min.fp16.tcm.crouton@Ce*2.fi", "reduce_max.fp16.tcm.crouton@Ce*2.fi",
                            "reduce_max.fp16.crouton@ce*2.fi"}) {
      const bool is_max = sig.find("max") != std::string::npos;
      const uint16_t inf = is_max ? 0xFC00 : 0x7C00;
      const std::string tag = sig.substr(sig.find('@') + 1, 2);
      OpTensor out;
      out.tag = tag;
      out.dims = k;
      const auto r = runner.run(sig, {halves_t(tag, e, std::vector<uint16_t>(count(e), inf)), ints_t(axes)}, out);
      ASSERT_EQ(r.status, 0) << sig;
      EXPECT_EQ(decode(r.elements), std::vector<uint16_t>(count(k), is_max ? 0xFBFF : 0x7BFF)) << sig << " mask " << m;
    }
  }
}

// The references announce themselves at every execution when warnings are
// on, with the input's dims.
TEST(Fp16ReduceGraphs, TheReferencesAnnounceThemselves) {
  OpRunner runner;
  const Dims e4 = {1, 2, 3, 4};
  const D5 e5 = {1, 2, 3, 4, 5};
  struct Case {
    std::string sig, text;
    bool five;
  } cases[] = {
      {"reduce_sum.fp16@fe*2.fi", "Reduce sum using reference code in(b x h x w x d)=1x2x3x4", false},
      {"reduce_mean.fp16@ce*2.fi", "Reduce mean using reference code in(b x h x w x d)=1x2x3x4", false},
      {"reduce_sum.fp16.5d.ref@f5e*2.fi", "Reduce sum using reference code in(b x h x w x d x c)=1x2x3x4x5", true},
      {"reduce_mean.fp16.5d.ref@f5e*2.fi", "Reduce mean using reference code in(b x h x w x d x c)=1x2x3x4x5", true},
      {"reduce_min.fp16.5d.ref@f5e*2.fi", "Reduce min using reference code in(b x h x w x d x c)=1x2x3x4x5", true},
      {"reduce_max.fp16.5d.ref@f5e*2.fi", "Reduce max using reference code in(b x h x w x d x c)=1x2x3x4x5", true}};
  for (auto const& c : cases) {
    const std::string tag = tags_of(c.sig)[0];
    const Dims e = c.five ? Dims(e5) : e4;
    Dims k = e;
    k[1] = 1;
    OpTensor out;
    out.tag = tag;
    out.dims = k;
    zp_test::LogCapture cap(1);
    ASSERT_EQ(runner.run(c.sig, {halves_t(tag, e, sixteenths(n_of(e), 2)), ints_t({1})}, out).status, 0) << c.sig;
    EXPECT_TRUE(cap.contains(c.text)) << c.sig;
  }
}

// Views that do not describe the input, short views and outputs of another
// shape are refused with 2.
TEST(Fp16ReduceGraphs, BadViewsAndShapesAreRefused) {
  OpRunner runner;
  const Dims e = {1, 1, 1, 24};
  const auto v = sixteenths(24, 3);
  OpTensor out;
  out.tag = "Fe";
  out.dims = {1, 1, 1, 3};
  struct Case {
    std::vector<int32_t> view;
    uint32_t out_n;
  } cases[] = {{{1, 2, 3, 4, 1}, 3}, {{1, 2, 3, 4, 2}, 6}, {{1, 2, 3, 4}, 3}, {{1, -2, 3, -4, 1}, 3},
               {{1, 2, 3, 4, 1}, 5}, {{65536, 65536, 1, 1, 0}, 0}, {{2147483647, 2, 2, 2, 2}, 6}};
  ASSERT_EQ(runner.run("reduce_sum.fp16.tcm.flat@Fe*2.fi", {halves_t("Fe", e, v), ints_t(cases[0].view)}, out).status,
            0);
  for (size_t i = 1; i < std::size(cases); ++i) {
    out.dims = {1, 1, 1, cases[i].out_n};
    for (std::string op : {"reduce_sum", "reduce_max"})
      EXPECT_EQ(runner.run(op + ".fp16.tcm.flat@Fe*2.fi", {halves_t("Fe", e, v), ints_t(cases[i].view)}, out).status,
                2)
          << op << " case " << i;
  }
  // The reference output must have the reduced shape.
  out.tag = "fe";
  out.dims = {1, 1, 1, 24};
  EXPECT_EQ(runner.run("reduce_sum.fp16@fe*2.fi", {halves_t("fe", e, v), ints_t({3})}, out).status, 2);
}

}  // namespace
}  // namespace fp16_reduce_test
}  // namespace ops_int_test
