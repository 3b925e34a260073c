#include "tools/network_reference.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zp_tools {

Activation conv2d(const Activation& in, const ConvWeights& f, uint32_t stride, uint32_t oh, uint32_t ow) {
  Activation o{oh, ow, f.out, std::vector<double>(size_t(oh) * ow * f.out)};
  for (uint32_t y = 0; y < oh; ++y)
    for (uint32_t x = 0; x < ow; ++x)
      for (uint32_t k = 0; k < f.out; ++k) {
        double acc = f.bias[k];
        for (uint32_t r = 0; r < f.kh; ++r) {
          const uint32_t iy = y * stride + r;
          if (iy >= in.h) continue;
          for (uint32_t s = 0; s < f.kw; ++s) {
            const uint32_t ix = x * stride + s;
            if (ix >= in.w) continue;
            for (uint32_t c = 0; c < in.c; ++c) acc += in.at(iy, ix, c) * double(f.at(r, s, c, k));
          }
        }
        o.at(y, x, k) = acc;
      }
  return o;
}

Activation depthwise(const Activation& in, const ConvWeights& f) {
  Activation o{in.h, in.w, in.c, std::vector<double>(in.v.size())};
  for (uint32_t y = 0; y < in.h; ++y)
    for (uint32_t x = 0; x < in.w; ++x)
      for (uint32_t c = 0; c < in.c; ++c) {
        double acc = f.bias[c];
        for (uint32_t r = 0; r < f.kh; ++r)
          for (uint32_t s = 0; s < f.kw; ++s)
            if (y + r < in.h && x + s < in.w) acc += in.at(y + r, x + s, c) * double(f.at(r, s, c, 0));
        o.at(y, x, c) = acc;
      }
  return o;
}

Activation relu(Activation a) {
  for (double& v : a.v) v = std::max(v, 0.0);
  return a;
}

Activation add(const Activation& a, const Activation& b) {
  Activation o = a;
  for (size_t i = 0; i < o.v.size(); ++i) o.v[i] += b.v[i];
  return o;
}

Activation global_mean(const Activation& a) {
  Activation o{1, 1, a.c, std::vector<double>(a.c, 0.0)};
  for (uint32_t y = 0; y < a.h; ++y)
    for (uint32_t x = 0; x < a.w; ++x)
      for (uint32_t c = 0; c < a.c; ++c) o.v[c] += a.at(y, x, c);
  for (double& v : o.v) v /= double(a.h) * a.w;
  return o;
}

Activation softmax(const Activation& a) {
  Activation o = a;
  const size_t n = a.c;
  for (size_t base = 0; base < o.v.size(); base += n) {
    const double hi = *std::max_element(o.v.begin() + base, o.v.begin() + base + n);
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += (o.v[base + i] = std::exp(o.v[base + i] - hi));
    for (size_t i = 0; i < n; ++i) o.v[base + i] /= sum;
  }
  return o;
}

CnnActivations cnn_reference(const CnnModel& m, const std::vector<uint8_t>& image, uint32_t h, uint32_t w) {
  CnnActivations a;
  a.image = {h, w, m.conv1.in, std::vector<double>(image.size())};
  for (size_t i = 0; i < image.size(); ++i) a.image.v[i] = image[i] / 255.0;
  a.conv1 = conv2d(a.image, m.conv1, 2, (h + 1) / 2, (w + 1) / 2);
  a.relu1 = relu(a.conv1);
  a.dw = depthwise(a.relu1, m.dw);
  a.pw = conv2d(a.dw, m.pw, 1, a.dw.h, a.dw.w);
  a.add = add(a.relu1, a.pw);
  a.conv2 = conv2d(a.add, m.conv2, 2, (a.add.h + 1) / 2, (a.add.w + 1) / 2);
  a.relu2 = relu(a.conv2);
  a.pool = global_mean(a.relu2);
  a.logits = conv2d(a.pool, m.fc, 1, 1, 1);
  a.probs = softmax(a.logits);
  return a;
}

double snr_db(const std::vector<double>& ref, const std::vector<float>& got) {
  double signal = 0, noise = 0;
  for (size_t i = 0; i < ref.size() && i < got.size(); ++i) {
    signal += ref[i] * ref[i];
    const double e = double(got[i]) - ref[i];
    noise += e * e;
  }
  if (ref.size() != got.size() || !std::isfinite(noise)) return -std::numeric_limits<double>::infinity();
  if (noise == 0) return std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(signal / noise);
}

uint32_t top1(const std::vector<double>& v) {
  return static_cast<uint32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}
uint32_t top1(const std::vector<float>& v) {
  return static_cast<uint32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

}  // namespace zp_tools
