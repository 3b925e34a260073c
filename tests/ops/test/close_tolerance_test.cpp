// The tolerance tests and the mean-squared-error test, on the engine's
// tensors, with the exact texts of their lines. Expected tolerances and
// differences are computed here from the rule (allowed = abs + rel·|dut|,
// rounded once; a quantized DUT: step × allowed steps).
// Signatures: Close@t*2, Close@t*5, Close_NaN@t*2, Close_cap@t*3, Close_mse@t*2.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/test/close.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/test/verify_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace close_tolerance_test {
namespace {

using namespace trisk::verify;

// Each test builds small tensors through a fixture, calls a comparison function directly and
// checks two things: the returned status, and the text captured from the log. The log capture must
// exist before the call whose lines it checks, and its argument sets the level, so warnings show
// at 1 but not at 0. Expected numbers are recomputed locally rather than copied from the tested
// function. The last test repeats a few verdicts through the op runner, using signature strings.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// allowed = abs + rel·|d| with one rounding to single precision.
float allowed_of(float abs_tol, float rel_tol, float d) {
  // The product of two floats fits a double exactly, so going through double avoids rounding it
  // separately. With 0.05, 0.015 and a DUT of 100 the result is about 1.55.
  return static_cast<float>(static_cast<double>(abs_tol) + static_cast<double>(rel_tol) * std::fabs(double{d}));
}

// Counts messages, not occurrences: a message that holds the needle twice still adds one.
unsigned count_with(zp_test::LogCapture const& cap, std::string const& needle) {
  unsigned n = 0;
  for (auto const& m : cap.messages()) n += m.text.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

// Tensors are made through ts and handed out as references, so tests declare the fixture first and
// it is destroyed last.
struct Fixture {
  Tensors ts;
  // Only five dims select the 5D type; any other count goes to the 4D one, so a rank-3 tensor
  // needs RankFloats instead. The casts give both branches of the conditional the common type
  // Tensor&.
  Tensor& floats(std::vector<uint32_t> dims, std::vector<float> v) {
    return dims.size() == 5 ? static_cast<Tensor&>(make_filled<PlainFloat5DTensor>(ts, dims, v))
                            : static_cast<Tensor&>(make_filled<PlainFloatTensor>(ts, dims, v));
  }
  Tensor& scalar(float v) { return floats({1, 1, 1, 1}, {v}); }
};

TEST(CloseTolerance, RelativeToleranceFollowsTheDut) {
  Fixture f;
  const float lo = 100.0f, hi = 101.56f;
  zp_test::LogCapture cap(11);
  EXPECT_EQ(close_default_epsilon_wrapper(f.scalar(lo), f.scalar(hi)), 3);
  const std::string line = "close:255:Close: Data not close. Dut: " + f6(lo) + "\tRef:\t" + f6(hi) +
                           "\tDiff: " + f6(double{hi} - double{lo}) +
                           "\tAllowed Diff: " + f6(allowed_of(0.05f, 0.015f, lo)) + "\n";
  EXPECT_TRUE(cap.contains(line)) << line;
  EXPECT_TRUE(cap.contains("close:137:WARNING:[0,0,0,0])\tActual: 100.000000\tExpected: 101.559998\tDiff: "));
  EXPECT_TRUE(
      cap.contains("close:231:WARNING:Close is using default parameters, which may not be a valid check for "
                   "your use case. If this was intentional, ignore this message.\n"));
  EXPECT_TRUE(
      cap.contains("close:322:int close_default_epsilon_wrapper(const Tensor &, const Tensor &), dut rank=4 "
                   "dims=1x1x1x1\n"));
  // Guards the next expectation: if the constants change and the difference no longer fits under
  // the larger allowance, the test stops here instead of blaming the function.
  ASSERT_LT(double{hi} - lo, allowed_of(0.05f, 0.015f, hi));
  EXPECT_EQ(close_default_epsilon_wrapper(f.scalar(hi), f.scalar(lo)), 0);
}

TEST(CloseTolerance, GivenTolerancesAndTheCapFlag) {
  Fixture f;
  Tensor& t = f.floats({1, 1, 2, 2}, {1, -2, 3, 0});
  Tensor& zero = f.scalar(0.0f);
  // Zero tolerances: 0 >= 0 makes every element a mismatch.
  EXPECT_EQ(close_with_abs_rel_tolerance(t, t, zero, zero, zero), 3);
  // A tiny absolute tolerance is enough, because the difference 0 is now strictly below the
  // allowance, even for the element that is 0 and gets nothing from a relative part.
  EXPECT_EQ(close_with_abs_rel_tolerance(t, t, f.scalar(1e-30f), zero, zero), 0);
  // The cap flag is its value truncated: 0.9 none, NaN none, 3e9 clamped (on).
  Tensor& q = make_filled<QuantUint8Tensor>(f.ts, {1, 1, 1, 1}, std::vector<uint8_t>{255}, 0, 0.1f);
  // The DUT is 255 × 0.1 = 25.5. Uncapped, 30 is 4.5 away and fails; capped to the DUT's range it
  // becomes 25.5 and passes. The zero tolerances do not spoil that pass, since a quantized DUT is
  // judged by its step.
  Tensor& thirty = f.scalar(30.0f);
  // Truncation goes toward zero, so -0.9 leaves the cap off while -1 turns it on: any nonzero
  // integer counts, whatever its sign.
  const struct {
    float cap;
    int status;
  } cases[] = {{0.0f, 3}, {0.9f, 3}, {-0.9f, 3}, {kNaN, 3}, {1.0f, 0}, {-1.0f, 0}, {3e9f, 0}, {-3e9f, 0}, {kInf, 0}};
  for (auto const& c : cases) {
    EXPECT_EQ(close_with_abs_rel_tolerance(q, thirty, zero, zero, f.scalar(c.cap)), c.status) << c.cap;
  }
}

// The DUT is 10 × 0.1 = 1.0 and the allowance 0.25, so references 1.24 and 1.26 sit just inside
// and just outside it. Tolerances of 100 would accept both, so the second call's failure shows
// that they are ignored.
TEST(CloseTolerance, AQuantizedDutIsJudgedInSteps) {
  Fixture f;
  Tensor& q = make_filled<QuantUint8Tensor>(f.ts, {1, 1, 1, 1}, std::vector<uint8_t>{10}, 0, 0.1f);
  const float tol = 0.1f * 2.5f;  // step × allowed steps
  Tensor& big = f.scalar(100.0f);
  zp_test::LogCapture cap(11);
  // The given tolerances (100, 100) do not count.
  EXPECT_EQ(close_with_abs_rel_tolerance(q, f.scalar(1.24f), big, big, f.scalar(0)), 0);
  EXPECT_TRUE(
      cap.contains("close:161:WARNING:Modifying default tolerance values for a quant comparison. Consider "
                   "using close_steps_quant instead.\n"));
  EXPECT_EQ(close_with_abs_rel_tolerance(q, f.scalar(1.26f), big, big, f.scalar(0)), 3);
  const float d = 10 * 0.1f;
  const std::string line = "close:251:Close: Data not close. Dut: " + f6(d) + "\tRef:\t" + f6(1.26f) +
                           "\tDiff: " + f6(std::fabs(d - 1.26f)) + "\tAllowed Diff: " + f6(tol) +
                           "\tQuant Scale: 0.100000\t Allowed Steps: 2.500000\n";
  EXPECT_TRUE(cap.contains(line)) << line;
}

// The references are the exact real values, (level - offset) × step, so a wrongly applied offset
// would change the status as well as the warning. For example (5 - 3) × 0.5 = 1 and (1000 - 7) ×
// 0.25 = 248.25.
TEST(CloseTolerance, OffsetWarningsAndTheCapRange) {
  Fixture f;
  zp_test::LogCapture cap(1);
  Tensor& q8 = make_filled<QuantInt8Tensor>(f.ts, {1, 1, 1, 2}, std::vector<int8_t>{5, -7}, 3, 0.5f);
  EXPECT_EQ(close_default_epsilon_wrapper(q8, f.floats({1, 1, 1, 2}, {1.0f, -5.0f})), 0);
  EXPECT_TRUE(cap.contains("close:60:WARNING:QInt8 with offset = 3\n"));
  Tensor& q16 = make_filled<QuantInt16Tensor>(f.ts, {1, 1, 1, 1}, std::vector<int16_t>{4}, -2, 1.0f);
  EXPECT_EQ(close_default_epsilon_wrapper(q16, f.scalar(6.0f)), 0);
  EXPECT_TRUE(cap.contains("close:73:WARNING:QInt16 with offset = -2\n"));
  Tensor& q32 = make_filled<QuantInt32Tensor>(f.ts, {1, 1, 1, 1}, std::vector<int32_t>{1000}, 7, 0.25f);
  EXPECT_EQ(close_default_epsilon_wrapper(q32, f.scalar(248.25f)), 0);
  EXPECT_TRUE(cap.contains("close:80:WARNING:QInt32 with offset = 7\n"));

  // Capping to the DUT's range: QUInt8 step 0.1 spans 0 to 25.5.
  Tensor& q = make_filled<QuantUint8Tensor>(f.ts, {1, 1, 1, 2}, std::vector<uint8_t>{255, 0}, 0, 0.1f);
  // One value lies above the range and one below, so both ends of the cap are exercised: 30
  // becomes 25.5 and -4 becomes 0, which are the DUT's two values.
  Tensor& wide = f.floats({1, 1, 1, 2}, {30.0f, -4.0f});
  EXPECT_EQ(close_with_epsilon_capref(q, wide, wide), 0);
  EXPECT_EQ(close_default_epsilon_wrapper(q, wide), 3);
  // QInt32's range in single precision: (-2^31 - offset)·step to that plus 2^32·step.
  float low = 0, high = 0, step = 0, steps = 0;
  bool quantized = false;
  quant_tolerance_range(q32, low, high, step, quantized, steps);
  EXPECT_TRUE(quantized);
  // The sum is done in single precision on purpose: near 2^31 floats are too far apart to hold the
  // 7, so the offset vanishes and the bound is -536870912.
  EXPECT_EQ(low, (-2147483648.0f - 7.0f) * 0.25f);
  EXPECT_EQ(high, -536870912.0f + 1073741824.0f);
  // The allowed steps depend on the element type: 256.5 here against 2.5 for QUInt8. At step 0.25
  // that allows a difference of 64.125.
  EXPECT_EQ(steps, 256.5f);
}

TEST(CloseTolerance, NaNAndInfinityRules) {
  Fixture f;
  const std::vector<uint32_t> d = {1, 1, 1, 3};
  // Status 4 reports a NaN mismatch and 3 a value outside tolerance; when both occur in one pair,
  // 3 wins, as the fourth row shows. Capping replaces a NaN in the reference but not in the DUT,
  // so the first row still gives 4 there.
  struct Case {
    std::vector<float> dut, ref;
    int close, close_nan, close_cap;
  } cases[] = {
      {{1, kNaN, 3}, {1, kNaN, 3}, 4, 0, 4},          // same place
      {{1, kNaN, 3}, {1, 2, 3}, 4, 4, 4},             // DUT only
      {{1, 2, 3}, {1, kNaN, 3}, 4, 4, 3},             // reference only: the cap makes it 3.4028235e38, a mismatch
      {{1, kNaN, 9}, {1, 2, 3}, 3, 3, 3},             // and another element outside tolerance
      {{kInf, -kInf, 0}, {kInf, -kInf, 0}, 0, 0, 3},  // the same infinities match, but capped they are mismatches
      {{kInf, 2, 3}, {1, 2, 3}, 3, 3, 3},             // an infinity against a number
      {{1, 2, 3}, {-kInf, 2, 3}, 3, 3, 3},
      {{kInf, 2, 3}, {-kInf, 2, 3}, 3, 3, 3},
  };
  for (auto const& c : cases) {
    Tensor& dut = f.floats(d, c.dut);
    Tensor& ref = f.floats(d, c.ref);
    EXPECT_EQ(close_default_epsilon_wrapper(dut, ref), c.close) << c.dut[0] << " " << c.ref[0];
    EXPECT_EQ(close_with_nan_allowed(dut, ref), c.close_nan) << c.dut[0] << " " << c.ref[0];
    EXPECT_EQ(close_with_epsilon_capref(dut, ref, ref), c.close_cap) << c.dut[0] << " " << c.ref[0];
  }
  // The capped reference is what the mismatch line shows: a NaN becomes the
  // largest finite float, -inf its negative.
  zp_test::LogCapture cap(1);
  // The third argument holds 0, yet the reference is still capped, so its value does not act as an
  // on/off flag here.
  EXPECT_EQ(close_with_epsilon_capref(f.floats({1, 1, 1, 2}, {2, -kInf}), f.floats({1, 1, 1, 2}, {kNaN, -kInf}),
                                      f.floats({1, 1, 1, 1}, {0})),
            3);
  // The largest finite float is 2^128 - 2^104, an integer, so fixed-point printing shows all its
  // digits.
  const std::string max = "340282346638528859811704183484516925440.000000";
  EXPECT_TRUE(cap.contains("close:137:WARNING:[0,0,0,0])\tActual: 2.000000\tExpected: " + max + "\t"));
  EXPECT_TRUE(cap.contains("close:137:WARNING:[0,0,0,1])\tActual: -inf\tExpected: -" + max + "\tDiff: inf\t"));
}

TEST(CloseTolerance, MismatchLinesStopAt20000AndTheCountGoesOn) {
  Fixture f;
  const unsigned n = 25000;
  Tensor& dut = f.floats({1, 1, 1, n}, std::vector<float>(n, 0.0f));
  Tensor& ref = f.floats({1, 1, 1, n}, std::vector<float>(n, 1.0f));
  zp_test::LogCapture cap(11);
  EXPECT_EQ(close_default_epsilon_wrapper(dut, ref), 3);
  EXPECT_EQ(count_with(cap, "close:137:WARNING:["), 20000u);
  // Indices start at 0, so 19999 is the last of the 20000 printed lines and 20000 the first one
  // suppressed.
  EXPECT_TRUE(cap.contains("close:137:WARNING:[0,0,0,19999])"));
  EXPECT_FALSE(cap.contains("close:137:WARNING:[0,0,0,20000])"));
  EXPECT_EQ(count_with(cap, "close:255:Close: Data not close."), 1u);
  CloseStats s{};
  // The status cannot show how many elements failed, so the statistics are gathered directly to
  // prove that counting continues past the print limit. The struct starts zeroed.
  update_close_stats(s, dut, ref, 0.05f, 0.015f, false, false);
  EXPECT_EQ(s.mismatches, n);
  EXPECT_EQ(s.worst[3], 0) << "the first of equal differences stays";
  // At level 0 no line, the same verdict.
  zp_test::LogCapture quiet(0);
  EXPECT_EQ(close_default_epsilon_wrapper(dut, ref), 3);
  EXPECT_TRUE(quiet.messages().empty());
}

TEST(CloseTolerance, RankFiveLinesAndUnsupportedRanks) {
  Fixture f;
  Tensor& dut = f.floats({1, 1, 1, 1, 2}, {5.0f, 7.0f});
  Tensor& ref = f.floats({1, 1, 1, 1, 2}, {1.0f, 1.0f});
  zp_test::LogCapture cap(1);
  EXPECT_EQ(close_default_epsilon_wrapper(dut, ref), 3);
  EXPECT_TRUE(cap.contains("close:137:WARNING:[0,0,0,0])\tActual: 5.000000\tExpected: 1.000000\tDiff: 4.000000\t"));
  EXPECT_TRUE(cap.contains("close:140:WARNING:[0,0,0,0,1])\tActual: 7.000000\tExpected: 1.000000\tDiff: 6.000000\t"));
  CloseStats s{};
  update_close_stats(s, dut, ref, 0.05f, 0.015f, false, false);
  // The differences are 4 and 6, so the worst element is the second, and its position is in the
  // fifth index.
  EXPECT_EQ(s.worst[4], 1);
  EXPECT_EQ(s.largest_diff, 6.0f);

  // Comparing the tensor with itself makes shapes and values agree, which leaves the rank as the
  // only reason to refuse.
  RankFloats r3({2, 2, 2}, std::vector<float>(8, 1.0f));
  cap.clear();
  EXPECT_EQ(close_default_epsilon_wrapper(r3, r3), 7);
  EXPECT_TRUE(cap.contains("close:242::ERROR:Close: Unsupported rank 3\n"));
  // Shapes that differ: 1, after the dims check's own line.
  cap.clear();
  // Both shapes hold four elements with the same values, so only a comparison of the dims
  // themselves can tell them apart.
  EXPECT_EQ(close_default_epsilon_wrapper(f.floats({1, 1, 2, 2}, {1, 2, 3, 4}), f.floats({1, 2, 1, 2}, {1, 2, 3, 4})),
            1);
  EXPECT_TRUE(cap.contains("::ERROR:dim=1 lhs[dim]=2 rhs[dim=1]\n"));
  // Rank 3 against rank 5 gives 1 and not 7: the shape comparison comes before the check for
  // supported ranks.
  EXPECT_EQ(close_default_epsilon_wrapper(r3, ref), 1);
}

TEST(CloseTolerance, AnEmptyParameterIsNotRead) {
  Fixture f;
  Tensor& t = f.floats({1, 1, 1, 2}, {1, 2});
  Tensor& empty = f.ts.make<PlainFloatTensor>({1, 1, 0, 1});
  zp_test::LogCapture cap(0);
  // The tensors are equal and the relative tolerance alone would accept them, so the 3 can only
  // come from the empty absolute tolerance.
  EXPECT_EQ(close_with_abs_rel_tolerance(t, t, empty, f.scalar(0.1f), f.scalar(0)), 3);
  EXPECT_TRUE(cap.contains("close:35::ERROR:parameter tensor is empty\n"));
  // Tensors with a zero dim pass.
  Tensor& e = f.ts.make<PlainFloatTensor>({1, 0, 2, 2});
  EXPECT_EQ(close_default_epsilon_wrapper(e, e), 0);
}

TEST(CloseMse, BoundShapesAndSpecialValues) {
  Fixture f;
  const std::vector<uint32_t> d = {1, 1, 1, 2};
  // sum of squares / n against 0.5: {1, 0} gives exactly 0.5.
  EXPECT_EQ(close_mse_imp(f.floats(d, {0, 0}), f.floats(d, {1, 0})), 0);
  zp_test::LogCapture cap(11);
  // The squares sum to 1.015625, and half of that is 0.5078125, just above the bound.
  EXPECT_EQ(close_mse_imp(f.floats(d, {0, 0}), f.floats(d, {1, 0.125f})), 3);
  EXPECT_TRUE(cap.contains("close:378:mse " + f6((1.0 + 0.125 * 0.125) / 2) + ", expected no more than 0.500000\n"));
  EXPECT_TRUE(cap.contains("close:337:int close_mse_imp(const Tensor &, const Tensor &), dut rank=4 dims=1x1x1x2\n"));
  EXPECT_EQ(close_mse_imp(f.floats(d, {kNaN, 1}), f.floats(d, {kNaN, 1})), 0);
  EXPECT_EQ(close_mse_imp(f.floats(d, {1, kNaN}), f.floats(d, {1, 1})), 4);
  EXPECT_TRUE(cap.contains("close:355:Mismatched NaN at (0,0,0,1): dut=nan, ref=1.000000\n"));
  EXPECT_EQ(close_mse_imp(f.floats(d, {kInf, 0}), f.floats(d, {kInf, 0})), 0);
  // Infinities match only with the same sign; opposite ones are reported with their position and
  // give 3, whereas a NaN on one side gives 4.
  EXPECT_EQ(close_mse_imp(f.floats(d, {kInf, 0}), f.floats(d, {-kInf, 0})), 3);
  EXPECT_TRUE(cap.contains("close:364:Mismatched infinity at (0,0,0,0): dut=inf, ref=-inf\n"));
  // A zero dim: 0 / 0 is not above the bound.
  Tensor& e = f.ts.make<PlainFloatTensor>({1, 0, 2, 2});
  EXPECT_EQ(close_mse_imp(e, e), 0);
  // Shapes are checked before anything is read: the dims check's status.
  EXPECT_EQ(close_mse_imp(f.floats({1, 1, 2, 2}, {0, 0, 0, 0}), f.floats(d, {0, 0})), 2);
  // Holds as many elements as the other operand, so the first call differs in rank alone (31).
  // Against itself the shapes agree and the unsupported rank is reported (7).
  RankFloats r3({1, 1, 2}, {0, 0});
  EXPECT_EQ(close_mse_imp(r3, f.floats(d, {0, 0})), 31);
  EXPECT_EQ(close_mse_imp(r3, r3), 7);
}

TEST(CloseTolerance, ThroughTheExportedInterface) {
  OpRunner runner;
  auto floats = [](std::vector<float> v) { return const_floats(v); };
  // Level 255 at step 0.1 is 25.5, so the reference 30 passes only when capped, as in the direct
  // calls.
  OpTensor q;
  q.tag = "fB";
  q.dims = {1, 1, 1, 1};
  q.step = 0.1f;
  q.elements = {255};
  q.constant = true;
  EXPECT_EQ(runner.run("Close_cap@t*3", {q, floats({30.0f}), floats({0})}, OpTensor{}).status, 0);
  // Failing statuses are narrowed to their low byte before comparison, so whatever the runner
  // returns in the higher bits is not checked.
  EXPECT_EQ(static_cast<uint8_t>(runner.run("Close@t*3", {q, floats({30.0f}), floats({0})}, OpTensor{}).status), 3);
  EXPECT_EQ(
      static_cast<uint8_t>(runner.run("Close_NaN@t*2", {floats({kNaN, 1}), floats({kNaN, 2})}, OpTensor{}).status), 3);
  EXPECT_EQ(runner.run("Close_NaN@t*2", {floats({kNaN, 1}), floats({kNaN, 1})}, OpTensor{}).status, 0);
  EXPECT_EQ(static_cast<uint8_t>(runner.run("Close@t*2", {floats({kNaN, 1}), floats({kNaN, 1})}, OpTensor{}).status),
            4);
  EXPECT_EQ(runner.run("Close_mse@t*2", {floats({0, 0}), floats({1, 0})}, OpTensor{}).status, 0);
  // The two extra inputs of 100 do not widen the tolerance: 2 against 3 still fails, as the
  // default allowance for a DUT of 2 is only 0.08.
  EXPECT_EQ(
      static_cast<uint8_t>(
          runner.run("Close@t*4", {floats({1, 2}), floats({1, 3}), floats({100}), floats({100})}, OpTensor{}).status),
      3);
}

}  // namespace
}  // namespace close_tolerance_test
}  // namespace ops_int_test
