/*
 * Computes layer by layer, in plain double loops, what the two sample networks should produce, and
 * measures how far a float result lies from that. Each building block returns a new Activation, so
 * the two drivers, cnn_reference and transformer_reference, chain them in network order and keep
 * every intermediate result by name. Weights stay float and are widened to double in the sums.
 * Nothing is kept between calls. Shapes are not checked: the operands must already agree in
 * channels, rows and weight counts.
 */
#include "tools/network_reference.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zp_tools {

// The caller picks oh and ow, which decide how far the window travels. The filter's input count
// must equal in.c, because the channel loop runs over in.c while f.at strides by f.in.
Activation conv2d(const Activation& in, const ConvWeights& f, uint32_t stride, uint32_t oh, uint32_t ow) {
  Activation o{oh, ow, f.out, std::vector<double>(size_t(oh) * ow * f.out)};
  for (uint32_t y = 0; y < oh; ++y)
    for (uint32_t x = 0; x < ow; ++x)
      for (uint32_t k = 0; k < f.out; ++k) {
        double acc = f.bias[k];
        for (uint32_t r = 0; r < f.kh; ++r) {
          const uint32_t iy = y * stride + r;
          // The skipped tap adds nothing, which equals padding with zeros at the bottom and right.
          // Indices are unsigned and start at 0, so there is no top or left padding.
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
  // The subtraction is unsigned, so the input must be at least as large as the filter. A 31x31
  // input with a 3x3 filter gives 29x29.
  const uint32_t oh = in.h - f.kh + 1, ow = in.w - f.kw + 1;
  Activation o{oh, ow, in.c, std::vector<double>(size_t(oh) * ow * in.c)};
  for (uint32_t y = 0; y < oh; ++y)
    for (uint32_t x = 0; x < ow; ++x)
      for (uint32_t c = 0; c < in.c; ++c) {
        double acc = f.bias[c];
        for (uint32_t r = 0; r < f.kh; ++r)
          for (uint32_t s = 0; s < f.kw; ++s) acc += in.at(y + r, x + s, c) * double(f.at(r, s, c, 0));
        o.at(y, x, c) = acc;
      }
  return o;
}

Activation relu(Activation a) {
  for (double& v : a.v) v = std::max(v, 0.0);
  return a;
}

// The result takes a's shape, and b must hold at least as many elements in the same layout;
// nothing is broadcast.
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
    // Subtracting the row's maximum leaves the ratios unchanged but makes the largest exponent 0,
    // so exp cannot overflow and the sum is at least 1.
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
  // Windows that fit without padding: 64 rows and a 3-tap filter give 61 / 2 + 1 = 31, the
  // division rounding down.
  a.conv1 = conv2d(a.image, m.conv1, 2, (h - m.conv1.kh) / 2 + 1, (w - m.conv1.kw) / 2 + 1);
  a.relu1 = relu(a.conv1);
  a.dw = depthwise(a.relu1, m.dw);
  a.pw = conv2d(a.dw, m.pw, 1, a.dw.h, a.dw.w);
  a.add = add(a.dw, a.pw);
  a.conv2 = conv2d(a.add, m.conv2, 2, (a.add.h - m.conv2.kh) / 2 + 1, (a.add.w - m.conv2.kw) / 2 + 1);
  a.relu2 = relu(a.conv2);
  a.pool = global_mean(a.relu2);
  // The pooled 1x1 activation makes this 1x1 convolution a fully connected layer.
  a.logits = conv2d(a.pool, m.fc, 1, 1, 1);
  a.probs = softmax(a.logits);
  return a;
}

Activation linear(const Activation& x, const std::vector<float>& w, const std::vector<float>* b, uint32_t n) {
  Activation o{x.h, x.w, n, std::vector<double>(size_t(x.h) * x.w * n)};
  for (uint32_t r = 0; r < x.h * x.w; ++r)
    for (uint32_t j = 0; j < n; ++j) {
      double acc = b ? double((*b)[j]) : 0.0;
      for (uint32_t k = 0; k < x.c; ++k) acc += x.v[size_t(r) * x.c + k] * double(w[size_t(k) * n + j]);
      o.v[size_t(r) * n + j] = acc;
    }
  return o;
}

Activation layer_norm(const Activation& x, const std::vector<float>& gamma, const std::vector<float>& beta, double eps) {
  Activation o = x;
  for (size_t base = 0; base < x.v.size(); base += x.c) {
    double mean = 0, var = 0;
    for (uint32_t k = 0; k < x.c; ++k) mean += x.v[base + k];
    mean /= x.c;
    for (uint32_t k = 0; k < x.c; ++k) var += (x.v[base + k] - mean) * (x.v[base + k] - mean);
    // var is still a sum of squares here and is divided by the count first. eps keeps a constant
    // row finite, which then comes out as beta. Row (1, 3) has mean 2 and variance 1, giving about
    // (-1, 1) before gamma and beta.
    const double inv = 1.0 / std::sqrt(var / x.c + eps);
    for (uint32_t k = 0; k < x.c; ++k) o.v[base + k] = (x.v[base + k] - mean) * inv * gamma[k] + beta[k];
  }
  return o;
}

Activation rms_norm(const Activation& x, const std::vector<float>& gamma, double eps) {
  Activation o = x;
  for (size_t base = 0; base < x.v.size(); base += x.c) {
    double ms = 0;
    for (uint32_t k = 0; k < x.c; ++k) ms += x.v[base + k] * x.v[base + k];
    const double inv = 1.0 / std::sqrt(ms / x.c + eps);
    for (uint32_t k = 0; k < x.c; ++k) o.v[base + k] = x.v[base + k] * inv * gamma[k];
  }
  return o;
}

// The exponent is computed in floating point: with c = 4, i = 1 is 0.5, the divisor 100, and token
// 5 turns by 0.05 radians.
double rope_angle(uint32_t t, uint32_t i, uint32_t c) { return t / std::pow(10000.0, 2.0 * i / c); }

Activation rope(const Activation& x) {
  Activation o = x;
  const uint32_t half = x.c / 2;
  for (uint32_t t = 0; t < x.w; ++t)
    for (uint32_t i = 0; i < half; ++i) {
      const double a = rope_angle(t, i, x.c), c = std::cos(a), s = std::sin(a);
      // Both halves of the pair are read from x before either is written to o, so the rotation
      // never mixes old and new values.
      const double x0 = x.at(0, t, i), x1 = x.at(0, t, i + half);
      o.at(0, t, i) = x0 * c - x1 * s;
      o.at(0, t, i + half) = x1 * c + x0 * s;
    }
  return o;
}

Activation scores(const Activation& a, const Activation& b) {
  Activation o{1, a.w, b.w, std::vector<double>(size_t(a.w) * b.w)};
  for (uint32_t i = 0; i < a.w; ++i)
    for (uint32_t j = 0; j < b.w; ++j) {
      double acc = 0;
      for (uint32_t k = 0; k < a.c; ++k) acc += a.at(0, i, k) * b.at(0, j, k);
      o.at(0, i, j) = acc;
    }
  return o;
}

Activation causal_softmax(const Activation& s, double beta) {
  Activation o = s;
  for (uint32_t i = 0; i < s.w; ++i) {
    double hi = -INFINITY, sum = 0;
    // The maximum covers only columns up to i; a larger masked score would otherwise push the
    // permitted exponentials towards zero. Column 0 is permitted in every row, so the sum is never
    // zero.
    for (uint32_t j = 0; j <= i && j < s.c; ++j) hi = std::max(hi, beta * s.at(0, i, j));
    for (uint32_t j = 0; j < s.c; ++j) {
      const double e = j <= i ? std::exp(beta * s.at(0, i, j) - hi) : 0.0;
      o.at(0, i, j) = e;
      sum += e;
    }
    for (uint32_t j = 0; j < s.c; ++j) o.at(0, i, j) /= sum;
  }
  return o;
}

Activation transpose(const Activation& a) {
  Activation o{1, a.c, a.w, std::vector<double>(a.v.size())};
  for (uint32_t i = 0; i < a.w; ++i)
    for (uint32_t j = 0; j < a.c; ++j) o.at(0, j, i) = a.at(0, i, j);
  return o;
}

// scores multiplies by its second operand's transpose, so transposing v first yields the plain
// product p v. With p 4x4 and v 4x8, the result is 4x8.
Activation weighted(const Activation& p, const Activation& v) { return scores(p, transpose(v)); }

Activation gelu(Activation a) {
  for (double& v : a.v) v = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
  return a;
}

TransformerActivations transformer_reference(const TransformerModel& m, const Activation& x) {
  TransformerActivations a;
  a.x = x;
  a.ln = layer_norm(x, m.ln_gamma, m.ln_beta, 1e-5);
  a.q = linear(a.ln, m.wq, &m.bq, m.dim);
  a.k = linear(a.ln, m.wk, &m.bk, m.dim);
  a.v = linear(a.ln, m.wv, &m.bv, m.dim);
  // Only queries and keys are rotated; the values enter the weighted sum without position.
  a.q_rot = rope(a.q);
  a.k_rot = rope(a.k);
  a.scores = scores(a.q_rot, a.k_rot);
  a.probs = causal_softmax(a.scores, 1.0 / std::sqrt(double(m.dim)));
  a.attn = weighted(a.probs, a.v);
  a.o = linear(a.attn, m.wo, &m.bo, m.dim);
  // The residual adds the block's raw input, not its normalized form.
  a.res1 = add(x, a.o);
  a.rms = rms_norm(a.res1, m.rms_gamma, 1e-5);
  a.hidden = linear(a.rms, m.w1, &m.b1, m.hidden);
  a.gelu = gelu(a.hidden);
  a.mlp = linear(a.gelu, m.w2, &m.b2, m.dim);
  a.y = add(a.res1, a.mlp);
  return a;
}

double snr_db(const std::vector<double>& ref, const std::vector<float>& got) {
  double signal = 0, noise = 0;
  for (size_t i = 0; i < ref.size() && i < got.size(); ++i) {
    signal += ref[i] * ref[i];
    const double e = double(got[i]) - ref[i];
    noise += e * e;
  }
  // The size test comes before the equality test, or a matching prefix of unequal lengths would
  // score +inf. A NaN or infinity in got makes noise non-finite and lands here too.
  if (ref.size() != got.size() || !std::isfinite(noise)) return -std::numeric_limits<double>::infinity();
  if (noise == 0) return std::numeric_limits<double>::infinity();
  // Reference (3, 4) against (3, 4.5) has signal 25 and noise 0.25, a ratio of 100, so 20 dB.
  return 10.0 * std::log10(signal / noise);
}

// An empty vector gives 0, which is then not a valid index.
uint32_t top1(const std::vector<double>& v) {
  return static_cast<uint32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}
uint32_t top1(const std::vector<float>& v) {
  return static_cast<uint32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

}  // namespace zp_tools
