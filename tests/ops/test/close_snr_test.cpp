// The signal-to-noise tests: whole tensor, with epsilon, per location over
// the depth; expected ratios computed here in double precision.
// Signatures: SNR_Threshold@t*2, SNR_Threshold@t*3, SNR_Threshold_Epsilon@t*2, SNR_Threshold_Epsilon@t*3,
// SNR_Threshold_Depth@t*2, SNR_Threshold_Depth@t*3.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "ops/test/close.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/test/verify_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace close_snr_test {
namespace {

using namespace trisk::verify;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The number after `key` in the first captured line holding it.
double number_after(zp_test::LogCapture const& cap, std::string const& key) {
  for (auto const& m : cap.messages()) {
    const size_t k = m.text.find(key);
    if (k != std::string::npos) return std::strtod(m.text.c_str() + k + key.size(), nullptr);
  }
  return std::nan("");
}

struct Fixture {
  Tensors ts;
  Tensor& floats(std::vector<uint32_t> dims, std::vector<float> v) {
    return make_filled<PlainFloatTensor>(ts, std::move(dims), v);
  }
  Tensor& filled(std::vector<uint32_t> dims, float x) {
    unsigned n = 1;
    for (unsigned k : dims) n *= k;
    return floats(std::move(dims), std::vector<float>(n, x));
  }
  Tensor& scalar(float v) { return floats({1, 1, 1, 1}, {v}); }
};

TEST(SnrThreshold, WholeTensorRatios) {
  Fixture f;
  const std::vector<uint32_t> d = {1, 1, 10, 10};
  Tensor& ones = f.filled(d, 1.0f);
  zp_test::LogCapture cap(11);
  EXPECT_EQ(snr_threshold_default_wrapper(f.filled(d, 1.001f), ones), 0);
  const double e1 = double{1.001f} - 1.0;
  EXPECT_NEAR(number_after(cap, "close:483:SNR of: "), 10 * std::log10(100.0 / (100 * e1 * e1)), 0.01);
  cap.clear();
  EXPECT_EQ(snr_threshold_default_wrapper(f.filled(d, 1.1f), ones), 3);
  const double e2 = double{1.1f} - 1.0;
  EXPECT_NEAR(number_after(cap, "close:480:SNR of: "), 10 * std::log10(100.0 / (100 * e2 * e2)), 0.01);
  EXPECT_TRUE(cap.contains(" is less than specified threshold of: 40.000000\n"));
  // S = 100, N = 1: exactly 20 dB; a threshold equal to it passes.
  Tensor& ten = f.scalar(10.0f);
  Tensor& nine = f.scalar(9.0f);
  EXPECT_EQ(snr_threshold_wrapper(nine, ten, f.scalar(20.0f)), 0);
  EXPECT_EQ(snr_threshold_wrapper(nine, ten, f.scalar(20.001f)), 3);
  EXPECT_EQ(snr_threshold_epsilon_wrapper(nine, ten, f.scalar(20.0f)), 0);
  EXPECT_EQ(snr_threshold_depth_wrapper(nine, ten, f.scalar(20.0f)), 0);
  // Identical tensors and all zeros: N = 0 passes; a zero reference against a
  // non-zero DUT is -inf.
  Tensor& zeros = f.filled(d, 0.0f);
  EXPECT_EQ(snr_threshold_default_wrapper(ones, ones), 0);
  EXPECT_EQ(snr_threshold_default_wrapper(zeros, zeros), 0);
  EXPECT_EQ(snr_threshold_default_wrapper(ones, zeros), 3);
  EXPECT_EQ(snr_threshold_depth_default_wrapper(ones, ones), 0);
}

TEST(SnrThreshold, EpsilonFormWritesItsErrorAlways) {
  Fixture f;
  Tensor& zeros = f.filled({1, 2, 2, 2}, 0.0f);
  zp_test::LogCapture cap(0);
  EXPECT_EQ(snr_threshold_epsilon_default_wrapper(zeros, zeros), 3);
  EXPECT_TRUE(
      cap.contains("close:530::ERROR:SNR Threshold FAILED: SNR_eps of 0.000000 is less than specified "
                   "threshold of 40.000000\n"));
  Tensor& ones = f.filled({1, 2, 2, 2}, 1.0f);
  EXPECT_EQ(snr_threshold_epsilon_default_wrapper(ones, ones), 0);
  // A zero dim: N = 0 passes the plain form; the epsilon form sees 0 dB.
  Tensor& e = f.ts.make<PlainFloatTensor>({1, 0, 2, 2});
  EXPECT_EQ(snr_threshold_default_wrapper(e, e), 0);
  EXPECT_EQ(snr_threshold_epsilon_default_wrapper(e, e), 3);
  EXPECT_EQ(snr_threshold_depth_default_wrapper(e, e), 0);
}

TEST(SnrThreshold, DepthFailsAtTheNoisyLocationOnly) {
  Fixture f;
  const std::vector<uint32_t> d = {1, 2, 2, 8};
  std::vector<float> ref(32, 10.0f), dut = ref;
  for (unsigned k = 0; k < 8; ++k) dut[(1 * 2 + 0) * 8 + k] = 12.0f;  // location (0, 1, 0)
  Tensor& r = f.floats(d, ref);
  Tensor& u = f.floats(d, dut);
  Tensor& th = f.scalar(15.0f);
  zp_test::LogCapture cap(11);
  // Whole tensor: 10·log10(3200 / 32) = 20 dB; the location: 10·log10(800 / 32) ≈ 14 dB.
  EXPECT_EQ(snr_threshold_wrapper(u, r, th), 0);
  EXPECT_EQ(snr_threshold_depth_wrapper(u, r, th), 3);
  EXPECT_TRUE(cap.contains("close:573:Location [0, 1, 0] SNR of: "));
  EXPECT_NEAR(number_after(cap, "close:573:Location [0, 1, 0] SNR of: "), 10 * std::log10(800.0 / 32.0), 0.001);
  EXPECT_EQ(cap.messages().size(), 2u) << "the whole-tensor line and one location";
  zp_test::LogCapture quiet(10);
  EXPECT_EQ(snr_threshold_depth_wrapper(u, r, th), 3);
  EXPECT_TRUE(quiet.messages().empty());
}

TEST(SnrThreshold, NaNsRanksAndShapes) {
  Fixture f;
  const std::vector<uint32_t> d = {1, 1, 1, 4};
  Tensor& ref = f.floats(d, {1, 2, 3, 4});
  Tensor& nan_dut = f.floats(d, {1, kNaN, 3, 4});
  zp_test::LogCapture cap(11);
  // A NaN element, in either tensor or in both, makes the ratio NaN, which is
  // below no threshold: every test passes, with its pass line.
  // S = 1 + 4 + 9 + 16 = 30 from the reference, N = NaN.
  EXPECT_EQ(snr_threshold_default_wrapper(nan_dut, ref), 0);
  EXPECT_TRUE(cap.contains(
      "close:483:SNR of: nan (s=30.000000, n=nan) is greater than specified threshold of: 40.000000\n"));
  EXPECT_EQ(snr_threshold_epsilon_default_wrapper(nan_dut, ref), 0);
  EXPECT_TRUE(
      cap.contains("close:533:SNR_eps of nan (s=30.000000, n=nan) is greater than specified threshold of 40.000000\n"));
  EXPECT_EQ(snr_threshold_depth_default_wrapper(nan_dut, ref), 0);
  EXPECT_EQ(snr_threshold_default_wrapper(ref, nan_dut), 0);
  EXPECT_EQ(snr_threshold_epsilon_default_wrapper(ref, nan_dut), 0);
  EXPECT_EQ(snr_threshold_depth_default_wrapper(ref, nan_dut), 0);
  EXPECT_EQ(snr_threshold_default_wrapper(nan_dut, nan_dut), 0);
  EXPECT_EQ(snr_threshold_epsilon_default_wrapper(nan_dut, nan_dut), 0);
  EXPECT_EQ(snr_threshold_depth_default_wrapper(nan_dut, nan_dut), 0);
  EXPECT_FALSE(cap.contains(":ERROR:"));
  EXPECT_FALSE(cap.contains("is less than"));
  // In the depth test the NaN passes its own location only: a noisy later
  // location still fails, a clean one passes. Location [0, 0, 1]: S = 9 + 16,
  // N = 3² + 4², 0 dB.
  {
    const std::vector<uint32_t> d2 = {1, 1, 2, 2};
    Tensor& r2 = f.floats(d2, {1, 2, 3, 4});
    cap.clear();
    EXPECT_EQ(snr_threshold_depth_default_wrapper(f.floats(d2, {kNaN, 2, 0, 0}), r2), 3);
    EXPECT_TRUE(cap.contains("close:573:Location [0, 0, 1] SNR of: 0.000000 is less than specified threshold of: "
                             "40.000000\n"));
    EXPECT_FALSE(cap.contains("Location [0, 0, 0]"));
    EXPECT_EQ(snr_threshold_depth_default_wrapper(f.floats(d2, {kNaN, 2, 3, 4}), r2), 0);
  }
  // A NaN threshold is never greater than the ratio: every test passes, also
  // the ones that fail at any real threshold (an SNR of -inf against an
  // all-zero reference, an SNR_eps of 0 for two all-zero tensors).
  cap.clear();
  EXPECT_EQ(snr_threshold_wrapper(ref, ref, f.scalar(kNaN)), 0);
  EXPECT_EQ(snr_threshold_epsilon_wrapper(ref, ref, f.scalar(kNaN)), 0);
  EXPECT_EQ(snr_threshold_depth_wrapper(ref, ref, f.scalar(kNaN)), 0);
  Tensor& zeros = f.filled(d, 0.0f);
  EXPECT_EQ(snr_threshold_wrapper(ref, zeros, f.scalar(kNaN)), 0);
  EXPECT_TRUE(cap.contains(
      "close:483:SNR of: -inf (s=0.000000, n=30.000000) is greater than specified threshold of: nan\n"));
  EXPECT_EQ(snr_threshold_epsilon_wrapper(zeros, zeros, f.scalar(kNaN)), 0);
  EXPECT_TRUE(cap.contains(
      "close:533:SNR_eps of 0.000000 (s=0.000000, n=0.000000) is greater than specified threshold of nan\n"));
  EXPECT_EQ(snr_threshold_depth_wrapper(ref, zeros, f.scalar(-kNaN)), 0);
  EXPECT_FALSE(cap.contains(":ERROR:"));
  EXPECT_FALSE(cap.contains("is less than"));
  EXPECT_EQ(snr_threshold_wrapper(ref, ref, f.ts.make<PlainFloatTensor>({1, 1, 1, 0})), 3);
  // Ranks the walks do not fit: 31, nothing read.
  RankFloats r3({1, 2, 2}, {1, 2, 3, 4});
  cap.clear();
  EXPECT_EQ(snr_threshold_default_wrapper(r3, r3), 31);
  EXPECT_TRUE(cap.contains("close:470::ERROR:SNR: Unsupported rank 3\n"));
  EXPECT_EQ(snr_threshold_epsilon_default_wrapper(r3, r3), 31);
  EXPECT_EQ(snr_threshold_depth_default_wrapper(r3, r3), 31);
  RankFloats r6({1, 1, 1, 1, 1, 2}, {1, 2});
  EXPECT_EQ(snr_threshold_default_wrapper(r6, r6), 31);
  Tensor& r5 = make_filled<PlainFloat5DTensor>(f.ts, {1, 1, 1, 2, 2}, std::vector<float>{1, 2, 3, 4});
  EXPECT_EQ(snr_threshold_default_wrapper(r5, r5), 0);
  EXPECT_EQ(snr_threshold_epsilon_default_wrapper(r5, r5), 31);
  // Shapes: the dims check's status.
  EXPECT_EQ(snr_threshold_default_wrapper(f.floats({1, 1, 4, 1}, {1, 2, 3, 4}), ref), 2);
  EXPECT_EQ(snr_threshold_default_wrapper(r3, ref), 31);
}

TEST(SnrThreshold, ThroughTheExportedInterface) {
  OpRunner runner;
  auto floats = [](std::vector<float> v) { return const_floats(v); };
  const OpTensor ref = floats({1, 2, 3, 4}), dut = floats({1.01f, 2, 3, 4}), th = floats({60.0f});
  for (char const* sig : {"SNR_Threshold@t*2", "SNR_Threshold_Epsilon@t*2", "SNR_Threshold_Depth@t*2"}) {
    EXPECT_EQ(runner.run(sig, {dut, ref}, OpTensor{}).status, 0) << sig;
  }
  for (char const* sig : {"SNR_Threshold@t*3", "SNR_Threshold_Epsilon@t*3", "SNR_Threshold_Depth@t*3"}) {
    EXPECT_EQ(static_cast<uint8_t>(runner.run(sig, {dut, ref, th}, OpTensor{}).status), 3) << sig;
  }
}

}  // namespace
}  // namespace close_snr_test
}  // namespace ops_int_test
