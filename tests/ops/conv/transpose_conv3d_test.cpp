// Reference 3-D transposed convolutions and their weight preparations:
// signatures, frame-to-channel moves and checks, the block-diagonal
// rearrangement, the convolution against a scalar model with batches, the
// stride-2 tap case, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/conv/transpose_conv3d.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/conv/conv_model.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace transpose_conv3d_test {
namespace {

using namespace conv_model;

TEST(TransposeConv3dSignatures, TheRegisteredSignaturesAndSizeCodesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::map<std::string, std::pair<std::string, uint32_t>> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "conv/transpose_conv3d.cpp") continue;
    // The name is stored beside the size code because it can't be derived from the signature here:
    // the "_batch" signature is registered under the same name as the plain one.
    for (uint32_t i = 0; i < rec->n_impls; ++i)
      got[rec->sigs + rec->impls[i].sig_off] = {rec->names + rec->impls[i].name_off,
                                                rec->impls[i].size_align_code & 0xFF};
  }
  const std::map<std::string, std::pair<std::string, uint32_t>> want = {
      {"TransposeConv3D.weightsF2D@f5B*2.fi", {"q::TransposeConv3D.weightsF2D", 0x52}},
      {"TransposeConv3D.weightsF2D@f5e*2.fi", {"q::TransposeConv3D.weightsF2D", 0x52}},
      {"TransposeConv3D.rearrange_weights@fB.f5B.t*3", {"q::TransposeConv3D.rearrange_weights", 0x72}},
      {"TransposeConv3D.rearrange_weights@fe.f5e.t*3", {"q::TransposeConv3D.rearrange_weights", 0x72}},
      {"ZELTO_Transpose_Conv3d_w_scale_batch@t*8", {"q::ZELTO_Transpose_Conv3d_w_scale", 0xA2}},
      {"ZELTO_Transpose_Conv3d_w_scale@t*8", {"q::ZELTO_Transpose_Conv3d_w_scale", 0xA2}}};
  EXPECT_EQ(got, want);
}

// A one-element integer constant, used for the frame count.
OpTensor fi(int32_t v) { return konst("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{v})); }

TEST(TransposeConv3dWeights, FrameGroupsBecomeOutputChannelBlocks) {
  OpRunner runner;
  std::mt19937 rng(0x16106);
  for (std::string tag : {"f5B", "f5e"}) {
    SCOPED_TRACE(tag);
    const bool q = tag == "f5B";
    // F = 2: input (4, 3, 3, 8, 16) into (2, 3, 3, 8, 32).
    Q in = random_q(tag, {4, 3, 3, 8, 16}, rng, q ? 120 : 0, q ? 0.05f : 1);
    auto r = runner.run("TransposeConv3D.weightsF2D@" + tag + "*2.fi", {operand(in), fi(2)},
                        result(tag, {2, 3, 3, 8, 32}, q ? 100 : 0, q ? 0.08f : 1));
    ASSERT_EQ(r.status, 0);
    const auto got = codes_of(tag, r.elements);
    // Input frame i0 belongs to group i0 / 2 and keeps its place within the group, while the group
    // number selects a block of 16 output channels. Frame 3 is frame 1 of group 1, so its channel
    // 5 lands in output frame 1, channel 16 + 5 = 21.
    for (uint32_t i0 = 0; i0 < 4; ++i0)
      for (uint32_t h = 0; h < 3; ++h)
        for (uint32_t w = 0; w < 3; ++w)
          for (uint32_t c = 0; c < 8; ++c)
            for (uint32_t k = 0; k < 16; ++k) {
              const uint32_t v = in.codes[((((size_t(i0) * 3 + h) * 3 + w) * 8 + c) * 16) + k];
              const uint32_t f = i0 / 2;
              const size_t to = ((((size_t(i0 - 2 * f) * 3 + h) * 3 + w) * 8 + c) * 32) + f * 16 + k;
              // The quantized output has its own offset and step, so the expected code is worked
              // out again from the real value; the float form must keep its bits.
              ASSERT_EQ(got[to], q ? store("f5B", 100, 0.08f, real(in, v)) : v);
            }
  }
}

TEST(TransposeConv3dWeights, TheChecksInOrderWithTheirLines) {
  OpRunner runner;
  // No contents are given, as each run below is expected to be refused.
  const OpTensor in = konst("f5B", {4, 3, 3, 8, 16});
  struct C {
    std::vector<uint32_t> out;
    int32_t F;
    char const* line;
  };
  // The accepted output would be (2, 3, 3, 8, 32): depth 4 / 2 = 2 and channels 16 * 2 = 32. The
  // first four cases change one extent of it; the last keeps the shape and passes a frame count of
  // 0, which can't divide the 4 frames.
  for (C const& c : {C{{2, 2, 3, 8, 32}, 2, "transpose_conv3d:160::ERROR:Expected matching in and out height\n"},
                     C{{2, 3, 4, 8, 32}, 2, "transpose_conv3d:163::ERROR:Expected matching in and out width\n"},
                     C{{3, 3, 3, 8, 32}, 2, "transpose_conv3d:166::ERROR:Expected spatial depth to be 2 got 3\n"},
                     C{{2, 3, 3, 8, 30}, 2, "transpose_conv3d:169::ERROR:Expected out depth to be 32 got 30\n"},
                     C{{2, 3, 3, 8, 32}, 0, "frame count 0"}}) {
    SCOPED_TRACE(c.line);
    // A new capture for each case keeps one case from passing on a line logged by another.
    zp_test::LogCapture log(0);
    EXPECT_EQ(low_byte(runner.run("TransposeConv3D.weightsF2D@f5B*2.fi", {in, fi(c.F)}, result("f5B", c.out)).status),
              255u);
    EXPECT_TRUE(log.contains(c.line));
  }
  // Calling the function directly keeps the output tensor at hand, so the test can see that a
  // refusal wrote nothing. The width is 4 against the input's 3.
  Tensors ts;
  auto& o = ts.make<QuantUint8Tensor_5D>({2, 3, 4, 8, 32});
  auto& i = ts.make<QuantUint8Tensor_5D>({4, 3, 3, 8, 16});
  auto& f2 = ts.make<Int32Tensor>({1, 1, 1, 1});
  at(f2, 0, 0, 0, 0) = 2;
  EXPECT_EQ(frame_to_channel_out_weights_impl(o, i, f2), 255);
  EXPECT_TRUE(untouched(o));
}

TEST(TransposeConv3dWeights, RearrangementPutsTheFirstSliceOnADiagonal) {
  OpRunner runner;
  std::mt19937 rng(9);
  for (std::string tag : {"f5B", "f5e"}) {
    SCOPED_TRACE(tag);
    const bool q = tag == "f5B";
    const std::string ot = q ? "fB" : "fe";
    // F = 3, S = 2 x 2, slice 2 x 2, output (H, W, 6, 12); a second run with
    // 10 columns cuts the last block (skipped, not wrapped).
    for (uint32_t cols : {12u, 10u}) {
      Q in = random_q(tag, {2, 2, 3, 2, 2}, rng, q ? 120 : 0, q ? 0.05f : 1);
      zp_test::LogCapture log(11);
      auto r = runner.run(std::string("TransposeConv3D.rearrange_weights@") + (q ? "fB.f5B.t*3" : "fe.f5e.t*3"),
                          {operand(in), floats({2}), floats({2}), floats({3})},
                          result(ot, {2, 3, 6, cols}, q ? 90 : 0, q ? 0.04f : 1));
      ASSERT_EQ(r.status, 0);
      EXPECT_TRUE(log.contains("transpose_conv3d:199:rearrange weights for TransposeConv3D\n"));
      const auto got = codes_of(ot, r.elements);
      // Places off the diagonal hold real zero, which is the output's offset 90 in the quantized
      // form and not code 0.
      const uint32_t zero = q ? 90u : 0u;
      for (uint32_t i1 = 0; i1 < 2; ++i1)
        for (uint32_t i2 = 0; i2 < 3; ++i2)
          for (uint32_t row = 0; row < 6; ++row)
            for (uint32_t col = 0; col < cols; ++col) {
              // Block f covers rows 2f and 2f + 1 and columns 4f and 4f + 1. With 10 columns the
              // last block still has its data columns 8 and 9; what falls away is the empty pair
              // 10 and 11.
              const uint32_t f = row / 2, c = row % 2;
              uint32_t want = zero;
              if (col >= f * 4 && col < f * 4 + 2) {
                // The index has no term for the input's first dimension, so the values come from
                // its first slice; the second slice must not appear in the output.
                const uint32_t v = in.codes[(((size_t(i1) * 3 + i2) * 2 + c) * 2) + (col - f * 4)];
                want = q ? store("fB", 90, 0.04f, real(in, v)) : v;
              }
              ASSERT_EQ(got[((size_t(i1) * 3 + i2) * 6 + row) * cols + col], want) << row << "," << col;
            }
    }
  }
}

// Works backwards from each output element to the inputs that reach it, instead of spreading
// inputs over the output. i5 and o5 are batch, depth, height, width and channels in both forms,
// with a batch of 1 for the plain one. The loop nest sets the element order of the result, so the
// loops can't be swapped.
std::vector<float> tconv3d_model(Q const& in, std::vector<uint32_t> const& i5, Q const& f, std::vector<float> const& bias,
                                 std::vector<float> const& scale, int64_t const* s, int64_t const* p,
                                 std::vector<uint32_t> const& o5) {
  std::vector<float> y;
  // Solves i * st + t - pad = o for the input index i, or gives -1. Division truncates toward
  // zero, so the product test is needed: o + pad - t = -1 with stride 2 gives i = 0, which the
  // range test alone would accept, but 0 * 2 is not -1.
  auto src = [](int64_t o, int64_t pad, int64_t t, int64_t st, int64_t n) -> int64_t {
    const int64_t v = o + pad - t;
    const int64_t i = v / st;
    return i * st == v && i >= 0 && i < n ? i : -1;
  };
  const uint32_t Ci = i5[4], Co = o5[4];
  for (uint32_t n = 0; n < i5[0]; ++n)
    for (uint32_t od = 0; od < o5[1]; ++od)
      for (uint32_t oh = 0; oh < o5[2]; ++oh)
        for (uint32_t ow = 0; ow < o5[3]; ++ow)
          for (uint32_t k = 0; k < Co; ++k) {
            // The sum starts from the bias, so an output element that no input reaches ends up as
            // bias * scale.
            float acc = bias[k];
            for (uint32_t fd = 0; fd < f.dims[0]; ++fd) {
              const int64_t id = src(od, p[0], fd, s[0], i5[1]);
              if (id < 0) continue;
              for (uint32_t fh = 0; fh < f.dims[1]; ++fh) {
                const int64_t ih = src(oh, p[1], fh, s[1], i5[2]);
                if (ih < 0) continue;
                for (uint32_t fw = 0; fw < f.dims[2]; ++fw) {
                  const int64_t iw = src(ow, p[2], fw, s[2], i5[3]);
                  if (iw < 0) continue;
                  // fmaf rounds once per step, so a separate multiply and add could differ in the
                  // last bit. Since the results are compared exactly, the order of the taps and
                  // channels counts too.
                  for (uint32_t c = 0; c < Ci; ++c)
                    acc = std::fmaf(
                        real(in, in.codes[((((size_t(n) * i5[1] + id) * i5[2] + ih) * i5[3] + iw) * Ci) + c]),
                        real(f, f.codes[((((size_t(fd) * f.dims[1] + fh) * f.dims[2] + fw) * Ci + c) * f.dims[4]) + k]),
                        acc);
                }
              }
            }
            // The scale is applied after the bias has been added, so it multiplies the bias as
            // well.
            y.push_back(acc * scale[k]);
          }
  return y;
}

TEST(TransposeConv3d, PlainAndBatchedFormsEqualTheModel) {
  OpRunner runner;
  std::mt19937 rng(0x3106);
  struct C {
    bool batched;
    std::string io;
    std::vector<uint32_t> i5, fdims, o5;
    int64_t s[3], p[3];
  };
  // The cases include output that no input reaches. In the second, depth covers (3 - 1) * 1 + 2 =
  // 4 planes of the 5 asked for, and the last plane must still be filled.
  for (C const& c : {C{false, "ff", {1, 2, 3, 3, 2}, {3, 3, 3, 2, 3}, {1, 4, 5, 5, 3}, {2, 2, 2}, {1, 1, 1}},
                     C{false, "fB", {1, 3, 2, 3, 3}, {2, 2, 3, 3, 2}, {1, 5, 4, 6, 2}, {1, 2, 2}, {0, 1, 0}},
                     C{true, "f5B", {2, 2, 2, 3, 2}, {2, 3, 2, 2, 3}, {2, 4, 5, 5, 3}, {2, 2, 2}, {0, 0, 1}},
                     C{true, "f5f", {1, 3, 3, 2, 2}, {3, 2, 2, 2, 2}, {1, 5, 4, 3, 2}, {1, 1, 1}, {1, 0, 0}}}) {
    SCOPED_TRACE(c.io);
    const bool q = kind(c.io) == 'B';
    // The plain form takes four extents, so the batch is dropped; this holds because both plain
    // cases have a batch of 1. The model below still gets all five.
    std::vector<uint32_t> idims = c.batched ? c.i5 : std::vector<uint32_t>{c.i5[1], c.i5[2], c.i5[3], c.i5[4]};
    std::vector<uint32_t> odims = c.batched ? c.o5 : std::vector<uint32_t>{c.o5[1], c.o5[2], c.o5[3], c.o5[4]};
    Q in = random_q(c.io, idims, rng, q ? 120 : 0, q ? 0.05f : 1);
    Q f = random_q(q ? "f5B" : "f5f", c.fdims, rng, q ? 128 : 0, q ? 0.02f : 1);
    std::vector<float> bias(c.o5[4]), scale(c.o5[4]);
    for (uint32_t k = 0; k < c.o5[4]; ++k) {
      bias[k] = float(int(rng() % 41) - 20) / 4.0f;
      scale[k] = 0.5f + float(rng() % 8) / 8.0f;
    }
    // Padding lies along the third dimension, in the order depth, height, width, the same order as
    // the strides.
    OpTensor pad = konst("ff", {1, 1, 3, 1}, bytes_of(std::vector<float>{float(c.p[0]), float(c.p[1]), float(c.p[2])}));
    const int32_t oo = q ? 100 : 0;
    const float os = q ? 0.1f : 1.0f;
    // The signature's count of 8 takes in the output and the seven operands. The nf(0) operand has
    // no counterpart in the model.
    auto r = runner.run(c.batched ? "ZELTO_Transpose_Conv3d_w_scale_batch@t*8" : "ZELTO_Transpose_Conv3d_w_scale@t*8",
                        {operand(in), operand(f), floats(bias), floats({float(c.s[0]), float(c.s[1]), float(c.s[2])}),
                         pad, nf(0), floats(scale)},
                        result(c.io, odims, oo, os));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(codes_of(c.io, r.elements), stored(c.io, oo, os, tconv3d_model(in, c.i5, f, bias, scale, c.s, c.p, c.o5)));
  }
}

// Stride 2 and padding 1 everywhere, a 3 x 3 x 3 filter: output (0, 0, 0)
// takes input (0, 0, 0) through tap (1, 1, 1) only.
TEST(TransposeConv3d, StrideTwoPadOneCornerTakesTheCentreTap) {
  OpRunner runner;
  std::vector<float> x(8), w(27);
  for (unsigned i = 0; i < 8; ++i) x[i] = float(1 + i);
  // Weights from index 20 on are small powers of two times 3, so all 27 differ and stay exact as
  // floats. A wrong tap therefore gives a wrong result.
  for (unsigned i = 0; i < 27; ++i) w[i] = float(1u << (i % 20)) * (i >= 20 ? 3.0f : 1.0f);
  auto r = runner.run("ZELTO_Transpose_Conv3d_w_scale@t*8",
                      {konst("ff", {2, 2, 2, 1}, bytes_of(x)), konst("f5f", {3, 3, 3, 1, 1}, bytes_of(w)), floats({0}),
                       floats({2, 2, 2}), konst("ff", {1, 1, 3, 1}, bytes_of(std::vector<float>{1, 1, 1})), nf(0),
                       floats({1})},
                      result("ff", {3, 3, 3, 1}));
  ASSERT_EQ(r.status, 0);
  float y0;
  std::memcpy(&y0, r.elements.data(), 4);
  // Along each axis 0 + 1 - t must be a multiple of 2 and lead to a valid input: t = 0 gives 1, t
  // = 2 gives -1, and t = 1 gives input 0. The centre tap is (1 * 3 + 1) * 3 + 1 = 13, so the
  // result is 1 * 8192.
  EXPECT_EQ(y0, x[0] * w[13]);
}

TEST(TransposeConv3dRefusals, ZeroStridesAndShortOperandsAreRefusedWithTheOutputUntouched) {
  Tensors ts;
  auto& out = ts.make<PlainFloatTensor>({3, 3, 3, 2});
  auto& in = ts.make<PlainFloatTensor>({2, 2, 2, 2});
  auto& f = ts.make<PlainFloat5DTensor>({3, 3, 3, 2, 2});
  // One output channel, while the output has two.
  auto& f_few = ts.make<PlainFloat5DTensor>({3, 3, 3, 2, 1});
  auto& s_zero = ts.make<PlainFloatTensor>({1, 1, 1, 3});
  auto& s2 = ts.make<PlainFloatTensor>({1, 1, 1, 3});
  auto& pad = ts.make<PlainFloatTensor>({1, 1, 3, 1});
  auto& ch2 = ts.make<PlainFloatTensor>({1, 1, 1, 2});
  // s_zero is cleared first and then set at two places, so its middle element stays 0. The outputs
  // are not cleared, because they are checked for being untouched.
  for (auto* t : {&in, &pad, &ch2, &s_zero}) std::memset(t->raw_data(), 0, t->total_storage_bytes());
  std::memset(f.raw_data(), 0, f.total_storage_bytes());
  std::memset(f_few.raw_data(), 0, f_few.total_storage_bytes());
  at(s_zero, 0, 0, 0, 0) = 2;
  at(s_zero, 0, 0, 0, 2) = 2;  // height stride 0
  at(s2, 0, 0, 0, 0) = at(s2, 0, 0, 0, 1) = at(s2, 0, 0, 0, 2) = 2;
  zp_test::LogCapture log(0);
  // The strides here are element values, not extents as in the 2-D operation, so the check has to
  // read the tensor.
  EXPECT_EQ((transpose_conv3d_impl<Tensor, Tensor>(out, in, f, ch2, s_zero, pad, ch2, ch2)), 255);
  EXPECT_TRUE(log.contains("non-zero strides"));
  EXPECT_EQ((transpose_conv3d_impl<Tensor, Tensor>(out, in, f_few, ch2, s2, pad, ch2, ch2)), 255);
  EXPECT_TRUE(untouched(out));
  auto& ro = ts.make<QuantUint8Tensor>({1, 3, 6, 12});  // fewer rows than the slice's 2
  auto& ri = ts.make<QuantUint8Tensor_5D>({2, 2, 3, 2, 2});
  auto& one = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& neg = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  at(one, 0, 0, 0, 0) = 1;
  at(neg, 0, 0, 0, 0) = -1;
  EXPECT_EQ((transpose_conv3d_rearrange_weights<QuantUint8Tensor, QuantUint8Tensor_5D>(ro, ri, one, one, one)), 255);
  // This output has the extents the rearrangement expects, so the two refusals below come from the
  // value -1 and not from the shape.
  auto& ro2 = ts.make<QuantUint8Tensor>({2, 3, 6, 12});
  // The -1 stands first in the place of the frame count and then in the place of the first stride.
  EXPECT_EQ((transpose_conv3d_rearrange_weights<QuantUint8Tensor, QuantUint8Tensor_5D>(ro2, ri, one, one, neg)), 255);
  EXPECT_EQ((transpose_conv3d_rearrange_weights<QuantUint8Tensor, QuantUint8Tensor_5D>(ro2, ri, neg, one, one)), 255);
  // Both outputs are checked after all three calls, so a write by one of the refused calls would
  // show here.
  EXPECT_TRUE(untouched(ro));
  EXPECT_TRUE(untouched(ro2));
}

}  // namespace
}  // namespace transpose_conv3d_test
}  // namespace ops_int_test
