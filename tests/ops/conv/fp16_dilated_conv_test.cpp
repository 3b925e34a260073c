// The dilated convolution's weight packer: the blocks byte for byte against
// the layout written here (columns reversed, channel pairs interleaved,
// partial blocks zero), float16 and bfloat16, and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/conv/fp16_dilated_conv.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace {

constexpr uint32_t up(uint32_t n, uint32_t m) { return (n + m - 1) / m * m; }

// The halfwords of the packed blocks, from the filter (fh, fw, din, dout).
std::vector<uint16_t> packed_model(uint32_t fh, uint32_t fw, uint32_t din, uint32_t dout,
                                   std::vector<uint16_t> const& w) {
  const uint32_t nci = up(din, 32) / 32, nco = up(dout, 32) / 32;
  std::vector<uint16_t> v(size_t(nco) * nci * fh * fw * 1024, 0);
  for (uint32_t fy = 0; fy < fh; ++fy)
    for (uint32_t fx = 0; fx < fw; ++fx)
      for (uint32_t ci = 0; ci < din; ++ci)
        for (uint32_t co = 0; co < dout; ++co) {
          const size_t block = ((size_t(co / 32) * nci + ci / 32) * fh + fy) * fw + (fw - 1 - fx);
          v[block * 1024 + (ci % 32) / 2 * 64 + 2 * (co % 32) + ci % 2] = w[((size_t(fy) * fw + fx) * din + ci) * dout + co];
        }
  return v;
}

template <class WT, class FT>
void expect_packing(uint32_t fh, uint32_t fw, uint32_t din, uint32_t dout, uint32_t seed) {
  Tensors t;
  const std::vector<uint16_t> w = fp16_values::noise(fh * fw * din * dout, seed);
  auto& src = t.make<FT>({fh, fw, din, dout});
  std::memcpy(src.raw_data(), w.data(), 2 * w.size());
  auto& out = t.make<WT>({fh, fw, up(din, 32), up(dout, 32)});
  std::memset(out.raw_data(), 0xA5, out.total_storage_bytes());
  auto& unused = t.make<Int32Tensor>({1, 1, 1, 1});
  ASSERT_EQ(dilated_weights_prepare_chunks(out, src, unused), 0);
  const std::vector<uint16_t> want = packed_model(fh, fw, din, dout, w);
  ASSERT_LE(want.size() * 2, out.total_storage_bytes());
  std::vector<uint16_t> got(want.size());
  std::memcpy(got.data(), out.raw_data(), 2 * got.size());
  size_t bad = 0;
  for (size_t i = 0; i < got.size(); ++i) bad += got[i] != want[i];
  EXPECT_EQ(bad, 0u) << fh << "x" << fw << "x" << din << "x" << dout;
}

TEST(Fp16DilatedWeights, BlocksWithReversedColumnsAndZeroedPartialBlocks) {
  struct S {
    uint32_t fh, fw, din, dout;
  };
  uint32_t seed = 1;
  for (S s : {S{2, 3, 5, 40}, S{3, 3, 32, 32}, S{1, 1, 5, 40}, S{3, 2, 70, 33}, S{1, 5, 64, 64}}) {
    expect_packing<WeightsF16Tensor, PlainFloat16Tensor>(s.fh, s.fw, s.din, s.dout, seed++);
    expect_packing<WeightsB16Tensor, PlainBFloat16Tensor>(s.fh, s.fw, s.din, s.dout, seed++);
  }
}

// din = 5, dout = 40: two output blocks per (ci block, row, column); channels
// 5..31 and 40..63 read zero.
TEST(Fp16DilatedWeights, FiveInFortyOutLeavesThePadChannelsZero) {
  Tensors t;
  const uint32_t fh = 2, fw = 3, din = 5, dout = 40;
  std::vector<uint16_t> w(fh * fw * din * dout, 0x3C00);
  auto& src = t.make<PlainFloat16Tensor>({fh, fw, din, dout});
  std::memcpy(src.raw_data(), w.data(), 2 * w.size());
  auto& out = t.make<WeightsF16Tensor>({fh, fw, 32, 64});
  std::memset(out.raw_data(), 0xA5, out.total_storage_bytes());
  ASSERT_EQ(dilated_weights_prepare_chunks(out, src, t.make<Int32Tensor>({1, 1, 1, 1})), 0);
  auto const* h = static_cast<uint16_t const*>(out.raw_data());
  for (uint32_t block = 0; block < 2 * fh * fw; ++block)
    for (uint32_t ci = 0; ci < 32; ++ci)
      for (uint32_t co = 0; co < 32; ++co) {
        const uint32_t oc = 32 * (block / (fh * fw)) + co;
        const uint16_t want = ci < din && oc < dout ? 0x3C00 : 0;
        ASSERT_EQ(h[block * 1024 + ci / 2 * 64 + 2 * co + ci % 2], want) << block << " " << ci << " " << co;
      }
}

TEST(Fp16DilatedWeights, NoRowsWriteNothingAndAShortOutputIsRefused) {
  Tensors t;
  auto& unused = t.make<Int32Tensor>({1, 1, 1, 1});
  auto& empty = t.make<PlainFloat16Tensor>({0, 3, 5, 40});
  auto& out = t.make<WeightsF16Tensor>({1, 3, 32, 64});
  std::memset(out.raw_data(), 0xA5, out.total_storage_bytes());
  EXPECT_EQ(dilated_weights_prepare_chunks(out, empty, unused), 0);
  auto& src = t.make<PlainFloat16Tensor>({2, 3, 5, 40});
  std::memset(src.raw_data(), 0, src.total_storage_bytes());
  zp_test::LogCapture log;
  EXPECT_EQ(dilated_weights_prepare_chunks(out, src, unused), 2);  // needs two rows of blocks
  EXPECT_TRUE(log.contains("pack_fp16_dilated_weights: 2x3x5x40 weights need"));
  auto const* b = static_cast<uint8_t const*>(out.raw_data());
  for (uint32_t i = 0; i < out.total_storage_bytes(); ++i) ASSERT_EQ(b[i], 0xA5) << i;
}

TEST(Fp16DilatedWeights, RunsThroughTheGraph) {
  OpRunner runner;
  const std::vector<uint16_t> w = fp16_values::noise(2 * 3 * 5 * 40, 9);
  const auto r = runner.run("pack_fp16_dilated_weights@xwe.fe.t",
                            {fp16_values::halves_t("fe", {2, 3, 5, 40}, w), fp16_values::float_t(0.0f)},
                            fp16_values::out_t("xwe", {2, 3, 32, 64}));
  ASSERT_EQ(r.load, 0);
  EXPECT_EQ(r.status, 0);
}

TEST(Fp16DilatedWeightsSignatures, TheTwoPackers) {
  const char* const rows[] = {
      "q::pack_fp16_dilated_weights pack_fp16_dilated_weights@xwe.fe.t",
      "q::pack_fp16_dilated_weights pack_fp16_dilated_weights@xwf.fg.t",
  };
  EXPECT_EQ(registered_in("conv/fp16_dilated_conv.cpp"), row_set(rows));
}

}  // namespace
}  // namespace ops_int_test
