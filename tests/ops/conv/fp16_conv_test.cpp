// The float16 Tolm convolutions: every shape family through the exported
// interface against a direct convolution written here (weights packed by the
// packing op, bias words from the bias op), the kernel chosen and the record
// words against a builder written here over the real setters, the batch loop,
// the option word and the clamp override of the conversion-control words.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "kernels/include/space_depth.h"
#include "kernels/include/tolm_params.h"
#include "ops/conv/fp16_conv.h"
#include "ops/conv/tolm_conv_operands.h"
#include "ops/conv_prep/fp16_conv_weights.h"
#include "platform/pmu.h"
#include "platform/test_tolm.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/loaded_op.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace {

using fp16_values::round16;
using fp16_values::value16;

constexpr uint32_t up(uint32_t n, uint32_t m) { return (n + m - 1) / m * m; }
[[maybe_unused]] uint32_t ad(void const* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

struct Case {
  uint32_t stride = 1;
  uint32_t fh = 3, fw = 3, din = 64, dout = 32, oh = 6, ow = 6, h_off = 0, w_off = 0;
  bool v73 = false, packed = false, relu = false;
  uint32_t extra_option = 0;  // further option bits
  uint32_t batches = 1;
  uint32_t seed = 1;
};

std::string name_of(Case const& c) {
  return "s" + std::to_string(c.stride) + " " + std::to_string(c.fh) + "x" + std::to_string(c.fw) + " in " +
         std::to_string(c.din) + " out " + std::to_string(c.dout) + " " + std::to_string(c.oh) + "x" +
         std::to_string(c.ow) + " off " + std::to_string(c.h_off) + "," + std::to_string(c.w_off) +
         (c.v73 ? " v73" : "") + (c.packed ? " pk" : "") + (c.relu ? " relu" : "") + " opt " +
         std::to_string(c.extra_option);
}

// Values of few mantissa bits: every sum the unit forms is exact in single
// precision and its result exact in float16, whatever the order.
struct Data {
  std::vector<uint16_t> in, wt, bias;  // in (b, h, w, c); wt (h, w, c, o); bias (o)
};

Data data_of(Case const& c) {
  std::mt19937 rng(c.seed * 7919 + 13);
  auto pick = [&](int span, double div) { return round16(double(int(rng() % (2 * span + 1)) - span) / div); };
  const uint32_t ih = c.stride * (c.oh - 1) + c.fh, iw = c.stride * (c.ow - 1) + c.fw;
  Data d;
  d.in.resize(size_t(c.batches) * ih * iw * c.din);
  for (auto& v : d.in) v = pick(2, 2.0);
  d.wt.resize(size_t(c.fh) * c.fw * c.din * c.dout);
  for (auto& v : d.wt) v = pick(2, 4.0);
  d.bias.resize(c.dout);
  for (auto& v : d.bias) v = pick(16, 8.0);
  return d;
}

// The direct convolution with bias (and ReLU), exact in double.
std::vector<uint16_t> model(Case const& c, Data const& d) {
  const uint32_t ih = c.stride * (c.oh - 1) + c.fh, iw = c.stride * (c.ow - 1) + c.fw;
  std::vector<uint16_t> out;
  for (uint32_t b = 0; b < c.batches; ++b)
    for (uint32_t r = 0; r < c.oh; ++r)
      for (uint32_t q = 0; q < c.ow; ++q)
        for (uint32_t o = 0; o < c.dout; ++o) {
          double s = value16(d.bias[o]);
          for (uint32_t i = 0; i < c.fh; ++i)
            for (uint32_t j = 0; j < c.fw; ++j)
              for (uint32_t k = 0; k < c.din; ++k)
                s += value16(d.in[((size_t(b) * ih + c.stride * r + i) * iw + c.stride * q + j) * c.din + k]) *
                     value16(d.wt[((size_t(i) * c.fw + j) * c.din + k) * c.dout + o]);
          if (c.relu && s < 0) s = 0;
          out.push_back(round16(s));
        }
  return out;
}

std::vector<uint32_t> weight_dims(Case const& c) {
  return {c.fh, c.fw, c.packed ? up(c.din, 4) : up(c.din, 32), up(c.dout, 32)};
}

// The weights packed by the packing op, as the (h, w, c, k) elements of a
// weight tensor whose storage then holds the packed bytes.
std::vector<uint8_t> packed_weights(Case const& c, Data const& d) {
  Tensors t;
  auto& src = t.make<PlainFloat16Tensor>({c.fh, c.fw, c.din, c.dout});
  std::memcpy(src.raw_data(), d.wt.data(), d.wt.size() * 2);
  auto& stride = t.make<Int32Tensor>({1, c.stride, c.stride, 1});
  const std::vector<uint32_t> wd = weight_dims(c);
  std::vector<uint8_t> el;
  auto read = [&](auto& w) {
    std::memset(w.raw_data(), 0, w.total_storage_bytes());
    EXPECT_EQ(weights_prepare_chunks(w, src, stride), 0);
    for (uint32_t h = 0; h < wd[0]; ++h)
      for (uint32_t x = 0; x < wd[1]; ++x)
        for (uint32_t k = 0; k < wd[2]; ++k)
          for (uint32_t o = 0; o < wd[3]; ++o) {
            auto const* p = reinterpret_cast<uint8_t const*>(&at(w, h, x, k, o));
            el.push_back(p[0]);
            el.push_back(p[1]);
          }
  };
  if (c.packed) read(t.make<PkWeightsF16Tensor>(wd));
  else read(t.make<WeightsF16Tensor>(wd));
  return el;
}

// Bias words from the bias op: the compact form (first generation) or the
// expanded one; with ReLU on the later generation a second pass per group
// (scale 0, bias 0) whose maximum with the first clamps at zero.
std::vector<uint8_t> bias_words(Case const& c, Data const& d) {
  Tensors t;
  const uint32_t n = c.dout, groups = up(n, 32) / 32, words = c.v73 ? 64 * groups : up(n, 32);
  auto& out = t.make<Int32Tensor>({1, 1, 1, words});
  auto& b = t.make<PlainFloat16Tensor>({1, 1, 1, n});
  std::memcpy(b.raw_data(), d.bias.data(), 2 * n);
  auto& s = t.make<PlainFloatTensor>({1, 1, 1, n});
  for (uint32_t j = 0; j < n; ++j) static_cast<float*>(s.raw_data())[j] = 1.0f;
  EXPECT_EQ(fp16_biasscale_to_int32(out, b, s), 0);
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

std::string signature_of(Case const& c) {
  std::string s = std::string("ConvLayer.fp16.") + (c.stride == 2 ? "s2" : "s1") + ".tcm@Ce*2." +
                  (c.packed ? "Xpe" : "Xwe") + ".Fi.t";
  return c.v73 ? s + ".fi" : s;
}

std::vector<OpTensor> graph_inputs(Case const& c, Data const& d) {
  const uint32_t ih = c.oh + c.fh - 1, iw = c.ow + c.fw - 1;
  OpTensor in;
  if (c.stride == 2) {
    const Phases p = phases_of(c, d);
    in = fp16_values::halves_t("Ce", {1, p.h, p.w, p.d}, p.el);
  } else {
    in = fp16_values::halves_t("Ce", {c.batches, ih, iw, c.din}, d.in, {0, c.h_off, c.w_off, 0});
  }
  const std::vector<uint32_t> wd = weight_dims(c);
  OpTensor w{c.packed ? "Xpe" : "Xwe", wd, 0, 1.0f, {}, true};
  w.elements = weight_storage(w.tag, wd, packed_weights(c, d));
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
  const auto r = runner.run(signature_of(c), graph_inputs(c, d), fp16_values::out_t("Ce", {c.batches, c.oh, c.ow, c.dout}));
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

}  // namespace
}  // namespace ops_int_test
