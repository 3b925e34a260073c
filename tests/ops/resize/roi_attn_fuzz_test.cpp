// Run-time words at their boundary values (boxes, batch indices, sample
// counts, table selectors and records, scales, coefficient words, location
// and weight codes) through ROI align, ROI pooling and fused deformable
// attention: every call ends with its status, writes only its output and,
// when it succeeds on ROI pooling or attention, keeps to the model bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <utility>
#include <random>
#include <vector>

#include "ops/resize/grid_sample.h"
#include "ops/resize/roi_align.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

template <class TA, class TB>
int roi_pooling_scalar_impl(TA& out, TA const& in, TB const& regions, Int32Tensor const& batch,
                            PlainFloatTensor const& scales);

namespace ops_int_test {
namespace roi_attn_fuzz_test {
namespace {

struct Words {
  std::mt19937& rng;
  uint32_t word() {
    switch (rng() % 4) {
      case 0: return uint32_t(zp_test::kBoundaryValues[rng() % 5]);
      case 1: return uint32_t(zp_test::kBoundaryValues[rng() % 5] >> 32);
      case 2: return rng() % 8;
      default: return rng();
    }
  }
  float coord() {
    switch (rng() % 5) {
      case 0: return float(zp_test::kBoundaryValues[rng() % 5]);
      case 1: return -float(zp_test::kBoundaryValues[rng() % 5]);
      case 2: return rng() % 2 ? NAN : INFINITY;
      default: return float(int(rng() % 200) - 50) / 8.0f;
    }
  }
};

bool tail_intact(Tensor& t) {
  auto const* p = static_cast<uint8_t const*>(t.raw_data()) + t.total_storage_bytes();
  for (unsigned k = 0; k < 256; ++k)
    if (p[k] != kCanary) return false;
  return true;
}

TEST(RoiAttnFuzz, BoundaryWordsEndInAStatusAndStayInsideTheOutputs) {
  const auto plan = zp_test::fuzz_plan(0x89, 200);
  std::mt19937 rng(plan.seed);
  Words w{rng};
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the op", it);
    Tensors ts;
    const unsigned R = 1 + rng() % 3, PH = 1 + rng() % 3, PW = 1 + rng() % 3, D = 1 + rng() % 40;
    // ROI align, crouton form and Post, from fuzzed boxes, indices, counts, selector and records.
    {
      auto& feat = ts.make<QUint8CroutonTensor>({2, 5, 6, D}, int32_t(w.word() % 256), 0.5f);
      auto& out = ts.make<QUint8CroutonTensor>({R, PH, PW, D}, int32_t(w.word() % 256), 0.25f);
      auto& regions = ts.make<PlainFloatTensor>({1, 1, R, 4});
      auto& batch = ts.make<Int32Tensor>({1, 1, 1, R});
      auto& ratios = ts.make<PlainFloatTensor>({1, 1, 1, 2});
      auto& hs = ts.make<Int32Tensor>({1, 1, 1, 1});
      auto& ws = ts.make<Int32Tensor>({1, 1, 1, 1});
      auto& sel = ts.make<PlainFloatTensor>({1, 1, 1, 1});
      auto& table = ts.make<Int32Tensor>({R, 1, 1, 8 * (1 + rng() % 20)});
      auto& extent = ts.make<PlainFloatTensor>({1, 1, 1, 1});
      at(extent, 0, 0, 0, 0) = rng() % 4 ? float(1 + rng() % 3) : w.coord();
      for (unsigned r = 0; r < R; ++r) {
        float b[4];
        for (auto& v : b) v = w.coord();
        // Mostly ordered boxes, so that the sampling runs.
        if (rng() % 4 != 0) {
          if (b[2] < b[0]) std::swap(b[0], b[2]);
          if (b[3] < b[1]) std::swap(b[1], b[3]);
        }
        for (unsigned k = 0; k < 4; ++k) at(regions, 0, 0, r, k) = b[k];
        at(batch, 0, 0, 0, r) = int32_t(rng() % 3 ? rng() % 2 : w.word());
      }
      at(ratios, 0, 0, 0, 0) = rng() % 4 ? 1.0f : w.coord();
      at(ratios, 0, 0, 0, 1) = rng() % 4 ? 0.5f : w.coord();
      at(hs, 0, 0, 0, 0) = int32_t(rng() % 3 ? rng() % 3 : w.word());
      at(ws, 0, 0, 0, 0) = int32_t(rng() % 3 ? rng() % 3 : w.word());
      at(sel, 0, 0, 0, 0) = rng() % 2 ? -1.0f : w.coord();
      auto* tw = static_cast<uint32_t*>(table.raw_data());
      for (unsigned k = 0; k < table.total_storage_elements(); ++k) tw[k] = rng() % 3 ? rng() % 5 : w.word();
      const int a = roi_align_qu8_qu16_impl<QUint8CroutonTensor, Tensor, Tensor>(out, feat, regions, batch, ratios,
                                                                                   hs, ws);
      const int p = roi_align_qu8_qu16_impl_post<QUint8CroutonTensor, Tensor, Tensor>(out, feat, regions, batch,
                                                                                         ratios, hs, ws, sel, table);
      const int q = roi_align_qu8_qu16_impl_pre<QUint8CroutonTensor, Tensor, Tensor>(table, feat, regions, ratios, hs,
                                                                                       ws, extent, extent);
      EXPECT_TRUE((a == 0 || a == 255) && (p == 0 || p == 255) && (q == 0 || q == 255))
          << "seed " << plan.seed << " iteration " << it;
      EXPECT_TRUE(tail_intact(table)) << "seed " << plan.seed << " iteration " << it;
    }
    // ROI pooling over fuzzed codes, indices and scales.
    {
      auto& in = ts.make<QuantUint8Tensor>({2, 4, 5, D}, 9);
      auto& out = ts.make<QuantUint8Tensor>({R, PH, PW, D}, 9);
      auto& regions = ts.make<QuantUint16Tensor>({1, 1, R, 4});
      auto& batch = ts.make<Int32Tensor>({1, 1, 1, R});
      auto& scales = ts.make<PlainFloatTensor>({1, 1, 1, 2});
      for (unsigned r = 0; r < R; ++r) {
        for (unsigned k = 0; k < 4; ++k) at(regions, 0, 0, r, k) = uint16_t(rng() % 2 ? rng() % 80 : w.word());
        at(batch, 0, 0, 0, r) = int32_t(rng() % 3 ? rng() % 2 : w.word());
      }
      at(scales, 0, 0, 0, 0) = rng() % 3 ? 1.0f : w.coord();
      at(scales, 0, 0, 0, 1) = rng() % 3 ? 2.0f : w.coord();
      const int s = roi_pooling_scalar_impl<QuantUint8Tensor, QuantUint16Tensor>(out, in, regions, batch, scales);
      EXPECT_TRUE(s == 0 || s == 255) << "seed " << plan.seed << " iteration " << it;
      EXPECT_TRUE(tail_intact(out)) << "seed " << plan.seed << " iteration " << it;
    }
    // Fused attention over fuzzed coefficient words, codes and weights.
    {
      const unsigned P = 1 + rng() % 8, Nq = 1 + rng() % 70, Da = 1 + rng() % 34;
      auto& out = ts.make<QuantUint8Tensor_TCM>({1, 1, Nq, Da}, 10, 0.04f);
      auto& work = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, 4 * P * Nq + 64});
      auto& value = ts.make<QuantUint8Tensor_TCM>({1, 1 + rng() % 5, 1 + rng() % 5, Da}, 20, 0.05f);
      auto& loc = ts.make<QuantUint8Tensor_TCM>({1, P, Nq, 2});
      auto& wts = ts.make<QuantUint8Tensor_TCM>({1, P, Nq, 1}, 0, 1.0f / 255);
      auto& coef = ts.make<Int32Tensor>({1, 1, 1, 4});
      for (unsigned k = 0; k < 4; ++k) at(coef, 0, 0, 0, k) = int32_t(w.word());
      auto* lb = static_cast<uint8_t*>(loc.raw_data());
      for (unsigned k = 0; k < 2 * P * Nq; ++k) lb[k] = uint8_t(rng() % 3 ? rng() : (rng() % 2) * 255);
      auto* wb = static_cast<uint8_t*>(wts.raw_data());
      for (unsigned k = 0; k < P * Nq; ++k) wb[k] = uint8_t(rng() % 3 ? rng() : (rng() % 2) * 255);
      const int s = fused_deform_attn_ci_impl<QuantUint8Tensor_TCM, QuantUint8Tensor_TCM>(out, work, value, loc, wts,
                                                                                          coef);
      EXPECT_TRUE(s == 0 || s == 2) << "seed " << plan.seed << " iteration " << it;
      EXPECT_EQ(s == 2, Da > 32) << "seed " << plan.seed << " iteration " << it;
      EXPECT_TRUE(tail_intact(out) && tail_intact(work)) << "seed " << plan.seed << " iteration " << it;
    }
    if (::testing::Test::HasFailure()) break;
  }
}

// ROI align of one 4 x 4 box into one cell sampled `samples` x `samples` times.
int align_one_cell(int32_t samples) {
  Tensors ts;
  auto& feat = ts.make<QUint8CroutonTensor>({2, 5, 6, 4}, 0, 0.5f);
  auto& out = ts.make<QUint8CroutonTensor>({1, 1, 1, 4}, 0, 0.25f);
  auto& regions = ts.make<PlainFloatTensor>({1, 1, 1, 4});
  auto& batch = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& ratios = ts.make<PlainFloatTensor>({1, 1, 1, 2});
  auto& hs = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& ws = ts.make<Int32Tensor>({1, 1, 1, 1});
  const float box[4] = {0.0f, 0.0f, 4.0f, 4.0f};
  for (unsigned k = 0; k < 4; ++k) at(regions, 0, 0, 0, k) = box[k];
  at(batch, 0, 0, 0, 0) = 0;
  at(ratios, 0, 0, 0, 0) = 1.0f;
  at(ratios, 0, 0, 0, 1) = 0.5f;
  at(hs, 0, 0, 0, 0) = samples;
  at(ws, 0, 0, 0, 0) = samples;
  return roi_align_qu8_qu16_impl<QUint8CroutonTensor, Tensor, Tensor>(out, feat, regions, batch, ratios, hs, ws);
}

// 9000 x 9000 samples in one cell: a table of 2.6 GB, past what an array
// new can be asked for here, is refused with the status, not thrown.
TEST(RoiAttnFuzz, ATableBeyondAnArrayNewIsRefused) {
  int a = -1;
  EXPECT_NO_THROW(a = align_one_cell(9000));
  EXPECT_EQ(a, 255);
}

// A fuzzer's finding, minimized: one cell sampled 2897 x 2897 times, a table
// of 8,392,609 records (268,563,488 bytes, just past 256 MiB), was asked of
// the heap. It is refused with the status before any such request; 100 x 100
// samples run.
TEST(RoiAttnFuzz, ATableJustPast256MiBIsRefusedWithoutItsMemory) {
  {
    zp_test::LogCapture log;
    zp_test::FuzzInput input;
    EXPECT_EQ(align_one_cell(2897), 255);
    EXPECT_TRUE(input.within("the region"));
    EXPECT_TRUE(log.contains("RoiAlign: region 0 needs 8392609 table records"));
  }
  zp_test::FuzzInput input;
  EXPECT_EQ(align_one_cell(100), 0);
  EXPECT_TRUE(input.within("the region"));
}

}  // namespace
}  // namespace roi_attn_fuzz_test
}  // namespace ops_int_test
