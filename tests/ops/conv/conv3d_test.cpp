// Reference 3-D convolutions and the frame-to-depth weights: signatures, the
// plain form with groups, pads, strides and dilations and the batched form
// against a scalar model, border outputs, the frame-to-depth moves and
// requantization, its checks with their lines, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/conv/conv3d.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/conv/conv_model.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace conv3d_test {
namespace {

using namespace conv_model;

// Each implementation found under conv/conv3d.cpp goes into a map from signature to name and size
// code, and the whole map is compared, so a missing signature, an extra one or a changed size
// fails the test. Two entries with one signature would fold into one here.
TEST(Conv3dSignatures, TheRegisteredSignaturesAndSizeCodesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::map<std::string, std::pair<std::string, uint32_t>> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path is rebuilt from pointer and length, so the comparison does not lean on a
    // terminating zero.
    if (std::string(rec->short_path, rec->short_path_len) != "conv/conv3d.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i)
      got[rec->sigs + rec->impls[i].sig_off] = {rec->names + rec->impls[i].name_off,
                                                rec->impls[i].size_align_code & 0xFF};
  }
  // The mask above keeps the low byte of the size code only. The batched and the plain form share
  // one name and one size and differ in signature alone.
  const std::map<std::string, std::pair<std::string, uint32_t>> want = {
      {"Conv3D.weightsF2D@f5B*2.fi", {"q::Conv3D.weightsF2D", 0x52}},
      {"Conv3D.weightsF2D@f5e*2.fi", {"q::Conv3D.weightsF2D", 0x52}},
      {"ZELTO_Conv3d_w_scale_batch@t*9", {"q::ZELTO_Conv3d_w_scale", 0xB2}},
      {"ZELTO_Conv3d_w_scale@t*9", {"q::ZELTO_Conv3d_w_scale", 0xB2}}};
  EXPECT_EQ(got, want);
}

// Strides, leading pads and dilations, indexed depth, height, width. They are signed 64-bit
// because the model subtracts a pad from an unsigned position: output 0 with pad 3 must give -3,
// not a huge unsigned number.
struct G3 {
  int64_t s[3], p[3], dl[3];
};

// in (B, D, H, W, C) codes with B = 1 for the plain form; weights (KD, KH,
// KW, Cin/G, Cout); out (B, OD, OH, OW, Cout).
std::vector<float> conv3d_model(Q const& in, std::vector<uint32_t> const& id, Q const& w, std::vector<float> const& bias,
                                std::vector<float> const& scale, G3 const& g, uint32_t G, uint32_t B, uint32_t OD,
                                uint32_t OH, uint32_t OW) {
  // Groups split both channel counts, so G must divide C and Cout. With C 4, Cout 6 and G 2 a
  // group reads 2 input channels and writes 3 output channels.
  const uint32_t D = id[1], H = id[2], W = id[3], C = id[4];
  const uint32_t KD = w.dims[0], KH = w.dims[1], KW = w.dims[2], Cin_g = C / G, Cout = w.dims[4], Cout_g = Cout / G;
  // Turns a stored code into its real value, so quantized and float cases share the loops below.
  // The signed coordinates must already lie inside the input.
  auto x = [&](uint32_t b, int64_t d, int64_t h, int64_t ww, uint32_t c) {
    return real(in, in.codes[(((size_t(b) * D + d) * H + h) * W + ww) * C + c]);
  };
  auto f = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
    return real(w, w.codes[((((size_t(a) * KH + b) * KW + c) * w.dims[3] + d) * Cout) + e]);
  };
  std::vector<float> y(size_t(B) * OD * OH * OW * Cout, 0.0f);
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t gi = 0; gi < G; ++gi)
      for (uint32_t od = 0; od < OD; ++od)
        for (uint32_t oh = 0; oh < OH; ++oh)
          for (uint32_t ow = 0; ow < OW; ++ow)
            for (uint32_t j = 0; j < Cout_g; ++j) {
              const uint32_t oc = gi * Cout_g + j;
              // The sum starts at the bias, so an output whose taps fall outside the input still
              // gets scale x bias.
              float acc = bias[oc];
              for (uint32_t kd = 0; kd < KD; ++kd) {
                // With stride 1, pad 3 and a filter of 2, output 0 reads positions -3 and -2 and
                // output 2 reads -1 and 0. Positions outside the input are skipped, which equals
                // reading real zeros.
                const int64_t d = od * g.s[0] - g.p[0] + kd * g.dl[0];
                if (d < 0 || d >= D) continue;
                for (uint32_t kh = 0; kh < KH; ++kh) {
                  const int64_t h = oh * g.s[1] - g.p[1] + kh * g.dl[1];
                  if (h < 0 || h >= H) continue;
                  for (uint32_t kw = 0; kw < KW; ++kw) {
                    const int64_t ww = ow * g.s[2] - g.p[2] + kw * g.dl[2];
                    if (ww < 0 || ww >= W) continue;
                    // One rounding per tap, in the order depth, height, width, channel. The
                    // results are compared exactly, so another order or a separate multiply and
                    // add could change the last bits.
                    for (uint32_t ic = 0; ic < Cin_g; ++ic)
                      acc = std::fmaf(x(b, d, h, ww, gi * Cin_g + ic), f(kd, kh, kw, ic, oc), acc);
                  }
                }
              }
              y[(((size_t(b) * OD + od) * OH + oh) * OW + ow) * Cout + oc] = scale[oc] * acc;
            }
  return y;
}

// Runs both forms through the op runner and compares the stored output codes with the model's,
// with no tolerance.
TEST(Conv3d, PlainAndBatchedFormsEqualTheModel) {
  OpRunner runner;
  std::mt19937 rng(0x16104);
  struct C {
    bool batched;
    std::string io;
    uint32_t B, D, H, W, Cin, KD, KH, KW, Cout, G, OD, OH, OW;
    G3 g;
  };
  // The output extents are part of the case and are not derived from input and filter: the fourth
  // case asks for 6 rows over an input of 3 with a leading pad of 3.
  for (C const& c : {C{false, "ff", 1, 4, 5, 6, 4, 2, 3, 3, 6, 2, 3, 3, 4, {{1, 1, 1}, {0, 1, 1}, {1, 1, 1}}},
                     C{false, "fB", 1, 5, 6, 6, 3, 3, 3, 2, 4, 1, 3, 3, 3, {{1, 2, 2}, {1, 1, 0}, {1, 1, 2}}},
                     C{false, "ff", 1, 3, 4, 4, 6, 1, 2, 2, 3, 3, 3, 5, 5, {{1, 1, 1}, {0, 1, 1}, {1, 2, 2}}},
                     // Pads beyond the kernel's reach: border outputs are scale x bias.
                     C{false, "ff", 1, 2, 3, 3, 2, 1, 2, 2, 2, 1, 2, 6, 6, {{1, 1, 1}, {0, 3, 3}, {1, 1, 1}}},
                     C{true, "f5B", 2, 4, 4, 5, 3, 2, 2, 3, 4, 1, 3, 3, 3, {{1, 1, 1}, {0, 0, 0}, {1, 1, 1}}},
                     C{true, "f5f", 1, 3, 5, 5, 2, 2, 3, 3, 2, 1, 2, 3, 2, {{1, 2, 2}, {1, 1, 1}, {1, 1, 2}}}}) {
    SCOPED_TRACE(c.io + " G " + std::to_string(c.G));
    // Quantized cases give input, weights and output different offsets and steps, so a mix-up
    // between them shows. Float cases use offset 0 and step 1.
    const bool q = kind(c.io) == 'B';
    std::vector<uint32_t> idims = c.batched ? std::vector<uint32_t>{c.B, c.D, c.H, c.W, c.Cin}
                                            : std::vector<uint32_t>{c.D, c.H, c.W, c.Cin};
    Q in = random_q(c.io, idims, rng, q ? 120 : 0, q ? 0.05f : 1);
    const std::string wt = q ? "f5B" : "f5f";
    Q w = random_q(wt, {c.KD, c.KH, c.KW, c.Cin / c.G, c.Cout}, rng, q ? 128 : 0, q ? 0.02f : 1);
    std::vector<float> bias(c.Cout), scale(c.Cout);
    for (uint32_t k = 0; k < c.Cout; ++k) {
      // Biases are quarters from -5 to 5 and scales are eighths from 0.5 to 1.375, which single
      // precision holds exactly.
      bias[k] = float(int(rng() % 41) - 20) / 4.0f;
      scale[k] = 0.5f + float(rng() % 8) / 8.0f;
    }
    auto trip = [](int64_t const* v) { return floats({float(v[0]), float(v[1]), float(v[2])}); };
    // The pads lie along the third dimension, {1, 1, 3, 1}, and are built apart from the strides
    // and dilations for that reason.
    OpTensor pads = konst("ff", {1, 1, 3, 1}, bytes_of(std::vector<float>{float(c.g.p[0]), float(c.g.p[1]), float(c.g.p[2])}));
    std::vector<uint32_t> odims = c.batched ? std::vector<uint32_t>{c.B, c.OD, c.OH, c.OW, c.Cout}
                                            : std::vector<uint32_t>{c.OD, c.OH, c.OW, c.Cout};
    const int32_t oo = q ? 100 : 0;
    const float os = q ? 0.1f : 1.0f;
    auto r = runner.run(c.batched ? "ZELTO_Conv3d_w_scale_batch@t*9" : "ZELTO_Conv3d_w_scale@t*9",
                        {operand(in), operand(w), floats(bias), trip(c.g.s), pads, nf(float(c.G)), trip(c.g.dl),
                         floats(scale)},
                        result(c.io, odims, oo, os));
    ASSERT_EQ(r.status, 0);
    // The model wants five dimensions, so the plain form's input gets a batch of 1 in front.
    const std::vector<uint32_t> id5 = c.batched ? idims : std::vector<uint32_t>{1, c.D, c.H, c.W, c.Cin};
    // The batched form is modelled with one group whatever the case says; the batched cases pass G
    // 1 as well.
    const auto y = conv3d_model(in, id5, w, bias, scale, c.g, c.batched ? 1 : c.G, c.batched ? c.B : 1, c.OD, c.OH, c.OW);
    EXPECT_EQ(codes_of(c.io, r.elements), stored(c.io, oo, os, y));
    // A row pad of 3 marks the border case. Its first output has no tap inside the input, so the
    // model value, already matched with the op above, must be exactly scale x bias.
    if (c.g.p[1] == 3) {
      EXPECT_EQ(y[0], scale[0] * bias[0]);
    }
  }
}

// The operands after the output are input, weights, bias, strides, pads, groups, dilations and
// scales. A call below changes one property at a time, so its answer can be tied to that property.
TEST(Conv3d, GroupsBelowOneWriteNothingAndShortOperandsAreRefused) {
  Tensors ts;
  auto& out = ts.make<PlainFloatTensor>({2, 2, 2, 4});
  auto& in = ts.make<PlainFloatTensor>({3, 3, 3, 4});
  auto& w = ts.make<PlainFloat5DTensor>({2, 2, 2, 2, 4});
  auto& w_wide = ts.make<PlainFloat5DTensor>({2, 2, 2, 2, 6});  // 6 output channels for a depth-4 output
  auto& ch4 = ts.make<PlainFloatTensor>({1, 1, 1, 4});
  auto& ch6 = ts.make<PlainFloatTensor>({1, 1, 1, 6});
  auto& tri = ts.make<PlainFloatTensor>({1, 1, 1, 3});
  auto& pads = ts.make<PlainFloatTensor>({1, 1, 3, 1});
  auto& pads_short = ts.make<PlainFloatTensor>({1, 1, 2, 1});
  auto& g0 = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& g2 = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  // The output is left out on purpose, since the untouched checks depend on how it was made. The
  // two tensors missing here get their values just below.
  for (auto* t : {&in, &ch4, &ch6, &tri, &pads, &pads_short, &g0}) std::memset(t->raw_data(), 0, t->total_storage_bytes());
  std::memset(w.raw_data(), 0, w.total_storage_bytes());
  std::memset(w_wide.raw_data(), 0, w_wide.total_storage_bytes());
  at(tri, 0, 0, 0, 0) = at(tri, 0, 0, 0, 1) = at(tri, 0, 0, 0, 2) = 1;
  at(g2, 0, 0, 0, 0) = 2;
  zp_test::LogCapture log(0);
  // A group count of 0 is an answer of 0 with nothing written, unlike the refusals below, which
  // answer 255.
  EXPECT_EQ((conv3d_impl<Tensor, Tensor>(out, in, w, ch4, tri, pads, g0, tri, ch4)), 0);  // groups 0
  EXPECT_TRUE(untouched(out));
  EXPECT_EQ((conv3d_impl<Tensor, Tensor>(out, in, w_wide, ch6, tri, pads, g2, tri, ch6)), 255);
  EXPECT_EQ((conv3d_impl<Tensor, Tensor>(out, in, w, ch4, tri, pads_short, g2, tri, ch4)), 255);
  EXPECT_EQ((conv3d_impl<Tensor, Tensor>(out, in, w, ch4, tri, pads, g2, ch4, tri)), 255);  // 3 scales for 4
  // This check must stand before the last call, which has matching operands and is expected to
  // succeed.
  EXPECT_TRUE(untouched(out));
  EXPECT_EQ((conv3d_impl<Tensor, Tensor>(out, in, w, ch4, tri, pads, g2, tri, ch4)), 0);
}

// The filter depth is 2F, so the output depth is 2 for each F and the channels grow from 3 to 3F.
// Quantized codes are converted to the output's offset and step, while the other type's codes must
// arrive unchanged.
TEST(Conv3dWeightsF2D, FramesBecomeInputChannelBlocksRequantized) {
  OpRunner runner;
  std::mt19937 rng(0x2104);
  for (std::string tag : {"f5B", "f5e"}) {
    for (uint32_t F : {1u, 2u, 3u}) {
      SCOPED_TRACE(tag + " F " + std::to_string(F));
      const bool q = tag == "f5B";
      const uint32_t KD = 2 * F, KH = 2, KW = 3, Cin = 3, Cout = 2;
      Q in = random_q(tag, {KD, KH, KW, Cin, Cout}, rng, q ? 120 : 0, q ? 0.05f : 1);
      // F = 1 with equal quantizations: a copy.
      const int32_t oo = F == 1 ? 120 : 100;
      const float os = F == 1 ? 0.05f : 0.07f;
      auto r = runner.run("Conv3D.weightsF2D@" + tag + "*2.fi",
                          {operand(in), konst("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{int32_t(F)}))},
                          result(tag, {KD / F, KH, KW, Cin * F, Cout}, q ? oo : 0, q ? os : 1));
      ASSERT_EQ(r.status, 0);
      const auto got = codes_of(tag, r.elements);
      const uint32_t kd2 = KD / F;
      for (uint32_t d = 0; d < KD; ++d)
        for (uint32_t h = 0; h < KH; ++h)
          for (uint32_t w = 0; w < KW; ++w)
            for (uint32_t c = 0; c < Cin; ++c)
              for (uint32_t k = 0; k < Cout; ++k) {
                const uint32_t v = in.codes[(((size_t(d) * KH + h) * KW + w) * Cin + c) * Cout + k];
                // With F 2 and KD 4, frame 3 goes to depth 3 % 2 = 1 and to channel block 3 / 2 =
                // 1, that is output channels 3 to 5.
                const size_t to = (((size_t(d % kd2) * KH + h) * KW + w) * (Cin * F) + (d / kd2) * Cin + c) * Cout + k;
                const uint32_t want = q ? store("f5B", oo, os, real(in, v)) : v;
                ASSERT_EQ(got[to], want);
                if (q && F == 1) {
                  ASSERT_EQ(got[to], v);
                }
              }
    }
  }
}

// The input is {4, 2, 3, 3, 2}, so factor 2 calls for {2, 2, 3, 6, 2}. The first four cases change
// one output dimension, the last two keep the shape and change the factor.
TEST(Conv3dWeightsF2D, EachShapeCheckHasItsLineAndAZeroFactorIsRefused) {
  OpRunner runner;
  const OpTensor in = konst("f5B", {4, 2, 3, 3, 2});
  auto fac = [](int32_t f) { return konst("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{f})); };
  struct C {
    std::vector<uint32_t> out;
    int32_t F;
    char const* line;
  };
  for (C const& c : {C{{2, 3, 3, 6, 2}, 2, "conv3d:182::ERROR:Expected matching in and out height\n"},
                     C{{2, 2, 4, 6, 2}, 2, "conv3d:185::ERROR:Expected matching in and out width\n"},
                     C{{3, 2, 3, 6, 2}, 2, "conv3d:188::ERROR:Expected spatial depth to be 2 got 3\n"},
                     C{{2, 2, 3, 5, 2}, 2, "conv3d:191::ERROR:Expected out depth to be 6 got 5\n"},
                     C{{2, 2, 3, 6, 2}, 0, "frame factor 0"},
                     C{{2, 2, 3, 6, 2}, -2, "frame factor -2"}}) {
    SCOPED_TRACE(c.line);
    zp_test::LogCapture log(0);
    // Only the low byte of the status is compared. The runner gives no view of the output here, so
    // the direct call below checks that nothing is written.
    EXPECT_EQ(low_byte(runner.run("Conv3D.weightsF2D@f5B*2.fi", {in, fac(c.F)}, result("f5B", c.out)).status), 255u);
    EXPECT_TRUE(log.contains(c.line));
  }
  Tensors ts;
  auto& o = ts.make<QuantUint8Tensor_5D>({2, 2, 3, 6, 2});
  auto& i = ts.make<QuantUint8Tensor_5D>({4, 2, 3, 3, 2});
  auto& f0 = ts.make<Int32Tensor>({1, 1, 1, 1});
  at(f0, 0, 0, 0, 0) = 0;
  EXPECT_EQ(frame_to_depth_weights_impl(o, i, f0), 255);
  EXPECT_TRUE(untouched(o));
}

}  // namespace
}  // namespace conv3d_test
}  // namespace ops_int_test
