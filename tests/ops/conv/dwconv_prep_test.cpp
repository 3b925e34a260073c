// Depthwise preparation: the computed signatures, tap groups in both orders,
// the bias with the zero points folded in, the scale-bias table, the 2x2
// crouton on both paths, the block-diagonal weights, the chain into the Sarn
// op against integer and real models, and the refusals.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ops/conv/dwconv_opt.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/conv_test_support.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace dwconv_prep_test {
namespace {

// Compares the complete set of registrations, so an op added to or dropped from the source fails
// here. The convolution signatures themselves are checked by the other test file and just counted
// here.
TEST(DwConvPrepSignatures, TheComputedSignaturesOfThePreparationOps) {
  std::map<std::string, uint32_t> got = registered("conv/dwconv_opt.cpp");
  // The damaged signatures of the table come out of the parameter lists.
  std::map<std::string, uint32_t> want = {
      {"DepthwiseConvLayer.opt.rearrange_weights@xdB.fB.t", 0x52},
      {"DepthwiseConvLayer.opt.convert_bias@fs.t.fB.ff.t*2", 0x82},
      {"DepthwiseConvLayer.opt.convert_bias@fs.t.fH.ff.t*2", 0x82},
      {"DepthwiseConvLayer.opt.bias_scale_shuff@fi.ff.fi.fs", 0x62},
      {"DepthwiseConvLayer.opt.to_crouton2x2@C#B.CB.t", 0x52},
  };
  // The plain form is registered for seven tensor types, the tcm form below for three, which with
  // the five entries above makes 15 preparation ops.
  for (auto s : {"t", "fB", "FB", "fH", "FH", "fe", "Fe"})
    want[std::string("DepthwiseConvLayer.opt.conv_weights@") + s + "*2"] = 0x42;
  for (auto s : {"Fe", "FB", "FH"}) want[std::string("DepthwiseConvLayer.opt.conv_weights.tcm@") + s + "*2"] = 0x42;
  for (auto const& [sig, code] : want) {
    // The count check comes before operator[], which would insert an absent signature and so
    // falsify the size compared below.
    ASSERT_TRUE(got.count(sig)) << sig;
    EXPECT_EQ(got[sig], code) << sig;
  }
  EXPECT_EQ(got.size(), want.size() + 4);  // and the four convolution ops
}

// Element (a, b, c, 0) of a (D0, D1, 64, 1) weight tensor in element order.
size_t eidx(uint32_t D1, uint32_t a, uint32_t b, uint32_t c) { return (size_t(a) * D1 + b) * 64 + c; }

// Runs the op through its registered signature and rebuilds the expected bytes with a scalar loop,
// then pins a few of them by literals that don't depend on that loop.
TEST(DwConvPrepRearrange, TapGroupsInBothOrders) {
  OpRunner runner;
  std::mt19937 rng(0x16108);
  struct C {
    uint32_t H, W;
    int32_t f;
    uint32_t G;
  };
  // The two 5x3 rows tell apart what sets the group count: with f = 0 the filter gets two groups
  // and the second stays empty, with f = 1 it gets one.
  for (C const& c : {C{3, 3, 0, 1}, C{5, 5, 0, 2}, C{7, 7, 0, 3}, C{5, 3, 0, 2}, C{5, 3, 1, 1}, C{3, 3, 1, 1},
                     C{5, 5, 2, 2}}) {
    SCOPED_TRACE(std::to_string(c.H) + "x" + std::to_string(c.W) + " f " + std::to_string(c.f));
    const uint32_t Ch = 40, z = 100;
    std::vector<uint8_t> w(size_t(c.H) * c.W * Ch);
    for (auto& v : w) v = uint8_t(rng());
    w[0] = 0;    // with zero offset 100: -100
    w[1] = 255;  // 155
    const uint32_t D1 = 4 * c.G;
    // The order operand is a float whose fraction must be cut: 0.7 has to act as 0. Rounding it
    // would give 1 and reverse the taps, which the comparison would catch.
    auto r = runner.run("DepthwiseConvLayer.opt.rearrange_weights@xdB.fB.t",
                        {konst("fB", {c.H, c.W, Ch, 1}, w, int32_t(z), 0.1f), nf(float(c.f) + 0.7f)},
                        result("xdB", {c.H, D1, 64, 1}));
    ASSERT_EQ(r.status, 0);
    std::vector<uint8_t> want(size_t(c.H) * D1 * 64, 0);
    for (uint32_t ky = 0; ky < c.H; ++ky)
      for (uint32_t ch = 0; ch < Ch; ++ch)
        for (uint32_t g = 0; g < c.G; ++g) {
          uint32_t hi = 0;
          for (uint32_t j = 0; j < 3; ++j) {
            // j counts the taps of a group and p is the byte a tap goes to. Order 0 keeps them the
            // same; the other orders reverse the group, so column 0 lands in byte 2 and its high
            // bits in bits 4 and 5 of the fourth byte.
            const uint32_t p = c.f == 0 ? j : 2 - j, k = 2 * g + j;
            // In a later group j = 0 would be a column already stored as j = 2 of the group
            // before, so it stays zero. The bound on k leaves out columns past the width, as in
            // the second group of the 5x3 filter.
            if ((g == 0 && j == 0) || (j >= 1 && k < c.W)) {
              const int32_t v = int32_t(w[(size_t(ky) * c.W + k) * Ch + ch]) - int32_t(z);
              want[eidx(D1, ky, 4 * g + p, ch)] = uint8_t(v);
              hi |= ((uint32_t(v) >> 8) & 3) << (2 * p);
            }
          }
          // Written even when the group is empty; hi is then 0, which matches the zero fill of the
          // padded channels 40 to 63.
          want[eidx(D1, ky, 4 * g + 3, ch)] = uint8_t(hi);
        }
    EXPECT_EQ(r.elements, want);
    if (c.f == 0 && c.W == 5) {
      EXPECT_EQ(r.elements[eidx(D1, 0, 4, 5)], 0);  // column 2 lives in group 0: group 1's byte 0 is 0
      EXPECT_EQ(r.elements[eidx(D1, 0, 2, 5)], uint8_t(w[2 * Ch + 5] - z));
    }
    if (c.f == 0 && c.W == 3 && c.H == 5) {
      for (uint32_t b = 4; b < 8; ++b) EXPECT_EQ(r.elements[eidx(D1, 0, b, 3)], 0);  // the second group is empty
    }
    if (c.f == 0) {
      EXPECT_EQ(r.elements[eidx(D1, 0, 0, 0)], 0x9C);              // -100 = 0x39C
      EXPECT_EQ(r.elements[eidx(D1, 0, 3, 0)] & 3, 3);
    }
  }
  // The store op hands the elements back in (ky, byte, channel) order.
  // Weight 0 with zero offset 255 stores 0x01 and high field 3; 255 with 0 stores 0xFF and 0.
  for (auto [wv, zz, lo, hi] : {std::array<uint32_t, 4>{0, 255, 0x01, 3}, {255, 0, 0xFF, 0}}) {
    auto r = runner.run("DepthwiseConvLayer.opt.rearrange_weights@xdB.fB.t",
                        {konst("fB", {1, 1, 1, 1}, {uint8_t(wv)}, int32_t(zz), 1.0f), nf(0)},
                        result("xdB", {1, 4, 32, 1}));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements[0], lo);
    // With 32 channels and four bytes per row, element (0, 3, 0, 0) has index 3 * 32 = 96, the
    // fourth byte of channel 0.
    EXPECT_EQ(r.elements[3 * 32] & 3u, hi);  // element (0, 3, 0, 0)
  }
}

// Recomputes each converted bias as the quantized bias, minus the input zero point times the sum
// of the centred weights, plus the rounded quotient y / scale. Since the sum of t * (x - xz)
// equals the sum of t * x minus xz times the sum of t, folding that term in here lets the
// convolution multiply raw input values.
TEST(DwConvPrepBias, ZeroPointsFoldedInWithPaddingAndSaturatedQuotients) {
  OpRunner runner;
  std::mt19937 rng(21);
  struct C {
    std::vector<uint32_t> bias_dims;
    uint32_t Ch;
    bool sixteen;
  };
  // The second case has a bias of rank 3. It counts as one channel although bias and weights hold
  // five values, so entries from 1 on are expected to be padding.
  for (C const& c : {C{{1, 1, 1, 33}, 33, false}, C{{1, 1, 5}, 1, false}, C{{1, 1, 1, 7}, 7, true}}) {
    SCOPED_TRACE(c.Ch);
    // Cp rounds the channel count up to a multiple of 32: 33 becomes 64, while 1 and 7 become 32.
    const uint32_t KH = 3, KW = 3, Ch = c.bias_dims.size() >= 4 ? c.Ch : 5, Cp = (c.Ch + 31) / 32 * 32;
    std::vector<uint32_t> w(KH * KW * Ch);
    for (auto& v : w) v = c.sixteen ? rng() % 65536 : rng() % 256;
    std::vector<float> bias(c.bias_dims.size() >= 4 ? c.Ch : 5), scale(Ch);
    for (auto& b : bias) b = float(int(rng() % 2001) - 1000) / 10.0f;
    for (auto& s : scale) s = 0.01f + float(rng() % 100) / 1000.0f;
    if (Ch > 2) scale[2] = 0.0f;  // an infinite quotient, saturated
    const int32_t wz = c.sixteen ? 30000 : 120, oz = 3;
    const float ostep = 0.05f, y = 7.0f;
    const int32_t xz = 17;
    std::vector<uint8_t> wb;
    for (uint32_t v : w) {
      wb.push_back(uint8_t(v));
      if (c.sixteen) wb.push_back(uint8_t(v >> 8));
    }
    const std::string wt = c.sixteen ? "fH" : "fB";
    // The input zero point is passed as 17.6 and must act as 17, the value the model uses;
    // rounding to 18 would shift each bias by its weight sum.
    auto r = runner.run("DepthwiseConvLayer.opt.convert_bias@fs.t." + wt + ".ff.t*2",
                        {konst("ff", c.bias_dims, bytes_of(bias)), konst(wt, {KH, KW, Ch, 1}, wb, wz, 0.1f),
                         konst("ff", {1, 1, 1, Ch}, bytes_of(scale)), nf(float(xz) + 0.6f), nf(y)},
                        result("fs", {1, 1, 1, Cp}, oz, ostep));
    ASSERT_EQ(r.status, 0);
    std::vector<int32_t> got(Cp);
    std::memcpy(got.data(), r.elements.data(), 4 * Cp);
    for (uint32_t ch = 0; ch < c.Ch; ++ch) {
      int64_t sum = 0;
      for (uint32_t t = 0; t < KH * KW; ++t) sum += int64_t(w[t * Ch + ch]) - wz;
      // fmaf rounds once, where a separate product and sum would round twice and could land on the
      // other side of a half. A bias of 2.0 with step 0.05 and zero offset 3 gives 2.0 * 20 + 3 =
      // 43.
      int64_t q = int64_t(std::nearbyint(std::fmaf(bias[ch], 1.0f / ostep, float(oz))));
      q -= int64_t(xz) * sum;
      const float quot = y / scale[ch];
      // The quotient rounds halves away from zero, unlike nearbyint above, which by default takes
      // them to even. The infinity from scale[2] = 0 is handled apart, because converting it to an
      // integer is undefined.
      const int64_t add = std::isinf(quot) ? INT32_MAX : int64_t(std::trunc(quot + (quot < 0 ? -0.5f : 0.5f)));
      // The final sum wraps modulo 2^32 instead of saturating. This matters for channel 2, where
      // INT32_MAX is added to a bias that may be positive.
      EXPECT_EQ(got[ch], int32_t(uint32_t(q + add))) << ch;
    }
    // Padding channels hold the output's zero offset, the quantized form of 0, and not the integer
    // 0.
    for (uint32_t ch = c.Ch; ch < Cp; ++ch) EXPECT_EQ(got[ch], oz) << ch;
  }
}

TEST(DwConvPrepTable, ScaleWordsAndBiasesInterleaved) {
  OpRunner runner;
  struct C {
    float scale;
    int32_t x;
    uint32_t word;
  };
  // A word holds the multiplier in its upper 16 bits and the shift in the low 7. Scale 1.0 is
  // 0x4000 / 32768 * 2^1, hence shift 1, and 0.75 is 0x6000 / 32768 with shift 0. x is added to
  // the shift, but a negative x counts as 0. For x = 70 the sum 71 is cut to seven bits and stored
  // as 0x47.
  for (C const& c : {C{1.0f, 0, 0x40000001u}, C{0.75f, 0, 0x60000000u}, C{1.0f, -5, 0x40000001u},
                     C{1.0f, 3, 0x40000004u}, C{1.0f, 70, 0x40000000u | ((1u + 70u) & 0x7F)}}) {
    SCOPED_TRACE(c.scale);
    auto r = runner.run("DepthwiseConvLayer.opt.bias_scale_shuff@fi.ff.fi.fs",
                        {konst("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{c.scale})),
                         konst("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{c.x})),
                         konst("fs", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{-77}))},
                        result("fi", {1, 1, 1, 64}));
    ASSERT_EQ(r.status, 0);
    uint32_t w0;
    int32_t b0;
    std::memcpy(&w0, &r.elements[0], 4);
    // Byte 128 is word 32, where the biases of the first group start.
    std::memcpy(&b0, &r.elements[128], 4);
    EXPECT_EQ(w0, c.word);
    EXPECT_EQ(b0, -77);
  }
  // 40 channels: group 0 words 0..31 and 32..63, group 1 words 64..71 and 96..103.
  std::vector<float> sc(40, 0.5f);
  std::vector<int32_t> bias(40);
  for (int i = 0; i < 40; ++i) bias[i] = 1000 + i;
  auto r = runner.run("DepthwiseConvLayer.opt.bias_scale_shuff@fi.ff.fi.fs",
                      {konst("ff", {1, 1, 1, 40}, bytes_of(sc)), konst("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{0})),
                       konst("fs", {1, 1, 1, 40}, bytes_of(bias))},
                      result("fi", {1, 1, 1, 128}));
  ASSERT_EQ(r.status, 0);
  std::vector<int32_t> t(128);
  std::memcpy(t.data(), r.elements.data(), 512);
  for (int i = 0; i < 40; ++i) {
    // Channel 33 shows the step between groups: its scale word is at 64 + 1 = 65 and its bias,
    // 1033, at 97.
    EXPECT_EQ(uint32_t(t[(i / 32) * 64 + i % 32]), 0x40000000u);  // 0.5: M 0x4000, s 0
    EXPECT_EQ(t[(i / 32) * 64 + 32 + i % 32], 1000 + i);
  }
}

// Converts with several leading pads and compares element by element through at(), which hides
// where the pads place the data. The log tells which path ran, as both must give the same
// elements.
TEST(DwConvPrepCrouton2x2, BothPathsEqualAnElementCopy) {
  using C8 = QUint8CroutonTensor_TCM;
  using C8x2 = QUint8Crouton2x2Tensor_TCM;
  std::mt19937 rng(31);
  for (uint8_t pw : {0, 2, 4, 5, 7, 1, 3}) {
    for (uint8_t ph : {0, 3}) {
      SCOPED_TRACE(std::to_string(pw) + "," + std::to_string(ph));
      Tensors ts;
      Shape<4> keep{};
      const uint32_t B = 2, H = 9, W = 11, D = 40;
      auto& in = ts.make<C8>({B, H + ph, W + pw, D});
      set_leading_pads(in, keep, {0, ph, pw, 0});
      for (uint32_t b = 0; b < B; ++b)
        for (uint32_t h = 0; h < H; ++h)
          for (uint32_t w = 0; w < W; ++w)
            for (uint32_t d = 0; d < D; ++d) at(in, b, h, w, d) = uint8_t(rng());
      auto& out = ts.make<C8x2>({B, H, W, D});
      auto& unused = ts.make<PlainFloatTensor>({1, 1, 1, 1});
      zp_test::LogCapture log(1);
      ASSERT_EQ((crouton_convert<C8x2, C8>(out, in, unused)), 0);
      // Column pads 1 to 3 are expected to take the element copy and its warning; 0, 4, 5 and 7
      // must stay silent. The row pad has no influence on the choice.
      const bool copy = pw % 8 >= 1 && pw % 8 <= 3;
      EXPECT_EQ(log.contains("dwconv_opt:349:WARNING:crouton2x2 using reference codes!\n"), copy);
      for (uint32_t b = 0; b < B; ++b)
        for (uint32_t h = 0; h < H; ++h)
          for (uint32_t w = 0; w < W; ++w)
            for (uint32_t d = 0; d < D; ++d) ASSERT_EQ(at(out, b, h, w, d), at(in, b, h, w, d)) << h << " " << w << " " << d;
    }
  }
}

// Each channel's weight has to appear once among P rows, with the encoded zero elsewhere, so that
// an ordinary convolution computes the depthwise one. The channel counts cover fewer than 32,
// exact multiples of 32 and a partly filled last group.
TEST(DwConvPrepConvWeights, BlockDiagonalExpansionInEveryForm) {
  OpRunner runner;
  std::mt19937 rng(41);
  for (uint32_t Ch : {40u, 7u, 32u, 64u, 96u}) {
    const uint32_t P = std::min(Ch, 32u);
    for (std::string tag : {"fB", "FB", "fH", "FH", "fe", "Fe", "t"}) {
      SCOPED_TRACE(tag + " " + std::to_string(Ch));
      const std::string et = tag == "t" ? "fB" : tag;
      const bool q = et.back() != 'e';
      const unsigned es = element_bytes(et);
      std::vector<uint8_t> in(size_t(2) * 3 * Ch * es);
      for (auto& v : in) v = uint8_t(rng());
      // Clears the sign and two exponent bits in the high byte of each half, so the exponent can't
      // be all ones and no infinity or NaN arises. The comparison is by bytes.
      if (!q)
        for (size_t i = 1; i < in.size(); i += 2) in[i] &= 0x3B;  // finite halves
      const int32_t z = es == 1 ? 100 : 30000;
      auto r = runner.run("DepthwiseConvLayer.opt.conv_weights@" + tag + "*2", {konst(et, {2, 3, Ch, 1}, in, z, 0.5f)},
                          result(et, {2, 3, P, Ch}, z, 0.5f));
      ASSERT_EQ(r.status, 0);
      for (uint32_t a = 0; a < 2; ++a)
        for (uint32_t b = 0; b < 3; ++b)
          for (uint32_t p = 0; p < P; ++p)
            for (uint32_t d = 0; d < Ch; ++d) {
              const size_t o = (((size_t(a) * 3 + b) * P + p) * Ch + d) * es, i = ((size_t(a) * 3 + b) * Ch + d) * es;
              for (unsigned k = 0; k < es; ++k) {
                // Off the diagonal a quantized tensor holds its zero point, low byte first: 30000
                // is 0x7530, stored as 0x30 then 0x75. Half floats hold plain 0 even though z is
                // passed to them too.
                const uint8_t zero = q ? uint8_t(uint32_t(z) >> (8 * k)) : 0;
                // Channel d has its weight in row d % 32. With 40 channels, channel 33 uses row 1
                // and the other 31 rows hold zero for it.
                ASSERT_EQ(r.elements[o + k], d % 32 == p ? in[i + k] : zero) << a << b << " " << p << " " << d;
              }
            }
    }
  }
}

// rearrange -> convert_bias -> bias_scale_shuff -> the Sarn op: equal to the
// integer model on the test's own words and within one step of the real result.
TEST(DwConvPrepChain, PreparedOperandsGiveTheIntegerModelAndTheRealResultWithinOneStep) {
  using C8 = QUint8CroutonTensor_TCM;
  std::mt19937 rng(0x4108);
  Tensors ts;
  const uint32_t H = 8, W = 8, D = 36, K = 3, OH = 6, OW = 6;
  // Three different non-zero zero points, so leaving out or swapping any of them in the folding
  // changes the result.
  const int32_t xz = 110, wz = 128, oz = 90;
  const float xs = 0.03f, ws = 0.01f, os = 0.02f;
  auto& wq = ts.make<QuantUint8Tensor>({K, K, D, 1}, wz, ws);
  for (uint32_t i = 0; i < K * K * D; ++i) static_cast<uint8_t*>(wq.raw_data())[i] = uint8_t(rng());
  auto& order = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  at(order, 0, 0, 0, 0) = 0;
  auto& wt = ts.make<DwUWeightsTensor>({K, 4, 64, 1});
  ASSERT_EQ(dwconv_weights_rearrange(wt, wq, order), 0);
  // Per-channel scale xs ws / os times 2^x, with x = 8 and r = 8.
  auto& scale = ts.make<PlainFloatTensor>({1, 1, 1, D});
  auto& biasf = ts.make<PlainFloatTensor>({1, 1, 1, D});
  for (uint32_t d = 0; d < D; ++d) {
    // The factors 0.5, 0.75, 1, 1.25 and 1.5 repeat over the channels, so a channel mix-up in the
    // table would show. f below divides the common product out again.
    at(scale, 0, 0, 0, d) = xs * ws / os * (0.5f + float(d % 5) / 4.0f);
    at(biasf, 0, 0, 0, d) = float(int(rng() % 201) - 100) / 100.0f;
  }
  // The bias in accumulator units: its own step xs ws (per channel scale 1 here).
  auto& bq = ts.make<QuantInt32Tensor>({1, 1, 1, 64}, 0, xs * ws);
  auto& xzt = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& yzt = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  at(xzt, 0, 0, 0, 0) = float(xz);
  // The convolution adds no output zero point of its own. It enters here as y, is divided by the
  // scale and becomes part of the bias, so requantizing brings it back to oz.
  at(yzt, 0, 0, 0, 0) = float(oz);
  // One scale per channel for the quotient: the output zero point in accumulator units.
  ASSERT_EQ((dwconv_bias_convert<QuantUint8Tensor>(bq, biasf, wq, scale, xzt, yzt)), 0);
  auto& shiftx = ts.make<Int32Tensor>({1, 1, 1, 1});
  at(shiftx, 0, 0, 0, 0) = 8;
  auto& bias36 = ts.make<QuantInt32Tensor>({1, 1, 1, D});
  // The converted bias is padded to 64 entries while the table op is given 36 channels, so just
  // the first D words are copied.
  std::memcpy(bias36.raw_data(), bq.raw_data(), 4 * D);
  auto& table = ts.make<Int32Tensor>({1, 1, 1, 128});
  ASSERT_EQ(dwconv_scale_bias_shuff(table, scale, shiftx, bias36), 0);
  auto& in = ts.make<C8>({1, H, W, D}, xz, xs);
  std::vector<uint32_t> x(H * W * D);
  for (uint32_t h = 0; h < H; ++h)
    for (uint32_t w = 0; w < W; ++w)
      for (uint32_t d = 0; d < D; ++d) at(in, 0, h, w, d) = uint8_t(x[(h * W + w) * D + d] = rng() % 256);
  auto& stride = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& shift = ts.make<Int32Tensor>({1, 1, 1, 1});
  // Must equal shiftx above: the table's shifts are raised by 8 and the op takes the 8 off again
  // at the end. In between, the product keeps eight more bits, and the rounding happens once on
  // the last shift.
  at(shift, 0, 0, 0, 0) = 8;
  auto& out = ts.make<C8>({1, OH, OW, D}, oz, os);
  ASSERT_EQ(dwconv3x3_layer_quant(out, in, wt, stride, table, shift), 0);
  auto const* wb = static_cast<uint8_t const*>(wq.raw_data());
  auto const* tb = static_cast<int32_t const*>(table.raw_data());
  for (uint32_t oy = 0; oy < OH; ++oy)
    for (uint32_t ox = 0; ox < OW; ++ox)
      for (uint32_t d = 0; d < D; ++d) {
        int64_t acc = tb[(d / 32) * 64 + 32 + d % 32];
        double real = at(biasf, 0, 0, 0, d);
        for (uint32_t ky = 0; ky < K; ++ky)
          for (uint32_t kx = 0; kx < K; ++kx) {
            const int32_t t = int32_t(wb[(ky * K + kx) * D + d]) - wz;
            const uint32_t xv = x[((oy + ky) * W + ox + kx) * D + d];
            // The raw input value is used here because the bias from the table already holds the
            // zero point term, whereas the real sum below subtracts xz itself.
            acc += int64_t(t) * xv;
            real += double(t) * ws * (double(xv) - xz) * xs;
          }
        const uint32_t sw = uint32_t(tb[(d / 32) * 64 + d % 32]);
        const int32_t want = model_requant_word(acc, sw, 8, 255);
        const int32_t got = at(out, 0, oy, ox, d);
        ASSERT_EQ(got, want) << oy << " " << ox << " " << d;
        // The real-valued result: the float scale here stands for the product of steps.
        const double f = double(at(scale, 0, 0, 0, d)) / (xs * ws / os);
        // Clamped like the stored byte; without it a saturated output would look far from the real
        // value.
        const double ideal = std::clamp(real * f / os + oz, 0.0, 255.0);
        EXPECT_LE(std::fabs(double(got) - ideal), 1.0) << oy << " " << ox << " " << d;
      }
}

// Checks that the size tests come before the first write: after each 255 the output must still be
// as it was made.
TEST(DwConvPrepRefusals, OutputsTooSmallAreRefusedUntouched) {
  Tensors ts;
  auto& wq = ts.make<QuantUint8Tensor>({5, 5, 40, 1});
  std::memset(wq.raw_data(), 0, wq.total_storage_bytes());
  auto& order = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  at(order, 0, 0, 0, 0) = 0;
  auto& narrow = ts.make<DwUWeightsTensor>({5, 4, 64, 1});  // one group for two
  auto& few = ts.make<DwUWeightsTensor>({5, 8, 32, 1});     // 32 channels of 40
  zp_test::LogCapture log(0);
  EXPECT_EQ(dwconv_weights_rearrange(narrow, wq, order), 255);
  EXPECT_EQ(dwconv_weights_rearrange(few, wq, order), 255);
  EXPECT_TRUE(untouched(narrow));
  EXPECT_TRUE(untouched(few));
  // No values are put into these operands, as the refusal has to follow from the sizes alone.
  auto& sc = ts.make<PlainFloatTensor>({1, 1, 1, 40});
  auto& sh = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& b = ts.make<QuantInt32Tensor>({1, 1, 1, 40});
  auto& t64 = ts.make<Int32Tensor>({1, 1, 1, 64});  // 40 channels need 128 words
  EXPECT_EQ(dwconv_scale_bias_shuff(t64, sc, sh, b), 255);
  EXPECT_TRUE(untouched(t64));
  // Forty channels expand to min(40, 32) = 32 rows, so an output with 31 is one short while its
  // other dimensions fit.
  auto& e8 = ts.make<QuantUint8Tensor>({5, 5, 31, 40});  // P 32 rows needed
  EXPECT_EQ(dwconv_weights_to_convweights_flat8_opt(e8, wq), 255);
  EXPECT_TRUE(untouched(e8));
}

}  // namespace
}  // namespace dwconv_prep_test
}  // namespace ops_int_test
