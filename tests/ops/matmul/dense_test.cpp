// Dense: zero fill and scatter against a reference grid for both element
// types and both batch forms, repeated sites, the 8-bit requantization, the
// shape checks and the sites outside the grid refused before any write, and
// every row through the exported interface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/matmul/dense.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace dense_test {
namespace {

// Copies the values into the tensor's buffer as raw 4-byte words without checking size, so the
// tensor must be made with at least v.size() int32 elements. An empty vector is skipped because
// its data() may be null, which memcpy must not be given even for zero bytes.
template <class T>
void put(T& t, std::vector<int32_t> const& v) {
  if (!v.empty()) std::memcpy(t.raw_data(), v.data(), 4 * v.size());
}

// Filters the registry's records down to one source path and collects their signatures. Names and
// signatures are offsets into per-record string pools. Comparing sets makes registration order
// irrelevant, while a missing or extra signature fails.
TEST(DenseSignatures, TheRegisteredRowsAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "matmul/dense.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      EXPECT_STREQ(rec->names + rec->impls[i].name_off, "q::Dense");
      got.insert(rec->sigs + rec->impls[i].sig_off);
    }
  }
  EXPECT_EQ(got, (std::set<std::string>{"Dense@f5B.fB.fi*3", "Dense@f5f.ff.fi*3", "Dense@f5f.ff.fi*2",
                                        "Dense@f5B.fB.fi*2"}));
}

struct Sites {
  std::vector<int32_t> idx;
  std::vector<float> feat;
};

TEST(DenseBodies, FloatGridsHoldZerosAndTheLastFeaturesOfEachSite) {
  // N = 0 runs with empty index and feature tensors, so the result must come from the zero fill
  // alone.
  for (uint32_t N : {0u, 1u, 9u, 40u}) {
    Tensors ts;
    const uint32_t B = 2, D = 2, H = 3, W = 4, K = 5;
    auto& out = ts.make<PlainFloat5DTensor>({B, D, H, W, K});
    auto& feat = ts.make<PlainFloatTensor>({1, 1, N, K});
    auto& idx = ts.make<Int32Tensor>({1, 1, N, 4});
    auto& sp = ts.make<Int32Tensor>({1, 1, 1, 3});
    auto& bt = ts.make<Int32Tensor>({1, 1, 1, 1});
    std::mt19937 rng(N);
    std::vector<int32_t> iv(4 * N);
    std::vector<float> fv(N * K);
    // Few sites for many entries: repeats come up.
    for (uint32_t p = 0; p < N; ++p) {
      iv[4 * p] = int32_t(rng() % B);
      iv[4 * p + 1] = int32_t(rng() % D);
      // Row and column stay in 0..1 although the grid is 3 by 4, leaving 2*2*2*2 = 16 possible
      // sites. With N = 40 at least 24 entries must therefore hit a site already used.
      iv[4 * p + 2] = int32_t(rng() % 2);
      iv[4 * p + 3] = int32_t(rng() % 2);
      // Multiples of 1/8 from -50 to 74.875 are exact in float, so the comparison below can demand
      // equality.
      for (uint32_t c = 0; c < K; ++c) fv[p * K + c] = static_cast<float>(rng() % 1000) / 8.0f - 50.0f;
    }
    put(idx, iv);
    if (!fv.empty()) std::memcpy(feat.raw_data(), fv.data(), 4 * fv.size());
    put(sp, {int32_t(D), int32_t(H), int32_t(W)});
    put(bt, {int32_t(B)});
    for (bool single : {false, true}) {
      // The reference is filled in ascending p, so a later entry overwrites an earlier one at the
      // same site; the op has to resolve repeats the same way.
      std::vector<float> want(B * D * H * W * K, 0.0f);
      for (uint32_t p = 0; p < N; ++p) {
        const uint32_t b = single ? 0 : uint32_t(iv[4 * p]);
        // Row-major offset with the channel innermost: site (1, 0, 1, 0) with c = 2 gives
        // ((1*2+0)*3+1)*4+0 = 28, then 28*5+2 = 142.
        for (uint32_t c = 0; c < K; ++c)
          want[(((b * D + iv[4 * p + 1]) * H + iv[4 * p + 2]) * W + iv[4 * p + 3]) * K + c] = fv[p * K + c];
      }
      // Both passes share one output, so it is overwritten with the canary first; otherwise
      // results left by the batched pass could satisfy the single-batch checks.
      std::memset(out.raw_data(), kCanary, 4 * want.size());
      const GraphStatus st = single ? dense_single_batch_impl(out, feat, idx, sp) : dense_impl(out, feat, idx, sp, bt);
      ASSERT_EQ(st, 0);
      auto const* y = static_cast<float const*>(out.raw_data());
      // Single batch: batch 1 is neither filled nor written.
      const uint32_t n = single ? D * H * W * K : B * D * H * W * K;
      for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(y[i], want[i]) << N << " " << single << " " << i;
      if (single) {
        for (uint32_t i = n; i < 2 * n; ++i) ASSERT_EQ(reinterpret_cast<uint8_t const*>(y)[4 * i], kCanary);
      }
    }
  }
}

// An input byte stands for 0.25 * (in - 100) and an output byte for 0.5 * (out - 128), so each
// copied feature has to be rescaled, not just moved.
TEST(DenseBodies, EightBitSitesAreRequantizedAndUnsetSitesHoldTheZeroOffset) {
  Tensors ts;
  auto& out = ts.make<QuantUint8Tensor_5D>({1, 1, 2, 2, 3}, 128, 0.5f);
  auto& feat = ts.make<QuantUint8Tensor>({1, 1, 3, 3}, 100, 0.25f);
  auto& idx = ts.make<Int32Tensor>({1, 1, 3, 4});
  auto& sp = ts.make<Int32Tensor>({1, 1, 1, 3});
  // Single batch: the batch word 3 writes batch 0.
  put(idx, {3, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 1});
  put(sp, {1, 2, 2});
  const uint8_t f[9] = {104, 255, 0, 96, 101, 102, 7, 8, 9};  // site 2 repeats site 1
  std::memcpy(feat.raw_data(), f, 9);
  ASSERT_EQ(dense_single_batch_impl(out, feat, idx, sp), 0);
  auto const* y = static_cast<uint8_t const*>(out.raw_data());
  // Reference requantization: 2.0 is the inverse of the output scale 0.5. The fused multiply-add
  // rounds once, nearbyint sends ties to even in the default rounding mode, and the clamp comes
  // before the cast because converting an out-of-range float to uint8_t is undefined.
  auto q = [](uint8_t in) {
    const float v = 0.25f * static_cast<float>(int(in) - 100);
    const float r = std::nearbyint(std::fma(v, 2.0f, 128.0f));
    return uint8_t(r < 0 ? 0 : r > 255 ? 255 : r);
  };
  // Element (0, 0, 0, 1, c): 1.0 -> 130.
  EXPECT_EQ(y[3], 130);
  EXPECT_EQ(y[4], 206);  // 38.75 -> 205.5, to even
  EXPECT_EQ(y[5], 78);   // -25 -> 78
  // Site 2 must win here: 7 gives 81.5 and 9 gives 82.5, both rounding to 82, whereas site 1's
  // bytes 96, 101 and 102 would have left 126, 128 and 129.
  EXPECT_EQ(y[9], q(7));
  EXPECT_EQ(y[10], q(8));
  EXPECT_EQ(y[11], q(9));
  for (unsigned i : {0u, 1u, 2u, 6u, 7u, 8u}) EXPECT_EQ(y[i], 128) << i;
  // A zero offset past the byte range fills with the saturated value.
  auto& o2 = ts.make<QuantUint8Tensor_5D>({1, 1, 2, 2, 3}, 300, 0.5f);
  // With zero sites nothing is scattered, so all 12 bytes show the fill value: 0 / 0.5 + 300 =
  // 300, clamped to 255.
  auto& none = ts.make<QuantUint8Tensor>({1, 1, 0, 3});
  auto& noidx = ts.make<Int32Tensor>({1, 1, 0, 4});
  ASSERT_EQ(dense_single_batch_impl(o2, none, noidx, sp), 0);
  for (unsigned i = 0; i < 12; ++i) EXPECT_EQ(static_cast<uint8_t const*>(o2.raw_data())[i], 255);
}

TEST(DenseBodies, ShapeChecksAndSitesOutsideTheGridGive255BeforeAnyWrite) {
  zp_test::LogCapture cap;
  Tensors ts;
  // The output is not filled here; the canary check near the end relies on make() handing out a
  // buffer already holding kCanary.
  auto& out = ts.make<PlainFloat5DTensor>({2, 2, 2, 2, 3});
  auto& feat = ts.make<PlainFloatTensor>({1, 1, 2, 3});
  auto& feat2 = ts.make<PlainFloatTensor>({2, 1, 2, 3});
  auto& idx = ts.make<Int32Tensor>({1, 1, 2, 4});
  auto& idx3 = ts.make<Int32Tensor>({1, 1, 3, 4});
  auto& sp = ts.make<Int32Tensor>({1, 1, 1, 3});
  auto& sp2 = ts.make<Int32Tensor>({1, 1, 1, 2});
  auto& bt = ts.make<Int32Tensor>({1, 1, 1, 1});
  put(sp, {2, 2, 2});
  put(sp2, {2, 2});
  put(bt, {2});
  put(idx, {0, 0, 0, 0, 1, 1, 1, 1});
  struct Case {
    std::string line;
    GraphStatus st;
  };
  // The calls run while this list is being built, so the log capture and the operand values must
  // be in place beforehand. Each case spoils one operand: features with a leading dimension of 2,
  // three index rows for two feature rows, or a spatial shape of two values.
  const std::vector<Case> cases = {
      {"dense:50::ERROR:Dense input feature dimension check failed!", dense_impl(out, feat2, idx, sp, bt)},
      {"dense:108::ERROR:Dense input feature dimension check failed!", dense_single_batch_impl(out, feat2, idx, sp)},
      {"dense:53::ERROR:Dense input indices dimension check failed!", dense_impl(out, feat, idx3, sp, bt)},
      {"dense:111::ERROR:Dense input indices dimension check failed!", dense_single_batch_impl(out, feat, idx3, sp)},
      {"dense:57::ERROR:Dense spatial shape dimension check failed!", dense_impl(out, feat, idx, sp2, bt)},
      {"dense:115::ERROR:Dense spatial shape dimension check failed!", dense_single_batch_impl(out, feat, idx, sp2)},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(c.st, 255) << c.line;
    EXPECT_TRUE(cap.contains(c.line)) << c.line;
  }
  // A batch count above the output's, a grid past it, a site outside the grid.
  put(bt, {3});
  EXPECT_EQ(dense_impl(out, feat, idx, sp, bt), 255);
  // The batch count is put back first, so that the grid height of 3 against the output's 2 is the
  // only mismatch left.
  put(bt, {2});
  put(sp, {2, 3, 2});
  EXPECT_EQ(dense_impl(out, feat, idx, sp, bt), 255);
  EXPECT_TRUE(cap.contains("beyond the output (2,2,2,2,3)"));
  put(sp, {2, 2, 2});
  // Site 0 stays valid in every list and one coordinate of site 1 is spoiled: batch 2, depth 2,
  // row -1, column INT32_MIN. An op that checked each site just before writing it would already
  // have stored site 0 and failed the canary check.
  for (std::vector<int32_t> bad : {std::vector<int32_t>{0, 0, 0, 0, 2, 1, 1, 1}, {0, 0, 0, 0, 1, 2, 1, 1},
                                   {0, 0, 0, 0, 1, 1, -1, 1}, {0, 0, 0, 0, 1, 1, 1, INT32_MIN}}) {
    put(idx, bad);
    EXPECT_EQ(dense_impl(out, feat, idx, sp, bt), 255);
  }
  EXPECT_TRUE(cap.contains("Dense: site 1 at (2,1,1,1) outside the grid (2,2,2,2)"));
  // Batch word 2 is outside for dense_impl but ignored by the single batch.
  put(idx, {0, 0, 0, 0, 2, 1, 1, 1});
  // Covers 2 batches * 8 cells * 3 channels * 4 bytes = 192 bytes. It has to precede the next
  // call, which succeeds and writes batch 0.
  for (unsigned i = 0; i < 2 * 8 * 3 * 4; ++i) ASSERT_EQ(static_cast<uint8_t const*>(out.raw_data())[i], kCanary);
  EXPECT_EQ(dense_single_batch_impl(out, feat, idx, sp), 0);
}

TEST(DenseBodies, TheDebugLinesAboveLevelTen) {
  // Level 11 is the lowest integer above the threshold of 10, and the capture must exist before
  // the op runs.
  zp_test::LogCapture cap(11);
  Tensors ts;
  auto& out = ts.make<PlainFloat5DTensor>({1, 1, 1, 2, 1});
  auto& feat = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& idx = ts.make<Int32Tensor>({1, 1, 1, 4});
  auto& sp = ts.make<Int32Tensor>({1, 1, 1, 3});
  put(idx, {0, 0, 0, 1});
  put(sp, {1, 1, 2});
  *static_cast<float*>(feat.raw_data()) = 2.5f;
  // One site with one channel yields a single write line. Its coordinates read batch, depth, row,
  // column, channel, and out_dims lists the grid followed by the channel count, without the batch.
  ASSERT_EQ(dense_single_batch_impl(out, feat, idx, sp), 0);
  EXPECT_TRUE(cap.contains("dense:103:DEBUG: features shape (1,1,1,1)"));
  EXPECT_TRUE(cap.contains("dense:104:DEBUG: indices shape (1,1,1,4)"));
  EXPECT_TRUE(cap.contains("dense:105:DEBUG: spatial_shape shape (1,1,1,3)"));
  EXPECT_TRUE(cap.contains("dense:124:Dense:DEBUG: out_dims values (1,1,2,1)"));
  EXPECT_TRUE(cap.contains("dense:144:Dense: writing to output(0,0,0,1,0), val is 2.500000"));
  EXPECT_TRUE(cap.contains("dense:148:Finishing with non-hash Dense op"));
}

TEST(DenseGraphs, EveryRowRunsThroughTheExportedInterface) {
  OpRunner runner;
  const std::vector<int32_t> iv = {1, 0, 1, 0, 0, 0, 0, 1};
  for (bool f32 : {true, false})
    for (bool single : {false, true}) {
      const std::string o = f32 ? "f5f" : "f5B", i = f32 ? "ff" : "fB";
      const std::string sig = "Dense@" + o + "." + i + (single ? ".fi*2" : ".fi*3");
      // The byte features are ten times the float ones. Input and output are given the same 0 and
      // 1.0f, so the bytes come through unchanged and dividing by 10 below lets both types share
      // one set of expected values.
      OpTensor feat = f32 ? tensor("ff", {1, 1, 2, 2}, bytes_of(std::vector<float>{1, 2, 3, 4}))
                          : tensor("fB", {1, 1, 2, 2}, {10, 20, 30, 40}, 0, 1.0f);
      // Operands follow the parameter order of the direct calls: features, indices, spatial shape,
      // then the batch count where the row takes one.
      std::vector<OpTensor> ins = {feat, konst("fi", {1, 1, 2, 4}, bytes_of(iv)),
                                   konst("fi", {1, 1, 1, 3}, bytes_of(std::vector<int32_t>{1, 2, 2}))};
      if (!single) ins.push_back(konst("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{2})));
      auto r = runner.run(sig, ins, result(o, {2, 1, 2, 2, 2}, 0, 1.0f));
      ASSERT_EQ(r.load, 0) << sig;
      ASSERT_EQ(r.status, 0) << sig;
      // Site 0 at (1, 0, 1, 0) (batch 0 when single), site 1 at (0, 0, 0, 1).
      const unsigned s0 = ((single ? 0 : 1) * 4 + 2) * 2, s1 = 1 * 2;
      std::vector<float> want(16, 0.0f);
      want[s0] = 1;
      want[s0 + 1] = 2;
      want[s1] = 3;
      want[s1 + 1] = 4;
      // The output has two batches in both forms, but the single-batch row fills only the first,
      // so just its 8 elements are compared.
      for (unsigned k = 0; k < (single ? 8u : 16u); ++k) {
        float got;
        if (f32)
          std::memcpy(&got, &r.elements[4 * k], 4);
        else
          got = static_cast<float>(r.elements[k]) / 10.0f;
        EXPECT_EQ(got, want[k]) << sig << " " << k;
      }
    }
}

}  // namespace
}  // namespace dense_test
}  // namespace ops_int_test
