// Reference 2-D convolutions: the registered signatures, bit-exact results
// against the scalar model over flat and crouton layouts (pads too), the
// generic and concrete instances alike, the warning lines, the edge cases of
// the arithmetic, the dilated and packed stride-2 forms, and the refusals
// that leave the output alone.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ops/conv/conv.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/conv/conv_model.h"
#include "tests/ops/common/conv_test_support.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace conv_ref_test {
namespace {

using namespace conv_model;

// Whole maps are compared, so an unlisted registration fails just as an absent one does. The size
// codes in this table follow 16 * (n + 2) + 2 for n operands, output included: t*5 gives 0x72,
// while t*8 and ff*3.t*5, both eight, give 0xA2.
TEST(ConvRefSignatures, TheRegisteredSignaturesAndSizeCodesAreTheDerivedOnes) {
  std::map<std::string, uint32_t> want;
  for (auto s : {"Conv2d_valid@t*5", "Conv2d_valid@ff*3.t*2", "Conv2d_valid@cB*2.fB.t*2", "Conv2d_valid@cH*2.fB.t*2",
                 "Conv2d_valid@Ff*3.t*2", "Conv2d_valid@CB*2.FB.t*2", "Conv2d_valid@CH*2.FB.t*2"})
    want[s] = 0x72;
  for (auto s : {"ConvLayer@t*8", "ConvLayer@ff*3.t*5", "ConvLayer@ce*3.t*5", "ConvLayer@fB*3.t*5",
                 "ConvLayer@fH*2.fB.t*5", "ConvLayer@fH*3.t*5", "ConvLayer@cB*2.fB.t*5", "ConvLayer@ce*2.fe.t*5",
                 "ConvLayer_valid_relu@t*8", "ConvLayer_valid_relu6@t*8", "ConvLayer_valid_relu@ff*3.t*5",
                 "ConvLayer_valid_relu6@ff*3.t*5"})
    want[s] = 0xA2;
  for (auto s : {"ConvLayer_valid.dilated@t*7", "ConvLayer_valid.dilated@ff*3.t*4", "ConvLayer_valid.dilated@fB*3.t*4",
                 "ConvLayer_valid.dilated@fH*2.fB.t*4", "ConvLayer_valid.dilated@cB*3.t*4",
                 "ConvLayer_valid.dilated@cB*2.fB.t*4", "ConvLayer_valid.dilated@fe*3.t*4",
                 "ConvLayer_valid.dilated@ce*3.t*4"})
    want[s] = 0x92;
  for (auto s : {"ConvLayer_stride2@t*6", "ConvLayer_stride2@ff*3.t*3", "ConvLayer_stride2@fB*3.t*3",
                 "ConvLayer_stride2@fH*2.fB.t*3", "ConvLayer_stride2@cB*2.fB.t*3"})
    want[s] = 0x82;
  // One generic and seven concrete instances of the packing. The tile flag is a fourth operand,
  // which moves the code from 0x52 to 0x62.
  for (std::string t : {"t", "ff", "fe", "fB", "fH", "cB", "cH", "ce"}) {
    want["ConvLayer_SpaceToDepth_stride2@" + t + "*2.s4"] = 0x52;
    want["ConvLayer_SpaceToDepth_stride2@" + t + "*2.s4.t"] = 0x62;
  }
  want["SlicingWeights@t*3"] = 0x52;
  want["ConvLayer.bcast_replicate@t*2"] = 0x42;
  EXPECT_EQ(registered("conv/conv.cpp"), want);
}

// ---- bit-exact against the model ----

struct Case {
  // The text after @ also decides which operands the test appends, so it has to be a registered
  // signature spelled exactly.
  std::string sig;   // op signature
  std::string io;    // output and input tag
  std::string filt;  // filter tag
  // ID is the input's depth and also the filter's third size; OD is the filter's fourth. OH and OW
  // are given and not derived, so a case can ask for more output than there are windows that fit.
  uint32_t B, IH, IW, ID, FH, FW, OD, SH, SW, OH, OW;
  std::vector<uint32_t> pad;  // input pads (crouton)
  // Has to agree with the name in sig: the op's activation follows from its signature, the model's
  // from this field.
  Act act = Act::nop;
};

// Offset and step of a quantized tensor; a code stands for the real value (code - off) * step.
struct Quant {
  int32_t off;
  float step;
};
// which is 0 for the input, 1 for the filter and 2 for the output. The output step is the coarsest
// of the three, as a sum of products spans a wider range than its factors. Tags of other kinds get
// offset 0 and step 1, which leaves values as they are.
Quant quant_of(std::string const& tag, unsigned which) {
  if (kind(tag) == 'B') return which == 0 ? Quant{117, 0.043f} : which == 1 ? Quant{131, 0.021f} : Quant{90, 0.37f};
  if (kind(tag) == 'H') return which == 0 ? Quant{30011, 0.0007f} : which == 1 ? Quant{33000, 0.0003f} : Quant{27000, 0.006f};
  return {0, 1.0f};
}

// True for the signatures that take a bias operand. The search is anchored at position 0, so it is
// a prefix test.
bool layer(std::string const& sig) { return sig.rfind("Conv2d_valid", 0) != 0; }

TEST(ConvRef, EveryInstanceEqualsTheModelBitForBit) {
  OpRunner runner;
  // One generator feeds the cases in turn, so adding or moving a case changes the data of those
  // after it. The expected codes are computed from the same data and need no update.
  std::mt19937 rng(0x16101);
  // The numbers are batch, input height, width and depth, filter height and width, output depth,
  // strides, output height and width. The first case has (7 - 3) / 1 + 1 = 5 rows and (6 - 3) / 1
  // + 1 = 4 columns. In the 6 x 6 case with a 3 x 3 filter and stride 2, two rows of windows fit
  // but four are asked for: the third starts at row 4 and loses one row of taps, the fourth starts
  // at row 6 and has none inside.
  const std::vector<Case> cases = {
      {"Conv2d_valid@t*5", "fB", "fB", 2, 7, 6, 5, 3, 3, 4, 1, 1, 5, 4, {}},
      {"Conv2d_valid@ff*3.t*2", "ff", "ff", 1, 8, 9, 3, 3, 2, 5, 2, 3, 4, 3, {}},
      {"Conv2d_valid@cB*2.fB.t*2", "cB", "fB", 1, 9, 10, 35, 3, 3, 33, 2, 2, 4, 5, {0, 1, 2, 0}},
      {"Conv2d_valid@cH*2.fB.t*2", "cH", "fB", 2, 6, 5, 4, 2, 3, 6, 1, 1, 6, 4, {0, 2, 1, 0}},
      {"Conv2d_valid@Ff*3.t*2", "Ff", "Ff", 1, 5, 5, 2, 2, 2, 3, 1, 1, 4, 4, {}},
      {"Conv2d_valid@CB*2.FB.t*2", "CB", "FB", 1, 6, 7, 3, 3, 3, 4, 1, 1, 4, 5, {}},
      {"Conv2d_valid@CH*2.FB.t*2", "CH", "FB", 1, 6, 7, 3, 3, 3, 4, 1, 2, 4, 3, {}},
      // Partial windows at the bottom and right edges: OH, OW beyond the valid range.
      {"ConvLayer@t*8", "cB", "fB", 1, 6, 6, 4, 3, 3, 5, 2, 2, 4, 4, {0, 1, 1, 0}},
      {"ConvLayer@t*8", "ff", "ff", 2, 5, 6, 3, 2, 3, 4, 1, 2, 4, 3, {}},
      {"ConvLayer@t*8", "ce", "ce", 1, 5, 6, 3, 2, 3, 4, 1, 2, 4, 3, {}},
      {"ConvLayer@ff*3.t*5", "ff", "ff", 2, 6, 7, 4, 3, 3, 5, 1, 1, 5, 6, {}},
      {"ConvLayer@ce*3.t*5", "ce", "ce", 1, 9, 5, 34, 3, 2, 3, 1, 1, 7, 4, {0, 1, 0, 0}},
      {"ConvLayer@fB*3.t*5", "fB", "fB", 1, 7, 7, 6, 3, 3, 7, 2, 2, 3, 3, {}},
      {"ConvLayer@fH*2.fB.t*5", "fH", "fB", 1, 6, 6, 5, 2, 2, 4, 1, 1, 6, 6, {}},
      {"ConvLayer@fH*3.t*5", "fH", "fH", 2, 5, 4, 3, 3, 1, 3, 1, 1, 3, 4, {}},
      {"ConvLayer@cB*2.fB.t*5", "cB", "fB", 1, 10, 11, 40, 3, 3, 36, 1, 1, 8, 9, {0, 3, 2, 0}},
      {"ConvLayer@ce*2.fe.t*5", "ce", "fe", 1, 6, 7, 3, 3, 3, 4, 1, 1, 4, 5, {0, 2, 2, 0}},
      {"ConvLayer_valid_relu@t*8", "fB", "fB", 1, 6, 6, 3, 3, 3, 4, 1, 1, 4, 4, {}, Act::relu},
      {"ConvLayer_valid_relu6@t*8", "ff", "ff", 1, 6, 6, 3, 3, 3, 4, 1, 1, 4, 4, {}, Act::relu6},
      {"ConvLayer_valid_relu@ff*3.t*5", "ff", "ff", 1, 6, 6, 3, 3, 3, 4, 1, 1, 4, 4, {}, Act::relu},
      {"ConvLayer_valid_relu6@ff*3.t*5", "ff", "ff", 1, 6, 6, 3, 3, 3, 4, 1, 1, 4, 4, {}, Act::relu6},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.sig + " " + c.io);
    const Quant qi = quant_of(c.io, 0), qf = quant_of(c.filt, 1), qo = quant_of(c.io, 2);
    Q in = random_q(c.io, {c.B, c.IH, c.IW, c.ID}, rng, qi.off, qi.step);
    in.pad = c.pad;
    Q f = random_q(c.filt, {c.FH, c.FW, c.ID, c.OD}, rng, qf.off, qf.step);
    std::vector<float> bias(c.OD), scale(c.OD);
    for (uint32_t k = 0; k < c.OD; ++k) {
      bias[k] = float(int(rng() % 201) - 100) / 8.0f;
      // Channel 1 has a scale that the op replaces by 1, which the edge cases below pin down. The
      // other scales run from 0.25 to 2.21875 in steps of 1/32 and are exact in float, like the
      // biases in steps of 1/8.
      scale[k] = k == 1 ? -2.0f : 0.25f + float(rng() % 64) / 32.0f;  // one at or below 0
    }
    // Operands go by position: input, filter, stride, bias where there is one, scale, then the two
    // scalars. The strides are the middle sizes of the s4 shape.
    std::vector<OpTensor> ops = {operand(in), operand(f), konst("s4", {1, c.SH, c.SW, 1})};
    if (layer(c.sig)) ops.push_back(floats(bias));
    ops.push_back(floats(scale));
    // The dot matters: Conv2d_valid@t*5 contains @t*5 but not .t*5, so it does not get the two
    // extra scalars, which belong to the eight-operand ConvLayer forms.
    if (c.sig.find("@t*8") != std::string::npos || c.sig.find(".t*5") != std::string::npos) {
      ops.push_back(nf(0));
      ops.push_back(nf(0));
    }
    auto r = runner.run(c.sig, ops, result(c.io, {c.B, c.OH, c.OW, c.OD}, qo.off, qo.step));
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    // An empty bias vector tells the model that the op has none. stored turns the model's results
    // into codes with the output's offset and step, so the comparison needs no tolerance.
    const auto want =
        stored(c.io, qo.off, qo.step,
               conv(in, f, layer(c.sig) ? bias : std::vector<float>{}, scale,
                    {c.B, c.OH, c.OW, c.OD, c.SH, c.SW}, c.act));
    EXPECT_EQ(codes_of(c.io, r.elements), want);
  }
}

// The generic instance and the concrete one give the same codes.
TEST(ConvRef, GenericAndConcreteInstancesAgree) {
  OpRunner runner;
  std::mt19937 rng(7);
  for (std::string io : {"fB", "cB", "ff", "ce", "fH"}) {
    SCOPED_TRACE(io);
    // The concrete instances tried here for cB and fH take an fB filter; the other three take a
    // filter of the input's own type.
    const std::string ft = io == "cB" || io == "fH" ? "fB" : io;
    const Quant qi = quant_of(io, 0), qf = quant_of(ft, 1), qo = quant_of(io, 2);
    Q in = random_q(io, {1, 7, 6, 5}, rng, qi.off, qi.step);
    Q f = random_q(ft, {3, 2, 5, 4}, rng, qf.off, qf.step);
    // The last channel's scale of 0 brings the replacement by 1 into both instances. Input 7 x 6,
    // filter 3 x 2 and strides 1 and 2 give (7 - 3) / 1 + 1 = 5 rows and (6 - 2) / 2 + 1 = 3
    // columns.
    std::vector<OpTensor> ops = {operand(in), operand(f), konst("s4", {1, 1, 2, 1}), floats({1, -2, 3, 0.5f}),
                                 floats({0.5f, 1, 2, 0}), nf(0), nf(0)};
    // fB becomes fB*3.t*5 and cB becomes cB*2.fB.t*5.
    const std::string concrete = io + (ft == io ? "*3" : "*2." + ft) + ".t*5";
    auto a = runner.run("ConvLayer@t*8", ops, result(io, {1, 5, 3, 4}, qo.off, qo.step));
    auto b = runner.run("ConvLayer@" + concrete, ops, result(io, {1, 5, 3, 4}, qo.off, qo.step));
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(b.status, 0) << concrete;
    EXPECT_EQ(a.elements, b.elements);
  }
}

// ---- the warning lines ----

TEST(ConvRef, WarningsOnlyAboveLevelZeroWithTheInstanceText) {
  OpRunner runner;
  // Height and width differ in the input, the filter and the stride, so a swapped pair would show
  // in the logged text. The output is (4 - 3) / 1 + 1 = 2 by (5 - 2) / 2 + 1 = 2.
  std::vector<OpTensor> ops = {konst("ff", {1, 4, 5, 2}), konst("ff", {3, 2, 2, 1}), konst("s4", {1, 1, 2, 1}),
                               floats({1})};
  {
    zp_test::LogCapture log(0);
    ASSERT_EQ(runner.run("Conv2d_valid@t*5", ops, result("ff", {1, 2, 2, 1})).status, 0);
    EXPECT_FALSE(log.contains("WARNING"));
  }
  zp_test::LogCapture log(1);
  ASSERT_EQ(runner.run("Conv2d_valid@t*5", ops, result("ff", {1, 2, 2, 1})).status, 0);
  // The generic instance prints Tensor for its types and the concrete one below prints
  // ConcreteTensor, so the line tells which of them ran.
  EXPECT_TRUE(log.contains(
      "conv:71:WARNING:Conv2d_valid using reference code! in(h x w x d)=4x5x2 filt(h x w)=3x2 stride(h x w)=1x2, "
      "(int conv_impl(Ttype &, const Ttype &, const filt_Ttype &, const Tensor &, const Tensor &) [same_shape = "
      "false, Ttype = Tensor, filt_Ttype = Tensor])\n"));
  // Emptied between runs so that a match cannot come from an earlier run's line.
  log.clear();
  std::vector<OpTensor> vops = {konst("Ff", {1, 4, 5, 2}), konst("Ff", {3, 2, 2, 1}), konst("s4", {1, 1, 2, 1}),
                                floats({1})};
  ASSERT_EQ(runner.run("Conv2d_valid@Ff*3.t*2", vops, result("Ff", {1, 2, 2, 1})).status, 0);
  EXPECT_TRUE(log.contains("(int conv_impl(Ttype &, const Ttype &, const filt_Ttype &, const Tensor &, const Tensor "
                           "&) [same_shape = false, Ttype = ConcreteTensor<Tdefs::PlainFloat>, filt_Ttype = "
                           "ConcreteTensor<Tdefs::PlainFloat>])\n"));
  log.clear();
  std::vector<OpTensor> lops = {konst("ff", {1, 4, 5, 2}), konst("ff", {3, 2, 2, 1}), konst("s4", {1, 1, 2, 1}),
                                floats({0}), floats({1}), nf(0), nf(0)};
  ASSERT_EQ(runner.run("ConvLayer_valid_relu6@t*8", lops, result("ff", {1, 2, 2, 1})).status, 0);
  // The activation is part of the text, which ties the relu6 signature to the relu6 function.
  EXPECT_TRUE(log.contains(
      "conv:169:WARNING:ConvLayer using reference code! in(h x w x d)=4x5x2 filt(h x w)=3x2 stride(h x w)=1x2 "
      "adj=0,0, (int conv_layer_impl(Ttype &, const Ttype &, const filt_Ttype &, const Tensor &, const Tensor &, "
      "const Tensor &, const Tensor &, const Tensor &) [same_shape = false, Ttype = Tensor, activation = &relu6, "
      "filt_Ttype = Tensor])\n"));
  log.clear();
  // Batch 0: the warning line alone.
  ASSERT_EQ(runner.run("ConvLayer@t*8", lops, result("ff", {0, 2, 2, 1})).status, 0);
  // An output without elements counts as success, and the line is logged although there is no
  // pixel to compute.
  EXPECT_TRUE(log.contains("conv:169:WARNING:ConvLayer using reference code!"));
}

// ---- the arithmetic's edge cases ----

struct Edge {
  char const* what;
  std::string sig;
  std::string tag;
  int32_t off;
  float step;
  std::vector<float> x;  // input (1, 1, 1, 1), float or real for quantized tags (code = x)
  float w;               // filter (1, 1, 1, 1)
  float bias, scale;
  // The stored code: the bit pattern for a float output, the integer for a quantized one.
  uint32_t want;
};

TEST(ConvRef, TheEdgeCasesOfTheArithmetic) {
  OpRunner runner;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Bit patterns tell +0 from -0 and let a NaN equal itself, neither of which a float comparison
  // does.
  auto fbits = [](float f) {
    uint32_t c;
    std::memcpy(&c, &f, 4);
    return c;
  };
  // The result is (x * w + bias) * scale. The first row gives (0 * 1 + 10) * 0.5 = 5, the second
  // (3 * 2 + 1) * 1 = 7. In quantized rows x and w are codes: 12 and 11 with offset 10 stand for 2
  // and 1. Bias -50 leads to code -40, clamped to 0; bias 900 leads to 910, clamped to 255. A NaN
  // scale is not replaced by 1, unlike 0 and -3. Ties go to the even code.
  const std::vector<Edge> edges = {
      {"bias scaled by the channel scale", "ConvLayer@ff*3.t*5", "ff", 0, 1, {0}, 1, 10, 0.5f, fbits(5.0f)},
      {"scale 0 taken as 1", "ConvLayer@ff*3.t*5", "ff", 0, 1, {3}, 2, 1, 0.0f, fbits(7.0f)},
      {"scale -3 taken as 1", "ConvLayer@ff*3.t*5", "ff", 0, 1, {3}, 2, 1, -3.0f, fbits(7.0f)},
      {"NaN scale stays NaN", "ConvLayer@ff*3.t*5", "ff", 0, 1, {3}, 2, 1, nan, fbits(nan)},
      {"NaN scale stores 0 in u8", "ConvLayer@fB*3.t*5", "fB", 10, 1, {12}, 11, 1, nan, 0},
      {"zero stores the zero offset", "ConvLayer@fB*3.t*5", "fB", 10, 1, {10}, 11, 0, 1, 10},
      {"tie 2.5 to 2", "ConvLayer@ff*3.t*5", "fB", 0, 1, {0}, 0, 2.5f, 1, 2},
      {"tie 3.5 to 4", "ConvLayer@ff*3.t*5", "fB", 0, 1, {0}, 0, 3.5f, 1, 4},
      {"below the range stores 0", "ConvLayer@fB*3.t*5", "fB", 10, 1, {10}, 11, -50, 1, 0},
      {"above the range stores 255", "ConvLayer@fB*3.t*5", "fB", 10, 1, {10}, 11, 900, 1, 255},
      {"above the range stores 65535", "ConvLayer@fH*3.t*5", "fH", 10, 1, {10}, 11, 90000, 1, 65535},
      {"relu of -0 is +0", "ConvLayer_valid_relu@ff*3.t*5", "ff", 0, 1, {0}, 1, -0.0f, 1, fbits(0.0f)},
      {"relu of NaN is +0", "ConvLayer_valid_relu@ff*3.t*5", "ff", 0, 1, {0}, 1, 1, nan, fbits(0.0f)},
      {"relu6 of +inf is 6", "ConvLayer_valid_relu6@ff*3.t*5", "ff", 0, 1, {0}, 1, inf, 1, fbits(6.0f)},
  };
  for (Edge const& e : edges) {
    SCOPED_TRACE(e.what);
    // "tie" cases: float input, u8 output through the generic form.
    const bool mixed = e.sig.find("@ff") != std::string::npos && e.tag != "ff";
    // A float input lets the value before rounding be exactly 2.5 or 3.5, with the bias alone
    // supplying it.
    const std::string in_tag = mixed ? "ff" : e.tag;
    std::vector<uint8_t> x, w;
    if (in_tag == "ff") {
      x = bytes_of(e.x);
      w = bytes_of(std::vector<float>{e.w});
    } else {
      x = bytes(in_tag, {uint32_t(e.x[0])});
      w = bytes(in_tag, {uint32_t(e.w)});
    }
    std::vector<OpTensor> ops = {konst(in_tag, {1, 1, 1, 1}, x, e.off, e.step),
                                 konst(in_tag, {1, 1, 1, 1}, w, e.tag == "ff" ? 0 : 10, e.step),
                                 konst("s4", {1, 1, 1, 1}),
                                 floats({e.bias}),
                                 floats({e.scale}),
                                 nf(0),
                                 nf(0)};
    // The ff*3 signature in the tie rows requires a float output, so those rows run through the
    // generic instance instead.
    const std::string sig = mixed ? "ConvLayer@t*8" : e.sig;
    auto r = runner.run(sig, ops, result(e.tag, {1, 1, 1, 1}, e.off, e.step));
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(codes_of(e.tag, r.elements).at(0), e.want);
  }
}

// Stride 0 reads the window at the origin everywhere; a filter of height 0
// stores s * bias; a window wholly outside the input too.
TEST(ConvRef, StrideZeroEmptyFilterAndWindowsOutside) {
  OpRunner runner;
  std::mt19937 rng(3);
  Q in = random_q("ff", {1, 4, 4, 2}, rng);
  Q f = random_q("ff", {2, 2, 2, 1}, rng);
  auto r = runner.run("ConvLayer@ff*3.t*5",
                      {operand(in), operand(f), konst("s4", {1, 0, 0, 1}), floats({1}), floats({2}), nf(0), nf(0)},
                      result("ff", {1, 3, 3, 1}));
  ASSERT_EQ(r.status, 0);
  const auto v = codes_of("ff", r.elements);
  // With stride 0 each of the nine outputs comes from the same window, so they have to be
  // identical and not merely close.
  for (uint32_t x : v) EXPECT_EQ(x, v[0]);
  EXPECT_EQ(v, stored("ff", 0, 1, conv(in, f, {1}, {2}, {1, 3, 3, 1, 0, 0})));
  Q empty{"ff", {0, 3, 2, 1}, 0, 1, {}};
  // No filter rows means no products, and the sum stays 0: 0.5 * (0 + 10) = 5.0. An empty filter
  // is accepted, not refused.
  r = runner.run("ConvLayer@ff*3.t*5",
                 {operand(in), konst("ff", {0, 3, 2, 1}), konst("s4", {1, 1, 1, 1}), floats({10}), floats({0.5f}),
                  nf(0), nf(0)},
                 result("ff", {1, 2, 2, 1}));
  ASSERT_EQ(r.status, 0);
  for (uint32_t x : codes_of("ff", r.elements)) EXPECT_EQ(x, 0x40A00000u);  // 5.0
  // Stride 9: every window but the first lies outside the input.
  r = runner.run("Conv2d_valid@ff*3.t*2", {operand(in), operand(f), konst("s4", {1, 9, 9, 1}), floats({1})},
                 result("ff", {1, 2, 2, 1}));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(codes_of("ff", r.elements), stored("ff", 0, 1, conv(in, f, {}, {1}, {1, 2, 2, 1, 9, 9})));
  // The input is 4 x 4 and the last window starts at (9, 9). With no taps and no bias the result
  // has to be +0, all bits clear.
  EXPECT_EQ(codes_of("ff", r.elements)[3], 0u);
}

// ---- dilated ----

TEST(ConvRefDilated, EveryInstanceEqualsTheModelAndSkipsTapsOutside) {
  OpRunner runner;
  std::mt19937 rng(0x16102);
  struct D {
    std::string sig, io, filt;
    // dh and dw are the floats handed to the op, DH and DW the integers given to the model. The
    // pair 2.9 and -0.5 becomes 2 and 0, so the fraction is dropped toward zero.
    float dh, dw;
    int64_t DH, DW;
    uint32_t OH, OW;
    std::vector<uint32_t> pad;
  };
  // Several cases ask for more than the valid size. With 8 input rows, 3 filter rows and dilation
  // 2 a window spans 5 rows, so 4 fit; the fifth starts at row 4 and its last tap, row 8, is
  // skipped.
  const std::vector<D> cases = {
      {"ConvLayer_valid.dilated@t*7", "fB", "fB", 2, 1, 2, 1, 5, 6, {}},
      {"ConvLayer_valid.dilated@ff*3.t*4", "ff", "ff", 2.9f, -0.5f, 2, 0, 5, 6, {}},
      {"ConvLayer_valid.dilated@fB*3.t*4", "fB", "fB", 1, 3, 1, 3, 7, 6, {}},
      {"ConvLayer_valid.dilated@fH*2.fB.t*4", "fH", "fB", 2, 2, 2, 2, 5, 5, {}},
      {"ConvLayer_valid.dilated@cB*3.t*4", "cB", "cB", 3, 2, 3, 2, 4, 4, {0, 1, 2, 0}},
      {"ConvLayer_valid.dilated@cB*2.fB.t*4", "cB", "fB", 2, 3, 2, 3, 6, 6, {0, 2, 0, 0}},
      {"ConvLayer_valid.dilated@fe*3.t*4", "fe", "fe", 1, 2, 1, 2, 4, 5, {}},
      {"ConvLayer_valid.dilated@ce*3.t*4", "ce", "ce", 2, 2, 2, 2, 5, 4, {0, 1, 1, 0}},
      // Negative dilations reach above and left of the input: those taps are skipped.
      {"ConvLayer_valid.dilated@ff*3.t*4", "ff", "ff", -2, -1, -2, -1, 6, 7, {}},
  };
  for (D const& c : cases) {
    SCOPED_TRACE(c.sig + " " + std::to_string(c.dh));
    const Quant qi = quant_of(c.io, 0), qf = quant_of(c.filt, 1), qo = quant_of(c.io, 2);
    Q in = random_q(c.io, {1, 8, 9, 3}, rng, qi.off, qi.step);
    in.pad = c.pad;
    Q f = random_q(c.filt, {3, 3, 3, 2}, rng, qf.off, qf.step);
    // The last operand holds the two dilations, height first. The stride stays 1 x 1, so the
    // dilation alone spreads the taps.
    auto r = runner.run(c.sig,
                        {operand(in), operand(f), konst("s4", {1, 1, 1, 1}), floats({0.5f, -1}), floats({0.75f, 1.5f}),
                         floats({c.dh, c.dw})},
                        result(c.io, {1, c.OH, c.OW, 2}, qo.off, qo.step));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(codes_of(c.io, r.elements),
              stored(c.io, qo.off, qo.step, conv(in, f, {0.5f, -1}, {0.75f, 1.5f}, {1, c.OH, c.OW, 2, 1, 1, c.DH, c.DW})));
  }
}

TEST(ConvRefDilated, DilationOneEqualsConvLayerAndTheWarningLine) {
  OpRunner runner;
  std::mt19937 rng(5);
  Q in = random_q("fB", {1, 6, 6, 4}, rng, 120, 0.05f);
  Q f = random_q("fB", {3, 3, 4, 3}, rng, 128, 0.02f);
  // The operands common to both forms. The plain form adds two scalars and the dilated one adds a
  // single tensor of two values, so the lists are copied before they are extended.
  std::vector<OpTensor> base = {operand(in), operand(f), konst("s4", {1, 1, 1, 1}), floats({1, 2, 3}), floats({1, 1, 1})};
  auto plain = base;
  plain.push_back(nf(0));
  plain.push_back(nf(0));
  auto dil = base;
  dil.push_back(floats({1, 1}));
  zp_test::LogCapture log(1);
  auto a = runner.run("ConvLayer@fB*3.t*5", plain, result("fB", {1, 4, 4, 3}, 100, 0.1f));
  auto b = runner.run("ConvLayer_valid.dilated@fB*3.t*4", dil, result("fB", {1, 4, 4, 3}, 100, 0.1f));
  ASSERT_EQ(b.status, 0);
  EXPECT_EQ(a.elements, b.elements);
  // Both runs log into this capture; the name ConvLayer_dil picks out the dilated one's line.
  EXPECT_TRUE(log.contains(
      "conv:389:WARNING:ConvLayer_dil using reference code! in(h x w x d)=6x6x4 filt(h x w)=3x3 stride(h x w)=1x1, "
      "(int conv_layer_dil_impl(Ttype &, const Ttype &, const filt_Ttype &, const Tensor &, const Tensor &, const "
      "Tensor &, const Tensor &) [Ttype = ConcreteTensor<Tdefs::QuantUint8>, activation = &nop, filt_Ttype = "
      "ConcreteTensor<Tdefs::QuantUint8>])\n"));
}

// ---- packed stride 2 ----

// The packing the stride-2 op reads: sub-block (dy, dx) of packed pixel
// (i, j) holds unpacked pixel (2i + dy, 2j - dx), zero where outside.
Q pack_s2(Q const& u) {
  // Rows round up. The extra column is for odd columns, which move right: with width 10, column 9
  // = 2 * 5 - 1 sits in packed column 5, so six are needed. A depth of 40 takes two groups, 256
  // channels.
  const uint32_t PH = (u.dims[1] + 1) / 2, PW = u.dims[2] / 2 + 1, groups = (u.dims[3] + 31) / 32;
  Q p{u.tag, {u.dims[0], PH, PW, groups * 128}, u.off, u.step, {}};
  const bool quantized = kind(u.tag) == 'B' || kind(u.tag) == 'H';
  // Prefilled with the code of real zero, which for quantized tags is the offset. Places without a
  // source pixel then add nothing to a sum, where code 0 would count as a negative value.
  p.codes.assign(size_t(u.dims[0]) * PH * PW * groups * 128, quantized ? uint32_t(u.off) : 0u);
  for (uint32_t b = 0; b < u.dims[0]; ++b)
    for (uint32_t i = 0; i < PH; ++i)
      for (uint32_t j = 0; j < PW; ++j)
        for (uint32_t dy = 0; dy < 2; ++dy)
          for (uint32_t dx = 0; dx < 2; ++dx) {
            // Signed, because packed column 0 with dx = 1 gives x = -1; an unsigned value would
            // wrap round and miss the test for x < 0.
            const int64_t y = 2 * int64_t(i) + dy, x = 2 * int64_t(j) - dx;
            if (y >= u.dims[1] || x < 0 || x >= u.dims[2]) continue;
            // Channel 33 of an odd row and odd column goes to 128 + 64 + 32 + 1 = 225.
            for (uint32_t c = 0; c < u.dims[3]; ++c)
              p.codes[((size_t(b) * PH + i) * PW + j) * p.dims[3] + (c / 32) * 128 + dy * 64 + dx * 32 + c % 32] =
                  u.at(b, uint32_t(y), uint32_t(x), c);
          }
  return p;
}

TEST(ConvRefStride2, PackedInputEqualsTheUnpackedStrideTwoModel) {
  OpRunner runner;
  std::mt19937 rng(0x16202);
  struct S {
    std::string sig, io, filt;
    uint32_t H, W, C, FH, FW, OD;
  };
  // The sizes are those of the unpacked image. Depth 40 makes the op cross from the first group of
  // 128 packed channels into the second, and the 1 x 1 filter needs just the first sub-block of a
  // group.
  for (S const& c : {S{"ConvLayer_stride2@t*6", "fB", "fB", 9, 9, 5, 3, 3, 4},
                     S{"ConvLayer_stride2@ff*3.t*3", "ff", "ff", 8, 10, 3, 3, 3, 2},
                     S{"ConvLayer_stride2@fB*3.t*3", "fB", "fB", 7, 7, 40, 3, 3, 3},
                     S{"ConvLayer_stride2@fH*2.fB.t*3", "fH", "fB", 6, 9, 4, 1, 1, 3},
                     S{"ConvLayer_stride2@cB*2.fB.t*3", "cB", "fB", 11, 11, 6, 5, 5, 5}}) {
    SCOPED_TRACE(c.sig);
    const Quant qi = quant_of(c.io, 0), qf = quant_of(c.filt, 1), qo = quant_of(c.io, 2);
    Q u = random_q(c.io, {1, c.H, c.W, c.C}, rng, qi.off, qi.step);
    // The filter keeps the unpacked depth; the op maps its channels onto the packed sub-blocks
    // itself.
    Q f = random_q(c.filt, {c.FH, c.FW, c.C, c.OD}, rng, qf.off, qf.step);
    // The unpacked model sees zeros outside; the packed pixels beyond hold the zero code.
    Q p = pack_s2(u);
    // Output size of the unpacked image at stride 2: 9 rows and a 3-row filter give (9 - 3) / 2 +
    // 1 = 4.
    const uint32_t OH = (c.H - c.FH) / 2 + 1, OW = (c.W - c.FW) / 2 + 1;
    std::vector<float> bias(c.OD, 0.5f), scale(c.OD, 1.25f);
    auto r = runner.run(c.sig, {operand(p), operand(f), konst("s4", {1, 2, 2, 1}), floats(bias), floats(scale)},
                        result(c.io, {1, OH, OW, c.OD}, qo.off, qo.step));
    ASSERT_EQ(r.status, 0);
    // The model convolves the unpacked image u at stride 2 while the op reads the packed p, so a
    // wrong sub-block or column shift in the op shows as a mismatch.
    EXPECT_EQ(codes_of(c.io, r.elements),
              stored(c.io, qo.off, qo.step, conv(u, f, bias, scale, {1, OH, OW, c.OD, 2, 2})));
  }
}

// The reference warning of the stride-2 form, above level 0 only: the packed
// input's dims, the filter's, stride 2 x 2 and the instance's text.
TEST(ConvRefStride2, TheWarningLineAboveLevelZero) {
  OpRunner runner;
  std::mt19937 rng(254);
  Q u = random_q("ff", {1, 7, 7, 3}, rng);
  Q f = random_q("ff", {3, 3, 3, 2}, rng);
  const Q p = pack_s2(u);  // 4 x 4 x 128
  std::vector<OpTensor> ops = {operand(p), operand(f), konst("s4", {1, 2, 2, 1}), floats({0, 0}), floats({1, 1})};
  {
    zp_test::LogCapture log(0);
    ASSERT_EQ(runner.run("ConvLayer_stride2@t*6", ops, result("ff", {1, 3, 3, 2})).status, 0);
    EXPECT_FALSE(log.contains("WARNING"));
  }
  zp_test::LogCapture log(1);
  ASSERT_EQ(runner.run("ConvLayer_stride2@t*6", ops, result("ff", {1, 3, 3, 2})).status, 0);
  // The expected text stops at the opening bracket, so the instance's type list is not compared
  // here.
  EXPECT_TRUE(log.contains("conv:254:WARNING:ConvLayer_STRIDE2 using reference code! in(h x w x d)=4x4x128 "
                           "filt(h x w)=3x3 stride(h x w)=2x2, (int conv_layer_impl_s2(Ttype &, const Ttype &, "
                           "const filt_Ttype &, const Tensor &, const Tensor &, const Tensor &) ["));
}

TEST(ConvRefStride2, AStrideOtherThanTwoIsRefused) {
  OpRunner runner;
  zp_test::LogCapture log(0);
  // Height stride 2 with width stride 1: one of the two being right is not enough.
  std::vector<OpTensor> ops = {konst("ff", {1, 2, 2, 128}), konst("ff", {3, 3, 1, 1}), konst("s4", {1, 2, 1, 1}),
                               floats({0}), floats({1})};
  EXPECT_EQ(low_byte(runner.run("ConvLayer_stride2@ff*3.t*3", ops, result("ff", {1, 1, 1, 1})).status), 255u);
  EXPECT_TRUE(log.contains("conv:239::ERROR:Oops: s2 conv is not stride 2?\n"));
  // The other operands stay as they were, so success here shows that the stride caused the
  // refusal.
  ops[2] = konst("s4", {1, 2, 2, 1});
  EXPECT_EQ(runner.run("ConvLayer_stride2@ff*3.t*3", ops, result("ff", {1, 1, 1, 1})).status, 0);
}

// ---- refusals: nothing written ----

TEST(ConvRefRefusals, ExtentsTheOpWouldReadOutsideAreRefusedWithTheOutputUntouched) {
  using trisk::conv_ref::nop;
  Tensors ts;
  auto& out = ts.make<PlainFloatTensor>({2, 3, 3, 4});
  auto& in1 = ts.make<PlainFloatTensor>({1, 5, 5, 3});  // one batch for two
  auto& in2 = ts.make<PlainFloatTensor>({2, 5, 5, 3});
  auto& f3 = ts.make<PlainFloatTensor>({3, 3, 3, 4});
  auto& f_narrow = ts.make<PlainFloatTensor>({3, 3, 2, 4});  // depth 2 of 3
  auto& f_few = ts.make<PlainFloatTensor>({3, 3, 3, 3});     // 3 output channels of 4
  // Serves as stride and as the two trailing scalars: its sizes give stride 1 x 1, its contents
  // are zero.
  auto& st = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& ch4 = ts.make<PlainFloatTensor>({1, 1, 1, 4});
  auto& ch3 = ts.make<PlainFloatTensor>({1, 1, 1, 3});
  auto& dil1 = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  // The operands are cleared, but out is left out of the list so that it keeps the fill that
  // untouched looks for.
  for (auto* t : {&in1, &in2, &f3, &f_narrow, &f_few, &st, &ch4, &ch3, &dil1})
    std::memset(t->raw_data(), 0, t->total_storage_bytes());
  zp_test::LogCapture log(0);
  using PF = PlainFloatTensor;
  // Each call departs from the accepted one at the end in a single operand or form. The extra
  // parentheses keep the commas of the template arguments from splitting the macro's arguments.
  EXPECT_EQ((conv_layer_impl<false, PF, &nop, PF>(out, in1, f3, st, ch4, ch4, st, st)), 255);
  EXPECT_EQ((conv_layer_impl<false, PF, &nop, PF>(out, in2, f_narrow, st, ch4, ch4, st, st)), 255);
  EXPECT_EQ((conv_layer_impl<false, PF, &nop, PF>(out, in2, f_few, st, ch4, ch4, st, st)), 255);
  EXPECT_EQ((conv_layer_impl<false, PF, &nop, PF>(out, in2, f3, st, ch3, ch4, st, st)), 255);
  EXPECT_EQ((conv_impl<false, PF, PF>(out, in2, f3, st, ch3)), 255);
  EXPECT_EQ((conv_layer_dil_impl<PF, &nop, PF>(out, in2, f3, st, ch4, ch4, dil1)), 255);  // one dilation value
  // ch4 in the stride position has height and width 1, and the stride-2 form refuses a stride of
  // 1.
  EXPECT_EQ((conv_layer_impl_s2<false, PF, &nop, PF>(out, in2, f3, ch4, ch4, ch4)), 255);
  EXPECT_TRUE(untouched(out));
  EXPECT_TRUE(log.contains("::ERROR:"));
  // With matching extents the same call succeeds. It comes after the untouched check because it
  // writes to out.
  EXPECT_EQ((conv_layer_impl<false, PF, &nop, PF>(out, in2, f3, st, ch4, ch4, st, st)), 0);
}

TEST(ConvRefRefusals, AStride2FilterDeeperThanThePackedInputIsRefused) {
  using trisk::conv_ref::nop;
  using PF = PlainFloatTensor;
  Tensors ts;
  auto& out = ts.make<PF>({1, 2, 2, 1});
  auto& in = ts.make<PF>({1, 3, 3, 128});
  // Channel 32 maps to packed channel (32 / 32) * 128 = 128, one past the last of the input's 128.
  // The stride and the other extents are valid, which leaves the filter's depth as the reason for
  // the refusal.
  auto& f = ts.make<PF>({3, 3, 33, 1});  // channel 32 lies in the second group of 128
  auto& st = ts.make<PF>({1, 2, 2, 1});
  auto& ch = ts.make<PF>({1, 1, 1, 1});
  for (auto* t : {&in, &f, &st, &ch}) std::memset(t->raw_data(), 0, t->total_storage_bytes());
  zp_test::LogCapture log(0);
  EXPECT_EQ((conv_layer_impl_s2<false, PF, &nop, PF>(out, in, f, st, ch, ch)), 255);
  EXPECT_TRUE(untouched(out));
}

}  // namespace
}  // namespace conv_ref_test
}  // namespace ops_int_test
