// Check, Clamp and the predicate ops: through serialized graphs and the
// exported interface where graph tensors reach the case, and the check body
// directly for the ranks no graph tensor type has.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "engine/tensor/interface.h"
#include "engine/tensor/tensor.h"
#include "ops/reduce/argminmax.h"
#include "ops/control/check.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/rank_floats.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace check_clamp_predicate_test {
namespace {

// Keeps the low 8 bits of a status, so a refusal of -1 compares as 255 however the interface
// widened it, while 3 stays 3. Direct calls of the op bodies return the full int and are compared
// without it.
unsigned low_byte(int status) { return static_cast<uint8_t>(status); }
const float kNaN = std::numeric_limits<float>::quiet_NaN();

OpTensor floats(std::vector<uint32_t> dims, std::vector<float> v, std::string tag = "ff") {
  OpTensor t;
  t.tag = tag;
  t.dims = dims;
  t.elements = bytes_of(v);
  return t;
}
// The bytes of v go in as they stand, so a 16-bit tag needs two per element. The real value of a
// code is (code - offset) * step: code 3 with offset 2 and step 0.5 is 0.5.
OpTensor codes(std::string tag, std::vector<uint32_t> dims, std::vector<uint8_t> v, int32_t offset, float step) {
  OpTensor t;
  t.tag = tag;
  t.dims = dims;
  t.offset = offset;
  t.step = step;
  t.elements = v;
  t.constant = is_crouton(tag);
  return t;
}
// Stands for the output where an op yields a status and no tensor, as Check does.
OpTensor none() { return OpTensor{}; }
// Describes an output by type, shape and quantization and leaves elements empty, since the bytes
// to compare come back in the result of the run.
OpTensor out_of(std::string tag, std::vector<uint32_t> dims, int32_t offset = 0, float step = 1.0f) {
  OpTensor t;
  t.tag = tag;
  t.dims = dims;
  t.offset = offset;
  t.step = step;
  return t;
}

// ---- Check ----

// A float tensor of any rank, for the ranks no graph type has.
using RankTensor = RankFloats;

// The status depends on the rank: a mismatch in ranks 1 to 3 gives -1 and an error line, one in
// ranks 4 and 5 gives 3, and its line shows up in a capture at level 11 but not at 10.
TEST(CheckOp, ValueMismatchesByRankGiveTheirLinesAndStatuses) {
  struct Case {
    std::vector<unsigned> dims;
    int status;
    char const* line;
  } cases[] = {
      {{4}, -1, "check:122::ERROR:data mismatch at (3), expected 9.000000, found 7.000000\n"},
      {{2, 2}, -1, "check:115::ERROR:data mismatch at (1,1), expected 9.000000, found 7.000000\n"},
      {{1, 2, 2}, -1, "check:107::ERROR:data mismatch at (0,1,1), expected 9.000000, found 7.000000\n"},
      {{1, 1, 2, 2}, 3, nullptr},
      {{1, 1, 1, 2, 2}, 3, nullptr},
  };
  for (auto const& c : cases) {
    // Just the last of the four elements differs, so the reported place must be the last index of
    // every dimension, such as (0,1,1) for {1, 2, 2}. The first argument is the found side and the
    // second the expected one; swapping them would swap 7 and 9 in the line.
    RankTensor found(c.dims, {1, 2, 3, 7}), expected(c.dims, {1, 2, 3, 9});
    zp_test::LogCapture cap(10);
    EXPECT_EQ(check_impl<Tensor>(found, expected), c.status) << c.dims.size();
    if (c.line) {
      EXPECT_TRUE(cap.contains(c.line)) << c.dims.size();
    } else {
      EXPECT_TRUE(cap.messages().empty()) << "rank " << c.dims.size() << ": nothing at level 10";
    }
  }
  // Above level 10 the rank-4 and rank-5 lines appear, rank 4 with the hex texts.
  RankTensor f4({1, 1, 2, 2}, {1, 2, 3, 1.0f}), e4({1, 1, 2, 2}, {1, 2, 3, 9});
  zp_test::LogCapture cap(11);
  EXPECT_EQ(check_impl<Tensor>(f4, e4), 3);
  // The hex texts list the bytes in memory order, not the number: 9.0f is 0x41100000, stored
  // little-endian as 00 00 10 41, and 1.0f is 0x3f800000, stored as 00 00 80 3f.
  EXPECT_TRUE(cap.contains(
      "check:98:data mismatch at (0,0,1,1), expected 9.000000 (0x00001041), found 1.000000 (0x0000803f)\n"));
  RankTensor f5({1, 1, 1, 2, 2}, {1, 2, 3, 7}), e5({1, 1, 1, 2, 2}, {1, 2, 3, 9});
  EXPECT_EQ(check_impl<Tensor>(f5, e5), 3);
  EXPECT_TRUE(cap.contains("check:88:data mismatch at (0,0,0,1,1), expected 9.000000, found 7.000000\n"));
}

TEST(CheckOp, RanksDimsAndNaNs) {
  zp_test::LogCapture cap(11);
  // Each of these is checked against itself, so neither shape nor values can differ and the rank
  // alone must cause the refusal.
  RankTensor r0({}, {1}), r6({1, 1, 1, 1, 1, 2}, {1, 2});
  EXPECT_EQ(check_impl<Tensor>(r0, r0), -1);
  EXPECT_TRUE(cap.contains("check:129::ERROR:Unable to check rank 0 Tensors\n"));
  EXPECT_EQ(check_impl<Tensor>(r6, r6), -1);
  EXPECT_TRUE(cap.contains("check:129::ERROR:Unable to check rank 6 Tensors\n"));
  // The same six values in three shapes. a and b differ first in dimension 0, 2 against 3; c
  // agrees with a in the two dimensions they share, so it takes the rank comparison to tell them
  // apart.
  RankTensor a({2, 3}, {1, 2, 3, 4, 5, 6}), b({3, 2}, {1, 2, 3, 4, 5, 6}), c({2, 3, 1}, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(check_impl<Tensor>(a, b), -1);
  EXPECT_TRUE(cap.contains("check:67::ERROR:check fail dim(i) 2 != 3 \n"));
  EXPECT_EQ(check_impl<Tensor>(a, c), -1);
  EXPECT_TRUE(cap.contains("check:64::ERROR:check fail rank() 2 != 3 \n"));
  // Dims (0, 5): nothing to read.
  RankTensor empty({0, 5}, {});
  // Dropping the earlier lines ties the OK line below to the empty tensors.
  cap.clear();
  EXPECT_EQ(check_impl<Tensor>(empty, empty), 0);
  EXPECT_TRUE(cap.contains("check:137:check node OK\n"));
  // A NaN in both at one place is a mismatch.
  RankTensor n1({3}, {1, kNaN, 3}), n2({3}, {1, kNaN, 3});
  // Elements are compared as floats, not as bytes: NaN is unequal to itself, so equal contents
  // still fail, here at index 1.
  EXPECT_EQ(check_impl<Tensor>(n1, n2), -1);
  EXPECT_TRUE(cap.contains("check:122::ERROR:data mismatch at (1)"));
}

TEST(CheckOp, ThroughTheInterface) {
  OpRunner runner;
  const OpTensor a = floats({1, 2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
  for (std::string sig : {"Check@t*2", "Check_512b@t*2"}) {
    zp_test::LogCapture cap(11);
    auto r = runner.run(sig, {a, a}, none());
    // The load result is asserted before the status, because a graph that did not load has no run
    // whose status could mean anything.
    ASSERT_EQ(r.load, 0) << sig;
    EXPECT_EQ(r.status, 0) << sig;
    EXPECT_TRUE(cap.contains("check:137:check node OK\n")) << sig;
    EXPECT_TRUE(cap.contains("check:61:ins=")) << sig;
    EXPECT_TRUE(cap.contains("check:72:Check execute... dims[3] = 2, 2\n")) << sig;
  }
  // Rank 4: 3 and no line at level 10.
  OpTensor b = a;
  // Element 5, four bytes each, is position (0,1,0,1) of {1, 2, 2, 2}. b is passed on both sides,
  // so the NaN is the one thing that can fail.
  std::memcpy(&b.elements[4 * 5], &kNaN, 4);
  {
    zp_test::LogCapture cap(10);
    EXPECT_EQ(low_byte(runner.run("Check@t*2", {b, b}, none()).status), 3u) << "NaN against NaN";
    EXPECT_FALSE(cap.contains("data mismatch"));
  }
  // Types differ: the 8-bit against the 16-bit codes of the same values.
  const OpTensor q8 = codes("fB", {1, 1, 1, 2}, {5, 6}, 0, 1.0f);
  // The codes 5 and 6 once more, now as two-byte elements with the low byte first. The real values
  // match those of q8, so the refusal must come from the type.
  OpTensor q16 = codes("fH", {1, 1, 1, 2}, {5, 0, 6, 0}, 0, 1.0f);
  zp_test::LogCapture cap(0);
  EXPECT_EQ(low_byte(runner.run("Check@t*2", {q8, q16}, none()).status), 255u);
  EXPECT_TRUE(cap.contains("check:63::ERROR:check fail get_dtype() "));
  // Same type, other quantization: the real values are compared.
  const OpTensor q8b = codes("fB", {1, 1, 1, 2}, {10, 12}, 0, 0.5f);
  EXPECT_EQ(runner.run("Check@t*2", {q8, q8b}, none()).status, 0);
}

// ---- arg-extremum of ranks other than 4 ----

TEST(ArgminmaxRanks, ARankFiveInputIsRefusedAndLowerRanksKeepTheirRank) {
  RankTensor five({1, 1, 1, 1, 2}, {1, 2}), axis({}, {0.0f}), out5({1, 1, 1, 1, 2}, {0, 0});
  zp_test::LogCapture cap(11);
  EXPECT_EQ((argminmax_impl<Tensor, Argmax_operation<float>>(out5, five, axis)), -1);
  EXPECT_TRUE(cap.contains("Argmax of a rank-5 tensor"));
  // The line prints four dimensions whatever the rank, so the last one, 2, is missing from it.
  EXPECT_TRUE(cap.contains("argminmax:74:Argmax execute... dims=1x1x1x1 \n"));
  EXPECT_TRUE(cap.contains("argminmax:76:ins="));
  // Rank 2: axis -1 is axis 1.
  RankTensor two({2, 3}, {1, 5, 5, 9, 2, 9}), last({}, {-1.0f}), out2({2, 1}, {7, 7});
  EXPECT_EQ((argminmax_impl<Tensor, Argmax_operation<float>>(out2, two, last)), 0);
  EXPECT_EQ(static_cast<float const*>(out2.raw_data())[0], 1.0f);
  EXPECT_EQ(static_cast<float const*>(out2.raw_data())[1], 0.0f);
  EXPECT_EQ((argminmax_impl<Tensor, Argmin_operation<float>>(out2, two, last)), 0);
  EXPECT_EQ(static_cast<float const*>(out2.raw_data())[1], 1.0f);
  RankTensor two_axis({}, {2.0f});
  EXPECT_EQ((argminmax_impl<Tensor, Argmin_operation<float>>(out2, two, two_axis)), -1) << "2 is past rank 2";
  EXPECT_TRUE(cap.contains("argminmax:81::ERROR:Argmin axis is out of range\n"));
}

// ---- Clamp ----

TEST(ClampOp, BothFormsClampAndRefuseBoundsOutOfOrder) {
  OpRunner runner;
  const OpTensor in = floats({1, 2, 2, 2}, {-5.0f, 0.5f, kNaN, 1.0f, 3.0f, -1.0f, 2.0f, 0.0f});
  const std::vector<float> want = {-1.0f, 0.5f, 2.0f, 1.0f, 2.0f, -1.0f, 2.0f, 0.0f};  // NaN gives hi
  for (std::string sig : {"Clamp@t*4", "Clamp@ff*4"}) {
    // Only the first element of each bound counts.
    auto r = runner.run(sig, {in, floats({1, 1, 1, 2}, {-1.0f, 100.0f}), floats({1, 1, 1, 2}, {2.0f, -100.0f})},
                        out_of("ff", in.dims));
    ASSERT_EQ(r.load, 0) << sig;
    EXPECT_EQ(r.status, 0) << sig;
    EXPECT_EQ(r.elements, bytes_of(want)) << sig;
    // The op needs lo < hi to be true: equal bounds are refused like reversed ones, and so is a
    // NaN, which makes every such comparison false.
    for (auto bounds : {std::pair<float, float>{1.0f, 1.0f}, {2.0f, 1.0f}, {kNaN, 1.0f}}) {
      zp_test::LogCapture cap(0);
      r = runner.run(sig, {in, floats({1, 1, 1, 1}, {bounds.first}), floats({1, 1, 1, 1}, {bounds.second})},
                     out_of("ff", in.dims));
      EXPECT_EQ(low_byte(r.status), 255u) << sig << " " << bounds.first;
      EXPECT_TRUE(cap.contains("clamp:32::ERROR:clamp: lo ")) << sig;
      // 0xEE is what the output bytes hold when the op stores nothing, so the bounds have to be
      // judged before the first element is written.
      EXPECT_EQ(r.elements, std::vector<uint8_t>(r.elements.size(), 0xEE)) << "nothing written";
    }
  }
  // The generic form requantizes through 8-bit interfaces: codes 0..6 of
  // step 0.5 offset 2 clamped to [0, 1.5] into step 0.25 offset 10.
  const OpTensor q = codes("fB", {1, 1, 1, 7}, {0, 1, 2, 3, 4, 5, 6}, 2, 0.5f);
  // The codes stand for -1, -0.5, 0, 0.5, 1, 1.5 and 2. Clamping gives 0, 0, 0, 0.5, 1, 1.5 and
  // 1.5, and value / 0.25 + 10 turns 0.5 into 12 and 1.5 into 16.
  auto r = runner.run("Clamp@t*4", {q, floats({1, 1, 1, 1}, {0.0f}), floats({1, 1, 1, 1}, {1.5f})},
                      out_of("fB", {1, 1, 1, 7}, 10, 0.25f));
  EXPECT_EQ(r.elements, (std::vector<uint8_t>{10, 10, 10, 12, 14, 16, 16}));
}

TEST(ClampOp, AnOutputThatCannotHoldTheInputIsRefused) {
  OpRunner runner;
  const OpTensor in = floats({1, 2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
  for (std::string sig : {"Clamp@t*4", "Clamp@ff*4"}) {
    // The output has room for four of the eight input elements. The bounds are in order, so the
    // size is the reason for the refusal.
    auto r = runner.run(sig, {in, floats({1, 1, 1, 1}, {0.0f}), floats({1, 1, 1, 1}, {9.0f})},
                        out_of("ff", {1, 2, 2, 1}));
    EXPECT_EQ(low_byte(r.status), 255u) << sig;
  }
  // The float form indexes the output by its own dims: a larger output is served.
  auto r = runner.run("Clamp@ff*4", {in, floats({1, 1, 1, 1}, {2.5f}), floats({1, 1, 1, 1}, {6.5f})},
                      out_of("ff", {1, 2, 2, 3}));
  EXPECT_EQ(r.status, 0);
  // The output has 2 * 2 * 3 = 12 elements, three per depth row where the input has two. Indexes
  // 2, 5, 8 and 11 match no input element and are left unchecked.
  std::vector<float> got(12);
  std::memcpy(got.data(), r.elements.data(), 48);
  EXPECT_EQ(got[0], 2.5f);
  EXPECT_EQ(got[1], 2.5f);
  EXPECT_EQ(got[3], 3.0f) << "element (0,0,1,0) at the output's own offset 3";
  // Index 10 is (0,1,1,1), from 1 * 6 + 1 * 3 + 1. The input holds 8 there, which the upper bound
  // brings down to 6.5.
  EXPECT_EQ(got[10], 6.5f);
}

// ---- predicates ----

TEST(PredicateOps, AllTrueNeedsEveryElementAtLeastNearlyOne) {
  OpRunner runner;
  // The limit lies between 0.99998 and 0.99999. NaN passes, so an element spoils the result by
  // comparing below the limit, not by failing to compare above it.
  struct Case {
    std::vector<float> v;
    uint8_t want;
  } cases[] = {{{1.0f, 0.99999f, kNaN, 2.0f}, 201}, {{1.0f, 0.99998f, 1.0f, 1.0f}, 200}, {{0.0f, 0.0f, 0.0f, 0.0f}, 200}};
  for (auto const& c : cases) {
    // With offset 200 and step 1, true is code 201 and false 200. This shows that the answer is
    // quantized for the output and not stored as a bare 1 or 0.
    auto r = runner.run("AllTrue@qB.t", {floats({1, 2, 1, 2}, c.v)}, out_of("qB", {1, 1, 1, 1}, 200, 1.0f));
    ASSERT_EQ(r.load, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, std::vector<uint8_t>{c.want}) << c.v[1];
  }
  OpTensor empty = floats({1, 0, 3, 2}, {});
  auto r = runner.run("AllTrue@qB.t", {empty}, out_of("qB", {1, 1, 1, 1}, 0, 1.0f));
  EXPECT_EQ(r.elements, std::vector<uint8_t>{1}) << "an empty tensor is all true";
}

TEST(PredicateOps, TheTokenMaskExaminesWholeGroupsOfEightRows) {
  OpRunner runner;
  auto mask = [](std::vector<uint32_t> dims, std::vector<std::array<uint32_t, 3>> set) {
    OpTensor t = codes("CB", dims, std::vector<uint8_t>(dims[0] * dims[1] * dims[2] * dims[3], 0), 0, 1.0f);
    // Flat position in a batch of 1: (7, 7, 0) in {1, 12, 8, 4} is (7 * 8 + 7) * 4 + 0 = 252.
    for (auto const& s : set) t.elements[(s[0] * dims[2] + s[1]) * dims[3] + s[2]] = 1;
    return t;
  };
  // The height is rounded down to a multiple of 8: 12 examines rows 0 to 7, 16 examines 0 to 15
  // and 5 none. Within those rows depth 0 alone counts, and want is 1 when no code there is set.
  struct Case {
    char const* what;
    std::vector<uint32_t> dims;
    std::vector<std::array<uint32_t, 3>> set;  // (h, w, d) set to 1
    uint8_t want;
  } cases[] = {
      {"all zero", {1, 12, 8, 4}, {}, 1},
      // Only whole groups of 8 rows are examined.
      {"row 10 of 12 is not examined", {1, 12, 8, 4}, {{10, 3, 0}}, 1},
      {"row 7 of 12", {1, 12, 8, 4}, {{7, 7, 0}}, 0},
      {"row 2", {1, 12, 8, 4}, {{2, 7, 0}}, 0},
      {"other channels do not count", {1, 12, 8, 4}, {{2, 7, 1}, {11, 0, 3}}, 1},
      {"a height below 8 examines nothing", {1, 5, 6, 2}, {{4, 5, 0}}, 1},
      {"row 15 of 16", {1, 16, 8, 4}, {{15, 0, 0}}, 0},
  };
  for (auto const& c : cases) {
    auto r = runner.run("AllFalse.mobilebert_token_mask@qB.CB", {mask(c.dims, c.set)}, out_of("qB", {1, 1, 1, 1}));
    ASSERT_EQ(r.load, 0) << c.what;
    EXPECT_EQ(r.elements, std::vector<uint8_t>{c.want}) << c.what;
  }
}

TEST(PredicateOps, ToPredicateQuantizesIntoTheSixteenBitPredicateOfTheGraph) {
  OpRunner runner;
  // The code is v / step + offset, held within 0 to 65535: 0.5 * 256 = 128, 1 + 7 = 8, -3 stops at
  // 0 and 1e9 at 65535. The half in 2.5 is not rounded up.
  struct Case {
    float v;
    int32_t offset;
    float step;
    uint16_t want;
  } cases[] = {{0.5f, 0, 1.0f / 256, 128}, {1.0f, 7, 1.0f, 8}, {-3.0f, 0, 1.0f, 0}, {1e9f, 0, 1.0f, 65535},
               {2.5f, 0, 1.0f, 2}};
  for (auto const& c : cases) {
    auto r = runner.run("ToPredicate@qH.t", {floats({1, 1, 1, 1}, {c.v})}, out_of("qH", {1, 1, 1, 1}, c.offset, c.step));
    ASSERT_EQ(r.load, 0) << "the qH output is read from the graph";
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.elements.size(), 2u);
    uint16_t got;
    std::memcpy(&got, r.elements.data(), 2);
    EXPECT_EQ(got, c.want) << c.v;
  }
}

}  // namespace
}  // namespace check_clamp_predicate_test
}  // namespace ops_int_test

#include "engine/tensor/tensor_types.h"

namespace ops_int_test {
namespace check_clamp_predicate_test {
namespace {

TEST(PredicateOps, TheSixteenBitPredicateTypeReportsItsCodes) {
  EXPECT_EQ(Predicate16Tensor::tensor_info, 0x10000412u);
  EXPECT_EQ(Predicate16Tensor::format_code, 0x10320442u);
  EXPECT_EQ(Predicate16Tensor::layout::tile_support_bits, 0u);
  // Wrapped in a string so that the text is compared and not the pointers. It is the tag that
  // ToPredicate's output carries in a graph.
  EXPECT_EQ(std::string(Predicate16Tensor::tdef::code), "qH");
}

}  // namespace
}  // namespace check_clamp_predicate_test
}  // namespace ops_int_test
