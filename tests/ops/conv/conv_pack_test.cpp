// Space-to-depth packing for the stride-2 reference, weight slicing and the
// depth broadcast: the packed positions by KH and KW over every type, the
// untouched sub-blocks, the tile flag, packing followed by the stride-2 op
// against the plain op at stride 2, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ops/conv/conv.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/conv/conv_model.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace conv_pack_test {
namespace {

using namespace conv_model;

// Sizes a x b x 1 x 1, the kernel shape for calls that bypass the runner. The graph is declared
// ahead of the shape, so it exists before the shape is built with it and is destroyed after it.
struct Shape4 {
  Graph g{7};
  std::unique_ptr<TensorShape<4>> t;
  Shape4(unsigned a, unsigned b) {
    OutputDef def{};
    def.max_sizes[0] = a;
    def.max_sizes[1] = b;
    def.max_sizes[2] = def.max_sizes[3] = 1;
    t = std::make_unique<TensorShape<4>>(nullptr, def, g);
  }
  // The reference lasts as long as this object, so the tests keep a named Shape4 beside it.
  TensorShape<4> const& operator*() const { return *t; }
};

struct Packed {
  // Flattened in b, h, w, channel order. At 64 bits, -1 cannot equal a 32-bit code, not even the
  // pattern 0xFFFFFFFF.
  std::vector<int64_t> code;  // -1: not written
  uint32_t PH, PW, PD;
};

// The packing's four rules; codes stored by the output's quantization.
Packed pack_model(Q const& in, uint32_t KH, uint32_t KW, std::vector<uint32_t> const& od, int32_t oo, float os) {
  const uint32_t B = in.dims[0], H = in.dims[1], W = in.dims[2], D = in.dims[3];
  // P is the channel distance from the even row's sub-block to the odd row's; S moves odd columns
  // one packed column right. KW 3 gives P 64 and S 1, KW 2 gives 64 and 0, KW 1 gives 32 and 0, as
  // no odd-column block lies between.
  const uint32_t P = KW > 1 ? 64 : 32, S = KW > 1 && KW % 2 == 1 ? 1 : 0;
  Packed p{std::vector<int64_t>(size_t(od[0]) * od[1] * od[2] * od[3], -1), od[1], od[2], od[3]};
  auto put = [&](uint32_t b, uint32_t h, uint32_t w, uint32_t d, uint32_t ph, uint32_t pw, uint32_t pc) {
    // No bounds check: od must cover the highest packed row, column and channel. Going through the
    // real value lets the output have another offset and step than the input.
    p.code[((size_t(b) * od[1] + ph) * od[2] + pw) * od[3] + pc] = store(in.tag, oo, os, real(in, b, h, w, d));
  };
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t h = 0; h < H; h += 2)
      for (uint32_t w = 0; w < W; w += 2)
        for (uint32_t d = 0; d < D; ++d) {
          // A group of 32 input channels gets 128 packed ones, room for four sub-blocks: d = 39
          // gives 128 + 7 = 135.
          const uint32_t base = (d / 32) * 128 + d % 32;
          put(b, h, w, d, h / 2, w / 2, base);
          // An odd W leaves the last column without a partner, and that position stays -1. With W
          // = 4 and S = 1, column 3 lands in packed column 2, so three packed columns are needed.
          if (KW > 1 && w + 1 < W) put(b, h, w + 1, d, h / 2, w / 2 + S, base + 32);
          if (KH > 1 && h + 1 < H) put(b, h + 1, w, d, h / 2, w / 2, base + P);
          if (KH > 1 && KW > 1 && h + 1 < H && w + 1 < W) put(b, h + 1, w + 1, d, h / 2, w / 2 + S, base + P + 32);
        }
  return p;
}

TEST(ConvPack, EveryTypeAndKernelShapeWritesThePackedPositions) {
  OpRunner runner;
  std::mt19937 rng(0x16103);
  struct C {
    std::string tag;
    uint32_t H, W, D, KH, KW;
    std::vector<uint32_t> pad;
  };
  for (C const& c : {C{"ff", 4, 4, 32, 3, 3, {}}, C{"fe", 5, 6, 3, 2, 2, {}}, C{"fB", 4, 5, 40, 1, 1, {}},
                     C{"fH", 6, 4, 5, 1, 3, {}}, C{"cB", 7, 7, 33, 3, 5, {0, 1, 2, 0}}, C{"cH", 4, 6, 2, 3, 1, {0, 2, 1, 0}},
                     C{"ce", 5, 5, 4, 2, 3, {0, 1, 0, 0}}}) {
    for (bool tiled : {false, true}) {
      SCOPED_TRACE(c.tag + " KH " + std::to_string(c.KH) + " KW " + std::to_string(c.KW) + (tiled ? " tile" : ""));
      const bool q = kind(c.tag) == 'B' || kind(c.tag) == 'H';
      Q in = random_q(c.tag, {2, c.H, c.W, c.D}, rng, q ? 120 : 0, q ? 0.05f : 1);
      in.pad = c.pad;
      const uint32_t S = c.KW > 1 && c.KW % 2 ? 1 : 0;
      // Rows and channel groups round up: H 5 gives 3 rows, D 33 gives 256 channels. The width may
      // leave one column spare: W 4 with KW 3 uses three of its four.
      std::vector<uint32_t> od = {2, (c.H + 1) / 2, c.W / 2 + S + 1, ((c.D + 31) / 32) * 128};
      const int32_t oo = q ? 100 : 0;  // requantized into another offset and step
      const float os = q ? 0.07f : 1;
      // Kernel height and width travel as sizes of this shape. The model ignores 7 and 9, so a
      // result that depended on them would not match it.
      std::vector<OpTensor> ops = {operand(in), konst("s4", {c.KH, c.KW, 7, 9})};
      // A zero flag asks for the packing itself, so the tiled signature has to give the same
      // codes.
      if (tiled) ops.push_back(nf(0.0f));
      auto r = runner.run("ConvLayer_SpaceToDepth_stride2@" + c.tag + "*2.s4" + (tiled ? ".t" : ""), ops,
                          result(c.tag, od, oo, os));
      ASSERT_EQ(r.status, 0);
      const auto got = codes_of(c.tag, r.elements);
      const Packed want = pack_model(in, c.KH, c.KW, od, oo, os);
      size_t written = 0;
      for (size_t k = 0; k < got.size(); ++k) {
        if (want.code[k] < 0) continue;
        ++written;
        ASSERT_EQ(got[k], uint32_t(want.code[k])) << k;
      }
      // Guards against passing because nothing was compared. Evaluated left to right, the 1 x 1
      // case gives 2 * 4 / 2 * 5 / 2 * 40 = 400, below the 2 * 2 * 3 * 40 = 480 positions written.
      EXPECT_GT(written, size_t(2) * c.H / 2 * c.W / 2 * c.D);
      // The generic instance packs the same codes.
      if (!tiled) {
        auto g = runner.run("ConvLayer_SpaceToDepth_stride2@t*2.s4", ops, result(c.tag, od, oo, os));
        ASSERT_EQ(g.status, 0);
        const auto gg = codes_of(c.tag, g.elements);
        for (size_t k = 0; k < got.size(); ++k)
          if (want.code[k] >= 0) {
            ASSERT_EQ(gg[k], got[k]) << k;
          }
      }
    }
  }
}

// KH = KW = 3, 4 x 4 x 32: packed (0, 1) holds (0, 2), (0, 1), (1, 2), (1, 1);
// the odd-column sub-blocks of packed column 0 keep their contents.
TEST(ConvPack, TheSubBlocksOfTheEdgeCasesAndThoseLeftAlone) {
  using PF = PlainFloatTensor;
  Tensors ts;
  auto& in = ts.make<PF>({1, 4, 4, 32});
  // The values are distinct and exact in float, so a wrong one names its source: 120.25 is row 1,
  // column 2, channel 16.
  for (unsigned h = 0; h < 4; ++h)
    for (unsigned w = 0; w < 4; ++w)
      for (unsigned d = 0; d < 32; ++d) at(in, 0, h, w, d) = float(h * 100 + w * 10) + float(d) / 64.0f;
  auto& out = ts.make<PF>({1, 2, 3, 128});
  Shape4 k3s(3, 3);
  TensorShape<4> const& k3 = *k3s;
  ASSERT_EQ(conv_depthtospace(out, in, k3), 0);
  for (unsigned d = 0; d < 32; ++d) {
    EXPECT_EQ(at(out, 0, 0, 1, d), at(in, 0, 0, 2, d));
    EXPECT_EQ(at(out, 0, 0, 1, 32 + d), at(in, 0, 0, 1, d));
    EXPECT_EQ(at(out, 0, 0, 1, 64 + d), at(in, 0, 1, 2, d));
    EXPECT_EQ(at(out, 0, 0, 1, 96 + d), at(in, 0, 1, 1, d));
  }
  // The channels below are the ends of the two odd-column sub-blocks at packed (0, 0), whose
  // source would be column -1. That pixel starts the buffer, so channel d begins at byte d * 4.
  auto const* bytes = static_cast<uint8_t const*>(out.raw_data());
  for (unsigned d : {32u, 63u, 96u, 127u})
    for (unsigned b = 0; b < 4; ++b) EXPECT_EQ(bytes[d * 4 + b], kCanary) << d;  // packed (0, 0)
  // KH = KW = 2: no shift; (i, j) holds (2i, 2j), (2i, 2j + 1), (2i + 1, 2j), (2i + 1, 2j + 1).
  auto& out2 = ts.make<PF>({1, 2, 2, 128});
  Shape4 k2s(2, 2);
  TensorShape<4> const& k2 = *k2s;
  ASSERT_EQ(conv_depthtospace(out2, in, k2), 0);
  EXPECT_EQ(at(out2, 0, 1, 1, 0), at(in, 0, 2, 2, 0));
  EXPECT_EQ(at(out2, 0, 1, 1, 32), at(in, 0, 2, 3, 0));
  EXPECT_EQ(at(out2, 0, 1, 1, 64), at(in, 0, 3, 2, 0));
  EXPECT_EQ(at(out2, 0, 1, 1, 96), at(in, 0, 3, 3, 0));
  // A flag of 1.0 or NaN: 7, nothing written, the line at level 11 only.
  auto& out3 = ts.make<PF>({1, 2, 3, 128});
  auto& flag = ts.make<PF>({1, 1, 1, 1});
  for (float f : {1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    at(flag, 0, 0, 0, 0) = f;
    {
      // The scope ends this capture before the level 11 one begins. 364 is the number inside the
      // expected line.
      zp_test::LogCapture log(10);
      EXPECT_EQ(conv_depthtospace_wtile(out3, in, k3, flag), 7);
      EXPECT_FALSE(log.contains("364"));
    }
    zp_test::LogCapture log(11);
    EXPECT_EQ(conv_depthtospace_wtile(out3, in, k3, flag), 7);
    EXPECT_TRUE(log.contains("conv:364:ERROR: matched sliced Depth2Space tile with reference function\n"));
  }
  // Checked before the flag returns to 0, because the next call fills out3.
  EXPECT_TRUE(untouched(out3));
  zp_test::LogCapture log(11);
  at(flag, 0, 0, 0, 0) = 0.0f;
  EXPECT_EQ(conv_depthtospace_wtile(out3, in, k3, flag), 0);
  EXPECT_TRUE(log.contains(
      "conv:323:REFERENCE depth_to_space for conv int conv_depthtospace(TType &, const TType &, const TensorShape<4> "
      "&) [TType = ConcreteTensor<Tdefs::PlainFloat>]\n"));
  EXPECT_TRUE(log.contains("conv:324:In dims=1x4x4x32 out dims=1x2x3x128\n"));
}

TEST(ConvPack, AnOutputTooSmallForThePackedPositionsIsRefused) {
  using PF = PlainFloatTensor;
  Tensors ts;
  auto& in = ts.make<PF>({1, 4, 4, 40});
  std::memset(in.raw_data(), 0, in.total_storage_bytes());
  Shape4 k3s(3, 3);
  TensorShape<4> const& k3 = *k3s;
  zp_test::LogCapture log(0);
  // Each shape falls short in one dimension. Channel 39 has base 128 + 7 = 135, and the odd row
  // and column add 64 + 32, giving index 231, so 232 channels are needed.
  for (std::vector<uint32_t> d : {std::vector<uint32_t>{1, 2, 2, 256},  // S = 1 and W even: three columns
                                  {1, 1, 3, 256},                        // two rows
                                  {1, 2, 3, 231}}) {                     // channel 231 for channel 39
    auto& out = ts.make<PF>(d);
    EXPECT_EQ(conv_depthtospace(out, in, k3), 255);
    EXPECT_TRUE(untouched(out));
  }
  // The exact minimum is accepted; the channel count need not be a multiple of 32.
  auto& fits = ts.make<PF>({1, 2, 3, 232});
  EXPECT_EQ(conv_depthtospace(fits, in, k3), 0);
}

// Packing then the stride-2 op equals the plain op at stride 2 (odd KW, 1x1).
TEST(ConvPack, PackingThenStrideTwoEqualsConvLayerAtStrideTwo) {
  OpRunner runner;
  std::mt19937 rng(0x2103);
  struct C {
    std::string tag;
    uint32_t H, W, D, FH, FW, OD;
  };
  // For odd FW above 1 the packing puts column 2j - 1 in packed column j, where the stride-2 op
  // looks for it. A 1 x 1 filter at stride 2 needs just the even rows and columns, which sit in
  // the first sub-block.
  for (C const& c : {C{"fB", 9, 9, 5, 3, 3, 4}, C{"fB", 8, 10, 40, 1, 1, 3}, C{"ff", 11, 9, 3, 1, 3, 2},
                     C{"ff", 10, 11, 2, 5, 5, 3}, C{"fH", 7, 8, 3, 3, 3, 2}}) {
    SCOPED_TRACE(c.tag + " " + std::to_string(c.FH) + "x" + std::to_string(c.FW));
    const bool q = kind(c.tag) != 'f';
    const std::string ft = q ? "fB" : "ff";
    Q u = random_q(c.tag, {1, c.H, c.W, c.D}, rng, q ? 120 : 0, q ? 0.05f : 1);
    Q f = random_q(ft, {c.FH, c.FW, c.D, c.OD}, rng, q ? 128 : 0, q ? 0.02f : 1);
    const uint32_t OH = (c.H - c.FH) / 2 + 1, OW = (c.W - c.FW) / 2 + 1;
    const uint32_t S = c.FW > 1 ? 1 : 0;
    std::vector<uint32_t> pd = {1, (c.H + 1) / 2, c.W / 2 + S + 1, ((c.D + 31) / 32) * 128};
    std::vector<float> bias(c.OD), scale(c.OD);
    for (uint32_t k = 0; k < c.OD; ++k) {
      bias[k] = float(k) - 1.5f;
      scale[k] = 0.75f + float(k) / 4.0f;
    }
    const std::vector<OpTensor> inputs = as_constants({operand(u), operand(f), konst("s4", {c.FH, c.FW, 1, 1}),
                                                       konst("s4", {1, 2, 2, 1}), floats(bias), floats(scale), nf(0)});
    // A signature counts the output first: ff*3 is output, input and filter, t*3 is stride, bias
    // and scale. The plain op takes two more operands, hence t*5.
    const std::string tail = q ? (c.tag == "fB" ? "fB*3.t*3" : "fH*2.fB.t*3") : "ff*3.t*3";
    const OpTensor out = result(c.tag, {1, OH, OW, c.OD}, q ? 100 : 0, q ? 0.1f : 1);
    // The packed tensor keeps the input's offset and step, so packing adds no rounding and the
    // final elements can be compared exactly. The index lists pick from inputs: 2 is the kernel
    // shape, 3 the stride.
    std::vector<ChainOp> ops = {
        {"ConvLayer_SpaceToDepth_stride2@" + c.tag + "*2.s4", {0, 2}, result(c.tag, pd, u.off, u.step)},
        {"ConvLayer_stride2@" + tail, {output_of(0), 1, 3, 4, 5}, out},
    };
    auto packed = runner.run_chain(inputs, ops);
    ASSERT_EQ(packed.status, 0);
    const std::string plain = q ? (c.tag == "fB" ? "ConvLayer@fB*3.t*5" : "ConvLayer@fH*2.fB.t*5") : "ConvLayer@ff*3.t*5";
    auto direct = runner.run(plain, {operand(u), operand(f), konst("s4", {1, 2, 2, 1}), floats(bias), floats(scale),
                                     nf(0), nf(0)},
                             out);
    ASSERT_EQ(direct.status, 0);
    EXPECT_EQ(packed.elements, direct.elements);
  }
}

TEST(SlicingWeights, CopiesAtTheOffsetAndZeroFillsTheRest) {
  OpRunner runner;
  std::mt19937 rng(11);
  Q in = random_q("fB", {2, 3, 4, 5}, rng, 120, 0.05f);
  struct C {
    uint32_t K, D2;
  };
  // The input has 4 entries in dimension 2. K 2 with 9 outputs copies to 2..5 and zero-fills the
  // other five; K 12 starts past the end, so the whole result is zero.
  for (C const& c : {C{0, 4}, C{2, 9}, C{12, 9}}) {
    SCOPED_TRACE(c.K);
    auto r = runner.run("SlicingWeights@t*3", {operand(in), konst("s4", {1, 1, 1, c.K})}, result("fB", {2, 3, c.D2, 5}, 90, 0.04f));
    ASSERT_EQ(r.status, 0);
    const auto got = codes_of("fB", r.elements);
    for (uint32_t a = 0; a < 2; ++a)
      for (uint32_t e = 0; e < 3; ++e)
        for (uint32_t ch = 0; ch < c.D2; ++ch)
          for (uint32_t f = 0; f < 5; ++f) {
            const bool inside = ch >= c.K && ch < c.K + 4;
            // The fill is a real zero, stored as the output's offset 90 and not as code 0.
            const uint32_t want = store("fB", 90, 0.04f, inside ? real(in, a, e, ch - c.K, f) : 0.0f);
            ASSERT_EQ(got[((size_t(a) * 3 + e) * c.D2 + ch) * 5 + f], want);
          }
  }
  // K = 0 and IC = the output's dimension 2 with the same quantization: a copy.
  auto r = runner.run("SlicingWeights@t*3", {operand(in), konst("s4", {1, 1, 1, 0})}, result("fB", {2, 3, 4, 5}, 120, 0.05f));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(codes_of("fB", r.elements), in.codes);
}

TEST(BcastReplicate, ChannelZeroOverTheWholeDepth) {
  OpRunner runner;
  std::mt19937 rng(13);
  Q in = random_q("ff", {1, 3, 2, 4}, rng);
  // The input is 4 deep, so one output is shallower and one deeper. Channel 0 of pixel p is at p *
  // 4.
  for (uint32_t D : {1u, 7u}) {
    auto r = runner.run("ConvLayer.bcast_replicate@t*2", {operand(in)}, result("ff", {1, 3, 2, D}));
    ASSERT_EQ(r.status, 0);
    const auto got = codes_of("ff", r.elements);
    for (uint32_t p = 0; p < 6; ++p)
      for (uint32_t d = 0; d < D; ++d) ASSERT_EQ(got[p * D + d], in.codes[p * 4]);
  }
}

TEST(SlicingAndBroadcastRefusals, InputsThatDoNotReachTheOutputAreRefused) {
  using PF = PlainFloatTensor;
  Tensors ts;
  auto& small = ts.make<PF>({1, 2, 3, 4});
  auto& out = ts.make<PF>({2, 2, 3, 4});
  auto& k = ts.make<PF>({1, 1, 1, 1});
  std::memset(small.raw_data(), 0, small.total_storage_bytes());
  zp_test::LogCapture log(0);
  // The input has one batch where the output has two; that is the extent that falls short in both
  // calls.
  EXPECT_EQ(slicing_weights_impl(out, small, k), 255);
  EXPECT_EQ(bcast_replicate(out, small), 255);
  EXPECT_TRUE(untouched(out));
}

}  // namespace
}  // namespace conv_pack_test
}  // namespace ops_int_test
