// Logical ops: broadcast shapes and the incompatible line, NaN is true, the
// debug lines, the raw-code not, And and compare (selector truncated, refused
// outside 0-2) on flat and crouton tensors against a scalar model, a
// broadcast 1x1x1x1 operand, and every registration in a graph.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/elementwise/logical.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace logical_test {
namespace {

using trisk::logical_and_operation;
using trisk::logical_or_operation;
using D4 = std::array<uint32_t, 4>;

// Row-major position of (b, h, w, d) in a tensor of extents e. e[0] plays no part because the
// outermost extent only bounds b. With e = {2, 4, 4, 8}, element (1, 2, 3, 4) is ((1 * 4 + 2) * 4
// + 3) * 8 + 4 = 220.
uint32_t flat(D4 e, uint32_t b, uint32_t h, uint32_t w, uint32_t d) { return ((b * e[1] + h) * e[2] + w) * e[3] + d; }

// Runs both ops through the generic and the float-input instantiation on the same data, once into
// an 8-bit output and once into a float one. The model then walks the broadcast shape and reads
// the inputs straight from their raw row-major storage.
TEST(LogicalAndOr, BroadcastShapesAgainstTheModelNanTrue) {
  struct Case {
    D4 a, b, want;
  };
  // A fixed seed repeats the same inputs on each run, so a failing element can be found again.
  std::mt19937 rng(119);
  // The first case stretches a in batch and b in height, the second crosses width and depth, the
  // third stretches one element over a whole tensor and the fourth needs no broadcast.
  for (Case c : {Case{{1, 4, 4, 8}, {2, 1, 4, 8}, {2, 4, 4, 8}}, Case{{2, 3, 1, 5}, {2, 3, 4, 1}, {2, 3, 4, 5}},
                 Case{{1, 1, 1, 1}, {3, 2, 2, 2}, {3, 2, 2, 2}}, Case{{2, 2, 2, 2}, {2, 2, 2, 2}, {2, 2, 2, 2}}})
    for (bool is_or : {false, true}) {
      Tensors ts;
      auto& a = ts.make<PlainFloatTensor>({c.a[0], c.a[1], c.a[2], c.a[3]});
      auto& b = ts.make<PlainFloatTensor>({c.b[0], c.b[1], c.b[2], c.b[3]});
      auto& o1 = ts.make<QuantUint8Tensor>({c.want[0], c.want[1], c.want[2], c.want[3]}, 3, 0.5f);
      auto& o2 = ts.make<PlainFloatTensor>({c.want[0], c.want[1], c.want[2], c.want[3]});
      // Three of the six values are zeros, so true and false come up about equally often. Negative
      // zero has to count as false and NaN as true.
      const float vals[] = {0.0f, -0.0f, 1.0f, NAN, -2.5f, 0.0f};
      auto* pa = static_cast<float*>(a.raw_data());
      auto* pb = static_cast<float*>(b.raw_data());
      for (uint32_t i = 0; i < c.a[0] * c.a[1] * c.a[2] * c.a[3]; ++i) pa[i] = vals[rng() % 6];
      for (uint32_t i = 0; i < c.b[0] * c.b[1] * c.b[2] * c.b[3]; ++i) pb[i] = vals[rng() % 6];
      int s1, s2;
      if (is_or) {
        s1 = logical_impl<Tensor, Tensor, logical_or_operation<float>>(o1, a, b);
        s2 = logical_impl<Tensor, PlainFloatTensor, logical_or_operation<float>>(o2, a, b);
      } else {
        s1 = logical_impl<Tensor, Tensor, logical_and_operation<float>>(o1, a, b);
        s2 = logical_impl<Tensor, PlainFloatTensor, logical_and_operation<float>>(o2, a, b);
      }
      ASSERT_EQ(s1, 0);
      ASSERT_EQ(s2, 0);
      const D4 e = c.want;
      for (uint32_t n = 0; n < e[0]; ++n)
        for (uint32_t h = 0; h < e[1]; ++h)
          for (uint32_t w = 0; w < e[2]; ++w)
            for (uint32_t d = 0; d < e[3]; ++d) {
              // An axis of extent 1 is read at index 0 whatever the output index is. For a = {2,
              // 3, 1, 5}, output width 3 reads width 0, while height 2 stays 2.
              auto pick = [](D4 s, uint32_t i, uint32_t v) { return s[i] == 1 ? 0 : v; };
              const float x = pa[flat(c.a, pick(c.a, 0, n), pick(c.a, 1, h), pick(c.a, 2, w), pick(c.a, 3, d))];
              const float y = pb[flat(c.b, pick(c.b, 0, n), pick(c.b, 1, h), pick(c.b, 2, w), pick(c.b, 3, d))];
              // NaN == 0 is false, so its negation makes NaN true; -0.0f == 0 holds, so negative
              // zero is false.
              const bool tx = !(x == 0.0f), ty = !(y == 0.0f);
              const bool r = is_or ? (tx || ty) : (tx && ty);
              // 1.0 is code 5 of the 8-bit output (offset 3, step 0.5), 0.0 code 3.
              ASSERT_EQ(at(o1, n, h, w, d), r ? 5 : 3);
              ASSERT_EQ(at(o2, n, h, w, d), r ? 1.0f : 0.0f);
            }
    }
}

// Status 2 stands for inputs that do not broadcast against each other, -1 for an output whose
// shape does not fit the result.
TEST(LogicalAndOr, IncompatibleDimsGiveTwoAndTheLineOutputUnchanged) {
  zp_test::LogCapture cap(11);
  Tensors ts;
  auto& a = ts.make<PlainFloatTensor>({1, 4, 4, 8});
  // Height 3 against 4 is neither equal nor 1, which makes axis 1 the one named in the error line.
  auto& b = ts.make<PlainFloatTensor>({1, 3, 4, 8});
  auto& o = ts.make<PlainFloatTensor>({1, 4, 4, 8});
  EXPECT_EQ((logical_impl<Tensor, Tensor, logical_and_operation<float>>(o, a, b)), 2);
  EXPECT_TRUE(cap.contains("logical:45::ERROR:incompatible on dim 1\n"));
  EXPECT_TRUE(cap.contains("logical:28:logical_and execute... dims=1x4x4x8, 1x3x4x8 \n"));
  EXPECT_TRUE(cap.contains("logical:30:ins="));
  // The leading 4 is the byte size of a float: 4 * 128 elements = 512 bytes. They still hold the
  // fill pattern, so the shape check has to come before the first write.
  for (unsigned k = 0; k < 4 * 4 * 4 * 8; ++k) ASSERT_EQ(static_cast<uint8_t const*>(o.raw_data())[k], kCanary);
  // Without this the lines of the And call would still be in the capture when the Or call is
  // checked.
  cap.clear();
  EXPECT_EQ((logical_impl<Tensor, PlainFloatTensor, logical_or_operation<float>>(o, a, b)), 2);
  EXPECT_TRUE(cap.contains("logical:28:logical_or execute..."));
  // An output that cannot take the broadcast extent is refused.
  auto& c = ts.make<PlainFloatTensor>({2, 1, 4, 8});
  // These inputs do broadcast, to {2, 4, 4, 8}, but the output has batch 1, hence -1 and not 2.
  EXPECT_EQ((logical_impl<Tensor, Tensor, logical_and_operation<float>>(o, a, c)), -1);
}

// Gives about a third of the elements the zero code z and the rest random codes. Plain random
// bytes would hit z once in 256, leaving the false cases almost untested. Writing through at()
// makes it work for flat and crouton layouts alike.
template <class T>
void fill_codes(T& t, D4 e, std::mt19937& rng, uint8_t z) {
  for (uint32_t n = 0; n < e[0]; ++n)
    for (uint32_t h = 0; h < e[1]; ++h)
      for (uint32_t w = 0; w < e[2]; ++w)
        for (uint32_t d = 0; d < e[3]; ++d) at(t, n, h, w, d) = rng() % 3 == 0 ? z : uint8_t(rng());
}

// Checks one pair of shapes against the model. sel indexes the selector values and also picks the
// expected formula, so a call with and_op set must pass sel 0, whose formula is And.
template <class T>
void compare_case(D4 ea, D4 eb, int sel, bool and_op) {
  std::mt19937 rng(sel * 7 + 1);
  Tensors ts;
  // The offsets 17 and 200 are the codes for real zero. They differ, so an op that used one
  // operand's zero code for both would fail.
  auto& a = ts.make<T>({ea[0], ea[1], ea[2], ea[3]}, 17, 1.0f);
  auto& b = ts.make<T>({eb[0], eb[1], eb[2], eb[3]}, 200, 1.0f);
  D4 e;
  // The larger extent is the broadcast extent, since the callers pass axes that are equal or have
  // a 1 on one side.
  for (unsigned i = 0; i < 4; ++i) e[i] = std::max(ea[i], eb[i]);
  // With offset 0 and step 1, true is code 1 and false code 0, so the output compares directly
  // with the model's 0 or 1.
  auto& o = ts.make<T>({e[0], e[1], e[2], e[3]}, 0, 1.0f);
  auto& s = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  // The fractions show truncation: 0.3 gives 0 and 1.7 gives 1, where rounding would turn 1.7 into
  // 2.
  const float sv[] = {0.3f, 1.7f, 2.0f};
  *static_cast<float*>(s.raw_data()) = sv[sel];
  fill_codes(a, ea, rng, 17);
  fill_codes(b, eb, rng, 200);
  ASSERT_EQ(and_op ? and_impl(o, a, b) : logical_compare_impl(o, a, b, s), 0);
  for (uint32_t n = 0; n < e[0]; ++n)
    for (uint32_t h = 0; h < e[1]; ++h)
      for (uint32_t w = 0; w < e[2]; ++w)
        for (uint32_t d = 0; d < e[3]; ++d) {
          auto pick = [](D4 s, uint32_t i, uint32_t v) { return s[i] == 1 ? 0 : v; };
          // fa and fb are set when the operand is false, the opposite of what the op combines.
          const bool fa = at(a, pick(ea, 0, n), pick(ea, 1, h), pick(ea, 2, w), pick(ea, 3, d)) == 17;
          const bool fb = at(b, pick(eb, 0, n), pick(eb, 1, h), pick(eb, 2, w), pick(eb, 3, d)) == 200;
          // The formulas are And, Xor and Or written on the inverted flags. With a = 17 and b = 5,
          // fa is true and fb false, which gives And 0, Xor 1 and Or 1.
          const int want = sel == 0 ? !(fa || fb) : sel == 1 ? (fa != fb) : !(fa && fb);
          ASSERT_EQ(at(o, n, h, w, d), want) << sel << " " << n << " " << h << " " << w << " " << d;
        }
}

TEST(LogicalCompare, AndXorOrOnFlatAndCroutonTensorsWithBroadcast) {
  for (int sel : {0, 1, 2}) {
    compare_case<QuantUint8Tensor>({1, 3, 10, 40}, {1, 3, 10, 40}, sel, false);
    compare_case<QUint8CroutonTensor>({2, 11, 10, 40}, {2, 11, 10, 40}, sel, false);
    // Extents 9 and 33 are one past multiples of 8 and 32, so the last blocks are only partly
    // used, and b's single row serves nine output rows.
    compare_case<QUint8CroutonTensor>({1, 9, 9, 33}, {1, 1, 9, 33}, sel, false);
    compare_case<QuantUint8Tensor>({1, 5, 3, 7}, {1, 1, 1, 1}, sel, false);
  }
  compare_case<QuantUint8Tensor>({1, 4, 4, 8}, {1, 1, 1, 1}, 0, true);
  compare_case<QUint8CroutonTensor>({1, 12, 9, 35}, {1, 1, 1, 1}, 0, true);
  // The single element is the first operand here, so broadcasting is covered from both sides.
  compare_case<QUint8CroutonTensor>({1, 1, 1, 1}, {1, 3, 9, 35}, 0, true);
}

// Leading pads in height and width (the tile moves address depth chunks
// from the block origin).
TEST(LogicalCompare, PaddedCroutonsAndABroadcastRowAgainstTheModel) {
  std::mt19937 rng(4);
  PaddedCroutons pc;
  const D4 ea = {1, 10, 9, 40}, eb = {1, 1, 9, 40};
  // The three tensors have different height and width pads, so the same element sits at a
  // different place in each one's blocks. Reusing one tensor's block position for another would
  // read or write the wrong element.
  auto& a = pc.make<QUint8CroutonTensor>(ea, {0, 3, 5, 0}, 17, 1.0f);
  auto& b = pc.make<QUint8CroutonTensor>(eb, {0, 0, 2, 0}, 200, 1.0f);
  auto& o = pc.make<QUint8CroutonTensor>(ea, {0, 1, 6, 0}, 0, 1.0f);
  fill_codes(a, ea, rng, 17);
  fill_codes(b, eb, rng, 200);
  Tensors ts;
  auto& s = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  // The output is reused, so each pass has to overwrite what the previous selector left there.
  for (float sel : {0.0f, 1.0f, 2.0f}) {
    *static_cast<float*>(s.raw_data()) = sel;
    ASSERT_EQ(logical_compare_impl(o, a, b, s), 0);
    for (uint32_t h = 0; h < 10; ++h)
      for (uint32_t w = 0; w < 9; ++w)
        for (uint32_t d = 0; d < 40; ++d) {
          // b has one row, so its height index stays 0 while a's follows h.
          const bool fa = at(a, 0, h, w, d) == 17, fb = at(b, 0, 0, w, d) == 200;
          const int want = sel == 0.0f ? !(fa || fb) : sel == 1.0f ? (fa != fb) : !(fa && fb);
          ASSERT_EQ(at(o, 0, h, w, d), want) << sel << " " << h << " " << w << " " << d;
        }
  }
}

TEST(LogicalCompare, ASelectorOutsideZeroToTwoIsRefused) {
  zp_test::LogCapture cap;
  Tensors ts;
  auto& a = ts.make<QuantUint8Tensor>({1, 1, 1, 8});
  auto& o = ts.make<QuantUint8Tensor>({1, 1, 1, 8});
  auto& s = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  // Covers both sides of the range, a huge value and NaN. Converting NaN to an integer is
  // undefined in C++, so its refusal cannot rest on the converted value.
  for (float v : {3.0f, -1.0f, 1e9f, NAN, -7.5f}) {
    *static_cast<float*>(s.raw_data()) = v;
    cap.clear();
    EXPECT_EQ(logical_compare_impl(o, a, a, s), -1) << v;
    EXPECT_TRUE(cap.contains("logical:")) << v;
    EXPECT_EQ(static_cast<uint8_t const*>(o.raw_data())[0], kCanary);
  }
  // Truncation goes toward zero: 2.99 becomes 2 and -0.5 becomes 0. Rounding down would make the
  // second -1 and refuse it.
  for (float v : {2.99f, -0.5f}) {
    *static_cast<float*>(s.raw_data()) = v;
    EXPECT_EQ(logical_compare_impl(o, a, a, s), 0) << v;
  }
}

TEST(LogicalNot, FlatAndEveryCroutonBlock) {
  std::mt19937 rng(2);
  Tensors ts;
  auto& a = ts.make<QuantUint8Tensor>({1, 3, 5, 13}, 40, 1.0f);
  auto& o = ts.make<QuantUint8Tensor>({1, 3, 5, 13}, 9, 1.0f);
  fill_codes(a, {1, 3, 5, 13}, rng, 40);
  ASSERT_EQ(logical_not(o, a), 0);
  for (uint32_t i = 0; i < 3 * 5 * 13; ++i) {
    const uint8_t x = static_cast<uint8_t const*>(a.raw_data())[i];
    // True is the raw code 1, not the quantized 1, which would be 10 with offset 9 and step 1.
    // False is the output's zero code 9.
    ASSERT_EQ(static_cast<uint8_t const*>(o.raw_data())[i], x == 40 ? 1 : 9);
  }
  // The 195 elements do not fill a round number of vectors; the byte after them shows that the
  // tail is not overrun.
  EXPECT_EQ(static_cast<uint8_t const*>(o.raw_data())[3 * 5 * 13], kCanary);
  PaddedCroutons pc;
  // Input and output need the same pads because their blocks are compared byte by byte at equal
  // positions.
  auto& ca = pc.make<QUint8CroutonTensor>({1, 3, 9, 40}, {0, 2, 1, 0}, 77, 1.0f);
  auto& co = pc.make<QUint8CroutonTensor>({1, 3, 9, 40}, {0, 2, 1, 0}, 5, 1.0f);
  ASSERT_EQ(logical_not(co, ca), 0);
  const auto bi = PaddedCroutons::blocks_of(ca), bo = PaddedCroutons::blocks_of(co);
  // This runs over whole blocks, so the pad bytes must be converted by the same rule as the
  // elements.
  for (size_t k = 0; k < bi.size(); ++k) ASSERT_EQ(bo[k], bi[k] == 77 ? 1 : 5) << k;
  // An output of another shape is refused.
  auto& other = ts.make<QuantUint8Tensor>({1, 3, 5, 12}, 9, 1.0f);
  zp_test::LogCapture cap;
  EXPECT_EQ(logical_not(other, a), -1);
  EXPECT_EQ(static_cast<uint8_t const*>(other.raw_data())[0], kCanary);
}

// Collects the signatures registered under one source path. Registration must come first to fill
// the file list. The result is a vector so that a signature registered twice stays visible to the
// size check in its caller.
std::vector<std::string> registered(char const* file) {
  trisk::register_builtin_ops();
  std::vector<std::string> r;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path comes with its length, so the string is built from both and does not depend on a
    // terminator.
    if (std::string(rec->short_path, rec->short_path_len) != file) continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) r.push_back(rec->sigs + rec->impls[i].sig_off);
  }
  return r;
}

TEST(LogicalSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  const auto got = registered("elementwise/logical.cpp");
  const std::set<std::string> want = {
      "LogicalAnd@t*3",      "LogicalAnd@t.ff*2",   "LogicalOr@t*3",          "LogicalOr@t.ff*2",
      "logical_not@fB*2",    "logical_not@FB*2",    "logical_not@cB*2",       "logical_not@CB*2",
      "LogicalCompare@fB*3.t", "LogicalCompare@FB*3.t", "LogicalCompare@cB*3.t", "LogicalCompare@CB*3.t",
      "And@fB*3",            "And@FB*3",            "And@cB*3",               "And@CB*3"};
  // Comparing sets alone would hide duplicates; the count of 16 catches them.
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
}

TEST(LogicalGraphs, EveryRowFromItsSignatureThroughTheInterface) {
  OpRunner runner;
  for (auto const& sig : registered("elementwise/logical.cpp")) {
    const std::string op = sig.substr(0, sig.find('@'));
    const std::string rest = sig.substr(sig.find('@') + 1);
    // A leading generic operand t is fed float data; otherwise the first two characters name the
    // element type and layout used for the inputs and the output.
    const std::string tag = rest.rfind("t", 0) == 0 ? "ff" : rest.substr(0, 2);
    const std::vector<uint32_t> dims = {1, 3, 9, 35};
    OpTensor a = tensor_of(tag, dims, 1, 40, 1.0f), b = tensor_of(tag, dims, 2, 50, 1.0f);
    if (tag != "ff") {
      // a gets its zero code at multiples of 3. With 945 elements, b gets its own at multiples of
      // 21, so element 21 has both operands false and element 3 has a false.
      for (uint32_t i = 0; i < a.count(); i += 3) a.elements[i] = 40, b.elements[(i * 7) % b.count()] = 50;
    } else {
      for (uint32_t i = 0; i < a.count(); i += 3) std::memset(&a.elements[4 * i], 0, 4);
    }
    OpTensor out = out_of(tag, dims, 0, 1.0f);
    std::vector<OpTensor> ins = {a};
    if (op != "logical_not") ins.push_back(b);
    // The selector 1.7 truncates to 1, which is why the model below expects Xor for this op.
    if (op == "LogicalCompare") ins.push_back(OpTensor{"ff", {1, 1, 1, 1}, 0, 1.0f, bytes_of(std::vector<float>{1.7f})});
    auto r = runner.run(sig, ins, out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    const unsigned eb = element_bytes(tag);
    for (uint32_t i = 0; i < a.count(); ++i) {
      bool ta, tb;
      if (tag == "ff") {
        float x, y;
        std::memcpy(&x, &a.elements[4 * i], 4);
        std::memcpy(&y, &b.elements[4 * i], 4);
        ta = x != 0.0f, tb = y != 0.0f;
        float g;
        std::memcpy(&g, &r.elements[eb * i], 4);
        ASSERT_EQ(g, (op == "LogicalAnd" ? ta && tb : ta || tb) ? 1.0f : 0.0f) << sig << " " << i;
        continue;
      }
      ta = a.elements[i] != 40, tb = b.elements[i] != 50;
      // The output has offset 0, so logical_not gives 0 for a true input and raw code 1 for a
      // false one.
      const int want = op == "logical_not" ? (ta ? 0 : 1) : op == "And" ? (ta && tb) : (ta != tb);  // 1.7: Xor
      ASSERT_EQ(r.elements[i], want) << sig << " " << i;
    }
  }
}

}  // namespace
}  // namespace logical_test
}  // namespace ops_int_test
