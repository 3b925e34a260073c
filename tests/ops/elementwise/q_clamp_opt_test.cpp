// Clamp of signed 16-bit tensors: the limits quantized with ties to even and
// saturated to 32 bits, limits beyond 16 bits saturated (never wrapped) by the
// clamp, refused limit shapes and differing dims, the tail of the storage,
// and both ops built from their signatures into graphs.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/elementwise/q_clamp_opt.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace q_clamp_opt_test {
namespace {

// The scalar is made inside ts and handed back by reference, so it must not outlive ts. Each call
// makes a fresh tensor, which is why a lower and an upper limit can be passed to the same call.
PlainFloatTensor& real(Tensors& ts, float v) {
  auto& t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  at(t, 0, 0, 0, 0) = v;
  return t;
}

// A set is compared, so registration order does not matter, but a missing or an extra signature
// for this source path fails the test. Records of other op files are skipped by their short path.
TEST(ClampQi16Signatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "elementwise/q_clamp_opt.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, 0x52u);
      got.insert(rec->sigs + rec->impls[i].sig_off);
    }
  }
  EXPECT_EQ(got, (std::set<std::string>{"Quantized_Clamp_qi16_impl@fh*2.fs", "Quantized_Clamp_qi16_impl@Fh*2.Fs",
                                        "Quantized_Clamp_qi16_compute@fs.ff*2",
                                        "Quantized_Clamp_qi16_compute@Fs.Ff*2"}));
}

// The offset is added before rounding, and the third case tells the two orders apart: 1.25 / 0.5 +
// 3 = 5.5 and 1.75 / 0.5 + 3 = 6.5 both go to 6, while rounding first would give 2 + 3 = 5 and 4 +
// 3 = 7.
TEST(ClampQi16Limits, QuantizedWithTiesToEvenAndSaturatedTo32Bits) {
  Tensors ts;
  struct Case {
    float lo, hi, step;
    int32_t offset, want_lo, want_hi;
  };
  for (Case c : std::vector<Case>{{-1.0f, 1.0f, 0.5f, 0, -2, 2},
                                  {0.25f, 0.75f, 0.5f, 0, 0, 2},  // 0.5 and 1.5 steps: to even
                                  {1.25f, 1.75f, 0.5f, 3, 6, 6},  // 2.5 + 3, 3.5 + 3
                                  {-40000.0f, 40000.0f, 1.0f, 0, -40000, 40000},
                                  {-1e10f, 1e10f, 1.0f, 0, INT32_MIN, INT32_MAX}}) {
    // The output tensor carries the step and offset the limits are quantized with; the two real
    // inputs have none. Element 0 receives the lower limit and element 1 the upper one.
    auto& lim = ts.make<QuantInt32Tensor>({1, 1, 1, 2}, c.offset, c.step);
    ASSERT_EQ(quantized_clamp_compute_minmax(lim, real(ts, c.lo), real(ts, c.hi)), 0);
    EXPECT_EQ(at(lim, 0, 0, 0, 0), c.want_lo) << c.lo;
    EXPECT_EQ(at(lim, 0, 0, 0, 1), c.want_hi) << c.hi;
  }
  zp_test::LogCapture cap;
  // Each shape breaks the required [1,1,1,2] differently: too few elements, the right depth with a
  // second row or batch, and too many elements. The status and the log text are checked for every
  // one.
  for (std::vector<uint32_t> d : {std::vector<uint32_t>{1, 1, 1, 1}, {1, 1, 2, 2}, {2, 1, 1, 2}, {1, 1, 1, 3}}) {
    cap.clear();
    auto& lim = ts.make<QuantInt32Tensor>(d, 0, 1.0f);
    EXPECT_EQ(quantized_clamp_compute_minmax(lim, real(ts, 1.0f), real(ts, 2.0f)), 2);
    const std::string want = "q_clamp_opt:85::ERROR:Error in quantized_clamp_compute_minmax got bad output dims [" +
                             std::to_string(d[0]) + "," + std::to_string(d[1]) + "," + std::to_string(d[2]) + "," +
                             std::to_string(d[3]) + "]";
    EXPECT_TRUE(cap.contains(want)) << want;
    auto const* b = static_cast<uint8_t const*>(lim.raw_data());
    // Four bytes per 32-bit element: a refused call must leave the canary in the whole output, not
    // just in the first two limits.
    for (unsigned k = 0; k < 4 * d[0] * d[1] * d[2] * d[3]; ++k) ASSERT_EQ(b[k], kCanary);
  }
}

TEST(ClampQi16, ClampsEveryStoredElementAndSaturatesOutOfRangeLimits) {
  Tensors ts;
  struct Case {
    int32_t lo, hi;
    int16_t want_lo, want_hi;
  };
  // lo above hi: every element becomes lo. Limits beyond 16 bits saturate.
  for (Case c : std::vector<Case>{{-100, 100, -100, 100},
                                  {50, -50, 50, -50},
                                  {-70000, 70000, -32768, 32767},
                                  {INT32_MIN, INT32_MAX, -32768, 32767},
                                  {65536 + 5, 65536 + 7, 32767, 32767}}) {
    // The sizes give a single element, 64 elements, one more than that, and a longer run of 300,
    // so both whole runs and leftovers are clamped.
    for (uint32_t n : {65u, 64u, 1u, 300u}) {
      auto& in = ts.make<QuantInt16Tensor>({1, 1, 1, n}, 0, 1.0f);
      auto& out = ts.make<QuantInt16Tensor>({1, 1, 1, n}, 0, 1.0f);
      auto& lim = ts.make<QuantInt32Tensor>({1, 1, 1, 2}, 0, 1.0f);
      at(lim, 0, 0, 0, 0) = c.lo;
      at(lim, 0, 0, 0, 1) = c.hi;
      std::mt19937 rng(n);
      for (unsigned i = 0; i < n; ++i) at(in, 0, 0, 0, i) = static_cast<int16_t>(rng());
      ASSERT_EQ(quantized_clamp_qi16_impl(out, in, lim), 0);
      for (unsigned i = 0; i < n; ++i) {
        const int16_t x = at(in, 0, 0, 0, i);
        // The upper limit is applied first and the lower one last, so the lower limit wins when
        // they cross: with 50 and -50 every x first drops to -50 or below and then rises to 50. In
        // the last case wrapping would have given limits of 5 and 7 instead of 32767.
        const int16_t m = x < c.want_hi ? x : c.want_hi;
        ASSERT_EQ(at(out, 0, 0, 0, i), m > c.want_lo ? m : c.want_lo) << c.lo << " " << c.hi << " " << i;
      }
      // Nothing past the n elements.
      auto const* b = static_cast<uint8_t const*>(out.raw_data());
      // The scan starts at the first byte after the n 16-bit elements and runs 256 bytes past the
      // storage, so it covers both the unused end of the storage and the guard area behind it.
      for (unsigned k = 2 * n; k < out.total_storage_bytes() + 256; ++k) ASSERT_EQ(b[k], kCanary) << n << " " << k;
    }
  }
}

// The dims differ in the last position alone (4 against 5), with valid limits, so the refusal can
// come from nothing else. The 60 bytes checked at the end are the output's 30 elements.
TEST(ClampQi16, DifferingDimsAreRefusedAndTheOutputIsUntouched) {
  zp_test::LogCapture cap;
  Tensors ts;
  auto& in = ts.make<QuantInt16Tensor>({1, 2, 3, 4}, 0, 1.0f);
  auto& out = ts.make<QuantInt16Tensor>({1, 2, 3, 5}, 0, 1.0f);
  auto& lim = ts.make<QuantInt32Tensor>({1, 1, 1, 2}, 0, 1.0f);
  at(lim, 0, 0, 0, 0) = 0;
  at(lim, 0, 0, 0, 1) = 1;
  EXPECT_EQ(quantized_clamp_qi16_impl(out, in, lim), 2);
  EXPECT_TRUE(cap.contains(
      "q_clamp_opt:60::ERROR:Error in quantized_clamp_qi16_impl input and output dims don't match!\n"));
  EXPECT_TRUE(cap.contains("dim=3 lhs[dim]=5 rhs[dim=4]"));
  auto const* b = static_cast<uint8_t const*>(out.raw_data());
  for (unsigned k = 0; k < 2 * 2 * 3 * 5; ++k) ASSERT_EQ(b[k], kCanary);
}

TEST(ClampQi16Graphs, BothOpsThroughTheInterface) {
  OpRunner runner;
  auto real_in = [](std::string tag, float v) {
    OpTensor t;
    t.tag = tag;
    t.dims = {1, 1, 1, 1};
    t.elements.resize(4);
    std::memcpy(t.elements.data(), &v, 4);
    return t;
  };
  for (std::string u : {"f", "F"}) {
    auto r = runner.run("Quantized_Clamp_qi16_compute@" + u + "s." + u + "f*2",
                        {real_in(u + "f", -2.5f), real_in(u + "f", 1.75f)}, out_of(u + "s", {1, 1, 1, 2}, 10, 0.5f));
    ASSERT_EQ(r.load, 0) << u;
    ASSERT_EQ(r.status, 0);
    int32_t w[2];
    std::memcpy(w, r.elements.data(), 8);
    EXPECT_EQ(w[0], 5);   // 10 - 5
    EXPECT_EQ(w[1], 14);  // 10 + 3.5 -> 14 (ties to even)
    // Three limits are asked for instead of two. The graph still has to report the op's own status
    // 2, which is read from the low byte of the run status.
    auto bad = runner.run("Quantized_Clamp_qi16_compute@" + u + "s." + u + "f*2",
                          {real_in(u + "f", 0.0f), real_in(u + "f", 1.0f)}, out_of(u + "s", {1, 1, 1, 3}, 0, 1.0f));
    EXPECT_EQ(low_byte(bad.status), 2u);
    OpTensor in = tensor_of(u + "h", {1, 3, 5, 7}, 9, 0, 1.0f);
    OpTensor lim = tensor_of(u + "s", {1, 1, 1, 2}, 0);
    const int32_t lw[2] = {-1000, 70000};
    std::memcpy(lim.elements.data(), lw, 8);
    auto c = runner.run("Quantized_Clamp_qi16_impl@" + u + "h*2." + u + "s", {in, lim}, like(in));
    ASSERT_EQ(c.load, 0);
    ASSERT_EQ(c.status, 0);
    for (uint32_t k = 0; k < in.count(); ++k) {
      int16_t x, y;
      std::memcpy(&x, &in.elements[2 * k], 2);
      std::memcpy(&y, &c.elements[2 * k], 2);
      // Just the lower limit shows here: 70000 lies above every 16-bit code and saturates to
      // 32767, so x passes through unless it is below -1000. A wrapped 70000 would be 4464 and
      // would cut larger codes.
      ASSERT_EQ(y, x < -1000 ? -1000 : x);
    }
  }
}

}  // namespace
}  // namespace q_clamp_opt_test
}  // namespace ops_int_test
