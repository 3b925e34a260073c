// Reference depthwise convolutions: the registered signatures, bit-exact
// results against the scalar model (same and valid placement, multipliers,
// flat, crouton with pads, generic), the edge cases, silence in the log, and
// the refusals that leave the output alone.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ops/conv/dwconv.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/conv/conv_model.h"
#include "tests/ops/common/conv_test_support.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace dwconv_ref_test {
namespace {

using namespace conv_model;

// Both maps are compared whole, so a signature missing from the registration fails just as an
// extra one or a changed code does. The forms without a bias operand share one code and the Layer
// forms share another. Adding or renaming a registration means changing this list, and the case
// table below as well, which has at least one row for each signature here.
TEST(DwConvRefSignatures, TheRegisteredSignaturesAndSizeCodesAreTheDerivedOnes) {
  std::map<std::string, uint32_t> got = registered("conv/dwconv.cpp");
  std::map<std::string, uint32_t> want;
  for (auto s : {"DepthwiseConv2d_valid@t*5", "DepthwiseConv2d_valid@ff*3.t*2", "DepthwiseConv2d_valid@cB*2.fB.t*2",
                 "DepthwiseConv2d_valid@cH*2.fB.t*2"})
    want[s] = 0x72;
  for (auto s : {"DepthwiseConvLayer_same@t*6", "DepthwiseConvLayer_valid@t*6", "DepthwiseConvLayer_same@ff*3.t*3",
                 "DepthwiseConvLayer_valid@ff*3.t*3", "DepthwiseConvLayer_same@fB*3.t*3",
                 "DepthwiseConvLayer_valid@fB*3.t*3", "DepthwiseConvLayer_valid@cB*2.fB.t*3",
                 "DepthwiseConvLayer_valid@cH*2.fB.t*3", "DepthwiseConvLayer_valid_relu@t*6",
                 "DepthwiseConvLayer_valid_relu6@t*6", "DepthwiseConvLayer_valid_relu@ff*3.t*3",
                 "DepthwiseConvLayer_valid_relu6@ff*3.t*3"})
    want[s] = 0x82;
  EXPECT_EQ(got, want);
}

// One run. The output extents are written out by hand so that they check the placement: valid
// gives (H - KH) / SH + 1, for example (8 - 3) / 2 + 1 = 3, and same gives H / SH rounded up, for
// example 7 / 2 to 4. The output depth is not stored, because it follows as D * M.
struct Case {
  std::string sig, io, filt;
  uint32_t B, H, W, D, KH, KW, M, SH, SW, OH, OW;
  // Filled only in the rows whose input tag is cB or cH; the others leave it empty.
  std::vector<uint32_t> pad;
  Act act = Act::nop;
};

struct Quant {
  int32_t off;
  float step;
};
// Offset and step for an operand, where `which` is 0 for the input, 1 for the filter and 2 for the
// output. The 16-bit kind gives filter and output the same pair, and float tags get the identity
// pair 0 and 1.
Quant quant_of(std::string const& tag, unsigned which) {
  if (kind(tag) == 'B') return which == 0 ? Quant{120, 0.04f} : which == 1 ? Quant{127, 0.03f} : Quant{100, 0.11f};
  if (kind(tag) == 'H') return which == 0 ? Quant{32000, 0.0005f} : Quant{30000, 0.002f};
  return {0, 1.0f};
}

TEST(DwConvRef, EveryInstanceEqualsTheModelBitForBit) {
  OpRunner runner;
  // One generator with a fixed seed feeds every row in turn, so inserting or reordering rows
  // changes the data that later rows see.
  std::mt19937 rng(0x16109);
  const std::vector<Case> cases = {
      {"DepthwiseConv2d_valid@t*5", "fB", "fB", 2, 7, 6, 5, 3, 3, 1, 1, 1, 5, 4, {}},
      {"DepthwiseConv2d_valid@ff*3.t*2", "ff", "ff", 1, 8, 9, 3, 3, 2, 2, 2, 3, 3, 3, {}},
      {"DepthwiseConv2d_valid@cB*2.fB.t*2", "cB", "fB", 1, 9, 10, 35, 3, 3, 1, 2, 2, 4, 4, {0, 1, 2, 0}},
      {"DepthwiseConv2d_valid@cH*2.fB.t*2", "cH", "fB", 1, 6, 7, 4, 3, 3, 2, 1, 1, 4, 5, {0, 2, 1, 0}},
      {"DepthwiseConvLayer_same@t*6", "ff", "ff", 1, 6, 6, 3, 4, 4, 1, 1, 1, 6, 6, {}},
      {"DepthwiseConvLayer_same@t*6", "cB", "fB", 1, 7, 7, 4, 3, 3, 2, 2, 2, 4, 4, {0, 1, 1, 0}},
      {"DepthwiseConvLayer_valid@t*6", "fH", "fH", 1, 6, 5, 3, 2, 2, 1, 1, 1, 5, 4, {}},
      {"DepthwiseConvLayer_same@ff*3.t*3", "ff", "ff", 2, 5, 7, 3, 2, 2, 1, 1, 1, 5, 7, {}},
      {"DepthwiseConvLayer_valid@ff*3.t*3", "ff", "ff", 1, 7, 7, 4, 3, 3, 3, 2, 2, 3, 3, {}},
      {"DepthwiseConvLayer_same@fB*3.t*3", "fB", "fB", 1, 7, 6, 5, 5, 5, 1, 1, 1, 7, 6, {}},
      {"DepthwiseConvLayer_valid@fB*3.t*3", "fB", "fB", 1, 7, 6, 5, 3, 3, 2, 1, 1, 5, 4, {}},
      {"DepthwiseConvLayer_valid@cB*2.fB.t*3", "cB", "fB", 1, 10, 11, 40, 3, 3, 1, 1, 1, 8, 9, {0, 3, 2, 0}},
      {"DepthwiseConvLayer_valid@cH*2.fB.t*3", "cH", "fB", 1, 6, 7, 33, 3, 3, 1, 1, 2, 4, 3, {0, 1, 0, 0}},
      {"DepthwiseConvLayer_valid_relu@t*6", "fB", "fB", 1, 6, 6, 3, 3, 3, 1, 1, 1, 4, 4, {}, Act::relu},
      {"DepthwiseConvLayer_valid_relu6@t*6", "ff", "ff", 1, 6, 6, 3, 3, 3, 1, 1, 1, 4, 4, {}, Act::relu6},
      {"DepthwiseConvLayer_valid_relu@ff*3.t*3", "ff", "ff", 1, 6, 6, 3, 3, 3, 2, 1, 1, 4, 4, {}, Act::relu},
      {"DepthwiseConvLayer_valid_relu6@ff*3.t*3", "ff", "ff", 1, 6, 6, 3, 3, 3, 1, 1, 1, 4, 4, {}, Act::relu6},
  };
  // Opened before the loop so that the check after it covers the runs of all rows.
  zp_test::LogCapture log(20);
  for (Case const& c : cases) {
    // The tag is part of the trace because DepthwiseConvLayer_same@t*6 appears twice, once with
    // float and once with crouton input.
    SCOPED_TRACE(c.sig + " " + c.io);
    const Quant qi = quant_of(c.io, 0), qf = quant_of(c.filt, 1), qo = quant_of(c.io, 2);
    Q in = random_q(c.io, {c.B, c.H, c.W, c.D}, rng, qi.off, qi.step);
    // The pads must be set before operand(in) builds the tensor; the model then reads the same
    // padded description.
    in.pad = c.pad;
    Q f = random_q(c.filt, {c.KH, c.KW, c.D, c.M}, rng, qf.off, qf.step);
    const uint32_t K = c.D * c.M;
    std::vector<float> bias(K), scale(K);
    for (uint32_t k = 0; k < K; ++k) {
      // Multiples of 1/8 from -12.5 to 12.5, which float holds exactly.
      bias[k] = float(int(rng() % 201) - 100) / 8.0f;
      // Output channel 1 gets a negative scale and channel 2 a zero one. The smallest K in the
      // table is 3, so every row meets both; the other channels range from 0.25 to 2.21875.
      scale[k] = k == 1 ? -1.0f : k == 2 ? 0.0f : 0.25f + float(rng() % 64) / 32.0f;  // used as given
    }
    const bool layer = c.sig.find("Layer") != std::string::npos;
    // The strides travel as the extents of the s4 operand, which is given no data.
    std::vector<OpTensor> ops = {operand(in), operand(f), konst("s4", {1, c.SH, c.SW, 1})};
    // Operand order matters: the bias sits between the strides and the scale, and the plain forms
    // have no such slot.
    if (layer) ops.push_back(floats(bias));
    ops.push_back(floats(scale));
    auto r = runner.run(c.sig, ops, result(c.io, {c.B, c.OH, c.OW, K}, qo.off, qo.step));
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    const bool same = c.sig.find("_same") != std::string::npos;
    // The model's real results go through the output's own offset and step, so the comparison is
    // between stored codes and needs no tolerance.
    EXPECT_EQ(codes_of(c.io, r.elements),
              stored(c.io, qo.off, qo.step,
                     dwconv(in, f, layer ? bias : std::vector<float>{}, scale, {c.B, c.OH, c.OW, K, c.SH, c.SW}, same,
                            c.act)));
  }
  EXPECT_FALSE(log.contains("dwconv"));  // the depthwise references log nothing
}

TEST(DwConvRef, SamePlacementOffsetsAndTheEdgeCases) {
  OpRunner runner;
  // A 4x4 filter of ones over an input of ones at stride 1: output (0, 0)
  // covers rows and columns -1..2, so nine taps; a 3x3 gives top 1 (four
  // taps at the corner), a 2x2 top 0 (four taps).
  for (auto [k, want] : {std::pair{4u, 9.0f}, {3u, 4.0f}, {2u, 4.0f}}) {
    // With bias 0 and scale 1 the output is simply the number of taps that land inside the input.
    // For the 4x4 filter, a top offset of 2 instead of 1 would give 2 x 2 = 4 rather than 3 x 3 =
    // 9.
    std::vector<float> ones(36, 1.0f), fones(k * k, 1.0f);
    auto r = runner.run("DepthwiseConvLayer_same@ff*3.t*3",
                        {konst("ff", {1, 6, 6, 1}, bytes_of(ones)), konst("ff", {k, k, 1, 1}, bytes_of(fones)),
                         konst("s4", {1, 1, 1, 1}), floats({0}), floats({1})},
                        result("ff", {1, 6, 6, 1}));
    ASSERT_EQ(r.status, 0);
    float got;
    std::memcpy(&got, r.elements.data(), 4);
    EXPECT_EQ(got, want) << k;
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct E {
    char const* what;
    std::string sig, tag;
    float bias, scale;
    // For ff the bit pattern of the expected float, for fB the expected byte code.
    uint32_t want;
  };
  // Comparing bits tells -0 from +0, which a float comparison treats as equal; the relu case
  // depends on it, since (2 - 2) * -0 is -0 before the activation.
  auto fb = [](float f) {
    uint32_t c;
    std::memcpy(&c, &f, 4);
    return c;
  };
  // Input 1 x 1 x 1 x 1 of real 2, filter real 1.
  for (E const& e : {E{"scale 0 gives 0", "DepthwiseConvLayer_valid@ff*3.t*3", "ff", 1, 0, fb(0.0f)},
                     E{"scale -1 negates", "DepthwiseConvLayer_valid@ff*3.t*3", "ff", 1, -1, fb(-3.0f)},
                     E{"relu of -0 is +0", "DepthwiseConvLayer_valid_relu@ff*3.t*3", "ff", -2, -0.0f, fb(0.0f)},
                     E{"relu6 of 7 is 6", "DepthwiseConvLayer_valid_relu6@ff*3.t*3", "ff", 5, 1, fb(6.0f)},
                     E{"relu6 of NaN is 0", "DepthwiseConvLayer_valid_relu6@ff*3.t*3", "ff", 5, nan, fb(0.0f)},
                     E{"tie 2.5 to 2", "DepthwiseConvLayer_valid@fB*3.t*3", "fB", 0.5f, 1, 2},
                     E{"tie 3.5 to 4", "DepthwiseConvLayer_valid@fB*3.t*3", "fB", 1.5f, 1, 4},
                     E{"negative stores 0", "DepthwiseConvLayer_valid@fB*3.t*3", "fB", -9, 1, 0},
                     E{"above stores 255", "DepthwiseConvLayer_valid@fB*3.t*3", "fB", 900, 1, 255},
                     E{"NaN scale stores 0", "DepthwiseConvLayer_valid@fB*3.t*3", "fB", 1, nan, 0}}) {
    SCOPED_TRACE(e.what);
    const bool q = e.tag == "fB";
    // Code 12 with offset 10 and step 1 is real 2, and the filter's 11 is real 1. The result is (2
    // * 1 + bias) * scale, so bias 0.5 gives the tie 2.5, and bias 5 gives the 7 that relu6 cuts
    // to 6.
    auto in = q ? konst("fB", {1, 1, 1, 1}, {12}, 10, 1.0f) : konst("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{2}));
    auto f = q ? konst("fB", {1, 1, 1, 1}, {11}, 10, 1.0f) : konst("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{1}));
    auto r = runner.run(e.sig, {in, f, konst("s4", {1, 1, 1, 1}), floats({e.bias}), floats({e.scale})},
                        result(e.tag, {1, 1, 1, 1}, 0, 1.0f));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(codes_of(e.tag, r.elements).at(0), e.want);
  }
  // The plain form starts each sum at 0.
  auto r = runner.run("DepthwiseConv2d_valid@ff*3.t*2",
                      {konst("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{2})),
                       konst("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{3})), konst("s4", {1, 1, 1, 1}),
                       floats({0.5f})},
                      result("ff", {1, 1, 1, 1}));
  ASSERT_EQ(r.status, 0);
  // 2 * 3 * 0.5 = 3; any other starting value for the sum would show here.
  EXPECT_EQ(codes_of("ff", r.elements).at(0), fb(3.0f));
}

TEST(DwConvRefRefusals, ExtentsOutsideTheOperandsAreRefusedWithTheOutputUntouched) {
  using PF = PlainFloatTensor;
  constexpr auto nop = &trisk::dwconv_ref::nop<float>;
  Tensors ts;
  // Fits the accepted call exactly: 5 - 3 + 1 = 3 rows and columns, and 2 channels times
  // multiplier 2 = 4.
  auto& out = ts.make<PF>({1, 3, 3, 4});
  auto& in2 = ts.make<PF>({1, 5, 5, 2});
  auto& in3 = ts.make<PF>({1, 5, 5, 3});  // 3 x 2 channels do not fit 4
  auto& b0 = ts.make<PF>({0, 5, 5, 2});   // no batch
  auto& f2 = ts.make<PF>({3, 3, 2, 2});
  // One input channel where in2 has two.
  auto& f_narrow = ts.make<PF>({3, 3, 1, 2});
  auto& st = ts.make<PF>({1, 1, 1, 1});
  auto& ch4 = ts.make<PF>({1, 1, 1, 4});
  auto& ch3 = ts.make<PF>({1, 1, 1, 3});
  // The output is left out on purpose, since untouched(out) must find it as it was made; b0 has no
  // elements to clear.
  for (auto* t : {&in2, &in3, &f2, &f_narrow, &st, &ch4, &ch3}) std::memset(t->raw_data(), 0, t->total_storage_bytes());
  zp_test::LogCapture log(0);
  // Each refused call departs from the accepted one at the end in a single operand, so the 255 can
  // be traced to that operand: input depth, batch, filter depth, bias length, and for the plain
  // form scale length.
  EXPECT_EQ((dwconv_layer_impl<false, PF, nop, PF>(out, in3, f2, st, ch4, ch4)), 255);
  EXPECT_EQ((dwconv_layer_impl<false, PF, nop, PF>(out, b0, f2, st, ch4, ch4)), 255);
  EXPECT_EQ((dwconv_layer_impl<false, PF, nop, PF>(out, in2, f_narrow, st, ch4, ch4)), 255);
  EXPECT_EQ((dwconv_layer_impl<false, PF, nop, PF>(out, in2, f2, st, ch3, ch4)), 255);
  EXPECT_EQ((dwconv_impl<false, PF, PF>(out, in2, f2, st, ch3)), 255);
  // Has to come before the last call, which succeeds and may write to out.
  EXPECT_TRUE(untouched(out));
  EXPECT_TRUE(log.contains("dwconv:0::ERROR:"));
  // The same operands with nothing out of place return 0, which shows that the refusals above come
  // from the extents and not from the setup.
  EXPECT_EQ((dwconv_layer_impl<false, PF, nop, PF>(out, in2, f2, st, ch4, ch4)), 0);
}

}  // namespace
}  // namespace dwconv_ref_test
}  // namespace ops_int_test
