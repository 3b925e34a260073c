// The float16 Tolm convolutions: every shape family through the exported
// interface against a direct convolution written here (weights laid out by
// the stored layouts' formulas, at stride 2 as the four parity sub-filters;
// bias words from the bias op), the kernel chosen and the record
// words against a builder written here over the real setters, the batch loop,
// the option word and the clamp override of the conversion-control words.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "kernels/include/space_depth.h"
#include "kernels/include/tolm_params.h"
#include "ops/conv/fp16_conv.h"
#include "ops/conv/tolm_conv_operands.h"
#include "ops/conv_prep/fp16_conv_weights.h"
#include "platform/pmu.h"
#include "platform/test_tolm.h"
#include "tests/ops/common/conv_test_support.h"
#include "tests/ops/common/float_bits.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/fp16_weight_layout.h"
#include "tests/ops/common/loaded_op.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_conv_test {
namespace {

using fp16_values::round16;
using fp16_values::value16;

constexpr uint32_t up(uint32_t n, uint32_t m) { return (n + m - 1) / m * m; }
[[maybe_unused]] uint32_t ad(void const* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

struct Case {
  uint32_t stride = 1;
  uint32_t fh = 3, fw = 3, din = 64, dout = 32, oh = 6, ow = 6, h_off = 0, w_off = 0;
  bool v73 = false, packed = false, relu = false;
  bool bf16 = false;  // bfloat16 activations, weights, bias and output (the v73 forms)
  uint32_t extra_option = 0;  // further option bits
  uint32_t batches = 1;
  uint32_t seed = 1;
  // The weights' input channels (0: din); more than din are channels no
  // input meets (the filter's values there add nothing).
  uint32_t wdin = 0;
};

uint32_t weight_din(Case const& c) { return c.wdin != 0 ? c.wdin : c.din; }

std::string name_of(Case const& c) {
  return "s" + std::to_string(c.stride) + " " + std::to_string(c.fh) + "x" + std::to_string(c.fw) + " in " +
         std::to_string(c.din) + " out " + std::to_string(c.dout) + " " + std::to_string(c.oh) + "x" +
         std::to_string(c.ow) + " off " + std::to_string(c.h_off) + "," + std::to_string(c.w_off) +
         (c.wdin ? " weights in " + std::to_string(c.wdin) : "") + (c.v73 ? " v73" : "") + (c.packed ? " pk" : "") + (c.relu ? " relu" : "") + (c.bf16 ? " bf16" : "") + " opt " +
         std::to_string(c.extra_option);
}

// Values of few mantissa bits: every sum the unit forms is exact in single
// precision and its result exact in float16, whatever the order.
struct Data {
  std::vector<uint16_t> in, wt, bias;  // in (b, h, w, c); wt (h, w, c, o); bias (o)
};

// The 16-bit pattern of x in the case's format and back; a sum rounded once.
uint16_t enc(Case const& c, double x) { return c.bf16 ? ops_int_test::float_bits::to_bf16(float(x)) : round16(x); }
double dec(Case const& c, uint16_t h) { return c.bf16 ? ops_int_test::float_bits::bf(h) : value16(h); }

Data data_of(Case const& c) {
  std::mt19937 rng(c.seed * 7919 + 13);
  auto pick = [&](int span, double div) { return enc(c, double(int(rng() % (2 * span + 1)) - span) / div); };
  const uint32_t ih = c.stride * (c.oh - 1) + c.fh, iw = c.stride * (c.ow - 1) + c.fw;
  Data d;
  d.in.resize(size_t(c.batches) * ih * iw * c.din);
  // bfloat16 cases take wider values, so that many sums need more than its
  // 8 bits (still exact in single precision).
  for (auto& v : d.in) v = c.bf16 ? pick(8, 2.0) : pick(2, 2.0);
  d.wt.resize(size_t(c.fh) * c.fw * weight_din(c) * c.dout);
  for (auto& v : d.wt) v = c.bf16 ? pick(4, 8.0) : pick(2, 4.0);
  d.bias.resize(c.dout);
  for (auto& v : d.bias) v = pick(16, 8.0);
  return d;
}

// The direct convolution with bias (and ReLU), exact in double, rounded once
// (the bfloat16 sums reach more bits than bfloat16 holds: their rounding is
// part of what is compared; every sum is exact in single precision).
std::vector<uint16_t> model(Case const& c, Data const& d, std::vector<double>* exact = nullptr) {
  const uint32_t ih = c.stride * (c.oh - 1) + c.fh, iw = c.stride * (c.ow - 1) + c.fw;
  const uint32_t wd = weight_din(c);
  std::vector<uint16_t> out;
  for (uint32_t b = 0; b < c.batches; ++b)
    for (uint32_t r = 0; r < c.oh; ++r)
      for (uint32_t q = 0; q < c.ow; ++q)
        for (uint32_t o = 0; o < c.dout; ++o) {
          double s = dec(c, d.bias[o]);
          for (uint32_t i = 0; i < c.fh; ++i)
            for (uint32_t j = 0; j < c.fw; ++j)
              for (uint32_t k = 0; k < c.din; ++k)
                s += dec(c, d.in[((size_t(b) * ih + c.stride * r + i) * iw + c.stride * q + j) * c.din + k]) *
                     dec(c, d.wt[((size_t(i) * c.fw + j) * wd + k) * c.dout + o]);
          if (c.relu && s < 0) s = 0;
          out.push_back(enc(c, s));
          if (exact) exact->push_back(s);
        }
  return out;
}

std::vector<uint32_t> weight_dims(Case const& c) {
  return {c.fh, c.fw, c.packed ? up(weight_din(c), 4) : up(weight_din(c), 32), up(c.dout, 32)};
}

// Bias words from the bias op: the compact form (first generation) or the
// expanded one; with ReLU on the later generation a second pass per group
// (scale 0, bias 0) whose maximum with the first clamps at zero.
std::vector<uint8_t> bias_words(Case const& c, Data const& d) {
  Tensors t;
  const uint32_t n = c.dout, groups = up(n, 32) / 32, words = c.v73 ? 64 * groups : up(n, 32);
  auto& out = t.make<Int32Tensor>({1, 1, 1, words});
  auto& s = t.make<PlainFloatTensor>({1, 1, 1, n});
  for (uint32_t j = 0; j < n; ++j) static_cast<float*>(s.raw_data())[j] = 1.0f;
  if (c.bf16) {
    auto& b = t.make<PlainBFloat16Tensor>({1, 1, 1, n});
    std::memcpy(b.raw_data(), d.bias.data(), 2 * n);
    EXPECT_EQ(fp16_biasscale_to_int32(out, b, s), 0);
  } else {
    auto& b = t.make<PlainFloat16Tensor>({1, 1, 1, n});
    std::memcpy(b.raw_data(), d.bias.data(), 2 * n);
    EXPECT_EQ(fp16_biasscale_to_int32(out, b, s), 0);
  }
  auto const* w = static_cast<uint32_t const*>(out.raw_data());
  std::vector<uint32_t> v;
  for (uint32_t g = 0; g < (c.v73 ? groups : 1); ++g) {
    if (!c.v73) {
      v.assign(w, w + words);
      break;
    }
    v.insert(v.end(), w + 64 * g, w + 64 * g + 64);
    if (c.relu) v.insert(v.end(), 64, 0u);
  }
  return bytes_of(v);
}

std::vector<uint32_t> cvt_words(Case const& c) {
  if (c.v73 && c.relu) return {2, 0x400, 0x401};
  return {1, 0x400};
}

uint32_t option_of(Case const& c) { return (c.relu && !c.v73 ? 1u : 0u) | c.extra_option; }

// The stride-2 input: the space-to-depth kernel's phases of the image.
struct Phases {
  std::vector<uint16_t> el;
  uint32_t h = 0, w = 0, d = 0;
};
Phases phases_of(Case const& c, Data const& dat) {
  const uint32_t ih = 2 * (c.oh - 1) + c.fh, iw = 2 * (c.ow - 1) + c.fw;
  const bool one_row = c.fh == 1, one_col = c.fw == 1;
  Phases p;
  p.h = one_col || !one_row ? c.oh + (c.fh + 1) / 2 - 1 : c.oh;
  p.w = c.ow + (c.fw + 1) / 2;
  p.d = (one_row || one_col ? 2 : 4) * up(c.din, 32);
  if (one_row) p.h = c.oh;
  Tensors t;
  auto& in = t.make<F16CroutonTensor_TCM>({1, ih, iw, c.din});
  auto& ph = t.make<F16CroutonTensor_TCM>({1, p.h, p.w, p.d});
  for (uint32_t y = 0; y < ih; ++y)
    for (uint32_t x = 0; x < iw; ++x)
      for (uint32_t k = 0; k < up(c.din, 32); ++k) {
        const uint16_t v = k < c.din ? dat.in[(size_t(y) * iw + x) * c.din + k] : 0;
        at(in, 0, y, x, k) = Float16::from_bits(v);
      }
  const tolm_conv::Act ia = tolm_conv::act_of(in), pa = tolm_conv::act_of(ph);
  uint32_t sd[6], dd[6];
  tolm_conv::set_desc(sd, ia, iw, ih, c.din);
  tolm_conv::set_desc(dd, pa, p.w, p.h, p.d);
  auto const* s = reinterpret_cast<CroutonBatchDesc const*>(sd);
  auto const* dst = reinterpret_cast<CroutonBatchDesc const*>(dd);
  if (one_row) space1x2todepth_h_stride2(dst, s, 0, c.fw % 2);
  else if (one_col) space2x1todepth_h_stride2(dst, s, 0, 0);
  else space2x2todepth_h_stride2(dst, s, 0, c.fw % 2);
  for (uint32_t y = 0; y < p.h; ++y)
    for (uint32_t x = 0; x < p.w; ++x)
      for (uint32_t k = 0; k < p.d; ++k) {
        p.el.push_back(at(ph, 0, y, x, k).bits());
      }
  return p;
}

std::string act_tag(Case const& c) { return c.bf16 ? "Cg" : "Ce"; }
std::string weight_tag(Case const& c) { return std::string(c.packed ? "Xp" : "Xw") + (c.bf16 ? "f" : "e"); }

std::string signature_of(Case const& c) {
  std::string s = std::string("ConvLayer.fp16.") + (c.stride == 2 ? "s2" : "s1") + ".tcm@" + act_tag(c) + "*2." +
                  weight_tag(c) + ".Fi.t";
  return c.v73 ? s + ".fi" : s;
}

std::vector<OpTensor> graph_inputs(Case const& c, Data const& d) {
  const uint32_t ih = c.oh + c.fh - 1, iw = c.ow + c.fw - 1;
  OpTensor in;
  if (c.stride == 2) {
    const Phases p = phases_of(c, d);
    in = fp16_values::halves_t(act_tag(c), {1, p.h, p.w, p.d}, p.el);
  } else {
    in = fp16_values::halves_t(act_tag(c), {c.batches, ih, iw, c.din}, d.in, {0, c.h_off, c.w_off, 0});
  }
  const std::vector<uint32_t> wd = weight_dims(c);
  OpTensor w{weight_tag(c), wd, 0, 1.0f, {}, true};
  // The stored layout from its element formula, not from a packer (stride
  // 2: the parity sub-filters one after another).
  w.elements = bytes_of(c.stride == 2 ? fp16_weight_layout::split_storage(c.packed, c.fh, c.fw, wd[2], wd[3],
                                                                          weight_din(c), c.dout, d.wt)
                                      : fp16_weight_layout::storage(c.packed, c.fh, c.fw, wd[2], wd[3],
                                                                    weight_din(c), c.dout, d.wt));
  const std::vector<uint8_t> bb = bias_words(c, d);
  OpTensor bias{"Fi", {1, 1, 1, uint32_t(bb.size() / 4)}, 0, 1.0f, bb, true};
  std::vector<OpTensor> v = {in, w, bias, fp16_values::float_t(float(option_of(c)))};
  if (c.v73) {
    const std::vector<uint32_t> cw = cvt_words(c);
    v.push_back(OpTensor{"fi", {1, 1, 1, uint32_t(cw.size())}, 0, 1.0f, bytes_of(cw), true});
  }
  return v;
}

void expect_graph_run(Case const& c) {
  const Data d = data_of(c);
  OpRunner runner;
  const auto r =
      runner.run(signature_of(c), graph_inputs(c, d), fp16_values::out_t(act_tag(c), {c.batches, c.oh, c.ow, c.dout}));
  ASSERT_EQ(r.load, 0) << name_of(c);
  ASSERT_EQ(r.status, 0) << name_of(c);
  const std::vector<uint16_t> got = fp16_values::decode(r.elements), want = model(c, d);
  ASSERT_EQ(got.size(), want.size()) << name_of(c);
  size_t bad = 0, first = 0;
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i] && bad++ == 0) first = i;
  EXPECT_EQ(bad, 0u) << name_of(c) << ": first difference at " << first << " got " << got[first] << " want "
                     << want[first];
}

class Fp16ConvGraph : public ::testing::Test {
 protected:
  void SetUp() override { zp_platform::tolm_reset(); }
  void TearDown() override { zp_platform::tolm_reset(); }
};

// ---- main road: 1x1 and 3x3 at stride 1 ----

TEST_F(Fp16ConvGraph, OneByOneEqualsTheDirectConvolution) {
  uint32_t seed = 1;
  for (bool v73 : {false, true})
    for (bool packed : {false, true})
      for (auto [ho, wo] : {std::pair{0u, 0u}, {3u, 1u}, {0u, 2u}})
        for (bool relu : {false, true}) {
          Case c;
          c.fh = c.fw = 1, c.din = packed ? 40 : 64, c.dout = 48, c.oh = 7, c.ow = 5, c.h_off = ho, c.w_off = wo;
          c.v73 = v73, c.packed = packed, c.relu = relu, c.seed = seed++;
          expect_graph_run(c);
        }
}

TEST_F(Fp16ConvGraph, ThreeByThreeStrideOneEqualsTheDirectConvolution) {
  uint32_t seed = 20;
  for (bool v73 : {false, true})
    for (bool packed : {false, true})
      for (auto [ho, wo] : {std::pair{0u, 0u}, {7u, 1u}, {6u, 3u}, {5u, 2u}, {0u, 2u}})
        for (bool relu : {false, true}) {
          Case c;
          c.din = packed ? 24 : 64, c.dout = relu ? 32 : 48, c.oh = 6, c.ow = 7, c.h_off = ho, c.w_off = wo;
          c.v73 = v73, c.packed = packed, c.relu = relu, c.seed = seed++;
          expect_graph_run(c);
        }
}

// Deeper inputs: 33, 64 and 96 channels under 3x3 filters. Plain weights
// (one block per input chunk and tap) run at both strides; so do packed ones,
// which keep a tap's channels together (the kernels read them in place at
// any depth, the stride-2 ones in each parity sub-filter). One-tap packed
// filters of the same depths run, and so do 3x3 packed ones of 24 channels
// (one chunk) at both strides.
TEST_F(Fp16ConvGraph, DeeperInputsUnderThreeByThreeFilters) {
  uint32_t seed = 200;
  for (uint32_t din : {33u, 64u, 96u})
    for (bool v73 : {false, true}) {
      for (uint32_t stride : {1u, 2u}) {
        Case c;
        c.stride = stride, c.din = din, c.dout = 40, c.oh = 5, c.ow = 6, c.h_off = stride == 1 ? 7 : 0;
        c.w_off = stride == 1 ? 1 : 0, c.v73 = v73, c.relu = din == 64, c.seed = seed++;
        expect_graph_run(c);
      }
      Case shallow;  // packed weights of one input chunk, at both strides
      shallow.stride = din == 33 ? 2 : 1, shallow.din = 24, shallow.dout = 40, shallow.oh = 5, shallow.ow = 6;
      shallow.v73 = v73, shallow.packed = true, shallow.seed = seed++;
      expect_graph_run(shallow);
      Case one;
      one.fh = one.fw = 1, one.din = din, one.dout = 40, one.oh = 5, one.ow = 6, one.v73 = v73, one.packed = true;
      one.seed = seed++;
      expect_graph_run(one);
      Case c;
      c.din = din, c.dout = 40, c.oh = 5, c.ow = 6, c.v73 = v73, c.packed = true, c.seed = seed++;
      c.h_off = din == 64 ? 6 : 0, c.w_off = din == 96 ? 3 : 0;
      expect_graph_run(c);
      c.stride = 2, c.h_off = c.w_off = 0;
      expect_graph_run(c);
    }
}

// The bfloat16 forms: the float16 kernels, told by bit 6 of the weight
// address (packed ones deeper than an input chunk too, at both strides);
// weights laid out as the float16 ones, bias words from the bias op (1.0 as
// 0x3F80). The sums exceed bfloat16's 8 bits, so the one rounding of each
// result is compared too.
TEST_F(Fp16ConvGraph, BfloatConvolutionsEqualTheDirectConvolution) {
  struct S {
    uint32_t stride, fh, fw, din, dout, h_off, w_off;
    bool packed;
  };
  uint32_t seed = 300;
  size_t rounded = 0;
  for (S s : {S{1, 1, 1, 64, 48, 0, 0, false}, S{1, 1, 1, 40, 48, 3, 1, true}, S{1, 3, 3, 64, 48, 0, 0, false},
              S{1, 3, 3, 96, 40, 7, 1, false}, S{1, 3, 3, 24, 32, 5, 2, true}, S{1, 5, 5, 64, 32, 0, 0, false},
              S{1, 5, 5, 40, 32, 4, 1, false}, S{1, 7, 7, 33, 32, 2, 2, false}, S{1, 1, 5, 64, 32, 0, 3, false},
              S{1, 5, 1, 64, 32, 0, 0, false}, S{2, 3, 3, 64, 32, 0, 0, false}, S{2, 1, 3, 64, 40, 0, 0, false},
              S{2, 3, 1, 64, 32, 0, 0, false}, S{2, 5, 5, 33, 40, 0, 0, false}, S{1, 3, 3, 40, 32, 6, 1, true},
              S{1, 5, 5, 64, 32, 4, 1, true}, S{2, 3, 3, 40, 32, 0, 0, true}, S{2, 5, 5, 64, 32, 0, 0, true}})
    for (bool relu : {false, true}) {
      Case c;
      c.stride = s.stride, c.fh = s.fh, c.fw = s.fw, c.din = s.din, c.dout = s.dout, c.h_off = s.h_off;
      c.w_off = s.w_off, c.packed = s.packed, c.oh = s.stride == 1 ? 6 : 5, c.ow = 6;
      c.v73 = true, c.bf16 = true, c.relu = relu, c.seed = seed++;
      expect_graph_run(c);
      std::vector<double> exact;
      const std::vector<uint16_t> want = model(c, data_of(c), &exact);
      for (size_t i = 0; i < want.size(); ++i) rounded += dec(c, want[i]) != exact[i] ? 1 : 0;
    }
  EXPECT_GT(rounded, 1000u) << "results that bfloat16 rounds";
}

// The same data read as float16 and as bfloat16 give different results: the
// unit does read the mark (a model without it would pass the test above only
// where both formats agree).
TEST_F(Fp16ConvGraph, BfloatAndFloat16ReadTheSamePatternsDifferently) {
  Case c;
  c.v73 = true, c.bf16 = true, c.seed = 5;
  const Data d = data_of(c);
  OpRunner runner;
  const auto bf = runner.run(signature_of(c), graph_inputs(c, d), fp16_values::out_t("Cg", {1, c.oh, c.ow, c.dout}));
  ASSERT_EQ(bf.status, 0);
  Case h = c;
  h.bf16 = false;
  OpRunner other;
  const auto f16 = other.run(signature_of(h), graph_inputs(h, d), fp16_values::out_t("Ce", {1, c.oh, c.ow, c.dout}));
  ASSERT_EQ(f16.status, 0);
  EXPECT_EQ(fp16_values::decode(bf.elements), model(c, d));
  EXPECT_EQ(fp16_values::decode(f16.elements), model(h, d));
  EXPECT_NE(bf.elements, f16.elements);
}

// ---- the other shapes ----

TEST_F(Fp16ConvGraph, WiderFiltersAndOneRowOrColumnFiltersAtStrideOne) {
  struct S {
    uint32_t fh, fw, h_off, w_off;
  };
  uint32_t seed = 60;
  // 5x5 without rows above runs the NxN kernel, with them the 5x5 one.
  for (S s : {S{5, 5, 0, 0}, S{5, 5, 4, 1}, S{5, 5, 7, 3}, S{7, 7, 0, 0}, S{7, 7, 2, 2}, S{6, 6, 3, 1},
              S{1, 3, 0, 1}, S{1, 5, 0, 3}, S{1, 6, 0, 0}, S{3, 1, 6, 0}, S{5, 1, 0, 0}})
    for (bool v73 : {false, true})
      for (bool relu : {false, true}) {
        Case c;
        c.fh = s.fh, c.fw = s.fw, c.h_off = s.h_off, c.w_off = s.w_off, c.din = 64, c.dout = 32, c.oh = 9, c.ow = 6;
        c.v73 = v73, c.relu = relu, c.seed = seed++;
        expect_graph_run(c);
      }
}

TEST_F(Fp16ConvGraph, StrideTwoOverSpaceToDepthPhases) {
  struct S {
    uint32_t fh, fw;
  };
  uint32_t seed = 90;
  for (S s : {S{3, 3}, S{2, 2}, S{5, 5}, S{4, 3}, S{1, 3}, S{3, 1}})
    for (bool v73 : {false, true})
      for (bool relu : {false, true}) {
        Case c;
        c.stride = 2, c.fh = s.fh, c.fw = s.fw, c.din = 64, c.dout = 32, c.oh = 5, c.ow = 6;
        c.v73 = v73, c.relu = relu, c.seed = seed++;
        expect_graph_run(c);
      }
}

// Stride-2 weights laid out by the formula (the four parity sub-filters one
// after another, each in the stored layout) over 40 and 64 input channels,
// plain and packed (a packed tap of more than one input chunk), both
// generations, 3x3, 5x5 and 7x7 filters, with several output chunks.
TEST_F(Fp16ConvGraph, StrideTwoFiltersInTheStoredLayoutEqualTheDirectConvolution) {
  uint32_t seed = 400;
  for (uint32_t f : {3u, 5u, 7u})
    for (uint32_t din : {40u, 64u})
      for (bool packed : {false, true})
        for (bool v73 : {false, true}) {
          Case c;
          c.stride = 2, c.fh = c.fw = f, c.din = din, c.dout = 48, c.oh = 4, c.ow = 5;
          c.packed = packed, c.v73 = v73, c.seed = seed++;
          expect_graph_run(c);
        }
}

// One tap at a time: a one at weight (h, w, 37, 9) of a 5x5 (or 3x3) filter
// and at input (h, w, 37) gives one at output (0, 0, 9) and zero elsewhere,
// which a sub-filter read in another column order, or at another place,
// misses.
TEST_F(Fp16ConvGraph, StrideTwoSingleTapsLandOnTheirOutput) {
  for (uint32_t f : {3u, 5u})
    for (bool packed : {false, true})
      for (bool v73 : {false, true})
        for (uint32_t h = 0; h < f; ++h)
          for (uint32_t w = 0; w < f; ++w) {
            Case c;
            c.stride = 2, c.fh = c.fw = f, c.din = 40, c.dout = 32, c.oh = 1, c.ow = 1, c.packed = packed, c.v73 = v73;
            Data d;
            d.in.assign(size_t(f) * f * c.din, 0);
            d.in[(size_t(h) * f + w) * c.din + 37] = 0x3C00;
            d.wt.assign(size_t(f) * f * c.din * c.dout, 0);
            d.wt[((size_t(h) * f + w) * c.din + 37) * c.dout + 9] = 0x3C00;
            d.bias.assign(c.dout, 0);
            OpRunner runner;
            const auto r = runner.run(signature_of(c), graph_inputs(c, d), fp16_values::out_t("Ce", {1, 1, 1, c.dout}));
            ASSERT_EQ(r.load, 0) << name_of(c);
            ASSERT_EQ(r.status, 0) << name_of(c);
            const std::vector<uint16_t> got = fp16_values::decode(r.elements);
            ASSERT_EQ(got.size(), size_t(c.dout));
            for (uint32_t o = 0; o < c.dout; ++o)
              EXPECT_EQ(got[o], o == 9 ? 0x3C00 : 0) << name_of(c) << " tap " << h << "," << w << " output " << o;
          }
}

// Plain stride-2 weights deeper than the input (64 or 96 channels over an
// input of 32 or 64): each parity sub-filter lies where the weights' own
// input chunks put it, and the channels no input meets add nothing. Two
// output chunks, both generations, the four-phase filters and the two-phase
// ones, float16 and bfloat16.
TEST_F(Fp16ConvGraph, StrideTwoPlainWeightsDeeperThanTheInput) {
  struct S {
    uint32_t fh, fw, wdin, din;
    bool bf16;
  };
  uint32_t seed = 500;
  for (S s : {S{3, 3, 64, 32, false}, S{3, 3, 96, 32, false}, S{3, 3, 96, 64, false}, S{5, 5, 64, 32, false},
              S{5, 5, 96, 32, false}, S{5, 5, 96, 64, false}, S{1, 3, 96, 32, false}, S{3, 1, 64, 32, false},
              S{3, 3, 96, 64, true}, S{5, 5, 64, 32, true}})
    for (bool v73 : {false, true}) {
      if (s.bf16 && !v73) continue;  // bfloat16 has the later generation's ops only
      Case c;
      c.stride = 2, c.fh = s.fh, c.fw = s.fw, c.wdin = s.wdin, c.din = s.din, c.dout = 48, c.oh = 4, c.ow = 5;
      c.v73 = v73, c.bf16 = s.bf16, c.relu = seed % 2 == 0, c.seed = seed++;
      expect_graph_run(c);
    }
}

// Stride-1 weights deeper than the input (64 or 96 channels over an input
// of 32 or 64; packed 40 over 32 and 72 over 64 too, whose last chunk is
// partial): each output chunk's blocks lie where the weights' own input
// chunks (plain) or channel pairs (packed) put them, and the channels no
// input meets add nothing. Two output chunks, 1x1 (the 1x1 kernels), 3x3
// (the general one) and 5x5 (the rows-above 5x5 kernel and, without rows
// above, the NxN one), plain and packed, both generations, float16 and
// bfloat16.
TEST_F(Fp16ConvGraph, StrideOneWeightsDeeperThanTheInput) {
  struct S {
    uint32_t f, wdin, din, h_off, w_off;
    bool packed, bf16;
  };
  uint32_t seed = 600;
  for (S s : {S{1, 64, 32, 0, 0, false, false}, S{1, 96, 32, 3, 1, false, false}, S{1, 96, 64, 0, 2, false, false},
              S{1, 64, 32, 0, 0, true, false}, S{1, 96, 32, 0, 3, true, false}, S{1, 96, 64, 5, 0, true, false},
              S{1, 40, 32, 0, 0, true, false}, S{3, 64, 32, 0, 0, false, false}, S{3, 96, 32, 6, 1, false, false},
              S{3, 96, 64, 0, 2, false, false}, S{3, 64, 32, 7, 0, true, false}, S{3, 96, 64, 0, 0, true, false},
              S{5, 64, 32, 0, 0, false, false}, S{5, 96, 32, 4, 1, false, false}, S{5, 96, 64, 0, 3, false, false},
              S{5, 96, 32, 0, 0, true, false}, S{5, 64, 32, 4, 1, true, false}, S{1, 96, 32, 0, 1, false, true},
              S{1, 72, 64, 0, 1, true, false}, S{3, 40, 32, 6, 1, true, false}, S{1, 64, 32, 3, 0, true, true},
              S{3, 96, 64, 0, 0, false, true}, S{5, 64, 32, 4, 1, false, true}})
    for (bool v73 : {false, true}) {
      if (s.bf16 && !v73) continue;  // bfloat16 has the later generation's ops only
      Case c;
      c.fh = c.fw = s.f, c.wdin = s.wdin, c.din = s.din, c.dout = 48, c.oh = 6, c.ow = 5, c.h_off = s.h_off;
      c.w_off = s.w_off, c.packed = s.packed, c.v73 = v73, c.bf16 = s.bf16, c.relu = seed % 2 == 0, c.seed = seed++;
      expect_graph_run(c);
    }
}

// ---- the ops over test-owned tensors ----

// The tensors of one case, filled, for the op's compile and execute.
struct Direct {
  explicit Direct(Case const& c, uint32_t ncvt = 0) : c_(c), d_(data_of(c)) {
    const uint32_t ih = c.oh + c.fh - 1, iw = c.ow + c.fw - 1;
    in_ = &pc_.make<F16CroutonTensor_TCM>({c.batches, ih, iw, c.din}, {0, uint8_t(c.h_off), uint8_t(c.w_off), 0});
    for (uint32_t b = 0; b < c.batches; ++b)
      for (uint32_t y = 0; y < ih; ++y)
        for (uint32_t x = 0; x < iw; ++x)
          for (uint32_t k = 0; k < up(c.din, 32); ++k)
            at(*in_, b, y, x, k) = Float16::from_bits(k < c.din ? d_.in[((size_t(b) * ih + y) * iw + x) * c.din + k] : 0);
    out_ = &t_.make<F16CroutonTensor_TCM>({c.batches, c.oh, c.ow, c.dout});
    // The stored layout from its formula.
    const std::vector<uint32_t> wd = weight_dims(c);
    w_ = &t_.make<WeightsF16Tensor_TCM>(wd);
    const std::vector<uint16_t> st =
        fp16_weight_layout::storage(false, c.fh, c.fw, wd[2], wd[3], weight_din(c), c.dout, d_.wt);
    EXPECT_EQ(st.size() * 2, w_->total_storage_bytes());
    std::memcpy(w_->raw_data(), st.data(), std::min<size_t>(st.size() * 2, w_->total_storage_bytes()));
    std::vector<uint8_t> bb = bias_words(c, d_);
    if (ncvt > 1) bb.resize(size_t(ncvt) * 256 * (up(c.dout, 32) / 32), 0);
    bias_ = &t_.make<Int32Tensor_TCM>({1, 1, 1, uint32_t(bb.size() / 4)});
    std::memcpy(bias_->raw_data(), bb.data(), bb.size());
    opt_ = &t_.make<PlainFloatTensor>({1, 1, 1, 1});
    set_option(float(option_of(c)));
    std::vector<uint32_t> cw = cvt_words(c);
    if (ncvt > 0) {
      cw = {ncvt};
      for (uint32_t i = 0; i < ncvt; ++i) cw.push_back(0x400);
    }
    cvt_ = &t_.make<Int32Tensor>({1, 1, 1, uint32_t(cw.size())});
    std::memcpy(cvt_->raw_data(), cw.data(), cw.size() * 4);
  }
  void set_option(float v) { *static_cast<float*>(opt_->raw_data()) = v; }
  std::vector<Tensor const*> inputs() const {
    std::vector<Tensor const*> v = {in_, w_, bias_, opt_};
    if (c_.v73) v.push_back(cvt_);
    return v;
  }
  std::vector<uint16_t> output() {
    std::vector<uint16_t> v;
    for (uint32_t b = 0; b < c_.batches; ++b)
      for (uint32_t y = 0; y < c_.oh; ++y)
        for (uint32_t x = 0; x < c_.ow; ++x)
          for (uint32_t k = 0; k < c_.dout; ++k) v.push_back(at(*out_, b, y, x, k).bits());
    return v;
  }
  std::vector<uint16_t> expected() const { return model(c_, d_); }

  Case c_;
  Data d_;
  PaddedCroutons pc_;
  Tensors t_;
  F16CroutonTensor_TCM* in_ = nullptr;
  F16CroutonTensor_TCM* out_ = nullptr;
  WeightsF16Tensor_TCM* w_ = nullptr;
  Int32Tensor_TCM* bias_ = nullptr;
  PlainFloatTensor* opt_ = nullptr;
  Int32Tensor* cvt_ = nullptr;
};

// The record as the builders are to fill it, written here over the setters.
std::vector<uint32_t> want_record(Direct& t, uint32_t option) {
  Case const& c = t.c_;
  std::vector<uint32_t> w(33, 0);
  auto const* is = t.in_->shape_ptr();
  auto const* os = t.out_->shape_ptr();
  w[2] = ad(t.w_->raw_data());
  w[3] = ad(t.bias_->raw_data());
  const uint32_t ib = is->max_dims[3] / 32, irb = is->max_dims[2] / 4 * ib;
  const uint32_t ob = os->max_dims[3] / 32, orb = os->max_dims[2] / 4 * ob;
  const uint32_t ho = c.stride == 1 ? c.h_off : 0, wo = c.stride == 1 ? c.w_off : 0;
  const uint32_t iw = c.ow + c.fw - 1, ih = c.oh + c.fh - 1;
  const uint32_t in_words[6] = {ad(t.in_->blocktab_ptr()), ib, irb, wo + iw, ho + ih, up(c.din, 32)};
  const uint32_t out_words[6] = {ad(t.out_->blocktab_ptr()), ob, orb, c.ow, c.oh, c.dout};
  std::copy(in_words, in_words + 6, w.begin() + 4);
  std::copy(out_words, out_words + 6, w.begin() + 10);
  w[16] = is->max_dims[1] / 8 * irb;
  w[17] = os->max_dims[1] / 8 * orb;
  tolm_params tp{};
  const uint32_t fd = t.w_->dim(2);
  if (c.stride == 2) {
    const uint32_t ph[] = {0, 6, 6, 4, 4, 2, 2, 0, 0};  // by fw: 2 (1 - fw) rounded into 0..7, even
    set_tolm_params_stride2(&tp, 0x70D, c.fh, c.fw, fd, ph[c.fw - 1], 0);
    tp.flags |= (option & 2 ? 0x80000000u : 0u) | (option & 1 ? 0x10u : 0u);
    // Packed weights: bit 30 and the tap's channel pairs in bits 13-29;
    // plain ones their input chunks there (the sub-filters' size).
    if (c.packed) tp.flags |= 0x40000000u | ((fd + 1) / 2) << 13;
    else tp.flags |= (fd + 31) / 32 << 13;
  } else {
    const uint32_t rows = (8 - ho) % 8;
    const uint32_t ph = uint32_t(2 * ((((1 - int32_t(c.fw) - int32_t(wo)) % 4) + 4) % 4));
    uint32_t f = (option & 1 ? 0x10u : 0u) | (rows ? 8u : 0u) | (wo ? 4u : 0u);
    if (c.fh == 1 && c.fw == 1) {
      set_tolm_params_conv1x1(&tp, 0x70F, fd, ph, rows, f | (option & 0x1F20));
      // Packed weights: bit 30 and the channel pairs in bits 13-29; plain
      // ones their input chunks there (an output chunk's blocks).
      if (c.packed) tp.flags |= 0x40000000u | ((fd + 1) / 2) << 13;
      else tp.flags |= (fd + 31) / 32 << 13;
    } else {
      if (!(option & 4) && wo) {
        const int32_t edge = int32_t(up(c.ow, 4) + (4 - wo) % 4), rem = int32_t(iw) - edge;
        f |= rem > 0 && rem < int32_t(c.fw) ? 3 : 2;
      }
      if (c.din > fd) f |= 0x80000000u;
      set_tolm_params_stride1(&tp, 0x70F, c.fh, c.fw, fd, ph, rows, f | (option & 0x1F00));
      // Packed weights: bit 30 and the tap's channel pairs in bits 13-29;
      // plain ones their input chunks there.
      if (c.packed) tp.flags |= 0x40000000u | ((fd + 1) / 2) << 13;
      else tp.flags |= (fd + 31) / 32 << 13;
    }
    w[32] = rows;
  }
  std::memcpy(&w[18], &tp, sizeof tp);
  w[31] = c.v73 ? ad(t.cvt_->raw_data()) : 0;
  return w;
}

class Fp16ConvOp : public ::testing::Test {
 protected:
  void SetUp() override {
    zp_platform::tolm_reset();
    fp16_conv::reset_kernel_calls();
  }
  void TearDown() override { zp_platform::tolm_reset(); }
};

TEST_F(Fp16ConvOp, CompiledRecordsKernelsAndRunFunctions) {
  struct R {
    Case c;
    uint32_t option;
    char const* kernel;
    char const* run;
  };
  auto mk = [](uint32_t fh, uint32_t fw, uint32_t ho, uint32_t wo, bool v73, uint32_t ow = 6) {
    Case c;
    c.fh = fh, c.fw = fw, c.h_off = ho, c.w_off = wo, c.v73 = v73, c.ow = ow, c.relu = false;
    return c;
  };
  Case s2 = mk(3, 3, 0, 0, false);
  s2.stride = 2;
  // Weights of three input chunks over an input of one.
  Case s2deep = s2;
  s2deep.din = 32, s2deep.wdin = 96;
  // Option bit 1 (flags bit 31): each output group reads the four phase
  // entries of its own depth block, which the input must hold.
  Case s2grouped = s2;
  s2grouped.din = 128;
  Case s2deep73 = s2deep;
  s2deep73.v73 = true, s2deep73.fh = 5, s2deep73.fw = 5, s2deep73.wdin = 64;
  // The same at stride 1: 1x1 weights of three chunks over one, 5x5 of two.
  Case s1deep = mk(1, 1, 0, 0, false);
  s1deep.din = 32, s1deep.wdin = 96;
  Case s1deep73 = mk(5, 5, 4, 1, true);
  s1deep73.din = 32, s1deep73.wdin = 64;
  const std::vector<R> rs = {
      {mk(1, 1, 0, 0, false), 0x1F27, "tolm_convf16_1x1_stride1", "conv_fp16_run_1x1"},
      {mk(1, 1, 3, 1, true), 0, "tolm_v73_convf16_1x1_stride1", "conv_fp16_v73_run_1x1"},
      {mk(1, 1, 0, 0, true), 0x20, "tolm_v73_add", "conv_fp16_v73_run_add"},
      // rows above 2, columns from 1: the right-edge code 2, or 3 with one column more
      {mk(3, 3, 6, 1, false), 0x1, "tolm_convf16_stride1", "conv_fp16_run_stride1"},
      {mk(3, 3, 6, 1, false, 5), 0x0, "tolm_convf16_stride1", "conv_fp16_run_stride1"},
      {mk(3, 3, 6, 1, false, 5), 0x4, "tolm_convf16_stride1", "conv_fp16_run_stride1"},
      {mk(3, 3, 0, 3, true), 0x1F00, "tolm_v73_convf16_stride1", "conv_fp16_v73_run_stride1"},
      {mk(1, 3, 0, 2, false), 0, "tolm_convf16_stride1", "conv_fp16_run_stride1"},
      {mk(3, 1, 7, 0, true), 0, "tolm_v73_convf16_stride1", "conv_fp16_v73_run_stride1"},
      {mk(5, 5, 0, 0, false), 0, "tolm_convf16_NxN_stride1", "conv_fp16_run_NxN"},
      {mk(5, 5, 4, 1, false), 0, "tolm_convf16_5x5_stride1", "conv_fp16_run_5x5"},
      {mk(5, 5, 4, 1, true), 0, "tolm_v73_convf16_5x5_stride1", "conv_fp16_v73_run_5x5"},
      {mk(7, 7, 2, 0, true), 0, "tolm_v73_convf16_NxN_stride1", "conv_fp16_v73_run_NxN"},
      {mk(1, 6, 0, 0, false), 0, "tolm_convf16_NxN_stride1", "conv_fp16_run_NxN"},
      {s2grouped, 3, "tolm_convf16_stride2", "conv_fp16_run_stride2"},
      {s2, 1, "tolm_convf16_stride2", "conv_fp16_run_stride2"},
      {s2deep, 0, "tolm_convf16_stride2", "conv_fp16_run_stride2"},
      {s2deep73, 1, "tolm_v73_convf16_stride2", "conv_fp16_v73_run_stride2"},
      {s1deep, 0, "tolm_convf16_1x1_stride1", "conv_fp16_run_1x1"},
      {s1deep73, 0, "tolm_v73_convf16_5x5_stride1", "conv_fp16_v73_run_5x5"},
  };
  for (R const& x : rs) {
    Direct t(x.c);
    t.set_option(float(x.option));
    LoadedOp l(signature_of(x.c).c_str(), *t.out_, t.inputs());
    Graph g(7);
    const trisk::exec_pair e = l.as<::Op>().compile(g);
    const std::string what = name_of(x.c) + " option " + std::to_string(x.option);
    ASSERT_NE(e.second, static_cast<void const*>(&l.as<::Op>())) << what;
    EXPECT_STREQ(fp16_conv::last_kernel(), x.kernel) << what;
    EXPECT_STREQ(fp16_conv::last_run(), x.run) << what;
    auto const* w = static_cast<uint32_t const*>(e.second);
    EXPECT_EQ(std::vector<uint32_t>(w, w + 33), want_record(t, x.option)) << what;
    EXPECT_EQ(l.as<::Op>().op_flags(nullptr), 0x153u) << what;
  }
}

TEST_F(Fp16ConvOp, TheRightEdgeCodeAndTheDeeperInputBit) {
  struct E {
    uint32_t ow, w_off, option, wdepth, code;
    bool deeper;
  };
  // edge = output width rounded up to 4 + (4 - w_off) mod 4; rem = input width - edge
  const E es[] = {
      {5, 1, 0, 64, 2, false},  // input 7, edge 11: rem < 0
      {4, 3, 0, 64, 3, false},  // input 6, edge 5: 0 < rem = 1 < 3
      {4, 3, 4, 64, 0, false},  // option bit 2 suppresses it
      {4, 0, 0, 64, 0, false},  // no column offset
      {6, 2, 0, 32, 2, true},   // input 8, edge 10; weights of 32 channels under an input of 64
  };
  for (E const& e : es) {
    Case c;
    c.fh = c.fw = 3, c.h_off = 6, c.w_off = e.w_off, c.ow = e.ow;
    Direct t(c);
    if (e.wdepth != 64) t.w_ = &t.t_.make<WeightsF16Tensor_TCM>({3, 3, e.wdepth, 32});
    t.set_option(float(e.option));
    LoadedOp l(signature_of(c).c_str(), *t.out_, t.inputs());
    Graph g(7);
    auto const* w = static_cast<uint32_t const*>(l.as<::Op>().compile(g).second);
    const std::string what = "ow " + std::to_string(e.ow) + " w_off " + std::to_string(e.w_off);
    EXPECT_EQ(w[18 + 12] & 3u, e.code) << what;
    EXPECT_EQ((w[18 + 12] >> 31) != 0, e.deeper) << what;
    EXPECT_EQ(w[18 + 12] & 0xCu, e.w_off ? 0xCu : 0x8u) << what;  // rows above; columns from w_off
    EXPECT_EQ(w[32], 2u) << what;
  }
}

// The add kernel on the later generation (1x1, option bit 5): per position
// channels 30 and 31 of both input chunks against the first two packed rows.
TEST_F(Fp16ConvGraph, OneByOneWithOptionBitFiveRunsTheAdd) {
  for (bool packed : {false, true}) {
    Case c;
    c.fh = c.fw = 1, c.din = 64, c.dout = 32, c.oh = 9, c.ow = 6, c.v73 = true, c.packed = packed, c.extra_option = 0x20;
    c.seed = 77;
    const Data d = data_of(c);
    OpRunner runner;
    const auto r = runner.run(signature_of(c), graph_inputs(c, d), fp16_values::out_t("Ce", {1, c.oh, c.ow, c.dout}));
    ASSERT_EQ(r.status, 0);
    std::vector<uint16_t> want;
    for (uint32_t y = 0; y < c.oh; ++y)
      for (uint32_t x = 0; x < c.ow; ++x)
        for (uint32_t o = 0; o < c.dout; ++o) {
          double s = value16(d.bias[o]);
          for (uint32_t blk = 0; blk < 2; ++blk)
            for (uint32_t j = 0; j < 2; ++j)
              s += value16(d.in[(size_t(y) * c.ow + x) * c.din + 32 * blk + 30 + j]) *
                   value16(d.wt[size_t(2 * blk + j) * c.dout + o]);
          want.push_back(round16(s));
        }
    EXPECT_EQ(fp16_values::decode(r.elements), want) << (packed ? "packed" : "plain");
  }
}

TEST_F(Fp16ConvOp, BatchTwoRunsThePlainPathAndCallsTheKernelTwice) {
  for (bool v73 : {false, true}) {
    Case c;
    c.batches = 2, c.v73 = v73, c.relu = true, c.h_off = 7, c.w_off = 2, c.seed = 5;
    Direct t(c);
    LoadedOp l(signature_of(c).c_str(), *t.out_, t.inputs());
    Graph g(7);
    const trisk::exec_pair e = l.as<::Op>().compile(g);
    EXPECT_EQ(e.second, static_cast<void const*>(&l.as<::Op>())) << "batch 2 compiles to the plain path";
    fp16_conv::reset_kernel_calls();
    ASSERT_EQ(e.first(e.second, &g, trisk::OsS{}), 0);
    EXPECT_EQ(fp16_conv::kernel_calls(), 2u);
    EXPECT_EQ(t.output(), t.expected()) << name_of(c);
  }
}

TEST_F(Fp16ConvOp, BatchZeroCallsNoKernel) {
  Case c;
  Direct t(c);
  Tensors more;
  auto& empty_out = more.make<F16CroutonTensor_TCM>({0, c.oh, c.ow, c.dout});
  auto& empty_in = more.make<F16CroutonTensor_TCM>({0, c.oh + 2, c.ow + 2, c.din});
  EXPECT_EQ((conv_layer_fp16_s1<F16CroutonTensor_TCM, WeightsF16Tensor_TCM>(empty_out, empty_in, *t.w_, *t.bias_,
                                                                            *t.opt_)),
            0);
  EXPECT_EQ(fp16_conv::kernel_calls(), 0u);
}

TEST_F(Fp16ConvOp, MoreRowsAboveThanTheFilterHasAreLoggedAndRefused) {
  Case c;
  c.h_off = 3;  // rows above 5 for a 3-row filter
  Direct t(c);
  const std::vector<uint16_t> before = t.output();
  zp_test::LogCapture log;
  LoadedOp l(signature_of(c).c_str(), *t.out_, t.inputs());
  Graph g(7);
  const trisk::exec_pair e = l.as<::Op>().compile(g);
  EXPECT_EQ(e.second, static_cast<void const*>(&l.as<::Op>()));
  EXPECT_TRUE(log.contains("required_h_before > filt_h, required_h_before = 5 and filt_h = 3"));
  EXPECT_EQ(e.first(e.second, &g, trisk::OsS{}), 2);
  EXPECT_EQ(fp16_conv::kernel_calls(), 0u);
  EXPECT_EQ(t.output(), before);
}

TEST_F(Fp16ConvOp, ShortWeightsBiasOrConversionListsAreRefusedUntouched) {
  enum class Short { Weights, Bias, List, BatchTables };
  for (Short what : {Short::Weights, Short::Bias, Short::List, Short::BatchTables})
    for (bool v73 : {false, true}) {
      if (what == Short::List && !v73) continue;
      Case c;
      c.v73 = v73, c.dout = 64;
      Direct t(c);
      // Weights of 32 output channels under an output of 64.
      if (what == Short::Weights) t.w_ = &t.t_.make<WeightsF16Tensor_TCM>({3, 3, 64, 32});
      if (what == Short::Bias) t.bias_ = &t.t_.make<Int32Tensor_TCM>({1, 1, 1, v73 ? 96u : 48u});
      if (what == Short::List) *static_cast<uint32_t*>(t.cvt_->raw_data()) = 5;  // 5 passes, 2 words
      std::vector<Tensor const*> ins = t.inputs();
      F16CroutonTensor_TCM* out = t.out_;
      if (what == Short::BatchTables) out = &t.t_.make<F16CroutonTensor_TCM>({2, c.oh, c.ow, c.dout});
      const std::vector<uint16_t> before = t.output();
      zp_test::LogCapture log;
      LoadedOp l(signature_of(c).c_str(), *out, ins);
      Graph g(7);
      const trisk::exec_pair e = l.as<::Op>().compile(g);
      EXPECT_EQ(e.second, static_cast<void const*>(&l.as<::Op>())) << int(what) << " v73 " << v73;
      EXPECT_EQ(e.first(e.second, &g, trisk::OsS{}), 2) << int(what) << " v73 " << v73;
      EXPECT_EQ(fp16_conv::kernel_calls(), 0u);
      EXPECT_TRUE(log.contains("ConvLayer.fp16: ")) << int(what);
      EXPECT_EQ(t.output(), before);
    }
}

// At stride 2 the parity sub-filters follow one another, each as large as
// the weights' own output chunks and input chunks make it: weights of more
// output chunks than the output's, or an input of more chunks than the
// weights hold (the last sub-filter would be read past its end), are
// refused with the output untouched.
TEST_F(Fp16ConvOp, StrideTwoWeightsOfAnotherGeometryAreRefusedUntouched) {
  for (bool deep_input : {false, true})
    for (bool v73 : {false, true}) {
      Case c;
      c.stride = 2, c.v73 = v73, c.din = deep_input ? 256 : 64, c.dout = 32, c.oh = 3, c.ow = 4;
      Direct t(c);
      t.w_ = deep_input ? &t.t_.make<WeightsF16Tensor_TCM>({3, 3, 32, 32})
                        : &t.t_.make<WeightsF16Tensor_TCM>({3, 3, 64, 96});
      const std::vector<uint16_t> before = t.output();
      zp_test::LogCapture log;
      LoadedOp l(signature_of(c).c_str(), *t.out_, t.inputs());
      Graph g(7);
      const trisk::exec_pair e = l.as<::Op>().compile(g);
      EXPECT_EQ(e.second, static_cast<void const*>(&l.as<::Op>())) << deep_input << " v73 " << v73;
      EXPECT_EQ(e.first(e.second, &g, trisk::OsS{}), 2) << deep_input << " v73 " << v73;
      EXPECT_EQ(fp16_conv::kernel_calls(), 0u);
      EXPECT_TRUE(log.contains(deep_input ? "ConvLayer.fp16: the input holds more chunks than the weights"
                                          : "ConvLayer.fp16: the weights' output chunks are not the output's"))
          << deep_input << " v73 " << v73;
      EXPECT_EQ(t.output(), before);
    }
}

// The 1x1 kernels read each input chunk they walk at its place among the
// weights' own: an input of more chunks than the weights hold (plain or
// packed) is refused with the output untouched. The later generation's add
// kernel (option bit 5) reads two rows an output chunk whatever the input,
// and still runs.
TEST_F(Fp16ConvOp, OneByOneInputsDeeperThanTheWeightsAreRefusedUntouched) {
  for (bool packed : {false, true})
    for (bool v73 : {false, true})
      for (bool add : {false, true}) {
        if (add && !v73) continue;
        Case c;
        c.fh = c.fw = 1, c.din = 64, c.dout = 32, c.v73 = v73, c.extra_option = add ? 0x20 : 0;
        Direct t(c);
        Tensors more;
        Tensor* w = nullptr;
        if (packed) w = &more.make<PkWeightsF16Tensor_TCM>({1, 1, 32, 32});
        else w = &more.make<WeightsF16Tensor_TCM>({1, 1, 32, 32});
        std::memset(w->raw_data(), 0, w->total_storage_bytes());
        std::vector<Tensor const*> ins = t.inputs();
        ins[1] = w;
        const std::vector<uint16_t> before = t.output();
        zp_test::LogCapture log;
        const std::string sig = std::string("ConvLayer.fp16.s1.tcm@Ce*2.") + (packed ? "Xpe" : "Xwe") + ".Fi.t" +
                                (v73 ? ".fi" : "");
        const std::string what = std::string(packed ? "packed" : "plain") + (v73 ? " v73" : "") + (add ? " add" : "");
        LoadedOp l(sig.c_str(), *t.out_, ins);
        Graph g(7);
        fp16_conv::reset_kernel_calls();
        const trisk::exec_pair e = l.as<::Op>().compile(g);
        if (add) {
          EXPECT_NE(e.second, static_cast<void const*>(&l.as<::Op>())) << what;
          EXPECT_EQ(e.first(e.second, &g, trisk::OsS{}), 0) << what;
          EXPECT_EQ(fp16_conv::kernel_calls(), 1u) << what;
          EXPECT_FALSE(log.contains("ConvLayer.fp16: ")) << what;
          continue;
        }
        EXPECT_EQ(e.second, static_cast<void const*>(&l.as<::Op>())) << what;
        EXPECT_EQ(e.first(e.second, &g, trisk::OsS{}), 2) << what;
        EXPECT_EQ(fp16_conv::kernel_calls(), 0u) << what;
        EXPECT_TRUE(log.contains("ConvLayer.fp16: the input holds more chunks than the weights")) << what;
        EXPECT_EQ(t.output(), before) << what;
      }
}

// Packed 3x3 weights deeper than one input chunk: the ops of both strides
// compile (stride 1 to its run function) and run (the kernels read each packed
// tap, or each parity sub-filter's, in place; the results are the graph
// tests').
TEST_F(Fp16ConvOp, PackedWeightsDeeperThanOneChunkRunAtBothStrides) {
  for (uint32_t din : {33u, 64u, 96u})
    for (bool v73 : {false, true})
      for (uint32_t stride : {1u, 2u}) {
        Case c;
        c.din = din, c.v73 = v73;
        Direct t(c);
        Tensors more;
        auto& pk = more.make<PkWeightsF16Tensor_TCM>({3, 3, up(din, 4), 32});
        std::memset(pk.raw_data(), 0, pk.total_storage_bytes());
        std::vector<Tensor const*> ins = t.inputs();
        ins[1] = &pk;
        const std::vector<uint16_t> before = t.output();
        zp_test::LogCapture log;
        const std::string sig = std::string("ConvLayer.fp16.s") + char('0' + stride) + ".tcm@Ce*2.Xpe.Fi.t" +
                                (v73 ? ".fi" : "");
        LoadedOp l(sig.c_str(), *t.out_, ins);
        Graph g(7);
        fp16_conv::reset_kernel_calls();
        const trisk::exec_pair e = l.as<::Op>().compile(g);
        // The packed stride-2 ops are plain ones: the base compile runs them.
        if (stride == 1) {
          EXPECT_NE(e.second, static_cast<void const*>(&l.as<::Op>())) << din;
        }
        EXPECT_EQ(e.first(e.second, &g, trisk::OsS{}), 0) << din << " stride " << stride;
        EXPECT_EQ(fp16_conv::kernel_calls(), 1u) << din << " stride " << stride;
        EXPECT_FALSE(log.contains("ConvLayer.fp16: ")) << din << " stride " << stride;
      }
}

// Truncated toward zero into the unsigned range; a NaN gives all ones.
TEST(Fp16ConvOption, TruncatedTowardZeroNegativesZeroAndNaNAllOnes) {
  Tensors t;
  auto& o = t.make<PlainFloatTensor>({1, 1, 1, 1});
  const std::pair<float, uint32_t> cases[] = {{3.7f, 3},     {0.0f, 0},       {-2.5f, 0},        {NAN, ~0u},
                                              {-NAN, ~0u},   {1.0f, 1},       {4294967040.0f, 4294967040u},
                                              {5e9f, ~0u},   {INFINITY, ~0u}, {-INFINITY, 0},    {33.99f, 33}};
  for (auto [v, want] : cases) {
    *static_cast<float*>(o.raw_data()) = v;
    EXPECT_EQ(fp16_conv::option_word(o), want) << v;
  }
  // An Int32 option reads through its value interface.
  auto& i = t.make<Int32Tensor>({1, 1, 1, 1});
  *static_cast<int32_t*>(i.raw_data()) = 37;
  EXPECT_EQ(fp16_conv::option_word(i), 37u);
}

TEST_F(Fp16ConvOp, OptionThreePointSevenIsReluAndEdgeBitOne) {
  Case c;
  c.fh = c.fw = 3, c.h_off = 6, c.w_off = 1, c.ow = 5;
  Direct t(c);
  t.set_option(3.7f);
  LoadedOp l(signature_of(c).c_str(), *t.out_, t.inputs());
  Graph g(7);
  auto const* w = static_cast<uint32_t const*>(l.as<::Op>().compile(g).second);
  EXPECT_EQ(std::vector<uint32_t>(w, w + 33), want_record(t, 3));
  EXPECT_EQ(w[18 + 12] & 0x10u, 0x10u);
}

// A NaN option is the word of all ones: every mode bit it carries reaches
// the record (ReLU, the edge-code suppression, bits 8-12), and the layer
// still runs its kernel.
TEST_F(Fp16ConvOp, ANaNOptionSetsEveryModeBit) {
  Case c;
  c.fh = c.fw = 3, c.h_off = 6, c.w_off = 1, c.ow = 5;
  Direct t(c);
  t.set_option(NAN);
  LoadedOp l(signature_of(c).c_str(), *t.out_, t.inputs());
  Graph g(7);
  const trisk::exec_pair e = l.as<::Op>().compile(g);
  auto const* w = static_cast<uint32_t const*>(e.second);
  ASSERT_NE(e.second, static_cast<void const*>(&l.as<::Op>()));
  EXPECT_EQ(std::vector<uint32_t>(w, w + 33), want_record(t, ~0u));
  fp16_conv::reset_kernel_calls();
  ASSERT_EQ(e.first(e.second, &g, trisk::OsS{}), 0);
  EXPECT_EQ(fp16_conv::kernel_calls(), 1u);
}

// Flags bit 31 (at stride 2 option bit 1) has output group g read the
// input's entries of depth block g alone: four phase entries a group at
// stride 2 (two for 1xN and Nx1 filters), one at stride 1. An input holding
// fewer depth blocks than the output's groups need is refused with the
// output untouched, compiled or not (the kernels read past its block rows).
TEST_F(Fp16ConvOp, GroupedReadsPastTheInputsDepthBlocksAreRefusedUntouched) {
  struct G {
    uint32_t stride, fh, fw, din, dout, option;
    bool refused;
  };
  const G gs[] = {
      {2, 3, 3, 64, 32, 2, true},    // 2 depth blocks, 4 phase entries a group
      {2, 1, 3, 64, 32, 2, false},   // 1xN: 2 entries a group
      {2, 3, 1, 64, 64, 2, true},    // Nx1: two groups need 4
      {1, 3, 3, 64, 96, 0, true},    // deeper than the filter's 32: three groups, two blocks
      {1, 3, 3, 64, 64, 0, false},
  };
  for (G const& x : gs) {
    Case c;
    c.stride = x.stride, c.fh = x.fh, c.fw = x.fw, c.din = x.din, c.dout = x.dout, c.oh = 3, c.ow = 4;
    if (x.stride == 1) c.h_off = 6;
    const std::string what = name_of(c);
    Direct t(c);
    if (x.stride == 1) t.w_ = &t.t_.make<WeightsF16Tensor_TCM>({3, 3, 32, x.dout});
    std::memset(t.w_->raw_data(), 0, t.w_->total_storage_bytes());
    t.set_option(float(x.option));
    const std::vector<uint16_t> before = t.output();
    zp_test::LogCapture log;
    LoadedOp l(signature_of(c).c_str(), *t.out_, t.inputs());
    Graph g(7);
    fp16_conv::reset_kernel_calls();
    const trisk::exec_pair e = l.as<::Op>().compile(g);
    EXPECT_EQ(e.second == static_cast<void const*>(&l.as<::Op>()), x.refused) << what;
    EXPECT_EQ(e.first(e.second, &g, trisk::OsS{}), x.refused ? 2 : 0) << what;
    EXPECT_EQ(fp16_conv::kernel_calls(), x.refused ? 0u : 1u) << what;
    EXPECT_EQ(log.contains("ConvLayer.fp16: the input holds fewer depth blocks than its output groups read"),
              x.refused)
        << what;
    if (x.refused) {
      EXPECT_EQ(t.output(), before) << what;
    }
  }
}

// The bfloat16 forms share the record; their weights word carries bit 6.
TEST_F(Fp16ConvOp, BfloatRecordsMarkTheWeightsWithBitSix) {
  for (bool s2 : {false, true}) {
    Tensors t;
    auto& in = t.make<BFloat16CroutonTensor_TCM>({1, 8, 8, 32});
    auto& out = t.make<BFloat16CroutonTensor_TCM>({1, 6, 6, 32});
    auto& w = t.make<WeightsB16Tensor_TCM>({3, 3, 32, 32});
    auto& bias = t.make<Int32Tensor_TCM>({1, 1, 1, 64});
    auto& opt = t.make<PlainFloatTensor>({1, 1, 1, 1});
    *static_cast<float*>(opt.raw_data()) = 0.0f;
    auto& cvt = t.make<Int32Tensor>({1, 1, 1, 2});
    static_cast<uint32_t*>(cvt.raw_data())[0] = 1;
    static_cast<uint32_t*>(cvt.raw_data())[1] = 0x400;
    const std::string sig = std::string("ConvLayer.fp16.") + (s2 ? "s2" : "s1") + ".tcm@Cg*2.Xwf.Fi.t.fi";
    LoadedOp l(sig.c_str(), out, {&in, &w, &bias, &opt, &cvt});
    Graph g(7);
    const trisk::exec_pair e = l.as<::Op>().compile(g);
    ASSERT_NE(e.second, static_cast<void const*>(&l.as<::Op>())) << sig;
    auto const* words = static_cast<uint32_t const*>(e.second);
    EXPECT_EQ(words[2], ad(w.raw_data()) | 0x40u) << sig;
    EXPECT_STREQ(fp16_conv::last_kernel(), s2 ? "tolm_v73_convf16_stride2" : "tolm_v73_convf16_stride1") << sig;
  }
}

TEST_F(Fp16ConvOp, TheRecompileCheckAndTheFlagWords) {
  Case c;
  Direct t(c);
  LoadedOp l(signature_of(c).c_str(), *t.out_, t.inputs());
  Graph g(7);
  (void)l.as<::Op>().compile(g);
  EXPECT_TRUE(l.as<::Op>().check_constraint_for_recompile(g));
  g.recompile_flags[1] = 1;
  EXPECT_FALSE(l.as<::Op>().check_constraint_for_recompile(g));
  g.recompile_flags[1] = 0;
  EXPECT_EQ(listed_for_recompile(g), 0u);
}

// ---- the clamp override ----

std::vector<uint32_t> converts() {
  std::vector<uint32_t> v;
  for (auto const& e : zp_platform::tolm_trace())
    if (e.op == zp_platform::TolmOp::Convert) v.push_back(e.a);
  return v;
}

TEST_F(Fp16ConvOp, ClampOverrideSetsBitSixAndTheStatusRegisterAndRestoresIt) {
  for (bool clamp : {false, true}) {
    Case c;
    c.fh = c.fw = 1, c.v73 = true, c.relu = true;  // two passes
    Direct t(c);
    LoadedOp l(signature_of(c).c_str(), *t.out_, t.inputs());
    Graph g(7);
    g.options.fp16_clamp_overflow = clamp;
    const trisk::exec_pair e = l.as<::Op>().compile(g);
    ASSERT_NE(e.second, static_cast<void const*>(&l.as<::Op>()));
    const uint32_t usr = 0x00200C05u;  // bit 21 set, bit 20 clear
    fenro_usr_set(usr);
    zp_platform::tolm_reset();
    zp_platform::tolm_trace_enable(true);
    ASSERT_EQ(e.first(e.second, &g, trisk::OsS{}), 0);
    zp_platform::tolm_trace_enable(false);
    EXPECT_EQ(fenro_usr_get(), usr) << "restored";
    const std::vector<uint32_t> cv = converts();
    ASSERT_FALSE(cv.empty());
    for (uint32_t w : cv) EXPECT_EQ(w & 0x40u, clamp ? 0x40u : 0u) << std::hex << w;
    // The list in the tensor is left as it was.
    EXPECT_EQ(static_cast<uint32_t const*>(t.cvt_->raw_data())[1], 0x400u);
    fenro_usr_set(0);
  }
}

TEST(Fp16ConvClamp, TheOverrideHoldsTheRegisterWhileAliveAlsoAcrossAThrow) {
  const uint32_t list[] = {3, 0x400, 0x401, 0x1402};
  fenro_usr_set(0x00200001u);
  try {
    fp16_conv::FpCvtCtrlOverride ov(list, 4);
    EXPECT_EQ(fenro_usr_get(), 0x00100001u);
    uint32_t const* w = ov.words();
    ASSERT_NE(w, list);
    EXPECT_EQ(std::vector<uint32_t>(w, w + 4), (std::vector<uint32_t>{3, 0x440, 0x441, 0x1442}));
    throw std::runtime_error("kernel");
  } catch (std::runtime_error const&) {
  }
  EXPECT_EQ(fenro_usr_get(), 0x00200001u);
  // A null list and a count past the tensor's words pass unchanged.
  {
    fp16_conv::FpCvtCtrlOverride none(nullptr, 0);
    EXPECT_EQ(none.words(), nullptr);
    fp16_conv::FpCvtCtrlOverride past(list, 3);
    EXPECT_EQ(past.words(), list);
    EXPECT_EQ(fenro_usr_get(), 0x00200001u);
  }
  fenro_usr_set(0);
}

TEST(Fp16ConvClamp, TwoThreadsOverridesStayInTheirOwnRegisters) {
  const uint32_t list[] = {1, 0x400};
  fenro_usr_set(0x00200003u);
  std::atomic<int> stage{0};
  uint32_t inside = 0, other_seen = 1, other_after = 0, inside_after_other = 0;
  std::thread a([&] {
    fenro_usr_set(0x00200001u);
    {
      fp16_conv::FpCvtCtrlOverride ov(list, 2);
      inside = fenro_usr_get();
      stage = 1;
      while (stage.load() != 2) std::this_thread::yield();
      inside_after_other = fenro_usr_get();
    }
    other_after = fenro_usr_get();
  });
  std::thread b([&] {
    fenro_usr_set(0x00200002u);
    while (stage.load() != 1) std::this_thread::yield();
    other_seen = fenro_usr_get();
    {
      fp16_conv::FpCvtCtrlOverride ov(list, 2);  // restored before a reads again
    }
    stage = 2;
  });
  a.join();
  b.join();
  EXPECT_EQ(inside, 0x00100001u);
  EXPECT_EQ(other_seen, 0x00200002u) << "the other thread's register is untouched by the override";
  EXPECT_EQ(inside_after_other, 0x00100001u) << "the other thread's override did not reach here";
  EXPECT_EQ(other_after, 0x00200001u);
  EXPECT_EQ(fenro_usr_get(), 0x00200003u) << "the test thread's register";
  fenro_usr_set(0);
}

// More than 32 control words: the line once per process, then the words
// pass unchanged (no bit 6) and the status register is left alone.
TEST_F(Fp16ConvOp, ThirtyThreeControlWordsLogOnceAndPassUnchanged) {
  Case c;
  c.fh = c.fw = 1, c.v73 = true;
  Direct t(c, 33);
  LoadedOp l(signature_of(c).c_str(), *t.out_, t.inputs());
  Graph g(7);
  g.options.fp16_clamp_overflow = true;
  const trisk::exec_pair e = l.as<::Op>().compile(g);
  zp_test::LogCapture log;
  const char* text = "Tolm FP16 CvtCtrl overflow override skipped: ncvt=33 exceeds local capacity=32 (saturation not "
                     "applied for oversized convs)";
  for (int run = 0; run < 2; ++run) {
    zp_platform::tolm_reset();
    zp_platform::tolm_trace_enable(true);
    fenro_usr_set(0x00200005u);
    ASSERT_EQ(e.first(e.second, &g, trisk::OsS{}), 0);
    EXPECT_EQ(fenro_usr_get(), 0x00200005u);
    zp_platform::tolm_trace_enable(false);
    const std::vector<uint32_t> cv = converts();
    EXPECT_GE(cv.size(), 33u);
    for (uint32_t w : cv) {
      if (w != 0) {
        EXPECT_EQ(w, 0x400u) << std::hex << w;
      }
    }
    fenro_usr_set(0);
  }
  size_t lines = 0;
  for (auto const& m : log.messages()) lines += m.text.find(text) != std::string::npos;
  EXPECT_EQ(lines, 1u);
}

TEST(Fp16ConvSignatures, TheTwelveSignaturesAndTheirFlagWords) {
  const std::map<std::string, uint32_t> got = registered("conv/fp16_conv.cpp");
  const std::vector<std::string> want = {
      "ConvLayer.fp16.s1.tcm@Ce*2.Xwe.Fi.t",    "ConvLayer.fp16.s1.tcm@Ce*2.Xpe.Fi.t",
      "ConvLayer.fp16.s2.tcm@Ce*2.Xwe.Fi.t",    "ConvLayer.fp16.s2.tcm@Ce*2.Xpe.Fi.t",
      "ConvLayer.fp16.s1.tcm@Ce*2.Xwe.Fi.t.fi", "ConvLayer.fp16.s1.tcm@Ce*2.Xpe.Fi.t.fi",
      "ConvLayer.fp16.s1.tcm@Cg*2.Xwf.Fi.t.fi", "ConvLayer.fp16.s1.tcm@Cg*2.Xpf.Fi.t.fi",
      "ConvLayer.fp16.s2.tcm@Ce*2.Xwe.Fi.t.fi", "ConvLayer.fp16.s2.tcm@Ce*2.Xpe.Fi.t.fi",
      "ConvLayer.fp16.s2.tcm@Cg*2.Xwf.Fi.t.fi", "ConvLayer.fp16.s2.tcm@Cg*2.Xpf.Fi.t.fi"};
  EXPECT_EQ(got.size(), want.size());
  for (auto const& s : want) EXPECT_EQ(got.count(s), 1u) << s;
}

}  // namespace
}  // namespace fp16_conv_test
}  // namespace ops_int_test
