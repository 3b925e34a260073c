#include "tools/sample_cnn.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zp_tools {

namespace {

using Ref = NetworkGraph::Ref;
using Desc = NetworkGraph::Desc;

constexpr uint32_t kSeed = 0x5EED0110u;

ConvWeights conv_weights(SampleRandom& rng, uint32_t kh, uint32_t kw, uint32_t in, uint32_t out, bool depthwise = false) {
  ConvWeights f{kh, kw, in, out, {}, {}};
  // He-style uniform weights over the taps one output sums.
  const uint32_t fan_in = kh * kw * (depthwise ? 1 : in);
  const float a = std::sqrt(6.0f / static_cast<float>(fan_in));
  f.w.resize(size_t(kh) * kw * in * out);
  for (float& v : f.w) v = rng.uniform(a);
  f.bias.resize(depthwise ? in : out);
  for (float& v : f.bias) v = rng.uniform(0.1f);
  return f;
}

Desc crouton(const Activation& a, Quant q) { return {"cB", {1, a.h, a.w, a.c}, q.offset, q.step}; }

uint32_t up32(uint32_t n) { return (n + 31) / 32 * 32; }

template <class T>
std::vector<uint8_t> bytes_of(const std::vector<T>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// A convolution on the matrix unit, its operands prepared in the graph as a
// preparer places them: the weights' 8-bit codes (around 128, one scale per
// output channel, its largest tap code 127 away) converted to the signed layout and
// moved to VTCM; the output stage of every channel (the raw sum of input
// codes times signed weights, plus a bias, times a scale gives the output
// code: scale = s_in s_k / s_out, bias = b / (s_in s_k) - z_in sum(w) + z_out
// / scale) converted to scale words and shuffled with the biases into the
// unit's table, in VTCM. Channels are padded to whole chunks of 32. At stride
// 2 the unit reads the input's four phases, which the space-to-depth op lays
// out (it reads the columns of the phases' last block past the input's
// width: the input has room for them).
Ref tolm_conv(NetworkGraph& g, const std::string& name, Ref in, const ConvWeights& f, Quant qin, Quant qout,
              const Desc& out, uint32_t stride) {
  const uint32_t D = up32(f.in), O = up32(f.out);
  std::vector<float> scale(f.out, 0.0f);
  for (uint32_t r = 0; r < f.kh; ++r)
    for (uint32_t c = 0; c < f.kw; ++c)
      for (uint32_t i = 0; i < f.in; ++i)
        for (uint32_t o = 0; o < f.out; ++o) scale[o] = std::max(scale[o], std::fabs(f.at(r, c, i, o)));
  for (float& m : scale) m = m > 0 ? m / 127.0f : 1.0f;
  std::vector<uint8_t> codes(size_t(f.kh) * f.kw * D * O, 128);
  std::vector<int64_t> sum(O, 0);
  for (uint32_t r = 0; r < f.kh; ++r)
    for (uint32_t c = 0; c < f.kw; ++c)
      for (uint32_t i = 0; i < f.in; ++i)
        for (uint32_t o = 0; o < f.out; ++o) {
          const int32_t q = static_cast<int32_t>(std::clamp(std::nearbyint(f.at(r, c, i, o) / scale[o]), -127.0f, 127.0f));
          codes[((size_t(r) * f.kw + c) * D + i) * O + o] = static_cast<uint8_t>(q + 128);
          sum[o] += q;
        }
  // Both halves of the unit's table hold the same chunks.
  std::vector<float> stage(2 * O, 1.0f);
  std::vector<int32_t> bias(2 * O, 0);
  for (uint32_t o = 0; o < f.out; ++o) {
    const double k = double(qin.step) * scale[o], sc = k / qout.step;
    const double b = double(f.bias[o]) / k - double(qin.offset) * double(sum[o]) + qout.offset / sc;
    stage[o] = stage[O + o] = static_cast<float>(sc);
    bias[o] = bias[O + o] = static_cast<int32_t>(std::llround(b));
  }
  // The converter's per-channel multipliers (Q16): 1, the scales are the output stage's.
  const Ref w8 = g.weights({"fB", {f.kh, f.kw, D, O}, 128, 1.0f}, codes);
  const Ref mult = g.weights({"fs", {1, 1, 1, O}, 0, 1.0f}, bytes_of(std::vector<int32_t>(O, 65536)));
  // The stride is the tensor's extents.
  const Ref steps = g.weights({"fi", {1, stride, stride, 1}}, bytes_of(std::vector<int32_t>(stride * stride, 0)));
  const Ref xw = g.op("ConvLayer.opt.convert_weights_to_signed@xwb.fB.t.fs.t", name + "_weights",
                      {w8, steps, mult, g.floats({0.0f})}, {"xwb", {f.kh, f.kw, D, O}, 0, 1.0f});
  const Ref xw_t = g.op("ConvLayer.opt.weights_to_vtcm@Xwb.xwb.", name + "_weights_to_vtcm", {xw},
                        {"Xwb", {f.kh, f.kw, D, O}, 0, 1.0f});
  const Ref ib = g.weights({"fi", {1, 1, 1, 2 * O}}, bytes_of(bias));
  const Ref words = g.op("ConvLayer.opt.scale_convert@fi.ff.t", name + "_scale_words", {g.floats(stage), ib}, {"fi", {1, 1, 1, 2 * O}});
  const Ref table = g.op("ConvLayer.opt.bias_scale_shuff@fi*3", name + "_bias_table", {words, ib}, {"fi", {1, 2 * O / 32, 1, 64}});
  const Ref table_t = g.op("ConvLayer.opt.bias_to_vtcm@Fi.fi.", name + "_bias_to_vtcm", {table}, {"Fi", {1, 2 * O / 32, 1, 64}});
  g.dma_barrier();
  const Ref flags = g.weights({"fi", {1, 1, 1, 1}}, bytes_of(std::vector<int32_t>{0}));
  const Ref ctrl = g.weights({"fi", {1, 1, 1, 3}}, bytes_of(std::vector<int32_t>{1, 0, 0x120C}));
  if (stride == 1) return g.op("ConvLayer_s1.opt@CB*2.Xwb.Fi.t.fi", name, {in, xw_t, table_t, flags, ctrl}, out);
  // Four phases of rows (kh + 1) / 2 - 1 and columns (kw + 1) / 2 beyond the output's.
  Desc ph = g.desc(in);
  ph.dims = {1, out.dims[1] + (f.kh + 1) / 2 - 1, out.dims[2] + (f.kw + 1) / 2, 4 * D};
  ph.max = {};
  const Ref phases = g.op("ConvLayer_SpaceToDepth_stride2.tcm@CB*2.s4", name + "_phases", {in, g.shape({f.kh, f.kw, 1, 1})}, ph);
  return g.op("ConvLayer_s2.opt@CB*2.Xwb.Fi.t.fi", name, {phases, xw_t, table_t, flags, ctrl}, out);
}


// The depthwise convolution on the vector unit, its operands prepared in the
// graph as for the matrix unit's: 8-bit codes around 128 (one scale per
// channel) packed into tap groups; the bias in accumulator units (b / (s_in
// s_k)) with the input's and output's zero points folded in; each channel's
// scale s_in s_k / s_out as a Q15 multiplier and a left shift x, shuffled
// with the biases into one table, and the final rounding shift r = x. The
// shift x leaves the shifted sum of the largest channel room below 2^31.
Ref vector_depthwise(NetworkGraph& g, const std::string& name, Ref in, const ConvWeights& f, Quant qin, Quant qout,
                     const Desc& out) {
  const uint32_t C = f.in, P = up32(C);
  std::vector<float> wscale(C, 0.0f);
  for (uint32_t r = 0; r < f.kh; ++r)
    for (uint32_t c = 0; c < f.kw; ++c)
      for (uint32_t i = 0; i < C; ++i) wscale[i] = std::max(wscale[i], std::fabs(f.at(r, c, i, 0)));
  for (float& m : wscale) m = m > 0 ? m / 127.0f : 1.0f;
  std::vector<uint8_t> codes(size_t(f.kh) * f.kw * C);
  for (uint32_t r = 0; r < f.kh; ++r)
    for (uint32_t c = 0; c < f.kw; ++c)
      for (uint32_t i = 0; i < C; ++i) {
        const float q = std::clamp(std::nearbyint(f.at(r, c, i, 0) / wscale[i]), -127.0f, 127.0f);
        codes[(size_t(r) * f.kw + c) * C + i] = static_cast<uint8_t>(q + 128.0f);
      }
  std::vector<float> bias(C), scale(P, 1.0f);
  int top = -126;
  for (uint32_t i = 0; i < C; ++i) {
    const double k = double(qin.step) * wscale[i];
    bias[i] = static_cast<float>(f.bias[i] / k);
    scale[i] = static_cast<float>(k / qout.step);
    int e = 0;
    std::frexp(scale[i], &e);
    top = std::max(top, e);
  }
  // |sum| <= taps x 127 x 255 plus the bias: below 2^21 here; a shift of 9
  // (10 where the multiplier's rounding carries) keeps it below 2^31.
  const int32_t x = std::clamp(9 - top, 0, 31);
  const Ref w8 = g.weights({"fB", {f.kh, f.kw, C, 1}, 128, 1.0f}, codes);
  const Ref taps = g.op("DepthwiseConvLayer.opt.rearrange_weights@xdB.fB.t", name + "_weights", {w8, g.scalar(0.0f)},
                        {"xdB", {f.kh, 4 * std::max(f.kw / 2, 1u), P, 1}, 128, 1.0f});
  const Ref acc_bias = g.op("DepthwiseConvLayer.opt.convert_bias@fs.t.fB.ff.t*2", name + "_bias",
                            {g.floats(bias), w8, g.floats(scale), g.scalar(float(qin.offset)), g.scalar(float(qout.offset))},
                            {"fs", {1, 1, 1, P}, 0, 1.0f});
  const Ref table = g.op("DepthwiseConvLayer.opt.bias_scale_shuff@fi.ff.fi.fs", name + "_bias_table",
                         {g.floats(scale), g.weights({"fi", {1, 1, 1, 1}}, bytes_of(std::vector<int32_t>{x})), acc_bias},
                         {"fi", {1, 1, 1, 64 * (P / 32)}});
  const Ref shift = g.weights({"fi", {1, 1, 1, 1}}, bytes_of(std::vector<int32_t>{x}));
  return g.op("DepthwiseConv3x3Layer_valid.opt@CB*2.xdB.t.fi*2", name, {in, taps, g.shape({1, 1, 1, 1}), table, shift},
              out);
}
}  // namespace

Quant quant_of_range(double lo, double hi) {
  lo = std::min(lo, 0.0);
  hi = std::max(hi, 0.0);
  if (hi - lo < 1e-6) hi = lo + 1e-6;
  const double step = (hi - lo) / 255.0;
  const int32_t offset = static_cast<int32_t>(std::lround(-lo / step));
  return {std::clamp(offset, 0, 255), static_cast<float>(step)};
}

Quant quant_of(const Activation& a) {
  const auto [lo, hi] = std::minmax_element(a.v.begin(), a.v.end());
  return quant_of_range(*lo, *hi);
}

CnnModel cnn_model() {
  SampleRandom rng(kSeed);
  CnnModel m;
  m.conv1 = conv_weights(rng, 3, 3, kCnnChannels, 16);
  m.dw = conv_weights(rng, 3, 3, 16, 1, true);
  m.pw = conv_weights(rng, 1, 1, 16, 16);
  m.conv2 = conv_weights(rng, 3, 3, 16, 32);
  m.fc = conv_weights(rng, 1, 1, 32, kCnnClasses);
  return m;
}

std::vector<uint8_t> cnn_image() {
  // Smooth shapes with some noise: a picture, not white noise.
  SampleRandom rng(kSeed ^ 0x1A6Eu);
  std::vector<uint8_t> img(size_t(kCnnSize) * kCnnSize * kCnnChannels);
  for (uint32_t y = 0; y < kCnnSize; ++y)
    for (uint32_t x = 0; x < kCnnSize; ++x)
      for (uint32_t c = 0; c < kCnnChannels; ++c) {
        const double v = 128 + 70 * std::sin(0.11 * x * (c + 1) + 0.7 * c) * std::cos(0.07 * y + 0.3 * c) +
                         40.0 * ((x / 16 + y / 16 + c) % 2 ? 1 : -1) + rng.uniform(20.0f);
        img[(size_t(y) * kCnnSize + x) * kCnnChannels + c] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
      }
  return img;
}

NetworkGraph cnn_graph(const SampleOptions& o) {
  const CnnModel m = cnn_model();
  // Calibration: the value ranges of the float network on the sample image.
  const CnnActivations a = cnn_reference(m, cnn_image(), kCnnSize, kCnnSize);
  NetworkGraph g;
  const Ref zero = g.scalar(0.0f);
  const Ref one = g.scalar(1.0f);

  const Quant image_q{0, 1.0f / 255.0f};
  const Ref x = g.input({"fB", {1, kCnnSize, kCnnSize, kCnnChannels}, image_q.offset, image_q.step, "image"}, "input_image");

  // Every layer works on VTCM activations. A crouton moves by DMA to the
  // tag's memory, waited for.
  auto staged = [&](Ref r, const char* tag, const char* signature, const std::string& name) {
    Desc d = g.desc(r);
    d.tag = tag;
    const Ref t = g.op(signature, name, {r}, d);
    g.dma_barrier();
    return t;
  };
  auto from_vtcm = [&](Ref r, const std::string& name) {
    return staged(r, "cB", "ConvLayer.opt.activations_from_vtcm@cB.CB.", name);
  };
  auto tcm = [](Desc d) {
    d.tag = "CB";
    return d;
  };
  // A convolution followed by a ReLU writes the ReLU's quantization, as a
  // preparer folds them: the codes below its zero offset (0) are the ones the
  // ReLU cuts, and the ReLU then clips codes alone.
  const Quant qr1 = quant_of(a.relu1);
  Quant q1 = qr1;
  if (o.wrongStep) q1.step /= 4;
  // The first layer's three channels would fill a 32-deep granule of the
  // matrix unit a tenth: each output pixel's 3x3x3 patch is gathered into
  // the depth of a VTCM crouton instead (27 of 32), and the layer is a 1x1
  // convolution over it, the patch's taps in the same order as the filter's
  // (row, column, channel).
  const Ref cols = g.op("ConvLayer.opt.inconv_im2col.tcmout@CB.fB.s4.t", "image_im2col",
                        {x, g.shape({m.conv1.kh, m.conv1.kw, kCnnChannels, 1}),
                         g.weights({"fi", {1, 2, 2, 1}}, bytes_of(std::vector<int32_t>(4, 0)))},
                        {"CB", {1, a.conv1.h, a.conv1.w, 32}, image_q.offset, image_q.step});
  const ConvWeights patch{1, 1, m.conv1.kh * m.conv1.kw * m.conv1.in, m.conv1.out, m.conv1.w, m.conv1.bias};
  const Ref conv1 = tolm_conv(g, "conv1_3x3_s2", cols, patch, image_q, q1, tcm(crouton(a.conv1, q1)), 1);
  const Ref relu1_t = g.op("ReluMinMax@CB*2.t*2", "relu1", {conv1, zero, g.scalar(255 * qr1.step)}, tcm(crouton(a.relu1, qr1)));

  const Quant qdw = quant_of(a.dw), qpw = quant_of(a.pw);
  const Ref dwv = vector_depthwise(g, "depthwise_3x3", relu1_t, m.dw, qr1, qdw, tcm(crouton(a.dw, qdw)));
  const Ref pwv = tolm_conv(g, "conv_1x1", dwv, m.pw, qdw, qpw, tcm(crouton(a.pw, qpw)), 1);
  // The stride-2 convolution reads two columns past the sum's width.
  Desc sum_d = tcm(crouton(a.add, quant_of(a.add)));
  sum_d.max = {1, a.add.h, a.add.w + 2, a.add.c};
  const Ref sum_t = g.op("Add.tcm@CB*3", "residual_add", {dwv, pwv}, sum_d);

  const Quant qr2 = quant_of(a.relu2), q2 = qr2;
  const Ref conv2 = tolm_conv(g, "conv2_3x3_s2", sum_t, m.conv2, quant_of(a.add), q2, tcm(crouton(a.conv2, q2)), 2);
  const Ref relu2 = g.op("ReluMinMax@CB*2.t*2", "relu2", {conv2, zero, g.scalar(255 * qr2.step)}, tcm(crouton(a.relu2, qr2)));

  const uint32_t ph = a.relu2.h, pwid = a.relu2.w;
  const Ref pool_t = g.op("AvgPool_with_pad.tcm@CB*2.s4*5", "global_avg_pool",
                          {relu2, g.shape({1, ph, pwid, 1}), g.shape({1, ph, pwid, 1}), g.shape({0, 0, 0, 0}),
                           g.shape({0, 0, 0, 0}), g.shape({1, ph, pwid, a.relu2.c})},
                          tcm(crouton(a.pool, quant_of(a.pool))));
  const Quant ql = quant_of(a.logits);
  const Ref logits = from_vtcm(tolm_conv(g, "fully_connected", pool_t, m.fc, quant_of(a.pool), ql, tcm(crouton(a.logits, ql)), 1),
                               "logits_from_vtcm");
  const Ref flat = g.op("ForceFormat_Flat@fB.cB", "logits_to_flat", {logits}, {"fB", {1, 1, 1, kCnnClasses}, ql.offset, ql.step});
  const Ref logits_f = g.op("Dequantize@ff.fB", "dequantize_logits", {flat}, {"ff", {1, 1, 1, kCnnClasses}});
  const Ref probs = g.op("Softmax@ff.fB.t", "softmax", {flat, one}, {"ff", {1, 1, 1, kCnnClasses}});
  g.output(logits_f, "output_logits", "logits");
  g.output(probs, "output_probs", "probs");
  return g;
}

}  // namespace zp_tools
