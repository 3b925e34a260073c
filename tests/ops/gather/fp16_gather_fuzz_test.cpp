// Copy plans, counts, list positions and front shapes of the float16 gathers
// mutated with boundary values: every run returns 0 or the refusal status,
// nothing lands past the output or the scratch, and an accepted plan gives
// the gather a model computes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "common/include/float16.h"
#include "ops/common/gather_16.h"
#include "platform/test_dma.h"
#include "tests/ops/common/fuzz_words.h"
#include "tests/ops/common/io_fixture.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

namespace fp16_gather_fuzz_test {
namespace {

using ops_int_test::canaries_after;
using ops_int_test::fuzz_word;
using ops_int_test::kCanary;

struct GatherFuzz : io_test::IoTest {
  // 16-aligned storage of n bytes followed by 256 canary bytes.
  uint8_t* area(size_t n, uint8_t fill) {
    // The 16 spare bytes pay for moving p up to the next 16-byte boundary, a shift of at most 15,
    // so n bytes of fill and 256 canaries still fit behind p. The inner vectors keep their heap
    // blocks when store grows, so pointers handed out earlier stay valid.
    auto& b = store.emplace_back(n + 256 + 16, kCanary);
    uint8_t* p = b.data() + (16 - reinterpret_cast<uintptr_t>(b.data()) % 16) % 16;
    std::memset(p, fill, n);
    return p;
  }
  std::vector<std::vector<uint8_t>> store;
};

TEST_F(GatherFuzz, CopyPlans) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(1391, 4000);
  std::mt19937 rng(plan.seed);
  SCOPED_TRACE("seed " + std::to_string(plan.seed));
  constexpr uint32_t kData = 2 * 5 * 3, kOut = 40;
  uint8_t* data = area(kData * 2, 0);
  for (uint32_t i = 0; i < kData; ++i) {
    const uint16_t h = Float16(static_cast<float>(i)).bits();
    std::memcpy(data + 2 * i, &h, 2);
  }
  uint8_t* out = area(kOut * 2, 0);
  uint8_t* words = area(6 * 4, 0);
  uint8_t* axis = area(4, 0);
  uint8_t* idx = area(4 * 4, 0);
  auto& d = make<PlainFloat16Tensor>({1, 2, 5, 3}, data);
  auto& o = make<PlainFloat16Tensor>({1, 1, 1, kOut}, out);
  auto& p = make<Int32Tensor>({1, 1, 1, 6}, words);
  auto& a = make<Int32Tensor>({1, 1, 1, 1}, axis);
  auto& x = make<Int32Tensor>({1, 1, 1, 4}, idx);
  zp_test::LogCapture quiet(0);
  uint64_t accepted = 0;
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the op", it);
    // The plan words in order K, S, O, T, one the model ignores, and the validity word. Unmutated
    // they copy 3 slices of 6 bytes in 2 outer steps 30 bytes apart: 36 of the 80 output bytes.
    const int32_t sensible[6] = {3, 6, 2, 30, 0, 0};
    int32_t w[6];
    for (int k = 0; k < 6; ++k) w[k] = fuzz_word(rng, sensible[k]);
    // A nonzero validity word refuses the plan by itself, so about half of the runs clear it to
    // let the other mutations reach the copy.
    if (rng() % 2) w[5] = 0;
    std::memcpy(words, w, sizeof w);
    const int32_t ax = fuzz_word(rng, 2);
    std::memcpy(axis, &ax, 4);
    int32_t iv[4];
    for (auto& v : iv) v = fuzz_word(rng, static_cast<int32_t>(rng() % 5));
    std::memcpy(idx, iv, sizeof iv);
    std::memset(out, 0xEE, kOut * 2);
    const GraphStatus r = trisk::ops_int::gather_16_impl<PlainFloat16Tensor, PlainFloat16Tensor>(o, d, a, x, p);
    ASSERT_TRUE(r == 0 || r == 10) << it;
    ASSERT_TRUE(canaries_after(out, kOut * 2)) << it;
    if (r != 0) continue;
    ++accepted;
    // The model: o*T + x*S for each outer step and index, D = dim a.
    const uint32_t K = w[0], S = w[1], O = w[2], T = w[3];
    // The axis goes through float and anything not above zero becomes 0, so axis -1 gives D = 1,
    // and then just the indices 0 and -1 are in range.
    const float af = static_cast<float>(ax);
    const uint32_t av = af > 0 ? static_cast<uint32_t>(af) : 0;
    const uint32_t dims[4] = {1, 2, 5, 3};
    const uint32_t D = dims[av];
    std::vector<uint8_t> want(kOut * 2, 0xEE);
    size_t at = 0;
    // Nothing is written when a slice or the index count is empty.
    for (uint64_t s = 0; K != 0 && S != 0 && s < O; ++s)
      for (uint32_t i = 0; i < K; ++i) {
        int64_t xi = iv[i];
        // One wrap at most: with D = 5, -1 becomes 4, and in step s = 1 with S = 6 and T = 30 the
        // slice starts at byte 30 + 24 = 54, the last row of the 60 data bytes.
        if (xi < 0) xi += D;
        for (uint32_t b = 0; b < S; ++b) want[at++] = data[s * T + uint64_t(xi) * S + b];
      }
    ASSERT_EQ(std::vector<uint8_t>(out, out + kOut * 2), want) << it;
  }
  // Without one accepted plan the model comparison above would never have run and the test would
  // pass on refusals alone.
  EXPECT_GT(accepted, 0u);
}

TEST_F(GatherFuzz, RowGatherCountsPositionsAndFrontShapes) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(1392, 600);
  std::mt19937 rng(plan.seed);
  SCOPED_TRACE("seed " + std::to_string(plan.seed));
  uint8_t* tab = area(8 * 4 * 2, 1);
  auto& t = make<PlainFloat16Tensor>({1, 1, 8, 4}, tab);
  uint8_t* ftab = area(8 * 2 * 4, 2);
  auto& ft = make<PlainFloatTensor>({1, 1, 8, 2}, ftab);
  uint8_t* list = area(6 * 4, 0);
  const uint32_t lv[6] = {1, 7, 0, 3, 5, 2};
  std::memcpy(list, lv, sizeof lv);
  add_input(&make<Int32Tensor>({1, 1, 6, 1}, list));
  uint8_t* front = area(3 * 4, 3);
  add_input(&make<PlainFloatTensor>({1, 1, 1, 3}, front));
  uint8_t* out = area(48, 0);
  // The three outputs are views of the same 48 bytes: 24 float16 or 12 float values. One canary
  // check therefore covers whichever form ran.
  auto& o16 = make<PlainFloat16Tensor_TCM>({1, 1, 1, 24}, out);
  auto& o16d = make<PlainFloat16Tensor>({1, 1, 1, 24}, out);
  auto& o32 = make<PlainFloatTensor_TCM>({1, 1, 1, 12}, out);
  uint8_t* scratch = area(16, 0);
  auto& sc = make<Int32Tensor_TCM>({1, 1, 1, 4}, scratch);
  zp_test::LogCapture quiet(0);
  Zunt::gX gx(g.get());
  const size_t keep = owned.size();
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the op", it);
    auto s4 = [&](uint32_t sensible) -> TensorShape<4>& {
      // Separate initialisers draw from rng in a fixed order; as arguments of one call their order
      // would be unspecified.
      const uint32_t d1 = static_cast<uint32_t>(fuzz_word(rng, 1)), d2 = static_cast<uint32_t>(fuzz_word(rng, 1));
      return shape(1, d1, d2, static_cast<uint32_t>(fuzz_word(rng, static_cast<int32_t>(sensible))));
    };
    g->options.io_dma_only = rng() % 2;
    std::memset(out, 0, 48);
    GraphStatus r = 0;
    switch (it % 4) {
      case 0:
        r = InputGather2DDMA<PlainFloat16Tensor_TCM, PlainFloat16Tensor, Int32Tensor>(o16, t, sel(0, 0), s4(3), gx);
        break;
      case 1:
        r = InputGather2DDMAScratch<PlainFloat16Tensor_TCM, PlainFloat16Tensor, Int32Tensor, Int32Tensor_TCM>(
            o16, t, sel(0, 0), s4(3), sc, gx);
        break;
      case 2:
        // Unmutated, the front part and the rows take 3 + 3 * 2 = 9 of the 12 output floats, and
        // the staged list takes 12 of the 16 scratch bytes.
        r = InputGatherConcatWithInputScratch<PlainFloatTensor_TCM, PlainFloatTensor, Int32Tensor, Int32Tensor_TCM>(
            o32, ft, sel(0, 0), s4(3), sel(0, 1), s4(3), sc, gx);
        break;
      default:
        r = InputGather2DDMAWorker<PlainFloat16Tensor, PlainFloat16Tensor, Int32Tensor>(o16d, t, sel(0, 0), s4(1),
                                                                                         s4(2), s4(3), gx);
        break;
    }
    // Accepted and refused calls alike can leave rows queued, so the wait has to come before the
    // canary checks: a stray copy could land after them otherwise. It also comes before owned is
    // cut back.
    ASSERT_EQ(g->dma_manager.wait_all(), 0) << it;
    ASSERT_TRUE(r == 0 || r == 10) << it << " status " << r;
    ASSERT_TRUE(canaries_after(out, 48)) << it;
    ASSERT_TRUE(canaries_after(scratch, 16)) << it;
    owned.resize(keep);
  }
  g->options.io_dma_only = false;
}

}  // namespace
}  // namespace fp16_gather_fuzz_test
