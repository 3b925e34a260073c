// Float16 convolution weights where the stored layouts put them: every
// weight tensor here is laid out from the layouts' element formulas (never
// by a packer), run through one-op graphs of the exported interface and
// compared with a direct convolution in double precision rounded once to
// float16. Beside them the first-layer 8x8 im2col strips and the depthwise
// expansion to full filters, each against values worked out here.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/test_tolm.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/fp16_weight_layout.h"
#include "tests/ops/common/op_graph.h"

namespace ops_int_test {
namespace fp16_conv_layout_test {
namespace {

using fp16_values::round16;
using fp16_values::value16;

constexpr uint32_t up(uint32_t n, uint32_t m) { return (n + m - 1) / m * m; }

using fp16_weight_layout::storage;
using fp16_weight_layout::index;

struct Case {
  uint32_t fh = 3, fw = 3, din = 64, dout = 48, oh = 6, ow = 7, h_off = 0, w_off = 0;
  bool v73 = false, packed = false;
  uint32_t seed = 1;
};

std::string name_of(Case const& c) {
  return std::to_string(c.fh) + "x" + std::to_string(c.fw) + " in " + std::to_string(c.din) + " out " +
         std::to_string(c.dout) + " off " + std::to_string(c.h_off) + "," + std::to_string(c.w_off) +
         (c.v73 ? " v73" : " gen1") + (c.packed ? " packed" : " plain");
}

struct Data {
  std::vector<uint16_t> in, wt, bias;  // in (h, w, c); wt (h, w, i, o); bias (o)
};

// Multiples of 1/2 and 1/4 of magnitude at most 1 (bias: 1/8, at most 2):
// every partial sum is exact in single precision, so the unit's sums are the
// exact ones whatever their order, and the double sum rounded once is the
// answer.
Data data_of(Case const& c) {
  std::mt19937 rng(c.seed * 131 + 7);
  auto pick = [&](int span, double div) { return round16(double(int(rng() % (2 * span + 1)) - span) / div); };
  Data d;
  d.in.resize(size_t(c.oh + c.fh - 1) * (c.ow + c.fw - 1) * c.din);
  for (auto& v : d.in) v = pick(2, 2.0);
  d.wt.resize(size_t(c.fh) * c.fw * c.din * c.dout);
  for (auto& v : d.wt) v = pick(4, 4.0);
  d.bias.resize(c.dout);
  for (auto& v : d.bias) v = pick(16, 8.0);
  return d;
}

std::vector<uint16_t> direct(Case const& c, Data const& d) {
  const uint32_t iw = c.ow + c.fw - 1;
  std::vector<uint16_t> out;
  for (uint32_t r = 0; r < c.oh; ++r)
    for (uint32_t q = 0; q < c.ow; ++q)
      for (uint32_t o = 0; o < c.dout; ++o) {
        double s = value16(d.bias[o]);
        for (uint32_t i = 0; i < c.fh; ++i)
          for (uint32_t j = 0; j < c.fw; ++j)
            for (uint32_t k = 0; k < c.din; ++k)
              s += value16(d.in[((size_t(r) + i) * iw + q + j) * c.din + k]) *
                   value16(d.wt[((size_t(i) * c.fw + j) * c.din + k) * c.dout + o]);
        out.push_back(round16(s));
      }
  return out;
}

// Bias words: first generation 32 words a group, the float16 bias in the
// high half; the later one 64 a group, 32 scale words (1.0 in the low half)
// and 32 bias words.
std::vector<uint32_t> bias_words(Case const& c, std::vector<uint16_t> const& bias) {
  const uint32_t groups = up(c.dout, 32) / 32;
  std::vector<uint32_t> v(size_t(groups) * (c.v73 ? 64 : 32), 0);
  for (uint32_t o = 0; o < c.dout; ++o) {
    if (!c.v73) {
      v[o] = uint32_t(bias[o]) << 16;
      continue;
    }
    v[64 * (o / 32) + o % 32] = 0x3C00;
    v[64 * (o / 32) + 32 + o % 32] = uint32_t(bias[o]) << 16;
  }
  return v;
}

struct ConvRun {
  int load = -1, status = -1;
  std::vector<uint16_t> out;
};

ConvRun run_conv(Case const& c, Data const& d) {
  const uint32_t D = c.packed ? up(c.din, 2) : up(c.din, 32), O = up(c.dout, 32);
  const std::string wtag = c.packed ? "Xpe" : "Xwe";
  std::string sig = "ConvLayer.fp16.s1.tcm@Ce*2." + wtag + ".Fi.t";
  if (c.v73) sig += ".fi";
  const std::vector<uint16_t> st = storage(c.packed, c.fh, c.fw, D, O, c.din, c.dout, d.wt);
  std::vector<OpTensor> in = {
      fp16_values::halves_t("Ce", {1, c.oh + c.fh - 1, c.ow + c.fw - 1, c.din}, d.in, {0, c.h_off, c.w_off, 0}),
      OpTensor{wtag, {c.fh, c.fw, D, O}, 0, 1.0f, bytes_of(st), true},
      OpTensor{"Fi", {1, 1, 1, uint32_t(bias_words(c, d.bias).size())}, 0, 1.0f, bytes_of(bias_words(c, d.bias)), true},
      fp16_values::float_t(0.0f)};
  if (c.v73) in.push_back(OpTensor{"fi", {1, 1, 1, 2}, 0, 1.0f, bytes_of(std::vector<uint32_t>{1, 0x400}), true});
  OpRunner runner;
  const auto r = runner.run(sig, in, fp16_values::out_t("Ce", {1, c.oh, c.ow, c.dout}));
  return ConvRun{r.load, r.status, fp16_values::decode(r.elements)};
}

void expect_direct(Case const& c) {
  const Data d = data_of(c);
  const ConvRun r = run_conv(c, d);
  ASSERT_EQ(r.load, 0) << name_of(c);
  ASSERT_EQ(r.status, 0) << name_of(c);
  const std::vector<uint16_t> want = direct(c, d);
  ASSERT_EQ(r.out.size(), want.size()) << name_of(c);
  size_t bad = 0, first = 0;
  for (size_t k = 0; k < want.size(); ++k)
    if (r.out[k] != want[k] && bad++ == 0) first = k;
  EXPECT_EQ(bad, 0u) << name_of(c) << ": first difference at " << first << " got " << r.out[first] << " want "
                     << want[first];
}

class Fp16ConvLayout : public ::testing::Test {
 protected:
  void SetUp() override { zp_platform::tolm_reset(); }
  void TearDown() override { zp_platform::tolm_reset(); }
};

// The worked example: a one at input (0, 0, 0, 0) and at weight (0, 0, 0, 0),
// the first element of block 0, gives one at output (0, 0, 0, 0) and zero
// everywhere else; likewise a one at weight (h, w, 5, 7) and input (h, w, 5)
// for other taps, which a filter read in another column order misses.
TEST_F(Fp16ConvLayout, TheWorkedExampleAndSingleTapsLandOnTheirOutput) {
  struct Tap {
    uint32_t f, h, w;
  };
  for (Tap t : {Tap{5, 0, 0}, Tap{5, 0, 4}, Tap{5, 3, 1}, Tap{3, 0, 0}, Tap{3, 2, 0}, Tap{7, 1, 6}})
    for (bool v73 : {false, true})
      for (bool packed : {false, true}) {
        const bool origin = t.h == 0 && t.w == 0;
        const uint32_t i = origin ? 0 : 5, o = origin ? 0 : 7;
        Case c;
        c.fh = c.fw = t.f, c.din = 32, c.dout = 32, c.oh = 1, c.ow = 1, c.v73 = v73, c.packed = packed;
        Data d;
        d.in.assign(size_t(t.f) * t.f * 32, 0);
        d.in[(size_t(t.h) * t.f + t.w) * 32 + i] = 0x3C00;
        d.wt.assign(size_t(t.f) * t.f * 32 * 32, 0);
        d.wt[((size_t(t.h) * t.f + t.w) * 32 + i) * 32 + o] = 0x3C00;
        d.bias.assign(32, 0);
        if (origin && !packed) {
          EXPECT_EQ(index(false, t.f, t.f, 32, 0, 0, 0, 0), 0u);
        }
        const ConvRun r = run_conv(c, d);
        ASSERT_EQ(r.load, 0);
        ASSERT_EQ(r.status, 0) << name_of(c);
        ASSERT_EQ(r.out.size(), 32u);
        for (uint32_t k = 0; k < 32; ++k)
          EXPECT_EQ(r.out[k], k == o ? 0x3C00 : 0) << name_of(c) << " tap " << t.h << "," << t.w << " output " << k;
      }
}

// 1x1, 3x3, 5x5 and 7x7 filters at stride 1, first generation and v73, plain
// and packed weights (packed: 40 and 64 channels, more than one input chunk
// a tap), with the first input row at the top of its block and below it (the
// rows-above walks and, for 5 columns, the 5x5 kernel).
TEST_F(Fp16ConvLayout, FiltersOfOneToSevenTapsEqualTheDirectConvolution) {
  uint32_t seed = 1;
  for (uint32_t f : {1u, 3u, 5u, 7u})
    for (bool v73 : {false, true})
      for (bool packed : {false, true})
        for (auto [ho, wo] : {std::pair{0u, 0u}, {6u, 1u}}) {
          Case c;
          c.fh = c.fw = f, c.din = packed ? (f == 3 ? 64 : 40) : 64, c.dout = 48, c.h_off = ho, c.w_off = wo;
          c.v73 = v73, c.packed = packed, c.seed = seed++;
          expect_direct(c);
        }
}

// Shallow and odd depths: 8 plain channels (one 2,048-byte block a tap, of
// which the kernels read the first channels), 6 and 24 packed ones, and a
// filter of unequal sides.
TEST_F(Fp16ConvLayout, ShallowDepthsAndUnequalSides) {
  uint32_t seed = 100;
  struct S {
    uint32_t fh, fw, din;
    bool packed;
  };
  for (S s : {S{3, 3, 8, false}, S{3, 3, 6, true}, S{5, 5, 24, true}, S{2, 6, 33, false}, S{4, 3, 34, true}})
    for (bool v73 : {false, true}) {
      Case c;
      c.fh = s.fh, c.fw = s.fw, c.din = s.din, c.packed = s.packed, c.v73 = v73, c.dout = 40, c.h_off = 7;
      c.w_off = 2, c.seed = seed++;
      expect_direct(c);
    }
}

// The 8x8 one-channel filter at stride 8: output (y, x) holds the 2-row by
// 8-column strip of input rows 2y, 2y + 1 and columns 8x .. 8x + 7 at depth
// 8 r + c, and zeros at depths 16 to 31.
TEST_F(Fp16ConvLayout, EightByEightIm2colWritesTheWeightsStrips) {
  std::vector<uint16_t> img(16 * 24);
  for (uint32_t k = 0; k < img.size(); ++k) img[k] = round16(double(k + 1));
  for (bool tcm : {false, true}) {
    OpRunner runner;
    const std::string sig =
        tcm ? "ConvLayer.opt.inconv_im2col.tcm@Ce.Fe.s4.t" : "ConvLayer.opt.inconv_im2col@ce.fe.s4.t";
    const auto r = runner.run(sig,
                              {fp16_values::halves_t(tcm ? "Fe" : "fe", {1, 16, 24, 1}, img),
                               OpTensor{"s4", {8, 8, 1, 32}, 0, 1.0f, {}, true},
                               OpTensor{"s4", {1, 8, 8, 1}, 0, 1.0f, {}, true}},
                              fp16_values::out_t(tcm ? "Ce" : "ce", {1, 8, 3, 32}));
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0) << sig;
    const std::vector<uint16_t> got = fp16_values::decode(r.elements);
    ASSERT_EQ(got.size(), 8u * 3 * 32);
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 3; ++x)
        for (uint32_t k = 0; k < 32; ++k) {
          const uint16_t want = k < 16 ? img[(2 * y + k / 8) * 24 + 8 * x + k % 8] : 0;
          ASSERT_EQ(got[(y * 3 + x) * 32 + k], want) << sig << " at " << y << "," << x << "," << k;
        }
  }
}

// Depthwise taps as full filters: with as many input rows as outputs (64,
// 70) the diagonal w[r][c][i][o] = source[r][c][o] where i = o, the zero
// offset elsewhere; with fewer rows (32 for 64 outputs) the block form, row
// i holding every output o with o mod 32 = i.
TEST_F(Fp16ConvLayout, DepthwiseExpansionGivesTheDiagonal) {
  struct S {
    uint32_t rows, outs;
  };
  for (S s : {S{64, 64}, S{70, 70}, S{32, 64}}) {
    const uint32_t kh = 2, kw = 3;
    std::vector<uint16_t> dw(size_t(kh) * kw * s.outs);
    for (uint32_t k = 0; k < dw.size(); ++k) dw[k] = uint16_t(0x3C00 + k);
    OpRunner runner;
    const auto r = runner.run("Weights_DW2Full@t*2", {fp16_values::halves_t("fe", {kh, kw, 1, s.outs}, dw)},
                              fp16_values::out_t("fe", {kh, kw, s.rows, s.outs}));
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    const std::vector<uint16_t> got = fp16_values::decode(r.elements);
    ASSERT_EQ(got.size(), size_t(kh) * kw * s.rows * s.outs);
    for (uint32_t t = 0; t < kh * kw; ++t)
      for (uint32_t i = 0; i < s.rows; ++i)
        for (uint32_t o = 0; o < s.outs; ++o) {
          const bool on = s.rows >= s.outs ? i == o : o % 32 == i;
          ASSERT_EQ(got[(size_t(t) * s.rows + i) * s.outs + o], on ? dw[size_t(t) * s.outs + o] : 0)
              << s.rows << "x" << s.outs << " tap " << t << " row " << i << " out " << o;
        }
  }
}

}  // namespace
}  // namespace fp16_conv_layout_test
}  // namespace ops_int_test
