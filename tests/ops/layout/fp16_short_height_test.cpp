// The short-height utilities: the 2 x 2 patch of the casts against the block
// layout written out here, the weight-row map of worked examples, the VTCM
// block copy on the DMA stand-in (every descriptor word, complete on return)
// and the filter swap; each op also through the exported interface.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <vector>

#include "common/include/float16.h"
#include "platform/test_dma.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/io_fixture.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

GraphStatus fp32_d2s_flat_input_cast(F16CroutonTensor_TCM& out, PlainFloatTensor_TCM const& in);
GraphStatus fp16_d2s_flat_to_crouton(F16CroutonTensor_TCM& out, PlainFloat16Tensor_TCM const& in);
GraphStatus d2s_conv_weights(PlainFloat16Tensor& out, PlainFloat16Tensor const& in);
template <class TOut, class TIn>
GraphStatus zero_to_vtcm(TOut& out, TIn const& in, Zunt::gX graph);
GraphStatus swap_depth_filters(Tensor& out, Tensor const& in);

namespace fp16_short_height_test {
namespace {

using io_test::started;

uint16_t h(float f) { return Float16(f).bits(); }

struct ShortHeight : io_test::IoTest {
  ops_int_test::PaddedCroutons pc;
  std::list<std::vector<uint8_t>> buffers;
  template <class E>
  E* area(size_t n) {
    auto& b = buffers.emplace_back(n * sizeof(E) + 128, 0);
    return reinterpret_cast<E*>(b.data() + (128 - reinterpret_cast<uintptr_t>(b.data()) % 128) % 128);
  }
  // Byte offset of (row y, column x, depth d) in a 2,048-byte block: rows of
  // 256 bytes, two 128-byte column-pair vectors a row, the pair's columns in
  // alternate 16-bit lanes.
  static size_t at(unsigned y, unsigned x, unsigned d) { return y * 256 + (x / 2) * 128 + d * 4 + (x % 2) * 2; }
};

uint16_t half_at(std::vector<uint8_t> const& blocks, unsigned k, unsigned y, unsigned x, unsigned d) {
  uint16_t v;
  std::memcpy(&v, blocks.data() + 2048 * k + ShortHeight::at(y, x, d), 2);
  return v;
}

TEST_F(ShortHeight, TheFloat32CastFillsTheTwoByTwoPatch) {
  for (uint32_t D : {0u, 128u, 256u}) {
    auto& out = pc.make<F16CroutonTensor_TCM>({1, 2, 2, 64});
    const auto before = ops_int_test::PaddedCroutons::blocks_of(out);
    float* v = area<float>(std::max(D, 1u));
    for (uint32_t i = 0; i < D; ++i) v[i] = static_cast<float>(i) + (i % 3 == 0 ? 0.25f : 0.0f);
    auto& in = make<PlainFloatTensor_TCM>({1, 1, 1, D}, v);
    ASSERT_EQ(fp32_d2s_flat_input_cast(out, in), 0u) << D;
    const auto got = ops_int_test::PaddedCroutons::blocks_of(out);
    // The model: patch position (y, x) of block k holds 128k + 64y + 32x + d;
    // every other byte keeps its contents.
    auto want = before;
    for (uint32_t k = 0; k < D / 128; ++k)
      for (unsigned y = 0; y < 2; ++y)
        for (unsigned x = 0; x < 2; ++x)
          for (unsigned d = 0; d < 32; ++d) {
            const uint16_t e = h(v[128 * k + 64 * y + 32 * x + d]);
            std::memcpy(want.data() + 2048 * k + at(y, x, d), &e, 2);
          }
    EXPECT_EQ(got, want) << D;
  }
  // 0 ... 127: row 0 column 1 depth 5 is 37, row 1 column 0 depth 5 is 69.
  auto& out = pc.make<F16CroutonTensor_TCM>({1, 2, 2, 32});
  float* v = area<float>(128);
  for (int i = 0; i < 128; ++i) v[i] = static_cast<float>(i);
  ASSERT_EQ(fp32_d2s_flat_input_cast(out, make<PlainFloatTensor_TCM>({1, 1, 1, 128}, v)), 0u);
  const auto got = ops_int_test::PaddedCroutons::blocks_of(out);
  EXPECT_EQ(half_at(got, 0, 0, 1, 5), h(37.0f));
  EXPECT_EQ(half_at(got, 0, 1, 0, 5), h(69.0f));
  // Rounding to nearest even: 2049 lies halfway between 2048 and 2050.
  v[0] = 2049.0f;
  v[1] = 2051.0f;
  ASSERT_EQ(fp32_d2s_flat_input_cast(out, make<PlainFloatTensor_TCM>({1, 1, 1, 128}, v)), 0u);
  const auto r = ops_int_test::PaddedCroutons::blocks_of(out);
  EXPECT_EQ(half_at(r, 0, 0, 0, 0), 0x6800u);  // 2048
  EXPECT_EQ(half_at(r, 0, 0, 0, 1), 0x6802u);  // 2052
}

TEST_F(ShortHeight, TheFloat16CastShufflesAndRefusesShortOperands) {
  auto& out = pc.make<F16CroutonTensor_TCM>({1, 2, 2, 64});
  const auto before = ops_int_test::PaddedCroutons::blocks_of(out);
  uint16_t* v = area<uint16_t>(256);
  for (int i = 0; i < 256; ++i) v[i] = static_cast<uint16_t>(0x1000 + i);
  ASSERT_EQ(fp16_d2s_flat_to_crouton(out, make<PlainFloat16Tensor_TCM>({1, 1, 1, 256}, v)), 0u);
  auto want = before;
  for (uint32_t k = 0; k < 2; ++k)
    for (unsigned y = 0; y < 2; ++y)
      for (unsigned x = 0; x < 2; ++x)
        for (unsigned d = 0; d < 32; ++d) {
          const uint16_t e = static_cast<uint16_t>(0x1000 + 128 * k + 64 * y + 32 * x + d);
          std::memcpy(want.data() + 2048 * k + at(y, x, d), &e, 2);
        }
  EXPECT_EQ(ops_int_test::PaddedCroutons::blocks_of(out), want);
  // 384 channels need three blocks; the output has two: refused untouched.
  uint16_t* big = area<uint16_t>(384);
  zp_test::LogCapture cap(0);
  EXPECT_EQ(fp16_d2s_flat_to_crouton(out, make<PlainFloat16Tensor_TCM>({1, 1, 1, 384}, big)), 10u);
  EXPECT_TRUE(cap.contains("d2s cast needs 3 output blocks, the output has 2"));
  // A depth not a whole group would read past the input.
  EXPECT_EQ(fp16_d2s_flat_to_crouton(out, make<PlainFloat16Tensor_TCM>({1, 1, 1, 100}, big)), 10u);
  EXPECT_EQ(ops_int_test::PaddedCroutons::blocks_of(out), want);
}

TEST_F(ShortHeight, ConvWeightRowsTakeTheirPatchPositions) {
  struct Case {
    uint32_t W, H;
    // (first input row, first output row) of each run of 32 rows.
    std::vector<std::pair<uint32_t, uint32_t>> runs;
  } const cases[] = {
      {64, 2, {{0, 0}, {32, 64}, {64, 128}, {96, 192}, {128, 32}, {160, 96}, {192, 160}, {224, 224}}},
      {32, 3, {{0, 0}, {32, 32}, {64, 96}, {96, 128}}},
  };
  constexpr uint32_t D = 3;
  for (auto const& c : cases) {
    const uint32_t in_rows = 128 * (c.W / 32), out_rows = 2 * c.H * c.W;
    uint16_t* src = area<uint16_t>(in_rows * D);
    for (uint32_t i = 0; i < in_rows * D; ++i) src[i] = static_cast<uint16_t>(i + 1);
    uint16_t* dst = area<uint16_t>(out_rows * D);
    std::fill(dst, dst + out_rows * D, 0xEEEE);
    auto& out = make<PlainFloat16Tensor>({2, c.H, c.W, D}, dst);
    ASSERT_EQ(d2s_conv_weights(out, make<PlainFloat16Tensor>({1, 1, in_rows, D}, src)), 0u) << c.W;
    std::vector<uint16_t> want(out_rows * D, 0xEEEE);
    for (auto [from, to] : c.runs)
      for (uint32_t j = 0; j < 32; ++j)
        for (uint32_t e = 0; e < D; ++e) want[(to + j) * D + e] = static_cast<uint16_t>((from + j) * D + e + 1);
    EXPECT_EQ(std::vector<uint16_t>(dst, dst + out_rows * D), want) << c.W;
  }
  // H = 1 would write row 2W + 32c + j, past a (2, 1, W) output; W = 48 is
  // no whole chunk.
  uint16_t* src = area<uint16_t>(256 * 2);
  uint16_t* dst = area<uint16_t>(256 * 2);
  std::fill(dst, dst + 256, 0xEEEE);
  zp_test::LogCapture cap(0);
  EXPECT_EQ(d2s_conv_weights(make<PlainFloat16Tensor>({2, 1, 32, 2}, dst), make<PlainFloat16Tensor>({1, 1, 128, 2}, src)),
            10u);
  EXPECT_EQ(d2s_conv_weights(make<PlainFloat16Tensor>({2, 2, 48, 1}, dst), make<PlainFloat16Tensor>({1, 1, 256, 1}, src)),
            10u);
  EXPECT_TRUE(cap.contains("d2s_conv_weights: W 48"));
  EXPECT_EQ(std::vector<uint16_t>(dst, dst + 128), std::vector<uint16_t>(128, 0xEEEE));
  // W = 0 copies nothing.
  EXPECT_EQ(d2s_conv_weights(make<PlainFloat16Tensor>({2, 2, 0, 1}, dst), make<PlainFloat16Tensor>({1, 1, 0, 1}, src)),
            0u);
}

TEST_F(ShortHeight, ZeroToVtcmCopiesEveryBlockWithEveryWordFresh) {
  // Dirty every ring slot with two-dimensional copies first.
  uint8_t* a = area<uint8_t>(64);
  uint8_t* b = area<uint8_t>(64);
  for (int i = 0; i < 256; ++i) g->dma_manager.enqueue_memcpy2d(b, a, 8, 4, 16, 16, 0);
  ASSERT_EQ(g->dma_manager.wait_all(), 0);
  zp_test_dma_reset();
  auto& in = pc.make<F16CroutonTensor>({2, 9, 5, 40});  // 2 x 2 x 2 x 2 = 16 blocks
  auto& out = pc.make<F16CroutonTensor>({2, 9, 5, 40});
  ASSERT_EQ(in.blocktab_len(), 16u);
  zp_test_dma_set_delay_us(500);
  ASSERT_EQ((zero_to_vtcm<F16CroutonTensor, F16CroutonTensor>(out, in, Zunt::gX(g.get()))), 0u);
  // Complete on return.
  EXPECT_EQ(zp_test_dma_queued(), 0u);
  EXPECT_EQ(ops_int_test::PaddedCroutons::blocks_of(out), ops_int_test::PaddedCroutons::blocks_of(in));
  auto d = started();
  ASSERT_EQ(d.size(), 16u);
  for (unsigned i = 0; i < 16; ++i) {
    const std::vector<uint32_t> want = {0x800u,
                                        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(in.blocktab_ptr()[i])),
                                        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(out.blocktab_ptr()[i])),
                                        0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint32_t>(d[i].w, d[i].w + 7), want) << i;
  }
  zp_test_dma_set_delay_us(0);
  // No blocks: nothing queued. An output with fewer blocks: refused.
  zp_test_dma_reset();
  auto& none = pc.make<F16CroutonTensor>({0, 8, 4, 32});
  EXPECT_EQ((zero_to_vtcm<F16CroutonTensor, F16CroutonTensor>(none, none, Zunt::gX(g.get()))), 0u);
  auto& small = pc.make<F16CroutonTensor>({1, 8, 4, 32});
  zp_test::LogCapture cap(0);
  EXPECT_EQ((zero_to_vtcm<F16CroutonTensor, F16CroutonTensor>(small, in, Zunt::gX(g.get()))), 10u);
  EXPECT_TRUE(cap.contains("zero_to_vtcm copies 16 blocks, the tables hold 16 and 1"));
  EXPECT_EQ(started().size(), 0u);
}

TEST_F(ShortHeight, SwapReversesTheThreeFilterPositions) {
  uint16_t* src = area<uint16_t>(12);
  for (int i = 0; i < 12; ++i) src[i] = h(static_cast<float>(i + 1));
  uint16_t* dst = area<uint16_t>(12);
  std::fill(dst, dst + 12, 0xEEEE);
  // (2, 1, 3, 2): out (a, 0, p, z) = in (a, 0, 2 - p, z).
  ASSERT_EQ(swap_depth_filters(make<PlainFloat16Tensor>({2, 1, 3, 2}, dst), make<PlainFloat16Tensor>({2, 1, 3, 2}, src)),
            0u);
  std::vector<uint16_t> want;
  for (int a = 0; a < 2; ++a)
    for (int p = 0; p < 3; ++p)
      for (int z = 0; z < 2; ++z) want.push_back(h(static_cast<float>(a * 6 + (2 - p) * 2 + z + 1)));
  EXPECT_EQ(std::vector<uint16_t>(dst, dst + 12), want);
  // Into float32: the writer converts.
  float* f = area<float>(6);
  ASSERT_EQ(swap_depth_filters(make<PlainFloatTensor>({1, 1, 3, 2}, f), make<PlainFloat16Tensor>({1, 1, 3, 2}, src)), 0u);
  EXPECT_EQ(std::vector<float>(f, f + 6), (std::vector<float>{5, 6, 3, 4, 1, 2}));
  // Dimension 0 of 0 leaves the output; two positions are refused.
  std::fill(dst, dst + 12, 0xEEEE);
  EXPECT_EQ(swap_depth_filters(make<PlainFloat16Tensor>({0, 1, 3, 2}, dst), make<PlainFloat16Tensor>({0, 1, 3, 2}, src)),
            0u);
  zp_test::LogCapture cap(0);
  EXPECT_EQ(swap_depth_filters(make<PlainFloat16Tensor>({1, 1, 2, 2}, dst), make<PlainFloat16Tensor>({1, 1, 2, 2}, src)),
            10u);
  EXPECT_EQ(std::vector<uint16_t>(dst, dst + 12), std::vector<uint16_t>(12, 0xEEEE));
}

// DERIVED: the signatures the text leaves damaged, from the functions.
TEST(ShortHeightRows, TheRegisteredSignatures) {
  const std::set<std::string> want = {
      "q::fp32_d2s_flat_input_cast fp32_d2s_flat_input_cast@Ce.Ff",
      "q::fp16_d2s_flat_to_crouton fp16_d2s_flat_to_crouton@Ce.Fe",
      "q::d2s_conv_weights d2s_conv_weights@fe*2",
      // Into VTCM from DDR: the lost texts name two different tags.
      "q::zero_to_vtcm.fp16 zero_to_vtcm.fp16@Ce.ce.",
      "q::zero_to_vtcm.fp16 zero_to_vtcm.fp16@Cg.cg.",
      "q::Swap_depth_filters Swap_depth_filters@t*2",
  };
  EXPECT_EQ(ops_int_test::registered_in("layout/fp16_short_height.cpp"), want);
}

TEST(ShortHeightGraphs, FlatOpsRunThroughTheInterface) {
  using ops_int_test::bytes_of;
  using ops_int_test::OpTensor;
  ops_int_test::OpRunner runner;
  std::vector<uint16_t> in(6);
  for (int i = 0; i < 6; ++i) in[i] = h(static_cast<float>(i));
  auto r = runner.run("Swap_depth_filters@t*2", {OpTensor{"fe", {1, 1, 3, 2}, 0, 1.0f, bytes_of(in), true}},
                      OpTensor{"fe", {1, 1, 3, 2}, 0, 1.0f, {}, false});
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  std::vector<uint16_t> got(6);
  std::memcpy(got.data(), r.elements.data(), 12);
  EXPECT_EQ(got, (std::vector<uint16_t>{in[4], in[5], in[2], in[3], in[0], in[1]}));
  // Weights: W = 32, H = 3, depth 1.
  std::vector<uint16_t> w(128);
  for (int i = 0; i < 128; ++i) w[i] = static_cast<uint16_t>(i + 1);
  auto d = runner.run("d2s_conv_weights@fe*2", {OpTensor{"fe", {1, 1, 128, 1}, 0, 1.0f, bytes_of(w), true}},
                      OpTensor{"fe", {2, 3, 32, 1}, 0, 1.0f, {}, false});
  ASSERT_EQ(d.load, 0);
  ASSERT_EQ(d.status, 0);
  std::vector<uint16_t> o(192);
  std::memcpy(o.data(), d.elements.data(), 384);
  for (auto [from, to] : {std::pair{0, 0}, std::pair{32, 32}, std::pair{64, 96}, std::pair{96, 128}})
    for (int j = 0; j < 32; ++j) EXPECT_EQ(o[to + j], static_cast<uint16_t>(from + j + 1)) << to + j;
}

}  // namespace
}  // namespace fp16_short_height_test
