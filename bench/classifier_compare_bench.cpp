// The sample classifier two ways in one binary: the engine's run of the main
// job's context binary (a method-7 round trip through the remote-call
// stand-in, as the host runner makes it), and the same network written as
// plain int8 code: the same weights, per-channel weight codes around 128 and
// activation quantization as the sample's writer, im2col and gemmlowp (one
// thread) for the convolutions, scalar loops for the rest.
#include <benchmark/benchmark.h>
#include <gemmlowp/public/gemmlowp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "tools/host_run.h"
#include "tools/sample_cnn.h"
#include "tools/sample_context.h"

namespace {

using zp_tools::Activation;
using zp_tools::ConvWeights;
using zp_tools::Quant;

gemmlowp::GemmContext& one_thread() {
  static gemmlowp::GemmContext ctx;
  ctx.set_max_num_threads(1);
  return ctx;
}

uint8_t code_of(double v, Quant q) {
  return static_cast<uint8_t>(std::clamp(std::nearbyint(v / q.step) + q.offset, 0.0, 255.0));
}

// A convolution layer as plain int8 code: weight codes around 128 with one
// scale per output channel, sums from the GEMM, then per channel
// out = z_out + (sum + bias / (s_in s_k)) s_in s_k / s_out.
struct PlainConv {
  uint32_t kh, kw, in, out, stride;
  std::vector<uint8_t> w;  // (kh kw in) x out, column-major for the GEMM: out columns of K
  std::vector<float> mult, bias;
  Quant qin, qout;

  PlainConv(const ConvWeights& f, uint32_t s, Quant qi, Quant qo)
      : kh(f.kh), kw(f.kw), in(f.in), out(f.out), stride(s), qin(qi), qout(qo) {
    const uint32_t K = kh * kw * in;
    w.resize(size_t(K) * out);
    mult.resize(out);
    bias.resize(out);
    for (uint32_t o = 0; o < out; ++o) {
      float m = 0;
      for (uint32_t k = 0; k < K; ++k) m = std::max(m, std::fabs(f.w[size_t(k) * out + o]));
      const float sk = m > 0 ? m / 127.0f : 1.0f;
      for (uint32_t k = 0; k < K; ++k)
        w[size_t(o) * K + k] =
            static_cast<uint8_t>(std::clamp(std::nearbyint(f.w[size_t(k) * out + o] / sk), -127.0f, 127.0f) + 128.0f);
      const double si = double(qin.step) * sk;
      mult[o] = static_cast<float>(si / qout.step);
      bias[o] = static_cast<float>(f.bias[o] / si);
    }
  }

  // in: h x w x in codes; returns oh x ow x out codes.
  void run(const uint8_t* x, uint32_t h, uint32_t wd, std::vector<uint8_t>& cols, std::vector<int32_t>& acc,
           std::vector<uint8_t>& y) const {
    const uint32_t oh = (h - kh) / stride + 1, ow = (wd - kw) / stride + 1, K = kh * kw * in, M = oh * ow;
    const uint8_t* lhs_data = x;
    if (kh != 1 || kw != 1 || stride != 1) {
      cols.resize(size_t(M) * K);
      uint8_t* d = cols.data();
      for (uint32_t oy = 0; oy < oh; ++oy)
        for (uint32_t ox = 0; ox < ow; ++ox)
          for (uint32_t r = 0; r < kh; ++r, d += kw * in)
            std::memcpy(d, x + (size_t(oy * stride + r) * wd + ox * stride) * in, kw * in);
      lhs_data = cols.data();
    }
    acc.resize(size_t(M) * out);
    gemmlowp::MatrixMap<const uint8_t, gemmlowp::MapOrder::RowMajor> lhs(lhs_data, int(M), int(K));
    gemmlowp::MatrixMap<const uint8_t, gemmlowp::MapOrder::ColMajor> rhs(w.data(), int(K), int(out));
    gemmlowp::MatrixMap<int32_t, gemmlowp::MapOrder::RowMajor> res(acc.data(), int(M), int(out));
    gemmlowp::GemmWithOutputPipeline<uint8_t, int32_t, gemmlowp::DefaultL8R8BitDepthParams>(
        &one_thread(), lhs, rhs, &res, -qin.offset, -128, std::make_tuple());
    y.resize(size_t(M) * out);
    for (uint32_t m = 0; m < M; ++m)
      for (uint32_t o = 0; o < out; ++o) {
        const float v = (float(acc[size_t(m) * out + o]) + bias[o]) * mult[o] + float(qout.offset);
        y[size_t(m) * out + o] = static_cast<uint8_t>(std::clamp(std::nearbyint(v), 0.0f, 255.0f));
      }
  }
};

struct PlainClassifier {
  zp_tools::CnnModel m = zp_tools::cnn_model();
  std::vector<uint8_t> image = zp_tools::cnn_image();
  zp_tools::CnnActivations a = zp_tools::cnn_reference(m, image, zp_tools::kCnnSize, zp_tools::kCnnSize);
  Quant qimg{0, 1.0f / 255.0f};
  Quant qr1 = zp_tools::quant_of(a.relu1), qdw = zp_tools::quant_of(a.dw), qpw = zp_tools::quant_of(a.pw),
        qadd = zp_tools::quant_of(a.add), qr2 = zp_tools::quant_of(a.relu2), qpool = zp_tools::quant_of(a.pool),
        ql = zp_tools::quant_of(a.logits);
  PlainConv conv1{m.conv1, 2, qimg, qr1}, pw{m.pw, 1, qdw, qpw}, conv2{m.conv2, 2, qadd, qr2}, fc{m.fc, 1, qpool, ql};
  // The depthwise layer: codes around 128, one scale per channel.
  std::vector<int32_t> dw_w;
  std::vector<float> dw_mult, dw_bias;
  std::vector<uint8_t> cols, t1, t2, t3, t4, t5, pooled, logits;
  std::vector<int32_t> acc;
  std::vector<float> probs;

  PlainClassifier() {
    const ConvWeights& f = m.dw;
    dw_w.resize(size_t(9) * f.in);
    for (uint32_t c = 0; c < f.in; ++c) {
      float mx = 0;
      for (uint32_t t = 0; t < 9; ++t) mx = std::max(mx, std::fabs(f.at(t / 3, t % 3, c, 0)));
      const float sk = mx > 0 ? mx / 127.0f : 1.0f;
      for (uint32_t t = 0; t < 9; ++t)
        dw_w[size_t(t) * f.in + c] = int32_t(std::clamp(std::nearbyint(f.at(t / 3, t % 3, c, 0) / sk), -127.0f, 127.0f));
      const double si = double(qr1.step) * sk;
      dw_mult.push_back(static_cast<float>(si / qdw.step));
      dw_bias.push_back(static_cast<float>(f.bias[c] / si));
    }
  }

  // The network on the sample image; returns the top-1 class.
  int run() {
    const uint32_t S = zp_tools::kCnnSize;
    conv1.run(image.data(), S, S, cols, acc, t1);  // 31x31x16, the ReLU's quantization: codes >= z = 0
    const uint32_t h1 = a.relu1.h, w1 = a.relu1.w, C = a.relu1.c;
    const uint32_t hd = h1 - 2, wdd = w1 - 2;
    t2.resize(size_t(hd) * wdd * C);
    for (uint32_t y = 0; y < hd; ++y)
      for (uint32_t x = 0; x < wdd; ++x)
        for (uint32_t c = 0; c < C; ++c) {
          int32_t s = 0;
          for (uint32_t t = 0; t < 9; ++t)
            s += dw_w[size_t(t) * C + c] *
                 (int32_t(t1[(size_t(y + t / 3) * w1 + x + t % 3) * C + c]) - qr1.offset);
          const float v = (float(s) + dw_bias[c]) * dw_mult[c] + float(qdw.offset);
          t2[(size_t(y) * wdd + x) * C + c] = static_cast<uint8_t>(std::clamp(std::nearbyint(v), 0.0f, 255.0f));
        }
    pw.run(t2.data(), hd, wdd, cols, acc, t3);
    t4.resize(t2.size());
    for (size_t i = 0; i < t4.size(); ++i) {
      const float v = (float(t2[i]) - qdw.offset) * qdw.step + (float(t3[i]) - qpw.offset) * qpw.step;
      t4[i] = code_of(v, qadd);
    }
    conv2.run(t4.data(), hd, wdd, cols, acc, t5);  // 14x14x32, the ReLU's quantization
    const uint32_t n2 = a.relu2.h * a.relu2.w, C2 = a.relu2.c;
    pooled.resize(C2);
    for (uint32_t c = 0; c < C2; ++c) {
      int32_t s = 0;
      for (uint32_t i = 0; i < n2; ++i) s += t5[size_t(i) * C2 + c];
      pooled[c] = code_of((double(s) / n2 - qr2.offset) * qr2.step, qpool);
    }
    fc.run(pooled.data(), 1, 1, cols, acc, logits);
    probs.resize(logits.size());
    float hi = -1e30f, sum = 0;
    for (size_t i = 0; i < logits.size(); ++i) hi = std::max(hi, (float(logits[i]) - ql.offset) * ql.step);
    for (size_t i = 0; i < logits.size(); ++i) sum += probs[i] = std::exp((float(logits[i]) - ql.offset) * ql.step - hi);
    for (float& p : probs) p /= sum;
    return int(std::max_element(probs.begin(), probs.end()) - probs.begin());
  }
};

int reference_top1(const zp_tools::CnnActivations& a) {
  return int(std::max_element(a.probs.v.begin(), a.probs.v.end()) - a.probs.v.begin());
}

void BM_PlainInt8Classifier(benchmark::State& state) {
  PlainClassifier p;
  if (p.run() != reference_top1(p.a)) {
    state.SkipWithError("the plain int8 classifier's top-1 class is not the float reference's");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(p.run());
}
BENCHMARK(BM_PlainInt8Classifier)->Unit(benchmark::kMicrosecond);

// The engine: the main job's context binary, one round trip per iteration.
void BM_EngineClassifier(benchmark::State& state) {
  zp_tools::HostSession s;
  std::string why;
  const std::vector<uint8_t> binary = zp_tools::write_network_context("cnn");
  std::vector<zp_tools::GraphInfo> graphs;
  if (s.start(ZP_SKEL_PATH, why) != 0 || !zp_tools::readContextBinary(binary, graphs, why) ||
      s.loadContext(binary, graphs, 3) != 0 || s.prepare(graphs[0], 0) != 0) {
    state.SkipWithError("the sample classifier did not load");
    return;
  }
  const std::vector<uint8_t> image = zp_tools::cnn_image();
  std::memcpy(s.input(0), image.data(), image.size());
  for (auto _ : state) {
    if (s.execute(nullptr) != 0) {
      state.SkipWithError("an execution failed");
      break;
    }
  }
  s.freeContext();
}
BENCHMARK(BM_EngineClassifier)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
