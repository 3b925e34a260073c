// Transposes: the registered table; the references against an index-map
// model over shapes, permutations, quantizations and element types; the
// crouton axis swaps against the reference; hand-built plans of every
// strategy against the permutation they stand for; the slicing arithmetic
// and slices run on real threads; the checks that refuse and leave the
// output untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/os/kernel_log_link.h"
#include "ops/layout/transpose.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/ops/layout/layout_test_support.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace transpose_test {
namespace {

using Perm = std::vector<int32_t>;

// ---------------------------------------------------------------- table

using Row = std::tuple<std::string, std::string, bool>;

const std::vector<std::string> kFlat = {"ff", "fB", "fb", "fH", "fh", "fs", "fi", "fe", "fg"};
const std::vector<std::string> kCrouton = {"cB", "cH", "ce", "cg"};

// The one table of derived signatures: each computed from its instance's
// operand types (outputs first).
std::set<Row> derived_table() {
  // The 60 rows add up as 1 generic form, 6 of rank five, 4 x 2 x 2 crouton, 9 x 2 x 2 flat and 1
  // for the single block. The third member of a row is the twin mark, true only for the flat
  // Transpose_impl rows.
  std::set<Row> want = {{"q::Transpose", "Transpose@t*3", false}};
  for (std::string t : {"f5B", "f5b", "f5H", "f5f", "f5e", "f5g"}) want.insert({"q::Transpose", "Transpose@" + t + "*2.t", false});
  for (auto const& t : kCrouton) {
    for (std::string x : {t, upper(t)}) {
      want.insert({"q::Transpose_impl", "Transpose_impl@" + x + "*2.fi.t", false});
      want.insert({"q::Transpose.2D", "Transpose.2D@" + x + "*2.t", false});
    }
  }
  for (auto const& t : kFlat) {
    for (std::string x : {t, upper(t)}) {
      // With fi data the output, the input and the control words have the same type and fold into
      // fi*3. Fi is a different tag, so it keeps the Fi*2.fi form.
      const std::string tail = x == "fi" ? "fi*3.t" : x + "*2.fi.t";
      want.insert({"q::Transpose_impl", "Transpose_impl@" + tail, true});
      want.insert({"q::Transpose_impl^010", "Transpose_impl^010@" + tail, false});
    }
  }
  want.insert({"q::Single_crouton_transpose", "Single_crouton_transpose@FB.CB.fi", false});
  return want;
}

TEST(TransposeSignatures, SixtySignaturesUnderFiveNamesTwinMarkOnTheFlatControlForms) {
  const auto want = derived_table();
  // The size is checked on the derived set itself, so a slip in the loops that drops or merges
  // rows is noticed separately from a change in the registry.
  EXPECT_EQ(want.size(), 60u);
  EXPECT_EQ(registered_rows("layout/transpose.cpp"), want);
}

// ---------------------------------------------------------------- models

OpTensor perm_of(Perm const& p, std::string tag = "fi") {
  OpTensor t = int32_words(p);
  // The same order can be handed over as floats, for forms that take the order as a tensor of any
  // type. Only the tag and the bytes change; the dims stay those of the int32 operand.
  if (tag == "ff") {
    t.tag = tag;
    t.elements = bytes_of(std::vector<float>(p.begin(), p.end()));
  }
  return t;
}

// Output axis i takes its extent from input axis p[i]: {2,3,5,7} under {0,2,1,3} becomes
// {2,5,3,7}. Each value of p must be a valid axis, as it indexes d directly.
std::vector<uint32_t> permuted(std::vector<uint32_t> const& d, Perm const& p) {
  std::vector<uint32_t> r(d.size());
  for (size_t i = 0; i < d.size(); ++i) r[i] = d[p[i]];
  return r;
}

uint32_t flat_index(std::vector<uint32_t> const& d, std::vector<uint32_t> const& x) {
  uint32_t k = 0;
  // Row-major position, last axis fastest: {0,2,1,0} in a 2x3x4x5 tensor gives ((0*3+2)*4+1)*5+0 =
  // 45.
  for (size_t i = 0; i < d.size(); ++i) k = k * d[i] + x[i];
  return k;
}

// The output elements of the permutation: output c takes input x with
// x[p[i]] = c[i], converted as `conv` says.
template <class Conv>
std::vector<uint8_t> model(OpTensor const& in, OpTensor const& out, Perm const& p, Conv conv) {
  // Example with input 2x3x4x5 and order {0,2,1,3}: the output is 2x4x3x5, its element 25 has c =
  // {0,1,2,0}, which maps to x = {0,2,1,0}, input element 45. The order must be a true
  // permutation, otherwise some entry of x is left over from the previous round.
  const auto od = permuted(in.dims, p);
  std::vector<uint8_t> r;
  std::vector<uint32_t> c(od.size(), 0), x(od.size());
  uint32_t n = 1;
  for (uint32_t v : od) n *= v;
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t rest = k;
    // Splits the running output index into coordinates from the last axis backwards, so the bytes
    // are appended in the output's own row-major order.
    for (size_t i = od.size(); i-- > 0;) {
      c[i] = rest % od[i];
      rest /= od[i];
    }
    for (size_t i = 0; i < od.size(); ++i) x[p[i]] = c[i];
    const auto e = conv(in, out, flat_index(in.dims, x));
    r.insert(r.end(), e.begin(), e.end());
  }
  return r;
}

std::vector<uint8_t> model(OpTensor const& in, OpTensor const& out, Perm const& p) {
  return model(in, out, p, converted);
}

// Codes moved unchanged (the plan-driven and vector forms).
std::vector<uint8_t> same_code(OpTensor const& in, OpTensor const&, uint32_t i) {
  // The output operand is ignored, so this expectation holds only where input and output have the
  // same element size and the code is not to be rescaled.
  const unsigned es = element_bytes(in.tag);
  return {in.elements.begin() + i * es, in.elements.begin() + (i + 1) * es};
}

std::vector<Perm> all_perms(int n) {
  Perm p(n);
  // next_permutation reports the end by wrapping round to the sorted order, so starting sorted is
  // what makes the list complete. The push comes before the step, which keeps the identity in; for
  // n = 4 there are 24 orders.
  std::iota(p.begin(), p.end(), 0);
  std::vector<Perm> r;
  do r.push_back(p);
  while (std::next_permutation(p.begin(), p.end()));
  return r;
}

// ---------------------------------------------------------------- references

TEST(TransposeReference, GenericFormIsTheIndexMapForEveryPermutationAndShape) {
  OpRunner runner;
  // Extents of 1 give orders that move nothing in memory, and 33 is an odd length a little over
  // 32. Four shapes under 24 orders make 96 runs.
  const std::vector<std::vector<uint32_t>> shapes = {{2, 3, 5, 7}, {1, 1, 9, 1}, {3, 1, 1, 2}, {1, 4, 33, 3}};
  uint32_t seed = 1;
  for (auto const& dims : shapes)
    for (auto const& p : all_perms(4)) {
      const OpTensor in = tensor_of("ff", dims, seed++);
      const OpTensor out = out_of("ff", permuted(dims, p));
      auto r = runner.run("Transpose@t*3", {in, perm_of(p)}, out);
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(r.elements, model(in, out, p)) << p[0] << p[1] << p[2] << p[3];
    }
}

TEST(TransposeReference, QuantizedInputAndOutputOfOtherScalesRequantize) {
  OpRunner runner;
  // Steps whose ratio makes ties: 0.5 / 1.0 puts every odd code on a half.
  struct Case {
    std::string in_tag, out_tag;
    int32_t zin;
    float sin;
    int32_t zout;
    float sout;
  };
  // The second case goes from step 1.0 to 0.25, a factor of 4: input code 190 would need (190 -
  // 128)*4 + 10 = 258, more than a uint8 can hold, so the range limit is tested too. The last case
  // also changes the element width, from 8 to 16 bits.
  const Case cases[] = {{"fB", "fB", 3, 0.5f, 0, 1.0f},      {"fB", "fB", 128, 1.0f, 10, 0.25f},
                        {"fb", "fb", -5, 0.75f, 7, 0.5f},    {"fH", "fH", 30000, 2.0f, 100, 0.5f},
                        {"fB", "fH", 20, 0.125f, 500, 0.01f}};
  for (auto const& c : cases)
    for (Perm p : {Perm{0, 2, 1, 3}, Perm{3, 2, 1, 0}, Perm{0, 1, 2, 3}}) {
      // The order goes in as floats here, unlike in the other runs of this form.
      const OpTensor in = tensor_of(c.in_tag, {1, 3, 4, 5}, 9, c.zin, c.sin);
      const OpTensor out = out_of(c.out_tag, permuted(in.dims, p), c.zout, c.sout);
      auto r = runner.run("Transpose@t*3", {in, perm_of(p, "ff")}, out);
      ASSERT_EQ(r.status, 0) << c.in_tag << c.out_tag;
      EXPECT_EQ(r.elements, model(in, out, p)) << c.in_tag << c.out_tag;
    }
}

TEST(TransposeReference, NegativeValuesReadZeroSoMinusOneFirstIsTheIdentity) {
  OpRunner runner;
  const OpTensor in = tensor_of("ff", {2, 3, 4, 5}, 3);
  // The value -1 is read as 0, which gives {0,1,2,3}. The output shape is taken from the input
  // because permuted cannot be called with a negative axis.
  auto r = runner.run("Transpose@t*3", {in, perm_of({-1, 1, 2, 3})}, like(in));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, in.elements);
}

// Direct calls on tensors whose storage holds canaries: a refusal writes nothing.
class DirectTransposes : public ::testing::Test {
 protected:
  // Owns the tensors that the helpers and tests create, so the references they hand out stay valid
  // until the test ends.
  Tensors ts;
  Int32Tensor& perm(Perm const& p) { return int32_words(ts, p); }
  Int32Tensor& ctl(std::vector<int32_t> const& w) { return int32_words(ts, w); }
};
class TransposeRefusals : public DirectTransposes {};

TEST_F(TransposeRefusals, BadOrdersFailWithLine44AndLeaveTheOutputUntouched) {
  // The orders are a repeated axis, an axis past 3, a -1 that reads as 0 and so repeats axis 0,
  // the same axis four times, and an order of only three values.
  for (Perm p : {Perm{0, 1, 1, 3}, Perm{0, 1, 2, 4}, Perm{0, -1, 2, 3}, Perm{3, 3, 3, 3}, Perm{0, 1, 2}}) {
    auto& in = ts.make<PlainFloatTensor>({2, 3, 4, 5});
    auto& out = ts.make<PlainFloatTensor>({2, 3, 4, 5});
    // A new capture for each order makes sure the error line found belongs to this call.
    zp_test::LogCapture cap(0);
    EXPECT_EQ(transposeImpl<Tensor>(out, in, perm(p)), 255);
    EXPECT_TRUE(cap.contains("transpose:44::ERROR:bad transpose order in transposeImpl"));
    EXPECT_TRUE(untouched(out));
  }
}

TEST_F(TransposeRefusals, AnInputOfRankFiveAndAnOutputOfOtherDimsFailWith255) {
  auto& in3 = ts.make<PlainFloatTensor_5D_TCM>({1, 2, 3, 4, 5});
  auto& out = ts.make<PlainFloatTensor>({2, 3, 4, 5});
  zp_test::LogCapture cap(0);
  EXPECT_EQ(transposeImpl<Tensor>(out, in3, perm({0, 1, 2, 3})), 255);
  auto& in = ts.make<PlainFloatTensor>({2, 3, 4, 5});
  // Both tensors are rank 4 and the order is valid, so the output extents are the only thing wrong
  // in this second call.
  EXPECT_EQ(transposeImpl<Tensor>(out, in, perm({0, 2, 1, 3})), 255);  // out is 2x3x4x5, not 2x4x3x5
  EXPECT_TRUE(untouched(out));
  EXPECT_TRUE(cap.contains("transpose:44::ERROR"));
}

TEST(TransposeReference, InputsOfOtherRanksThroughTheGraphFail) {
  OpRunner runner;
  // A flat tensor is rank 4 or 5: a rank-3 graph input is refused when the
  // inputs are set up, a rank-5 one by the op with 255.
  auto r3 = runner.run("Transpose@t*3", {tensor_of("ff", {3, 4, 5}, 3), perm_of({0, 1, 2, 3})}, out_of("ff", {3, 4, 5, 1}));
  EXPECT_NE(r3.status, 0);
  zp_test::LogCapture cap(0);
  auto r5 = runner.run("Transpose@t*3", {tensor_of("f5f", {1, 3, 4, 5, 2}, 3), perm_of({0, 1, 2, 3})},
                       out_of("ff", {1, 3, 4, 5}));
  // Through the graph only the low byte of the status is compared with the op's 255, while the
  // direct calls above return 255 itself.
  EXPECT_EQ(low_byte(r5.status), 255u);
  EXPECT_TRUE(cap.contains("transpose:44::ERROR:bad transpose order in transposeImpl"));
}

// The crouton references through the control op (which ignores ctl): start
// offsets on the input, quantized in and out.
OpTensor ctl_of(std::vector<int32_t> words) {
  // A control operand has 25 words: 6 for the header, 5 levels of 3, and 4 output dims. Shorter
  // lists are filled up with zeros, and an empty list gives an all-zero plan for the forms that do
  // not read it.
  words.resize(25, 0);
  return perm_of(words);
}

// Float16 and bfloat16 codes with NaNs of several payloads, signalling ones
// included, infinities, zeros of both signs and subnormals.
OpTensor half_codes(std::string tag, std::vector<uint32_t> dims, uint32_t seed) {
  OpTensor t = tensor_of(tag, dims, seed);
  // One list serves both formats, which read the same bits differently: 0x7F80 is infinity in
  // bfloat16 but a quiet NaN in float16, and 0xFF81 is a signalling NaN only in bfloat16.
  const uint16_t specials[] = {0x7C01, 0x7D55, 0xFC02, 0x7E00, 0x7C00, 0x8000, 0x0001, 0x7F80, 0xFF81, 0x7FC1};
  // Every third element becomes a special code, cycling through the ten, and the rest keep their
  // generated values. A tensor needs at least 28 elements to contain all ten.
  for (uint32_t i = 0; i < t.count(); i += 3) std::memcpy(&t.elements[2 * i], &specials[(i / 3) % 10], 2);
  return t;
}

// Float16 NaNs come out quiet with their payload; every other code unchanged.
std::vector<uint8_t> quiet_f16(OpTensor const& in, OpTensor const&, uint32_t i) {
  uint16_t b;
  std::memcpy(&b, &in.elements[2 * i], 2);
  // A NaN has all exponent bits set and a nonzero mantissa. Setting bit 0x200 turns 0x7C01 into
  // 0x7E01 and 0xFC02 into 0xFE02 with the payload kept; infinity 0x7C00 has mantissa 0 and passes
  // unchanged.
  if ((b & 0x7C00) == 0x7C00 && (b & 0x3FF) != 0) b |= 0x200;
  std::vector<uint8_t> r(2);
  std::memcpy(r.data(), &b, 2);
  return r;
}

TEST(TransposeReference, CroutonFormsOverOffsetsRequantizeQuietF16AndCopyBf16) {
  OpRunner runner;
  const std::vector<std::vector<uint32_t>> shapes = {{2, 3, 9, 5}, {1, 9, 2, 33}};
  for (std::string tag : {"cB", "cH", "ce", "cg"})
    for (auto const& dims : shapes)
      for (Perm p : {Perm{0, 3, 1, 2}, Perm{2, 1, 0, 3}, Perm{1, 0, 3, 2}}) {
        OpTensor in = tag == "ce" || tag == "cg" ? half_codes(tag, dims, 5) : tensor_of(tag, dims, 5, 7, 0.5f);
        // The padding moves the first element off the block origin in height, width and depth, so
        // the reference has to add these offsets on every read.
        in.pad = {0, 3, 5, 6};
        const OpTensor out = out_of(tag, permuted(dims, p), tag == "cB" ? 2 : 100, tag == "cB" ? 0.75f : 0.25f);
        for (std::string sig : {"Transpose_impl@" + tag + "*2.fi.t", "Transpose_impl@" + upper(tag) + "*2.fi.t"}) {
          OpTensor vin = in, vout = out;
          // The operand tags have to follow the signature being run; the data and the expected
          // bytes are the same for both spellings.
          if (sig.find('@' + upper(tag)) != std::string::npos) vin.tag = vout.tag = upper(tag);
          auto r = runner.run(sig, {vin, ctl_of({}), perm_of(p)}, vout);
          ASSERT_EQ(r.status, 0) << sig;
          // Only float16 gets the quieting rule. For cg the default conversion is the expectation,
          // so its NaN codes are compared without that change.
          const auto want = tag == "ce" ? model(in, out, p, quiet_f16) : model(in, out, p);
          EXPECT_EQ(r.elements, want) << sig << " " << p[0] << p[1] << p[2] << p[3];
        }
      }
}

TEST(TransposeReference, RankFiveFollowsTheConversionTable) {
  OpRunner runner;
  const std::vector<uint32_t> dims = {2, 3, 1, 4, 5};
  // A full reversal, an order that moves four of the five axes, and a swap of the two outermost
  // axes alone.
  const std::vector<Perm> perms = {{4, 3, 2, 1, 0}, {0, 2, 4, 1, 3}, {1, 0, 2, 3, 4}};
  for (std::string tag : {"f5B", "f5b", "f5H", "f5f", "f5e", "f5g"})
    for (auto const& p : perms) {
      const bool half = tag == "f5e" || tag == "f5g";
      // The signed type gets negative and positive offsets of its own. The half formats use the
      // special codes instead of an offset and a step.
      const OpTensor in = half ? half_codes(tag, dims, 11) : tensor_of(tag, dims, 11, tag == "f5b" ? -3 : 9, 0.5f);
      const OpTensor out = out_of(tag, permuted(dims, p), tag == "f5b" ? 4 : 1, 0.75f);
      auto r = runner.run("Transpose@" + tag + "*2.t", {in, perm_of(p)}, out);
      ASSERT_EQ(r.status, 0) << tag;
      const auto want = tag == "f5e" ? model(in, out, p, quiet_f16) : model(in, out, p);
      EXPECT_EQ(r.elements, want) << tag;
    }
}

TEST_F(TransposeRefusals, RankFiveBadOrderOrUnequalOutputFailsWithLine92) {
  struct Case {
    Perm p;
    std::vector<uint32_t> out;
  };
  // The first two outputs have the input's own shape, so only the order is at fault. The third has
  // a valid order and even the right element count, 720, but wrong extents; the fourth is wrong in
  // the last extent only, 1 instead of 2.
  const Case cases[] = {{{0, 1, 2, 3, 5}, {2, 3, 4, 5, 6}},
                        {{0, 1, 2, 2, 4}, {2, 3, 4, 5, 6}},
                        {{4, 3, 2, 1, 0}, {2, 3, 4, 5, 6}},    // the output is not the permuted 6x5x4x3x2
                        {{4, 3, 2, 1, 0}, {6, 5, 4, 3, 1}}};
  for (auto const& c : cases) {
    auto& in = ts.make<QuantUint8Tensor_5D>({2, 3, 4, 5, 6});
    auto& out = ts.make<QuantUint8Tensor_5D>(c.out);
    zp_test::LogCapture cap(0);
    EXPECT_EQ(transposeImpl_5D(out, in, perm(c.p)), 255);
    EXPECT_TRUE(cap.contains("transpose:92::ERROR:bad transpose order in transposeImpl"));
    EXPECT_TRUE(untouched(out));
  }
}

TEST_F(TransposeRefusals, AZeroDimWritesNothingAndSucceeds) {
  auto& in = ts.make<PlainFloatTensor>({2, 0, 3, 4});
  auto& out = ts.make<PlainFloatTensor>({2, 3, 0, 4});
  EXPECT_EQ(transposeImpl<Tensor>(out, in, perm({0, 2, 1, 3})), 0);
  EXPECT_TRUE(untouched(out));
  PaddedCroutons pc;
  auto& ci = pc.make<QUint8CroutonTensor>({1, 0, 5, 7});
  auto& co = pc.make<QUint8CroutonTensor>({1, 5, 0, 7});
  // Croutons keep their data in blocks, so the contents are saved before the call and compared
  // afterwards.
  const auto before = PaddedCroutons::blocks_of(co);
  EXPECT_EQ(transposeImpl(co, ci, perm({0, 2, 1, 3})), 0);
  EXPECT_EQ(PaddedCroutons::blocks_of(co), before);
}

// ---------------------------------------------------------------- Transpose.2D

TEST(Transpose2D, BothSwapsEqualTheReferenceOverSeveralBatches) {
  OpRunner runner;
  // Heights, widths and depths such as 9, 17, 5 and 3 are not multiples of the block extents, so
  // partly filled blocks occur on both sides of the swap.
  for (std::string tag : {"cB", "cH", "ce", "cg"})
    for (Perm p : {Perm{0, 1, 3, 2}, Perm{0, 2, 1, 3}})
      for (auto dims : {std::vector<uint32_t>{3, 9, 10, 40}, std::vector<uint32_t>{2, 5, 17, 3}}) {
        const OpTensor in = tensor_of(tag, dims, 21);
        const OpTensor out = out_of(tag, permuted(dims, p));
        for (std::string t : {tag, upper(tag)}) {
          OpTensor vin = in, vout = out;
          vin.tag = vout.tag = t;
          // The capture is opened with 1 in the tests about the warning line and with 0 in those
          // about error lines.
          zp_test::LogCapture cap(1);
          auto r = runner.run("Transpose.2D@" + t + "*2.t", {vin, perm_of(p)}, vout);
          ASSERT_EQ(r.status, 0);
          EXPECT_EQ(r.elements, model(in, out, p)) << t << p[1] << p[2];
          // The reference would produce the same elements, so the values alone cannot tell which
          // path ran; the missing warning does.
          EXPECT_FALSE(cap.contains("transpose:32:WARNING")) << "the vector path runs";
        }
      }
}

TEST(Transpose2D, OffsetInputsAndOtherOrdersFallBackWithTheWarning) {
  OpRunner runner;
  // Each of the first three cases has a valid swap but an offset input. Eight rows of padding keep
  // the data on a block boundary and still count as an offset. The fourth case has no padding, and
  // its order is neither of the two swaps.
  for (std::string tag : {"cB", "cH"})
    for (auto [p, pad] : {std::pair{Perm{0, 1, 3, 2}, std::vector<uint32_t>{0, 3, 0, 0}},
                          std::pair{Perm{0, 2, 1, 3}, std::vector<uint32_t>{0, 0, 1, 0}},
                          std::pair{Perm{0, 2, 1, 3}, std::vector<uint32_t>{0, 8, 0, 0}},  // a whole block
                          std::pair{Perm{0, 3, 2, 1}, std::vector<uint32_t>{}}}) {
      // Input and output differ in offset and step, so the expected result is requantized: code 3
      // + k becomes 5 + 2k as long as that fits the type.
      OpTensor in = tensor_of(upper(tag), {2, 6, 7, 9}, 4, 3, 0.5f);
      in.pad = pad;
      const OpTensor out = out_of(upper(tag), permuted(in.dims, p), 5, 0.25f);
      zp_test::LogCapture cap(1);
      auto r = runner.run("Transpose.2D@" + upper(tag) + "*2.t", {in, perm_of(p)}, out);
      ASSERT_EQ(r.status, 0) << tag;
      EXPECT_EQ(r.elements, model(in, out, p)) << tag;
      EXPECT_TRUE(cap.contains("transpose:32:WARNING:transpose reference execute... dims=2x6x7x9"));
    }
}

TEST(Transpose2D, AnOffsetOutputFallsBackToo) {
  PaddedCroutons pc;
  auto& in = pc.make<QUint8CroutonTensor>({2, 5, 9, 7});
  // Only the output carries an offset, two columns of padding. The comparison below goes through
  // logical indexes, which is why the padding does not appear in it.
  auto& out = pc.make<QUint8CroutonTensor>({2, 5, 7, 9}, {0, 0, 2, 0});
  Tensors ts;
  auto& p = int32_words(ts, {0, 1, 3, 2});
  zp_test::LogCapture cap(1);
  ASSERT_EQ(transpose_2D_impl(out, in, p), 0);
  EXPECT_TRUE(cap.contains("transpose:32:WARNING"));
  for (unsigned b = 0; b < 2; ++b)
    for (unsigned h = 0; h < 5; ++h)
      for (unsigned w = 0; w < 7; ++w)
        for (unsigned d = 0; d < 9; ++d) ASSERT_EQ(at(out, b, h, w, d), at(in, b, h, d, w));
}

// ---------------------------------------------------------------- plans

using Words = std::vector<int32_t>;

// A plan of strategy s: outer count and strides, then levels 0..4 as
// (count, input stride, output stride); words 21-24 the output dims.
Words plan(int32_t s, int32_t rows, int32_t outer, int32_t total, int32_t oin, int32_t oout,
           std::vector<std::array<int32_t, 3>> levels, std::vector<uint32_t> out_dims) {
  // Level k occupies words 6 + 3k to 8 + 3k, so level 4 ends at word 20 and the output dims start
  // at 21. At most five levels fit before they would run into the dims, and out_dims must have
  // four entries. For level 0 the count is the byte length of a run or of one element.
  Words w(25, 0);
  w[0] = s, w[1] = rows, w[2] = outer, w[3] = total, w[4] = oin, w[5] = oout;
  for (size_t k = 0; k < levels.size(); ++k)
    for (int j = 0; j < 3; ++j) w[6 + 3 * k + j] = levels[k][j];
  for (int k = 0; k < 4; ++k) w[21 + k] = int32_t(out_dims[k]);
  return w;
}

struct PlanCase {
  std::string name, tag;
  std::vector<uint32_t> in_dims;
  // Empty for the cases that move groups of floats as one element; plan_model then computes the
  // result in another way.
  Perm perm;
  Words words;
};

std::vector<PlanCase> plan_cases() {
  std::vector<PlanCase> v;
  // 1: the memory order is unchanged (extent-1 axes swapped).
  v.push_back({"s1", "ff", {2, 1, 5, 3}, {0, 2, 1, 3}, plan(1, 1, 1, 2 * 5 * 3 * 4, 0, 0, {}, {2, 5, 1, 3})});
  // 2: h and w swapped, runs of whole depth rows: planes w, rows h, batch outer.
  {
    // Byte strides for the h and w swap: a step in h is W*D*E = 80 in the input and D*E = 20 in
    // the output, a step in w is 20 and H*D*E = 60. The run at h = 1, w = 2 therefore goes from
    // byte 120 to byte 140.
    const int32_t H = 3, W = 4, D = 5, E = 4;
    v.push_back({"s2", "ff", {2, 3, 4, 5}, {0, 2, 1, 3},
                 plan(2, 3, 2, 0, H * W * D * E, H * W * D * E,
                      {{D * E, 0, 0}, {H, W * D * E, D * E}, {W, D * E, H * D * E}}, {2, 4, 3, 5})});
    // 3: the same with the batch as level 3 under an outer count of 1.
    v.push_back({"s3", "ff", {2, 3, 4, 5}, {0, 2, 1, 3},
                 plan(3, 4, 1, 0, 0, 0,
                      {{D * E, 0, 0}, {H, W * D * E, D * E}, {W, D * E, H * D * E}, {2, H * W * D * E, H * W * D * E}},
                      {2, 4, 3, 5})});
    // 2 with rows = 5: a batch of 2 x 2 as levels 3 and 4.
    v.push_back({"s2r5", "fH", {4, 3, 4, 5}, {0, 2, 1, 3},
                 plan(2, 5, 1, 0, 0, 0,
                      {{D * 2, 0, 0}, {H, W * D * 2, D * 2}, {W, D * 2, H * D * 2}, {2, H * W * D * 2, H * W * D * 2},
                       {2, 2 * H * W * D * 2, 2 * H * W * D * 2}},
                      {4, 4, 3, 5})});
  }
  // 4: w and d swapped as a matrix transpose of elements, h x b matrices.
  for (auto [tag, e] : {std::pair{"fB", 1}, std::pair{"fH", 2}, std::pair{"ff", 4}}) {
    // W is 133, 68 and 35 for the three element sizes, so an output row of W elements is 133, 136
    // or 140 bytes long, a little more than 128 each time.
    const int32_t B = 2, H = 3, W = 130 / e + 3, D = 9;
    // The last level counts B*H = 6 matrices. A transposed matrix takes as many bytes as before,
    // so its input and output strides are equal.
    v.push_back({std::string("s4_") + tag, tag, {uint32_t(B), uint32_t(H), uint32_t(W), uint32_t(D)}, {0, 1, 3, 2},
                 plan(4, 4, 1, 0, 0, 0,
                      {{e, 0, 0}, {W, D * e, e}, {D, e, W * e}, {B * H, W * D * e, W * D * e}},
                      {uint32_t(B), uint32_t(H), uint32_t(D), uint32_t(W)})});
  }
  // 4 with 8- and 16-byte elements: pairs and quadruples of floats along d.
  for (int m : {2, 4}) {
    // Here m floats travel together as one element of 8 or 16 bytes. No order of the four float
    // axes describes that move, so the order is left empty.
    const int32_t e = 4 * m, W = 37, D = 6;
    v.push_back({"s4_" + std::to_string(e), "ff", {1, 2, uint32_t(W), uint32_t(D * m)}, {},
                 plan(4, 4, 1, 0, 0, 0, {{e, 0, 0}, {W, D * e, e}, {D, e, W * e}, {2, W * D * e, W * D * e}},
                      {1, 2, uint32_t(D), uint32_t(W * m)})});
  }
  // 5: k interleaved planes of d split apart (d moved outward); 6: joined.
  for (int k : {2, 3, 4}) {
    // A plane is p = 30 bytes. With k = 3, element 4 of plane 2 lies at 4*6 + 2*2 = 28 in the
    // interleaved input and at 2*30 + 4*2 = 68 in the split output.
    const int32_t B = 2, H = 3, W = 5, e = 2, p = H * W * e;
    v.push_back({"s5_" + std::to_string(k), "fH", {uint32_t(B), uint32_t(H * W), 1, uint32_t(k)}, {0, 3, 2, 1},
                 plan(5, 3, B, 0, k * p, k * p, {{e, 0, 0}, {H * W, k * e, e}, {k, e, p}},
                      {uint32_t(B), uint32_t(k), 1, uint32_t(H * W)})});
    // The inverse of the case above: input and output strides change places, and so do the levels,
    // with the plane count now at level 1 instead of level 2.
    v.push_back({"s6_" + std::to_string(k), "fH", {uint32_t(B), uint32_t(k), 1, uint32_t(H * W)}, {0, 3, 2, 1},
                 plan(6, 3, B, 0, k * p, k * p, {{e, 0, 0}, {k, p, e}, {H * W, e, k * e}},
                      {uint32_t(B), uint32_t(H * W), 1, uint32_t(k)})});
  }
  return v;
}

// What a plan case stands for: the permutation, or for the element-group
// cases out[b][h][c][r m + j] = in[b][h][r][c m + j].
std::vector<uint8_t> plan_model(PlanCase const& c, OpTensor const& in, OpTensor const& out) {
  if (!c.perm.empty()) return model(in, out, c.perm, same_code);
  // Word 6 is the element size in bytes, so m is the number of floats in a group. These cases have
  // a single batch, which is why no batch loop appears. For m = 2 the group at row 1, column 2
  // starts at input float 1*12 + 4 = 16 and ends up at output float (2*37 + 1)*2 = 150.
  const uint32_t H = in.dims[1], R = in.dims[2], m = (c.words[6] / 4), C = in.dims[3] / m;
  std::vector<uint8_t> r;
  for (uint32_t h = 0; h < H; ++h)
    for (uint32_t cc = 0; cc < C; ++cc)
      for (uint32_t rr = 0; rr < R; ++rr)
        for (uint32_t j = 0; j < m; ++j) {
          const uint32_t i = (h * R + rr) * in.dims[3] + cc * m + j;
          r.insert(r.end(), in.elements.begin() + 4 * i, in.elements.begin() + 4 * i + 4);
        }
  return r;
}

std::vector<uint32_t> out_dims_of(Words const& w) { return {uint32_t(w[21]), uint32_t(w[22]), uint32_t(w[23]), uint32_t(w[24])}; }

TEST(TransposePlans, EveryStrategyWholeAndSlicedGivesThePermutation) {
  OpRunner runner;
  for (auto const& c : plan_cases()) {
    const OpTensor in = tensor_of(c.tag, c.in_dims, 31, 4, 0.5f);
    const OpTensor out = out_of(c.tag, out_dims_of(c.words), 4, 0.5f);
    // Input and output have the same offset and step, since plans move bytes and do not rescale.
    const auto want = plan_model(c, in, out);
    for (std::string name : {"Transpose_impl", "Transpose_impl^010"})
      for (std::string t : {c.tag, upper(c.tag)}) {
        OpTensor vin = in, vout = out;
        vin.tag = vout.tag = t;
        const std::string sig = name + "@" + (t == "fi" ? "fi*3.t" : t + "*2.fi.t");
        // The order operand is the identity while plans such as s2 swap axes, so a correct result
        // has to come from the control words.
        auto r = runner.run(sig, {vin, ctl_of(c.words), perm_of({0, 1, 2, 3})}, vout);
        ASSERT_EQ(r.status, 0) << c.name << " " << sig;
        EXPECT_EQ(r.elements, want) << c.name << " " << sig;
      }
  }
}

TEST(TransposePlans, EveryFlatSignatureRunsItsPlanOnItsOwnElementBytes) {
  OpRunner runner;
  for (auto const& tag : kFlat) {
    // All strides scale with the element size: the runs are 5 bytes for the 8-bit tags and 20 for
    // the 32-bit ones. A form that assumed another size would read from the wrong places.
    const int32_t e = int32_t(element_bytes(tag)), H = 3, W = 4, D = 5;
    // h and w swapped: planes of w, rows of h, runs of D elements.
    const Words w = plan(2, 3, 2, 0, H * W * D * e, H * W * D * e,
                         {{D * e, 0, 0}, {H, W * D * e, D * e}, {W, D * e, H * D * e}}, {2, 4, 3, 5});
    const OpTensor in = tensor_of(tag, {2, 3, 4, 5}, 17, 6, 0.5f);
    const OpTensor out = out_of(tag, {2, 4, 3, 5}, 6, 0.5f);
    const auto want = model(in, out, {0, 2, 1, 3}, same_code);
    for (std::string name : {"Transpose_impl", "Transpose_impl^010"})
      for (std::string t : {tag, upper(tag)}) {
        OpTensor vin = in, vout = out;
        vin.tag = vout.tag = t;
        const std::string sig = name + "@" + (t == "fi" ? "fi*3.t" : t + "*2.fi.t");
        auto r = runner.run(sig, {vin, ctl_of(w), perm_of({0, 1, 2, 3})}, vout);
        ASSERT_EQ(r.status, 0) << sig;
        EXPECT_EQ(r.elements, want) << sig;
      }
  }
}

TEST(TransposePlans, BadStrategiesAndPlaneCountsAreTheEnginesRefusals) {
  trisk::install_kernel_log_hook();
  OpRunner runner;
  const OpTensor in = tensor_of("fH", {1, 2, 3, 4}, 3);
  struct Case {
    Words w;
    const char* line;
  };
  // Strategies 0 and 7 lie just outside the 1 to 6 used by the plan cases. The other two ask for 5
  // planes, where the plan cases use 2 to 4; their furthest byte is 4*4 + 2 = 18 of 48, so the
  // plane count is what gets them refused.
  const Case cases[] = {
      {plan(0, 3, 1, 0, 0, 0, {{2, 0, 0}, {1, 0, 0}, {1, 0, 0}}, {1, 2, 3, 4}), "gentranspose:324::ERROR:Bad strategy code 0"},
      {plan(7, 3, 1, 0, 0, 0, {{2, 0, 0}, {1, 0, 0}, {1, 0, 0}}, {1, 2, 3, 4}), "gentranspose:324::ERROR:Bad strategy code 7"},
      {plan(5, 3, 1, 0, 0, 0, {{2, 0, 0}, {1, 0, 0}, {5, 2, 4}}, {1, 2, 3, 4}), "gentranspose:356::ERROR"},
      {plan(6, 3, 1, 0, 0, 0, {{2, 0, 0}, {5, 4, 2}, {1, 0, 0}}, {1, 2, 3, 4}), "gentranspose:376::ERROR"}};
  for (auto const& c : cases)
    for (std::string sig : {"Transpose_impl@fH*2.fi.t", "Transpose_impl^010@fH*2.fi.t"}) {
      zp_test::LogCapture cap(0);
      auto r = runner.run(sig, {in, ctl_of(c.w), perm_of({0, 1, 2, 3})}, like(in));
      EXPECT_EQ(low_byte(r.status), 255u) << c.line;
      EXPECT_TRUE(cap.contains(c.line)) << c.line;
    }
}

// Direct runs over canaried storage: a plan that would move bytes outside
// either tensor is refused before anything moves.
class TransposePlanChecks : public DirectTransposes {};

TEST_F(TransposePlanChecks, PlansReachingPastEitherTensorAreRefused) {
  // in and out: 2x3x4x5 floats = 480 bytes of storage.
  const int32_t S = 2 * 3 * 4 * 5 * 4;
  // The limit is often missed by little. In the second plan one outer step writes 240 bytes, and
  // with stride 244 the second ends at 484 of 480. In the fourth, two steps of -80 lead to byte
  // -160. The 3-byte elements would fit but have an unsupported size, and rows = 6 asks for more
  // levels than the control words hold. The last outer offset is close to 2^62, so it needs 64-bit
  // arithmetic.
  const std::vector<Words> bad = {
      plan(1, 1, 1, S + 1, 0, 0, {}, {2, 3, 4, 5}),
      plan(2, 3, 2, 0, S / 2, S / 2 + 4, {{20, 0, 0}, {3, 80, 20}, {4, 20, 60}}, {2, 3, 4, 5}),   // outer output
      plan(3, 4, 1, 0, 0, 0, {{20, 0, 0}, {3, 80, 20}, {4, 20, 60}, {3, 240, 240}}, {2, 3, 4, 5}),  // level 3
      plan(2, 3, 1, 0, 0, 0, {{20, 0, 0}, {3, -80, 20}, {4, 20, 60}}, {2, 3, 4, 5}),               // below the input
      plan(4, 4, 1, 0, 0, 0, {{4, 0, 0}, {5, 20, 4}, {6, 4, 20}, {6, 80, 80}}, {2, 3, 4, 5}),       // 6 columns of 5
      plan(4, 4, 1, 0, 0, 0, {{3, 0, 0}, {4, 15, 3}, {5, 3, 12}, {1, 0, 0}}, {2, 3, 4, 5}),         // 3-byte elements
      plan(5, 3, 5, 0, 0, 0, {{4, 0, 0}, {1, 0, 0}, {2, 4, 60}}, {2, 3, 4, 5}),                     // 5 x 2 x 60 bytes
      plan(6, 3, 1, 0, 0, 0, {{4, 0, 0}, {4, 128, 4}, {1, 0, 0}}, {2, 3, 4, 5}),                    // planes past the input
      plan(2, 6, 1, 0, 0, 0, {{4, 0, 0}, {1, 0, 0}, {1, 0, 0}}, {2, 3, 4, 5}),                      // six levels
      plan(2, 3, 0x7FFFFFFF, 0, 0x7FFFFFFF, 0x7FFFFFFF, {{4, 0, 0}, {1, 0, 0}, {1, 0, 0}}, {2, 3, 4, 5})};
  for (auto const& w : bad)
    for (bool sliced : {false, true}) {
      auto& in = ts.make<PlainFloatTensor>({2, 3, 4, 5});
      auto& out = ts.make<PlainFloatTensor>({2, 3, 4, 5});
      auto& c = ctl(w);
      zp_test::LogCapture cap(0);
      // The slice operand 1 means slice 0 of 1, so the sliced form faces the whole plan and must
      // refuse it just as the plain form does.
      const int rc = sliced ? transpose_ctl_impl_v1(out, in, c, c, trisk::OsS(1)) : transpose_ctl_impl(out, in, c, c);
      EXPECT_EQ(rc, 255) << w[0] << " " << w[1];
      EXPECT_TRUE(untouched(out)) << w[0];
      EXPECT_TRUE(cap.contains("transpose:")) << w[0];
    }
  // A short control tensor is refused before it is read past its end.
  auto& in = ts.make<PlainFloatTensor>({2, 3, 4, 5});
  auto& out = ts.make<PlainFloatTensor>({2, 3, 4, 5});
  // One word less than the 25 a control tensor needs.
  auto& shortc = ts.make<Int32Tensor>({1, 1, 1, 24});
  EXPECT_EQ(transpose_ctl_impl(out, in, shortc, shortc), 255);
  EXPECT_TRUE(untouched(out));
}

TEST_F(TransposePlanChecks, PlansThatFitExactlyRun) {
  const int32_t S = 2 * 3 * 4 * 5 * 4;
  auto& in = ts.make<PlainFloatTensor>({2, 3, 4, 5});
  auto& out = ts.make<PlainFloatTensor>({2, 3, 4, 5});
  for (unsigned i = 0; i < 120; ++i) static_cast<float*>(in.raw_data())[i] = float(i);
  // Exactly S = 480 bytes, one less than the first refused plan of the test before, so the two
  // tests pin the limit from both sides.
  auto& c = ctl(plan(1, 1, 1, S, 0, 0, {}, {2, 3, 4, 5}));
  ASSERT_EQ(transpose_ctl_impl(out, in, c, c), 0);
  EXPECT_EQ(std::memcmp(out.raw_data(), in.raw_data(), S), 0);
  // The first byte after the output's storage must still be the canary.
  EXPECT_EQ(after_storage(out)[0], kCanary);
}

// ---------------------------------------------------------------- slices

std::vector<std::pair<int32_t, int32_t>> ranges(Words const& w, uint32_t n) {
  std::vector<std::pair<int32_t, int32_t>> r;
  for (uint32_t i = 0; i < n; ++i) {
    TransposeSlice s{};
    // An empty result means that the plan cannot be split, which the callers tell apart from a
    // list of n ranges.
    if (!transpose_slice_of(w.data(), n, i, s)) return {};
    // A slice with nothing to do may have its end before its start; it is recorded as an empty
    // range at start, so first equals second.
    r.push_back({s.start, std::max(s.start, s.end)});
  }
  return r;
}

TEST(TransposeSlices, TheLargestLevelSplitsByTheReciprocals) {
  // Level 2 (count 10) is the first largest among levels 1 and 2.
  const Words w = plan(2, 3, 1, 0, 0, 0, {{4, 0, 0}, {7, 0, 0}, {10, 0, 0}}, {1, 1, 1, 1});
  using R = std::vector<std::pair<int32_t, int32_t>>;
  // Bound i is 10*i/4 rounded down: 0, 2, 5, 7, 10. Each range begins where the one before it
  // ends, so no index is missed or done twice.
  EXPECT_EQ(ranges(w, 4), (R{{0, 2}, {2, 5}, {5, 7}, {7, 10}}));
  TransposeSlice s{};
  ASSERT_TRUE(transpose_slice_of(w.data(), 4, 0, s));
  EXPECT_EQ(s.level, 2);
  // Equal counts: the first level wins.
  const Words eq = plan(3, 4, 1, 0, 0, 0, {{4, 0, 0}, {6, 0, 0}, {3, 0, 0}, {6, 0, 0}}, {1, 1, 1, 1});
  // Levels 1 and 3 both have count 6, and the reported level shows which of them was chosen.
  ASSERT_TRUE(transpose_slice_of(eq.data(), 2, 1, s));
  EXPECT_EQ(s.level, 1);
  // c = 3 below n = 4, strategies 1, 5, 6 and rows 2: not split.
  EXPECT_TRUE(ranges(plan(2, 3, 1, 0, 0, 0, {{4, 0, 0}, {3, 0, 0}, {2, 0, 0}}, {1, 1, 1, 1}), 4).empty());
  // A count of 30 would be plenty for two slices, so the strategy itself is what rules out the
  // split. The line after this one does the same for rows = 2.
  for (int st : {1, 5, 6}) EXPECT_TRUE(ranges(plan(st, 3, 1, 0, 0, 0, {{4, 0, 0}, {30, 0, 0}, {2, 0, 0}}, {1, 1, 1, 1}), 2).empty());
  EXPECT_TRUE(ranges(plan(2, 2, 1, 0, 0, 0, {{4, 0, 0}, {30, 0, 0}, {2, 0, 0}}, {1, 1, 1, 1}), 2).empty());
  // n = 12: slices 0-9 as ten slices would, 10 and 11 empty.
  const Words big = plan(2, 3, 1, 0, 0, 0, {{4, 0, 0}, {25, 0, 0}, {2, 0, 0}}, {1, 1, 1, 1});
  const auto r12 = ranges(big, 12), r10 = ranges(big, 10);
  ASSERT_EQ(r12.size(), 12u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(r12[i], r10[i]);
    // With 25 steps in ten slices the bounds are 25*i/10 rounded down, 0, 2, 5, 7, 10 and so on,
    // giving slices of 2 and 3 steps in turn.
    EXPECT_EQ(r10[i].first, 25 * i / 10);
    EXPECT_EQ(r10[i].second, 25 * (i + 1) / 10);
  }
  EXPECT_EQ(r12[10].first, r12[10].second);
  EXPECT_EQ(r12[11].first, r12[11].second);
}

TEST_F(TransposePlanChecks, SlicesOnRealThreadsMakeTheUnslicedBytes) {
  for (auto const& c : plan_cases()) {
    if (c.tag != "ff" && c.tag != "fH") continue;
    for (uint32_t n : {2u, 3u, 4u, 12u}) {
      std::vector<uint32_t> od = out_dims_of(c.words);
      auto& c_t = ctl(c.words);
      // A plan works on byte strides, so one pair of float tensors of 16384 bytes can hold every
      // case, the 16-bit ones included. The largest case used here needs 2*3*35*9*4 = 7560 bytes.
      auto& whole = ts.make<PlainFloatTensor>({1, 1, 1, 4096});
      auto& in = ts.make<PlainFloatTensor>({1, 1, 1, 4096});
      auto& sliced = ts.make<PlainFloatTensor>({1, 1, 1, 4096});
      auto* src = static_cast<uint8_t*>(in.raw_data());
      for (unsigned i = 0; i < in.total_storage_bytes(); ++i) src[i] = uint8_t(i * 7 + 1);
      ASSERT_EQ(transpose_ctl_impl(whole, in, c_t, c_t), 0) << c.name;
      // Starts at -1, so a slice that did not report back would not look like a success.
      std::vector<int> rc(n, -1);
      std::vector<std::thread> th;
      // The slice operand carries the index in its upper 16 bits and the count in the lower ones.
      // All threads write into the same output, so the slices must not overlap. Each thread fills
      // its own entry of rc, and i is captured by value because the loop goes on changing it.
      for (uint32_t i = 0; i < n; ++i)
        th.emplace_back([&, i] { rc[i] = transpose_ctl_impl_v1(sliced, in, c_t, c_t, trisk::OsS((i << 16) | n)); });
      // All threads must be finished before the return codes and the shared output are read.
      for (auto& t : th) t.join();
      for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(rc[i], 0) << c.name;
      // The comparison runs 256 bytes past the storage, so a slice that wrote behind its tensor
      // would differ from the unsliced run there too.
      EXPECT_EQ(std::memcmp(whole.raw_data(), sliced.raw_data(), whole.total_storage_bytes() + 256), 0)
          << c.name << " n=" << n;
      (void)od;
    }
  }
}

TEST_F(TransposePlanChecks, AnUnsplitPlanRunsWholeInSliceZeroAndNowhereElse) {
  // Largest count 3 below n = 4: slice 0 does the whole h/w swap.
  const Words w = plan(2, 3, 1, 0, 0, 0, {{8, 0, 0}, {2, 24, 8}, {3, 8, 16}}, {1, 3, 2, 2});
  auto& c = ctl(w);
  // Each run is two floats. The one at h = 1, w = 0 starts at byte 24, float 6, and goes to output
  // byte 8, which is why 6 and 7 follow 0 and 1 in the expected values.
  auto& in = ts.make<PlainFloatTensor>({1, 2, 3, 2});
  for (unsigned i = 0; i < 12; ++i) static_cast<float*>(in.raw_data())[i] = float(i);
  // The other slices must report success and write nothing, otherwise several threads would do the
  // same work on one output.
  for (uint32_t i = 1; i < 4; ++i) {
    auto& out = ts.make<PlainFloatTensor>({1, 3, 2, 2});
    EXPECT_EQ(transpose_ctl_impl_v1(out, in, c, c, trisk::OsS((i << 16) | 4)), 0);
    EXPECT_TRUE(untouched(out)) << i;
  }
  auto& out = ts.make<PlainFloatTensor>({1, 3, 2, 2});
  // The value 4 has zero in its upper half, so this is slice 0 of 4.
  ASSERT_EQ(transpose_ctl_impl_v1(out, in, c, c, trisk::OsS(4)), 0);
  const float want[12] = {0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11};
  EXPECT_EQ(std::memcmp(out.raw_data(), want, sizeof want), 0);
}

// ---------------------------------------------------------------- one crouton block

TEST(SingleCroutonTranspose, OneBlockFromItsOriginIntoAFlatTensor) {
  OpRunner runner;
  // The block of a 1x8x8x32 8-bit crouton starting at (0, 2, 3, 4): rows of
  // 4 columns by 16 channels, transposed to 16 x 4 per row of 5.
  OpTensor in = tensor_of("CB", {1, 5, 4, 16}, 8);
  // The padding puts the first element at byte 2*256 + 3*32 + 4 = 612 of the block, and the last
  // one at 6*256 + 6*32 + 19 = 1747, inside its 2048 bytes. The plan does not contain this start,
  // so the op has to add it.
  in.pad = {0, 2, 3, 4};
  // Level 1: the 4 columns (32 bytes apart in the block); level 2: the 16
  // channels; level 3: the 5 rows (256 bytes apart).
  const Words w = plan(4, 4, 1, 0, 0, 0, {{1, 0, 0}, {4, 32, 1}, {16, 1, 4}, {5, 256, 64}}, {1, 5, 16, 4});
  const OpTensor out = out_of("FB", {1, 5, 16, 4});
  auto r = runner.run("Single_crouton_transpose@FB.CB.fi", {in, ctl_of(w)}, out);
  ASSERT_EQ(r.status, 0);
  // This form has no order operand. The plan alone describes the swap of the last two axes, and
  // the 8-bit codes arrive unchanged.
  EXPECT_EQ(r.elements, model(in, out, {0, 1, 3, 2}, same_code));
  // A plan that leaves the block is refused.
  const Words past = plan(4, 4, 1, 0, 0, 0, {{1, 0, 0}, {4, 32, 1}, {16, 1, 4}, {8, 256, 64}}, {1, 5, 16, 4});
  // The refused plan asks for 8 rows instead of 5. Starting at row 2 it would reach row 9, while
  // the block ends with row 7.
  zp_test::LogCapture cap(0);
  auto bad = runner.run("Single_crouton_transpose@FB.CB.fi", {in, ctl_of(past)}, out_of("FB", {1, 8, 16, 4}));
  EXPECT_EQ(low_byte(bad.status), 255u);
  EXPECT_TRUE(cap.contains("transpose:"));
}

}  // namespace
}  // namespace transpose_test
}  // namespace ops_int_test
