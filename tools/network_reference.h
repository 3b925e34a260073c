#pragma once
// The float references of the sample networks, in double arithmetic from the
// networks' float weights (before any quantization), and the signal-to-noise
// ratio of an output against its reference. The sample writer calibrates
// every tensor's quantization on these activations; the host runner checks
// the library's outputs against them. Needs no engine code.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zp_tools {

// An activation of (h, w, c) elements, c innermost (batch 1).
struct Activation {
  uint32_t h = 1, w = 1, c = 1;
  std::vector<double> v;
  double& at(uint32_t y, uint32_t x, uint32_t k) { return v[(size_t(y) * w + x) * c + k]; }
  double at(uint32_t y, uint32_t x, uint32_t k) const { return v[(size_t(y) * w + x) * c + k]; }
};

// A convolution's float weights: (kh, kw, in, out) in that order, c_out
// innermost; a depthwise one has out = 1 and one filter per input channel.
struct ConvWeights {
  uint32_t kh = 1, kw = 1, in = 1, out = 1;
  std::vector<float> w, bias;
  float at(uint32_t r, uint32_t s, uint32_t i, uint32_t o) const {
    return w[((size_t(r) * kw + s) * in + i) * out + o];
  }
};

// The classifier's layers (see sample_cnn.h) and its activations.
struct CnnModel {
  ConvWeights conv1, dw, pw, conv2, fc;
};
struct CnnActivations {
  Activation image, conv1, relu1, dw, pw, add, conv2, relu2, pool, logits, probs;
};
CnnActivations cnn_reference(const CnnModel& m, const std::vector<uint8_t>& image, uint32_t h, uint32_t w);

// The encoder block (see sample_transformer.h): weights (in, out) with out
// innermost, activations of one row of `tokens` x `dim`.
struct TransformerModel {
  uint32_t tokens = 0, dim = 0, hidden = 0;
  std::vector<float> ln_gamma, ln_beta, wq, bq, wk, bk, wv, bv, wo, bo, rms_gamma, w1, b1, w2, b2;
};
struct TransformerActivations {
  Activation x, ln, q, k, v, q_rot, k_rot, scores, probs, attn, o, res1, rms, hidden, gelu, mlp, y;
};
TransformerActivations transformer_reference(const TransformerModel& m, const Activation& x);

// The building blocks. Convolutions read taps at (oh * stride + r, ow * stride
// + s) and skip those past the input's bottom and right edges, as the
// engine's reference forms do.
Activation conv2d(const Activation& in, const ConvWeights& f, uint32_t stride, uint32_t oh, uint32_t ow);
// A depthwise convolution without padding (in.h - kh + 1 rows).
Activation depthwise(const Activation& in, const ConvWeights& f);
Activation relu(Activation a);
Activation add(const Activation& a, const Activation& b);
Activation global_mean(const Activation& a);
Activation softmax(const Activation& a);
// Token rows (w) of c values: x W + b with W of (c, n), n innermost.
Activation linear(const Activation& x, const std::vector<float>& w, const std::vector<float>* b, uint32_t n);
Activation layer_norm(const Activation& x, const std::vector<float>& gamma, const std::vector<float>& beta, double eps);
Activation rms_norm(const Activation& x, const std::vector<float>& gamma, double eps);
// Rotary position embedding of token t, pairs (i, i + c/2) at angle t / 10000^(2i/c).
double rope_angle(uint32_t t, uint32_t i, uint32_t c);
Activation rope(const Activation& x);
// Scores of every query row against every key row (a x b^T), a causal
// masked softmax of them scaled by beta, and probabilities x values.
Activation scores(const Activation& a, const Activation& b);
Activation causal_softmax(const Activation& s, double beta);
Activation weighted(const Activation& p, const Activation& v);
Activation transpose(const Activation& a);  // of one row of (w, c)
Activation gelu(Activation a);

// Every output of a correct 8-bit network clears this against its float
// reference with margin; wrong wiring, layouts or quantization between ops
// do not.
constexpr double kSnrThresholdDb = 25.0;

// 10 log10(sum ref^2 / sum (got - ref)^2) over the elements; +inf when equal.
double snr_db(const std::vector<double>& ref, const std::vector<float>& got);
// The index of the largest element (the first of equals).
uint32_t top1(const std::vector<double>& v);
uint32_t top1(const std::vector<float>& v);

}  // namespace zp_tools
