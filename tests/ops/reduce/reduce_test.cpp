// The axis-list reductions against a float model that folds in the stated
// order (first element first, reduced axes row-major), over every axis subset
// of a 2x3x4x5 tensor: float, Int32 flat and crouton, a quantized tensor
// through the generic instance; the refused axis lists; the float sum over a
// parameter vector; every signature through the exported interface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/reduce/reduce.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace reduce_test {
namespace {

// The values index the name table in name_of, so the two orders must match; a new operation also
// needs an entry in kOps to be swept, and a case in the model and in each switch below.
enum class Op { Max, Min, Sum, Mean, Prod, SumSquared };
constexpr Op kOps[] = {Op::Max, Op::Min, Op::Sum, Op::Mean, Op::Prod, Op::SumSquared};
// The strings are more than failure text: the graph test joins them with a suffix to form
// signatures such as "SumSquared@t*3", so they must spell the registered names.
char const* name_of(Op o) {
  static char const* const names[] = {"Max", "Min", "Sum", "Mean", "Prod", "SumSquared"};
  return names[static_cast<int>(o)];
}

// IEEE maximum/minimum that ignore a NaN operand and order -0 below +0.
float model_max(float a, float x) {
  // x is tested first, so when both operands are NaN the result is a, itself NaN. With one NaN the
  // other operand is returned, in either argument position.
  if (std::isnan(x)) return a;
  if (std::isnan(a)) return x;
  // std::max returns its first argument when the two compare equal, and -0 equals +0, so without
  // this line max(-0, +0) would give -0. Here the sign bit decides and +0 wins from either side.
  if (a == 0 && x == 0) return std::signbit(a) ? x : a;
  return std::max(a, x);
}
// Mirrors model_max: a NaN gives way to the other operand, and of two zeros the negative one is
// kept, so min(+0, -0) is -0 whichever comes first.
float model_min(float a, float x) {
  if (std::isnan(x)) return a;
  if (std::isnan(a)) return x;
  if (a == 0 && x == 0) return std::signbit(a) ? a : x;
  return std::min(a, x);
}

// Starts from the first element rather than from an identity value, so xs must not be empty. The
// start shows in the bits: a sum over the single value -0 stays -0 here, where a fold from +0
// would give +0. Later elements are folded strictly left to right, since float addition and
// multiplication depend on grouping.
float model_fold(Op op, std::vector<float> const& xs) {
  float acc = op == Op::SumSquared ? xs[0] * xs[0] : xs[0];
  for (size_t i = 1; i < xs.size(); ++i) {
    const float x = xs[i];
    switch (op) {
      case Op::Max: acc = model_max(acc, x); break;
      case Op::Min: acc = model_min(acc, x); break;
      case Op::Sum:
      case Op::Mean: acc = acc + x; break;
      case Op::Prod: acc = acc * x; break;
      // A fused step rounds once, after the addition. Writing x * x + acc could round twice and
      // differ in the last bit, which the bitwise comparisons would report.
      case Op::SumSquared: acc = std::fmaf(x, x, acc); break;
    }
  }
  // Mean shares the Sum fold and divides once at the end. Dividing each element first would round
  // differently. With one element the divisor is 1 and the value is unchanged.
  if (op == Op::Mean) acc = acc / static_cast<float>(xs.size());
  return acc;
}

using Dims = std::vector<uint32_t>;

// Bit k of the mask stands for dimension k, and a reduced dimension stays in the shape with extent
// 1. Mask 10 (bits 1 and 3) turns 2x3x4x5 into 2x1x4x1. The argument is a copy, so the caller's
// dims are unchanged.
Dims keep(Dims d, unsigned mask) {
  for (unsigned k = 0; k < 4; ++k)
    if (mask & (1u << k)) d[k] = 1;
  return d;
}

// The model over values in (b, h, w, d) order.
std::vector<float> model_reduce(Op op, Dims const& d, std::vector<float> const& v, unsigned mask) {
  // The outer four loops walk the kept positions and the inner four the reduced ones. On each axis
  // one of the two indices stays at 0, so a sum such as b + rb is simply the index in use. With
  // mask 10 on 2x3x4x5 there are 8 results, each folding 3 * 5 = 15 values with depth running
  // fastest. Mask 0 folds every element alone.
  const Dims k = keep(d, mask);
  std::vector<float> r;
  for (uint32_t b = 0; b < k[0]; ++b)
    for (uint32_t h = 0; h < k[1]; ++h)
      for (uint32_t w = 0; w < k[2]; ++w)
        for (uint32_t c = 0; c < k[3]; ++c) {
          std::vector<float> xs;
          for (uint32_t rb = 0; rb < (mask & 1 ? d[0] : 1); ++rb)
            for (uint32_t rh = 0; rh < (mask & 2 ? d[1] : 1); ++rh)
              for (uint32_t rw = 0; rw < (mask & 4 ? d[2] : 1); ++rw)
                for (uint32_t rc = 0; rc < (mask & 8 ? d[3] : 1); ++rc)
                  xs.push_back(v[index_of(d, b + rb, h + rh, w + rw, c + rc)]);
          // Results are appended in row-major order of the kept shape, so tests can read them by a
          // flat counter or through index_of with the kept dims.
          r.push_back(model_fold(op, xs));
        }
  return r;
}

// The axis lists of a mask: in order, reversed with a duplicate.
std::vector<std::vector<float>> lists_of(unsigned mask) {
  // Mask 10 yields {1, 3} and then {3, 1, 1}. Both must reduce the same axes and give the same
  // bits, because neither the order of the list nor a repeated axis may change the fold.
  std::vector<float> a;
  for (unsigned k = 0; k < 4; ++k)
    if (mask & (1u << k)) a.push_back(static_cast<float>(k));
  std::vector<std::vector<float>> r = {a};
  // The duplicate adds one entry, so three axes grow to four, which still fits the four axis
  // slots. All four axes would need a fifth entry, and an empty list has no first axis to repeat.
  if (!a.empty() && a.size() < 4) {
    std::vector<float> b(a.rbegin(), a.rend());
    b.push_back(a[0]);
    r.push_back(b);
  }
  return r;
}

// Builds the operand the reductions read: axes in depth slots 0 to 3 and their count in slot 4.
// The count is written last, so a list may hold at most four axes. A negative override means the
// list's own length, hence a negative count cannot be made here; the refusal test fills its
// operand by hand.
template <class T>
T& axes_tensor(Tensors& ts, std::vector<float> const& list, float count_override = -1) {
  auto& t = ts.make<T>({1, 1, 1, 5});
  // Unused slots are cleared to 0, but 0 is also a valid axis (batch), so it is the count and not
  // the slot values that tells where the list ends.
  for (unsigned i = 0; i < 5; ++i) at(t, 0, 0, 0, i) = 0;
  for (size_t i = 0; i < list.size(); ++i) at(t, 0, 0, 0, unsigned(i)) = list[i];
  at(t, 0, 0, 0, 4) = count_override >= 0 ? count_override : static_cast<float>(list.size());
  return t;
}

// The same seed gives the same values on every platform: the mt19937 sequence is fixed by the
// standard, and the plain modulo avoids the library distributions, whose output is not. The values
// lie between about -10.03 and 10.03.
std::vector<float> sample_values(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> v(n);
  // Fractions with many bits so that the order of additions shows.
  for (auto& x : v) x = static_cast<float>(static_cast<int>(rng() % 20001) - 10000) / 997.0f;
  return v;
}

// Comparing bit patterns separates what == on floats merges, -0 and +0, and shows a difference in
// the last place. memcpy is the defined way to read a float's bytes as an integer.
uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Four different extents make a mix-up of axes show up in the shape or the values. Their product
// is the 120 used as element count throughout.
const Dims kDims = {2, 3, 4, 5};

// Runs each axis list through two instances, one with the concrete tensor type and one through the
// Tensor base, and holds both to the same model bits.
TEST(ReduceReference, FloatEveryAxisSubsetEveryOperationBitExact) {
  const auto values = sample_values(120, 1);
  for (Op op : kOps)
    for (unsigned mask = 0; mask < 16; ++mask)
      for (auto const& list : lists_of(mask)) {
        Tensors ts;
        auto& in = ts.make<PlainFloatTensor>(kDims);
        for (uint32_t i = 0; i < 120; ++i) static_cast<float*>(in.raw_data())[i] = values[i];
        const Dims k = keep(kDims, mask);
        auto& out = ts.make<PlainFloatTensor>(k);
        auto& gout = ts.make<PlainFloatTensor>(k);
        auto& axes = axes_tensor<PlainFloatTensor>(ts, list);
        // The start value is neither 0 nor the -1 of a refusal, so an operation that falls through
        // the switch without a call fails the check below.
        int rc = -2, grc = -2;
        switch (op) {
          case Op::Max:
            // The operation's template argument is float for Max, Min and Prod, and float const
            // for Sum, Mean and SumSquared. The two spellings name different types and cannot be
            // swapped freely.
            rc = reduce_impl<PlainFloatTensor, PlainFloatTensor, Max_operation<float>>(out, in, axes);
            grc = reduce_impl<Tensor, Tensor, Max_operation<float>>(gout, in, axes);
            break;
          case Op::Min:
            rc = reduce_impl<PlainFloatTensor, PlainFloatTensor, Min_operation<float>>(out, in, axes);
            grc = reduce_impl<Tensor, Tensor, Min_operation<float>>(gout, in, axes);
            break;
          case Op::Sum:
            rc = reduce_impl<PlainFloatTensor, PlainFloatTensor, Sum_operation<float const>>(out, in, axes);
            grc = reduce_impl<Tensor, Tensor, Sum_operation<float const>>(gout, in, axes);
            break;
          case Op::Mean:
            rc = reduce_impl<PlainFloatTensor, PlainFloatTensor, Mean_operation<float const>>(out, in, axes);
            grc = reduce_impl<Tensor, Tensor, Mean_operation<float const>>(gout, in, axes);
            break;
          case Op::Prod:
            rc = reduce_impl<PlainFloatTensor, PlainFloatTensor, Prod_operation<float>>(out, in, axes);
            grc = reduce_impl<Tensor, Tensor, Prod_operation<float>>(gout, in, axes);
            break;
          case Op::SumSquared:
            rc = reduce_impl<PlainFloatTensor, PlainFloatTensor, SumSquared_operation<float const>>(out, in, axes);
            grc = reduce_impl<Tensor, Tensor, SumSquared_operation<float const>>(gout, in, axes);
            break;
        }
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(grc, 0);
        // The generic instance asks for the keep-dims shape.
        ASSERT_EQ(trisk::ops_int::dims_of(gout), (trisk::ops_int::dims4{k[0], k[1], k[2], k[3]}));
        const auto want = model_reduce(op, kDims, values, mask);
        for (size_t i = 0; i < want.size(); ++i) {
          // Bits are compared rather than nearness, so an implementation that adds the same
          // numbers in another order fails even when its result is just as accurate.
          ASSERT_EQ(bits(static_cast<float*>(out.raw_data())[i]), bits(want[i]))
              << name_of(op) << " mask " << mask << " at " << i;
          ASSERT_EQ(bits(static_cast<float*>(gout.raw_data())[i]), bits(want[i]))
              << name_of(op) << " generic mask " << mask << " at " << i;
        }
        // Looks past the end of the storage: a reduction that writes one element too many would
        // destroy the canary there.
        EXPECT_EQ(*after_storage(out), kCanary);
      }
}

// Sums integers through float arithmetic in the flat and the crouton layout and expects the float
// result rounded back to an integer, not the exact integer sum.
TEST(ReduceReference, Int32FlatAndCroutonSumRoundsTheFloatSum) {
  std::mt19937 rng(5);
  std::vector<int32_t> values(120);
  // Large values: the float sums round, ties to even.
  for (auto& v : values) v = static_cast<int32_t>(rng() % 40000001) - 20000000;
  // Rounding begins here, before any addition: an integer above 2^24 may have no float of its own,
  // so 16,777,217 turns into 16,777,216. The model then folds values that are already rounded.
  std::vector<float> fv(values.begin(), values.end());
  for (unsigned mask = 0; mask < 16; ++mask) {
    Tensors ts;
    auto& in = ts.make<Int32Tensor>(kDims);
    auto& cin = ts.make<Int32CroutonTensor>(kDims);
    for (uint32_t b = 0; b < 2; ++b)
      for (uint32_t h = 0; h < 3; ++h)
        for (uint32_t w = 0; w < 4; ++w)
          for (uint32_t d = 0; d < 5; ++d) {
            // Both tensors are filled and later read by coordinates, so the same loops serve the
            // two layouts although their elements lie in different storage order.
            at(in, b, h, w, d) = values[index_of(kDims, b, h, w, d)];
            at(cin, b, h, w, d) = values[index_of(kDims, b, h, w, d)];
          }
    const Dims k = keep(kDims, mask);
    auto& out = ts.make<Int32Tensor>(k);
    auto& cout = ts.make<Int32CroutonTensor>(k);
    // Takes the reversed list with the duplicate where there is one, otherwise the plain list. The
    // axes are stored as Int32 here, while most other tests pass them as floats.
    auto& axes = axes_tensor<Int32Tensor>(ts, lists_of(mask).back());
    ASSERT_EQ((reduce_impl<Int32Tensor, Int32Tensor, Sum_operation<float const>>(out, in, axes)), 0);
    ASSERT_EQ((reduce_impl<Int32CroutonTensor, Int32CroutonTensor, Sum_operation<float const>>(cout, cin, axes)), 0);
    const auto want = model_reduce(Op::Sum, kDims, fv, mask);
    for (uint32_t b = 0; b < k[0]; ++b)
      for (uint32_t h = 0; h < k[1]; ++h)
        for (uint32_t w = 0; w < k[2]; ++w)
          for (uint32_t d = 0; d < k[3]; ++d) {
            const int32_t expect = static_cast<int32_t>(std::nearbyint(want[index_of(k, b, h, w, d)]));
            ASSERT_EQ(at(out, b, h, w, d), expect) << "mask " << mask;
            ASSERT_EQ(at(cout, b, h, w, d), expect) << "crouton mask " << mask;
          }
  }
}

// In the saturating rows 2147483647 becomes 2147483648 as a float, the sum is 2^32, and the result
// must stop at the largest int32; the negative row mirrors it. 16777215 and 16777218 are both
// exact floats, but their sum 33554433 is not, since floats just above 2^25 lie 4 apart, so
// 33554432 is expected.
TEST(ReduceReference, Int32ResultsTiesToEvenAndSaturate) {
  struct Case {
    std::vector<int32_t> in;
    bool prod;
    int32_t want;
  };
  // 16,777,217 is no float: the sum is 16,777,216.
  const std::vector<Case> cases = {{{16777217, 0}, false, 16777216},
                                   {{2147483647, 2147483647}, false, 2147483647},
                                   {{-2147483647 - 1, -2147483647 - 1}, false, -2147483647 - 1},
                                   {{16777215, 16777218}, false, 33554432},
                                   {{-3, 5}, false, 2}};
  for (auto const& c : cases) {
    Tensors ts;
    auto& in = ts.make<Int32Tensor>({1, 1, 1, uint32_t(c.in.size())});
    for (size_t i = 0; i < c.in.size(); ++i) at(in, 0, 0, 0, unsigned(i)) = c.in[i];
    auto& out = ts.make<Int32Tensor>({1, 1, 1, 1});
    auto& axes = axes_tensor<PlainFloatTensor>(ts, {3.0f});
    ASSERT_EQ((reduce_impl<Int32Tensor, Int32Tensor, Sum_operation<float const>>(out, in, axes)), 0);
    EXPECT_EQ(at(out, 0, 0, 0, 0), c.want) << c.in[0] << " + " << c.in[1];
  }
}

// The generic instance must read codes as real values, reduce in float, and quantize the result
// with the output's own zero point and scale, which differ from the input's.
TEST(ReduceReference, QuantizedThroughTheGenericInstance) {
  std::mt19937 rng(9);
  std::vector<uint8_t> codes(120);
  for (auto& q : codes) q = static_cast<uint8_t>(rng());
  const int32_t zin = 37, zout = 100;
  const float sin = 0.0625f, sout = 0.75f;
  std::vector<float> real(120);
  // The input scale is a power of two, so each real value is exact: code 53 becomes (53 - 37) *
  // 0.0625 = 1.0. Differences found later therefore come from the fold or from the output step.
  for (size_t i = 0; i < 120; ++i) real[i] = static_cast<float>(int32_t{codes[i]} - zin) * sin;
  for (Op op : kOps)
    for (unsigned mask = 0; mask < 16; ++mask) {
      Tensors ts;
      auto& in = ts.make<QuantUint8Tensor>(kDims, zin, sin);
      std::memcpy(in.raw_data(), codes.data(), 120);
      auto& out = ts.make<QuantUint8Tensor>(keep(kDims, mask), zout, sout);
      auto& axes = axes_tensor<PlainFloatTensor>(ts, lists_of(mask)[0]);
      int rc = -2;
      switch (op) {
        case Op::Max: rc = reduce_impl<Tensor, Tensor, Max_operation<float>>(out, in, axes); break;
        case Op::Min: rc = reduce_impl<Tensor, Tensor, Min_operation<float>>(out, in, axes); break;
        case Op::Sum: rc = reduce_impl<Tensor, Tensor, Sum_operation<float const>>(out, in, axes); break;
        case Op::Mean: rc = reduce_impl<Tensor, Tensor, Mean_operation<float const>>(out, in, axes); break;
        case Op::Prod: rc = reduce_impl<Tensor, Tensor, Prod_operation<float>>(out, in, axes); break;
        case Op::SumSquared: rc = reduce_impl<Tensor, Tensor, SumSquared_operation<float const>>(out, in, axes); break;
      }
      ASSERT_EQ(rc, 0);
      const auto want = model_reduce(op, kDims, real, mask);
      for (size_t i = 0; i < want.size(); ++i) {
        // Multiplies by the reciprocal and adds the zero point in one fused step. 1 / 0.75 is not
        // exact, so dividing instead could land on the other side of a rounding tie. A real result
        // of 1.0 gives about 101.33, hence code 101.
        const float q = std::nearbyint(std::fmaf(want[i], 1.0f / sout, static_cast<float>(zout)));
        // The clamp has to come before the conversion: products and sums of squares over many
        // elements can leave the int32 range, and converting such a float is undefined behaviour.
        const int32_t e = static_cast<int32_t>(std::clamp(q, 0.0f, 255.0f));
        ASSERT_EQ(static_cast<uint8_t*>(out.raw_data())[i], e) << name_of(op) << " mask " << mask << " at " << i;
      }
    }
}

TEST(ReduceReference, NoAxesRepeatedAxesNaNAndSignedZeros) {
  Tensors ts;
  // n = 0: every element its own fold.
  auto& in = ts.make<PlainFloatTensor>({1, 1, 1, 3});
  const float xs[3] = {-1.5f, 3.0f, 0.25f};
  std::memcpy(in.raw_data(), xs, 12);
  // The count slot holds 0, so nothing is reduced and the output keeps the input's shape.
  // SumSquared still squares each element (-1.5 gives 2.25), and Mean divides by 1.
  auto& none = axes_tensor<PlainFloatTensor>(ts, {});
  auto& out = ts.make<PlainFloatTensor>({1, 1, 1, 3});
  ASSERT_EQ((reduce_impl<PlainFloatTensor, PlainFloatTensor, SumSquared_operation<float const>>(out, in, none)), 0);
  EXPECT_EQ(static_cast<float*>(out.raw_data())[0], 2.25f);
  EXPECT_EQ(static_cast<float*>(out.raw_data())[2], 0.0625f);
  ASSERT_EQ((reduce_impl<PlainFloatTensor, PlainFloatTensor, Mean_operation<float const>>(out, in, none)), 0);
  EXPECT_EQ(static_cast<float*>(out.raw_data())[1], 3.0f);

  // (1, 1) reduces height once: a plain sum, not a doubled one.
  auto& tall = ts.make<PlainFloatTensor>({1, 3, 1, 1});
  const float col[3] = {1.0f, 2.0f, 4.0f};
  std::memcpy(tall.raw_data(), col, 12);
  // Both entries and a count of 2 reach the reduction, which must treat them as one axis: 1 + 2 +
  // 4 = 7.
  auto& twice = axes_tensor<PlainFloatTensor>(ts, {1.0f, 1.0f});
  auto& one = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  ASSERT_EQ((reduce_impl<PlainFloatTensor, PlainFloatTensor, Sum_operation<float const>>(one, tall, twice)), 0);
  EXPECT_EQ(static_cast<float*>(one.raw_data())[0], 7.0f);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Pair {
    float a, b;
    bool max;
    float want;
  };
  // Most pairs appear in both orders, because the rule for NaN and signed zeros must not depend on
  // which operand is folded first.
  const std::vector<Pair> pairs = {{nan, 3.0f, true, 3.0f},   {3.0f, nan, true, 3.0f},   {nan, nan, true, nan},
                                   {-0.0f, 0.0f, true, 0.0f}, {0.0f, -0.0f, true, 0.0f}, {-0.0f, 0.0f, false, -0.0f},
                                   {0.0f, -0.0f, false, -0.0f}, {nan, -2.0f, false, -2.0f}};
  for (auto const& p : pairs) {
    auto& two = ts.make<PlainFloatTensor>({1, 1, 1, 2});
    static_cast<float*>(two.raw_data())[0] = p.a;
    static_cast<float*>(two.raw_data())[1] = p.b;
    auto& depth = axes_tensor<PlainFloatTensor>(ts, {3.0f});
    auto& r = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    if (p.max) {
      ASSERT_EQ((reduce_impl<PlainFloatTensor, PlainFloatTensor, Max_operation<float>>(r, two, depth)), 0);
    } else {
      ASSERT_EQ((reduce_impl<PlainFloatTensor, PlainFloatTensor, Min_operation<float>>(r, two, depth)), 0);
    }
    const float got = static_cast<float*>(r.raw_data())[0];
    // NaN is tested as a class, since its payload bits are not part of the expectation. The other
    // results are compared by bits, as EXPECT_EQ on floats would accept -0 for +0.
    if (std::isnan(p.want)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_EQ(bits(got), bits(p.want)) << p.a << " " << p.b << (p.max ? " max" : " min");
    }
  }
}

// Each case must return -1 from the typed and the generic instance, log its reason, and leave both
// outputs as they were.
TEST(ReduceReference, RefusedAxisListsWriteNothing) {
  struct Case {
    std::vector<float> list;
    float count;          // -1: the list's length
    unsigned axes_depth;  // the axes operand's depth
    Dims in_dims;
    std::string line;
  };
  // The out-of-range messages name the position in the list, not the value: {2, 5} reports axis 1
  // because entry 1 holds the 5. The message about an axis without elements names the dimension
  // itself, since that list {1} has its axis at position 0.
  const std::vector<Case> cases = {
      {{2.0f, 5.0f}, -1, 5, kDims, "reduce:176::ERROR:Reduce axis 1 is out of range\n"},
      {{-1.0f}, -1, 5, kDims, "reduce:176::ERROR:Reduce axis 0 is out of range\n"},
      {{0.0f, 1.0f, 4.0f}, -1, 5, kDims, "reduce:176::ERROR:Reduce axis 2 is out of range\n"},
      {{0.0f, 1.0f, 2.0f, 3.0f}, 5, 5, kDims, "Reduce over 5 axes: at most 4"},
      {{0.0f}, -3, 5, kDims, "Reduce over -3 axes: at most 4"},
      {{0.0f}, 1, 4, kDims, "no axis count at (0, 0, 0, 4)"},
      {{1.0f}, -1, 5, {2, 0, 4, 5}, "over axis 1, which has no elements"},
  };
  for (auto const& c : cases) {
    Tensors ts;
    auto& in = ts.make<PlainFloatTensor>(c.in_dims);
    auto& axes = ts.make<PlainFloatTensor>({1, 1, 1, c.axes_depth});
    for (unsigned i = 0; i < c.axes_depth; ++i) at(axes, 0, 0, 0, i) = i < c.list.size() ? c.list[i] : 0.0f;
    // With a depth of 4 there is no slot for the count, which is the very case under test, so
    // nothing is written. Exactly -1 selects the list's length; any other number, such as -3, is
    // stored as it stands.
    if (c.axes_depth > 4) at(axes, 0, 0, 0, 4) = c.count == -1 ? static_cast<float>(c.list.size()) : c.count;
    auto& out = ts.make<PlainFloatTensor>(c.in_dims);
    auto& gout = ts.make<PlainFloatTensor>(c.in_dims);
    std::vector<uint8_t> before(static_cast<uint8_t*>(out.raw_data()),
                                static_cast<uint8_t*>(out.raw_data()) + out.total_storage_bytes());
    zp_test::LogCapture log(0);
    EXPECT_EQ((reduce_impl<PlainFloatTensor, PlainFloatTensor, Sum_operation<float const>>(out, in, axes)), -1) << c.line;
    EXPECT_EQ((reduce_impl<Tensor, Tensor, Max_operation<float>>(gout, in, axes)), -1) << c.line;
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    // The case with a zero extent can leave the snapshot empty. An empty vector may hand out a
    // null pointer, which memcmp does not accept even for zero bytes.
    if (!before.empty()) {
      EXPECT_EQ(std::memcmp(before.data(), out.raw_data(), before.size()), 0) << c.line;
    }
    EXPECT_EQ(trisk::ops_int::dims_of(gout), (trisk::ops_int::dims4{c.in_dims[0], c.in_dims[1], c.in_dims[2], c.in_dims[3]}))
        << "the generic output keeps its dims: " << c.line;
    // The reduction is the first thing that could write to this tensor, so every byte must still
    // hold the fill pattern it was made with.
    for (uint32_t i = 0; i < gout.total_storage_bytes(); ++i)
      ASSERT_EQ(static_cast<uint8_t*>(gout.raw_data())[i], kCanary) << c.line;
  }
}

// Reducing height of 2x3x4x5 needs exactly 2x1x4x5, or 40 elements. The candidates are the
// unreduced shape, one with 48 elements and one with 20: having room to spare is no excuse, the
// shape itself must match.
TEST(ReduceReference, OutputsThatAreNotTheKeepDimsShapeAreRefused) {
  Tensors ts;
  auto& in = ts.make<PlainFloatTensor>(kDims);
  auto& axes = axes_tensor<PlainFloatTensor>(ts, {1.0f});
  for (Dims bad : {Dims{2, 3, 4, 5}, Dims{2, 1, 4, 6}, Dims{2, 1, 2, 5}}) {
    auto& out = ts.make<PlainFloatTensor>(bad);
    zp_test::LogCapture log(0);
    EXPECT_EQ((reduce_impl<PlainFloatTensor, PlainFloatTensor, Sum_operation<float const>>(out, in, axes)), -1);
    EXPECT_TRUE(log.contains("is not the keep-dims shape 2x1x4x5"));
    EXPECT_EQ(static_cast<uint8_t*>(out.raw_data())[0], kCanary);
    // The generic instance: a tensor that keeps other dims cannot take it.
    EXPECT_EQ((reduce_impl<Tensor, Tensor, Sum_operation<float const>>(out, in, axes)), -1);
    EXPECT_TRUE(log.contains("the output cannot take the 2x1x4x5 result"));
    EXPECT_EQ(static_cast<uint8_t*>(out.raw_data())[0], kCanary);
  }
}

TEST(ReduceReference, DebugLinesNameTheOperation) {
  Tensors ts;
  auto& in = ts.make<PlainFloatTensor>(kDims);
  auto& out = ts.make<PlainFloatTensor>({1, 3, 4, 5});
  auto& axes = axes_tensor<PlainFloatTensor>(ts, {0.0f});
  zp_test::LogCapture log(11);
  ASSERT_EQ((reduce_impl<PlainFloatTensor, PlainFloatTensor, SumSquared_operation<float const>>(out, in, axes)), 0);
  EXPECT_TRUE(log.contains("reduce:150:ReduceSumSquared execute... dims=2x3x4x5 \n"));
  bool saw152 = false;
  // The arguments of this line are pointers that change between runs, so the format string is
  // compared instead of the finished text. The flag collects over all messages, so the line's
  // place in the log does not matter.
  for (auto const& m : log.messages()) saw152 |= m.format == "%s:152:ins=%p axis=%p out=%p\n";
  EXPECT_TRUE(saw152);
}

// The float sum over a parameter vector.
Int32Tensor& vector_of(Tensors& ts, std::vector<int32_t> w) {
  // The depth follows the number of words given, which lets the refusal test pass a vector that is
  // too short.
  auto& t = ts.make<Int32Tensor>({1, 1, 1, uint32_t(w.size())});
  for (size_t i = 0; i < w.size(); ++i) at(t, 0, 0, 0, unsigned(i)) = w[i];
  return t;
}

TEST(ReduceSumInner, BothBranchesAndEveryOuterSlice) {
  {
    Tensors ts;
    auto& in = ts.make<PlainFloatTensor>({1, 1, 1, 6});
    for (unsigned i = 0; i < 6; ++i) at(in, 0, 0, 0, i) = float(i + 1);
    auto& out = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    // The first five words describe the input as 1x2x1x3x1, with the second and fourth extents
    // summed away: 2 * 3 = 6 values, 1 + 2 + ... + 6 = 21. The loop below passes vectors of just
    // five words.
    ASSERT_EQ(reduce_sum_test(out, in, vector_of(ts, {1, 2, 1, 3, 1, 0, 1})), 0);
    EXPECT_EQ(at(out, 0, 0, 0, 0), 21.0f);
  }
  // Vectors over [w0][w1][w2][w3][w4], w0 above 1 in both branches.
  const std::vector<std::vector<int32_t>> vectors = {{3, 2, 4, 5, 1}, {1, 3, 2, 4, 5}, {2, 3, 2, 4, 5}, {3, 1, 1, 1, 7}};
  for (auto const& w : vectors) {
    Tensors ts;
    // w1 and w3 are reduced, while w0, w2 and w4 are kept. {2, 3, 2, 4, 5} reads 240 values and
    // writes 2 * 2 * 5 = 20, each the sum of 3 * 4 = 12.
    const uint32_t n = uint32_t(w[0] * w[1] * w[2] * w[3] * w[4]), no = uint32_t(w[0] * w[2] * w[4]);
    const auto values = sample_values(n, n);
    auto& in = ts.make<PlainFloatTensor>({1, 1, 1, n});
    std::memcpy(in.raw_data(), values.data(), 4 * n);
    auto& out = ts.make<PlainFloatTensor>({1, 1, 1, no});
    ASSERT_EQ(reduce_sum_test(out, in, vector_of(ts, w)), 0);
    for (int32_t a = 0; a < w[0]; ++a)
      for (int32_t c = 0; c < w[2]; ++c)
        for (int32_t k = 0; k < w[4]; ++k) {
          // Starts from +0.0, unlike model_fold, which starts from the first element. The two
          // differ for a sum made up of negative zeros, so the models are not interchangeable.
          float s = 0.0f;
          // i is the outer and j the inner summation index, and that order fixes the rounding. For
          // {2, 3, 2, 4, 5} the last indices a=1, i=2, c=1, j=3, k=4 reach value ((5 * 2 + 1) * 4
          // + 3) * 5 + 4 = 239, the last of 240, and go to output (1 * 2 + 1) * 5 + 4 = 19, the
          // last of 20.
          for (int32_t i = 0; i < w[1]; ++i)
            for (int32_t j = 0; j < w[3]; ++j) s += values[((((a * w[1] + i) * w[2] + c) * w[3] + j) * w[4]) + k];
          ASSERT_EQ(bits(static_cast<float*>(out.raw_data())[(a * w[2] + c) * w[4] + k]), bits(s))
              << w[0] << "x" << w[1] << "x" << w[2] << "x" << w[3] << "x" << w[4];
        }
    EXPECT_EQ(*after_storage(out), kCanary);
  }
}

TEST(ReduceSumInner, TheSharedRoutineSumsOuterThenMiddle) {
  Tensors ts;
  // [P=2][K1=2][Q=3][K2=2]
  const auto values = sample_values(24, 3);
  auto& in = ts.make<PlainFloatTensor>({1, 1, 1, 24});
  std::memcpy(in.raw_data(), values.data(), 96);
  auto& out = ts.make<PlainFloatTensor>({1, 1, 1, 4});
  const int32_t dims[5] = {1, 2, 2, 3, 2};
  // The trailing arguments are P, K1, Q and K2 in that order: 2 * 2 * 3 * 2 = 24 values read, K1 *
  // K2 = 4 written. The result for (k1, k2) lands at k1 * 2 + k2.
  ASSERT_EQ(reduce_sum_ref_float(out, in, dims, 2, 2, 3, 2), 0);
  for (int k1 = 0; k1 < 2; ++k1)
    for (int k2 = 0; k2 < 2; ++k2) {
      float s = 0.0f;
      for (int p = 0; p < 2; ++p)
        for (int q = 0; q < 3; ++q) s += values[((p * 2 + k1) * 3 + q) * 2 + k2];
      EXPECT_EQ(bits(at(out, 0, 0, 0, unsigned(k1 * 2 + k2))), bits(s));
    }
  // No outer slices: zeros; no kept positions: nothing written.
  ASSERT_EQ(reduce_sum_ref_float(out, in, dims, 0, 2, 3, 2), 0);
  // Position 3 held a sum from the call above, so all-zero bits prove that an empty sum is written
  // out as +0.0 and not merely skipped.
  EXPECT_EQ(bits(at(out, 0, 0, 0, 3)), 0u);
  // A fresh tensor is needed because out already holds results. An extent of 0 for K1 or K2 counts
  // as success, returning 0, and the fill pattern must survive both calls.
  auto& untouched = ts.make<PlainFloatTensor>({1, 1, 1, 4});
  ASSERT_EQ(reduce_sum_ref_float(untouched, in, dims, 2, 0, 3, 2), 0);
  ASSERT_EQ(reduce_sum_ref_float(untouched, in, dims, 2, 2, 3, 0), 0);
  EXPECT_EQ(static_cast<uint8_t*>(untouched.raw_data())[0], kCanary);
}

// Against 6 input and 1 output elements: {1, 2, 1, 4, 1} wants 8 inputs; {2, 1, 1, 3, 1} and {1,
// 2, 2, 1, 1} fit the input but want 2 outputs; one vector has four words and one a negative
// extent. In the last, 65536 * 65536 is 2^32, which wraps to 0 in 32 bits, so the size check must
// multiply in a wider type or test for overflow.
TEST(ReduceSumInner, VectorsPastTheStorageOrShortAreRefused) {
  const std::vector<std::vector<int32_t>> bad = {
      {1, 2, 1, 4, 1}, {2, 1, 1, 3, 1}, {1, 2, 2, 1, 1}, {1, 1, 1, 1}, {1, -1, 1, 6, 1}, {65536, 65536, 1, 65536, 1}};
  for (auto const& w : bad) {
    Tensors ts;
    auto& in = ts.make<PlainFloatTensor>({1, 1, 1, 6});
    auto& out = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    zp_test::LogCapture log(0);
    EXPECT_EQ(reduce_sum_test(out, in, vector_of(ts, w)), -1) << w.size() << " words, w1 " << w[1];
    EXPECT_FALSE(log.messages().empty());
    EXPECT_EQ(static_cast<uint8_t*>(out.raw_data())[0], kCanary);
  }
}

// reduce_sum_impl reports success yet writes no byte, even for a vector that describes a sum. A
// caller cannot take the 0 as a sign that the output holds a result; reduce_sum_test is the entry
// that computes it.
TEST(ReduceSumInner, TheEmptyOpLeavesItsOutput) {
  Tensors ts;
  auto& in = ts.make<PlainFloatTensor>({1, 1, 1, 6});
  auto& out = ts.make<PlainFloatTensor>({1, 1, 1, 6});
  EXPECT_EQ(reduce_sum_impl(out, in, vector_of(ts, {1, 2, 1, 3, 1, 8, 1})), 0);
  for (uint32_t i = 0; i < out.total_storage_bytes(); ++i) ASSERT_EQ(static_cast<uint8_t*>(out.raw_data())[i], kCanary);
}

// Every signature of the file, through a serialized graph.
std::set<std::string> signatures_of(std::string const& file, std::map<std::string, uint32_t>* codes = nullptr) {
  // Registration comes before the walk over the records, so a test that calls this helper first
  // does not depend on another test having registered the ops.
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path is built from a pointer and a length, so it need not end in a null character.
    if (std::string(rec->short_path, rec->short_path_len) != file) continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      // The signatures share one character block, and each entry holds the offset at which its
      // null-terminated string begins.
      const std::string s = rec->sigs + rec->impls[i].sig_off;
      got.insert(s);
      if (codes) (*codes)[s] = rec->impls[i].size_align_code & 0xFF;
    }
  }
  return got;
}

TEST(ReduceSignatures, TheRegisteredSignaturesAndSizeCodes) {
  std::map<std::string, uint32_t> codes;
  const auto got = signatures_of("reduce/reduce.cpp", &codes);
  // The sets must be equal, so adding, renaming or dropping a registration in that file means
  // changing this list too.
  EXPECT_EQ(got, (std::set<std::string>{"Max@t*3", "Max@ff*2.t", "Min@t*3", "Min@ff*2.t", "Sum@t*3", "Sum@ff*2.t",
                                        "Sum@Ci*2.t", "Sum@ci*2.t", "Sum@Fi*2.t", "Sum@fi*2.t", "Mean@t*3",
                                        "Mean@ff*2.t", "Prod@t*3", "Prod@ff*2.t", "SumSquared@t*3",
                                        "SumSquared@ff*2.t", "reduce_sum@ff*2.fi", "reduce_sum_inner@ff*2.fi"}));
  // 1 + two inputs + 2 x one output.
  for (auto const& [s, c] : codes) EXPECT_EQ(c, 0x52u) << s;
}

// The tag, the dims and the bytes are stored side by side without a check here, so the product of
// d must equal the number of values in v.
OpTensor floats_of(Dims d, std::vector<float> const& v) {
  OpTensor t;
  t.tag = "ff";
  t.dims = d;
  t.elements = bytes_of(v);
  return t;
}
// Same layout as axes_tensor, in the form the graph runner takes: up to four axes, unused slots at
// 0, the count in slot 4. The operand is marked constant.
OpTensor axes_of(std::vector<float> list) {
  std::vector<float> v(5, 0.0f);
  for (size_t i = 0; i < list.size(); ++i) v[i] = list[i];
  v[4] = static_cast<float>(list.size());
  OpTensor t = floats_of({1, 1, 1, 5}, v);
  t.constant = true;
  return t;
}

TEST(ReduceGraphs, EverySignatureThroughTheInterface) {
  OpRunner runner;
  const auto values = sample_values(120, 11);
  const OpTensor in = floats_of(kDims, values);
  // Bits 1 and 3 reduce height and depth, which are not neighbours, so 2x3x4x5 becomes 2x1x4x1 and
  // each of the 8 results folds 15 values.
  const unsigned mask = 2 | 8;
  const Dims k = keep(kDims, mask);
  for (Op op : kOps) {
    const auto want = model_reduce(op, kDims, values, mask);
    for (std::string form : {"@ff*2.t", "@t*3"}) {
      // The axes are given as 3, 1 while the model folds in row-major order with height outside
      // depth; equal bytes show that the list's order has no effect.
      auto r = runner.run(std::string(name_of(op)) + form, {in, axes_of({3.0f, 1.0f})}, out_of("ff", k));
      ASSERT_EQ(r.load, 0) << name_of(op) << form;
      ASSERT_EQ(r.status, 0) << name_of(op) << form;
      ASSERT_EQ(r.elements, bytes_of(want)) << name_of(op) << form;
    }
  }
  // Int32 flat and crouton, in DDR and VTCM.
  std::vector<int32_t> iv(120);
  // The values stay between -500 and 499, so a sum of 15 is at most 7500 in magnitude and exact in
  // float. The plain conversion to int32 below therefore needs no rounding.
  for (size_t i = 0; i < 120; ++i) iv[i] = int32_t(i * 7919 % 1000) - 500;
  std::vector<float> fv(iv.begin(), iv.end());
  const auto want = model_reduce(Op::Sum, kDims, fv, mask);
  std::vector<int32_t> wi(want.begin(), want.end());
  for (std::string tag : {"fi", "Fi", "ci", "Ci"}) {
    OpTensor t;
    t.tag = tag;
    t.dims = kDims;
    t.elements = bytes_of(iv);
    // The constant flag varies with the layout, so one loop runs flat inputs as ordinary operands
    // and crouton inputs as constants.
    t.constant = is_crouton(tag);
    auto r = runner.run("Sum@" + tag + "*2.t", {t, axes_of({1.0f, 3.0f})}, out_of(tag, k));
    ASSERT_EQ(r.load, 0) << tag;
    ASSERT_EQ(r.status, 0) << tag;
    EXPECT_EQ(r.elements, bytes_of(wi)) << tag;
  }
  // A refused axis list fails the execution.
  auto r = runner.run("Sum@ff*2.t", {in, axes_of({2.0f, 5.0f})}, out_of("ff", k));
  // Entry 1 holds axis 5, which does not exist. The assertion is on the execution status, where
  // the refusal has to surface.
  EXPECT_NE(r.status, 0);
  // The parameter-vector ops.
  OpTensor six = floats_of({1, 1, 1, 6}, {1, 2, 3, 4, 5, 6});
  OpTensor vec;
  vec.tag = "fi";
  vec.dims = {1, 1, 1, 7};
  vec.elements = bytes_of(std::vector<int32_t>{1, 2, 1, 3, 1, 0, 1});
  vec.constant = true;
  r = runner.run("reduce_sum_inner@ff*2.fi", {six, vec}, out_of("ff", {1, 1, 1, 1}));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, bytes_of(std::vector<float>{21.0f}));
  r = runner.run("reduce_sum@ff*2.fi", {six, vec}, out_of("ff", {1, 1, 1, 1}));
  // Checks loading and status but does not compare the elements, unlike the reduce_sum_inner run
  // above, which must give 21.
  EXPECT_EQ(r.load, 0);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace reduce_test
}  // namespace ops_int_test
