/*
 * Builds a quantized encoder block as a NetworkGraph from pseudo-random weights and tokens drawn
 * with fixed seeds. transformer_graph first runs the float reference on the model and the decoded
 * tokens, then computes the few intermediate values that only the graph has, and takes each
 * calibrated step and offset from these activations. After that it appends the ops in data order,
 * since an op needs the Refs of its inputs. The rotation helpers, the tables and the folded bias
 * have to agree with each other, or the graph drifts from the reference it is calibrated on.
 */
#include "tools/sample_transformer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace zp_tools {

namespace {

using Ref = NetworkGraph::Ref;
using Desc = NetworkGraph::Desc;

constexpr uint32_t kSeed = 0x7A5F0110u;
constexpr double kEps = 1e-5;

// Each call advances the shared generator by n draws, so the order and sizes of the calls decide
// every later weight.
std::vector<float> uniform(SampleRandom& rng, size_t n, float a) {
  std::vector<float> v(n);
  for (float& x : v) x = rng.uniform(a);
  return v;
}
std::vector<float> around_one(SampleRandom& rng, size_t n) {
  std::vector<float> v = uniform(rng, n, 0.1f);
  for (float& x : v) x += 1.0f;
  return v;
}

// x W P: the rotation's partner of every column (column i < c/2 takes
// -column i + c/2, column i >= c/2 takes column i - c/2).
std::vector<float> rotated_columns(const std::vector<float>& w, uint32_t rows, uint32_t c) {
  std::vector<float> r(w.size());
  const uint32_t half = c / 2;
  // For c = 4 a row (1, 2, 3, 4) becomes (-3, -4, 1, 2). c must be even, or the two halves do not
  // pair up.
  for (uint32_t k = 0; k < rows; ++k)
    for (uint32_t i = 0; i < c; ++i)
      r[size_t(k) * c + i] = i < half ? -w[size_t(k) * c + i + half] : w[size_t(k) * c + i - half];
  return r;
}

// A weight matrix of (k, n) as the projections take it: (1, 1, n, k) of 8-bit
// codes around 128, one step for the tensor.
std::vector<uint8_t> transposed_codes(const std::vector<float>& w, uint32_t k, uint32_t n, float& step) {
  float hi = 0;
  for (float v : w) hi = std::max(hi, std::fabs(v));
  // An all-zero matrix would give a step of 0 and a division by zero below, so it takes a step of
  // 1.
  step = hi > 0 ? hi / 127.0f : 1.0f;
  std::vector<uint8_t> codes(w.size());
  // With a largest magnitude of 1.27 the step is 0.01, and a weight of 0.5 becomes 50 + 128 = 178.
  // Codes stay within 1 to 255, symmetric around 128. The indices swap on the way: for k = 2, n =
  // 3, the weight at row 0, column 2 moves from index 2 to index 4.
  for (uint32_t r = 0; r < k; ++r)
    for (uint32_t j = 0; j < n; ++j)
      codes[size_t(j) * k + r] =
          static_cast<uint8_t>(std::clamp(std::nearbyint(w[size_t(r) * n + j] / step), -127.0f, 127.0f) + 128.0f);
  return codes;
}

// The offset of 128 declared here must match the 128 that transposed_codes adds.
Ref weight_matrix(NetworkGraph& g, const std::vector<float>& w, uint32_t k, uint32_t n) {
  float step = 1;
  const std::vector<uint8_t> codes = transposed_codes(w, k, n, step);
  return g.weights({"fB", {1, 1, n, k}, 128, step}, codes);
}

// Only the width and channels reach the shape, so these two helpers suit activations whose first
// extent is 1.
Desc flat16(const Activation& a, Quant q) { return {"fH", {1, 1, a.w, a.c}, q.offset, q.step}; }
Desc flat8(const Activation& a, Quant q) { return {"fB", {1, 1, a.w, a.c}, q.offset, q.step}; }

Activation mul(const Activation& a, const Activation& b) {
  Activation o = a;
  for (size_t i = 0; i < o.v.size(); ++i) o.v[i] *= b.v[i];
  return o;
}

// The rotation's tables of every token and column.
Activation rope_table(bool sine) {
  Activation t{1, kTokens, kModelDim, std::vector<double>(size_t(kTokens) * kModelDim)};
  for (uint32_t p = 0; p < kTokens; ++p)
    for (uint32_t i = 0; i < kModelDim; ++i) {
      // Columns i and i + 128 share one angle, the same pairing that rotated_columns uses; column
      // 130 takes the angle of column 2.
      const double a = rope_angle(p, i % (kModelDim / 2), kModelDim);
      t.at(0, p, i) = sine ? std::sin(a) : std::cos(a);
    }
  return t;
}

std::vector<float> floats_of(const Activation& a) { return std::vector<float>(a.v.begin(), a.v.end()); }

}  // namespace

// Needs at least one value. Holding 0 in the range keeps the offset within the codes, and the
// minimum span keeps the step above 0 for constant zeros. Values from -1 to 3 give a step of 4 /
// 65535 and an offset of 16383.75, rounded to 16384.
Quant quant16_of(const Activation& a) {
  const auto [lo_it, hi_it] = std::minmax_element(a.v.begin(), a.v.end());
  double lo = std::min(*lo_it, 0.0), hi = std::max(*hi_it, 0.0);
  if (hi - lo < 1e-6) hi = lo + 1e-6;
  const double step = (hi - lo) / 65535.0;
  return {std::clamp(static_cast<int32_t>(std::lround(-lo / step)), 0, 65535), static_cast<float>(step)};
}

// The draws below share one generator, so moving or inserting one changes all the weights drawn
// after it.
TransformerModel transformer_model() {
  SampleRandom rng(kSeed);
  TransformerModel m;
  m.tokens = kTokens, m.dim = kModelDim, m.hidden = kHiddenDim;
  // A uniform value in [-a, a] has variance a * a / 3, here 1/256, so a sum over 256 inputs of
  // unit variance keeps about unit variance. w2 sums over 512 inputs and therefore takes ah.
  const float a = std::sqrt(3.0f / kModelDim), ah = std::sqrt(3.0f / kHiddenDim);
  m.ln_gamma = around_one(rng, kModelDim);
  m.ln_beta = uniform(rng, kModelDim, 0.1f);
  for (auto* w : {&m.wq, &m.wk, &m.wv, &m.wo}) *w = uniform(rng, size_t(kModelDim) * kModelDim, a);
  for (auto* b : {&m.bq, &m.bk, &m.bv, &m.bo}) *b = uniform(rng, kModelDim, 0.1f);
  m.rms_gamma = around_one(rng, kModelDim);
  m.w1 = uniform(rng, size_t(kModelDim) * kHiddenDim, a);
  m.b1 = uniform(rng, kHiddenDim, 0.1f);
  m.w2 = uniform(rng, size_t(kHiddenDim) * kModelDim, ah);
  m.b2 = uniform(rng, kModelDim, 0.1f);
  return m;
}

// The step is 1/8192, so the codes cover -4 to just under 4, with 32768 standing for 0.
Quant transformer_token_quant() { return {32768, 4.0f / 32768.0f}; }

std::vector<uint16_t> transformer_tokens() {
  // Embeddings of about unit spread: sums of three uniforms, within [-3, 3].
  SampleRandom rng(kSeed ^ 0x70C3u);
  const Quant q = transformer_token_quant();
  std::vector<uint16_t> t(size_t(kTokens) * kModelDim);
  for (uint16_t& c : t) {
    const float v = rng.uniform(1.0f) + rng.uniform(1.0f) + rng.uniform(1.0f);
    // A value of 1.5 becomes 12288 + 32768 = 45056. Sums within [-3, 3] land between 8192 and
    // 57344, inside the clamp.
    c = static_cast<uint16_t>(std::clamp(std::nearbyint(v / q.step) + float(q.offset), 0.0f, 65535.0f));
  }
  return t;
}

// Decodes the codes instead of redrawing the floats, so the reference sees the same rounded values
// as the graph's input.
Activation transformer_input() {
  const Quant q = transformer_token_quant();
  const std::vector<uint16_t> t = transformer_tokens();
  Activation x{1, kTokens, kModelDim, std::vector<double>(t.size())};
  for (size_t i = 0; i < t.size(); ++i) x.v[i] = double(q.step) * (int32_t(t[i]) - q.offset);
  return x;
}

NetworkGraph transformer_graph(const SampleOptions& o) {
  const TransformerModel m = transformer_model();
  const TransformerActivations r = transformer_reference(m, transformer_input());
  // Calibration of the graph's own intermediate values, from the reference's.
  const std::vector<float> wq_rot = rotated_columns(m.wq, kModelDim, kModelDim);
  const std::vector<float> wk_rot = rotated_columns(m.wk, kModelDim, kModelDim);
  // The bias is rotated as a matrix of one row, because (x W + b) P = x W P + b P.
  const std::vector<float> bq_rot = rotated_columns(m.bq, 1, kModelDim), bk_rot = rotated_columns(m.bk, 1, kModelDim);
  const Activation cos_t = rope_table(false), sin_t = rope_table(true);
  const Activation q_pair = linear(r.ln, wq_rot, &bq_rot, kModelDim), k_pair = linear(r.ln, wk_rot, &bk_rot, kModelDim);
  const Activation q_cos = mul(r.q, cos_t), q_sin = mul(q_pair, sin_t);
  const Activation k_cos = mul(r.k, cos_t), k_sin = mul(k_pair, sin_t);
  // The graph's values carry no bias at this point, so their range is measured without it, as is
  // that of the attention result attn0.
  const Activation v0t = transpose(linear(r.ln, m.wv, nullptr, kModelDim));
  const Activation attn0 = weighted(r.probs, transpose(v0t));
  // The value bias through the output projection: bv Wo + bo.
  std::vector<float> bo(kModelDim);
  // Weighting V + bv by rows that sum to 1 gives attn0 + bv, and the output projection turns that
  // into attn0 Wo + (bv Wo + bo). The bracket is the bias computed here, summed in double.
  for (uint32_t n = 0; n < kModelDim; ++n) {
    double acc = m.bo[n];
    for (uint32_t k = 0; k < kModelDim; ++k) acc += double(m.bv[k]) * m.wo[size_t(k) * kModelDim + n];
    bo[n] = static_cast<float>(acc);
  }

  NetworkGraph g;
  // The same quantization that transformer_tokens encodes with; if the two differed, the input
  // codes would be read as other values.
  const Quant qx = transformer_token_quant();
  const Ref x = g.input({"fH", {1, 1, kTokens, kModelDim}, qx.offset, qx.step, "tokens"}, "input_tokens", "t");
  const Ref ln = g.op("LayerNormConst@t*5", "layer_norm",
                      {x, g.floats(m.ln_gamma), g.floats(m.ln_beta), g.scalar(static_cast<float>(kEps))},
                      flat16(r.ln, quant16_of(r.ln)));
  auto project = [&](Ref in, const std::vector<float>& w, const std::vector<float>& b, uint32_t k, uint32_t n,
                     const char* name, const Activation& out) {
    Quant q = quant16_of(out);
    // Only the step shrinks, not the offset: a calibrated range of -1 to 3 would then cover just
    // -0.0625 to 0.1875.
    if (o.wrongStep && std::string(name) == "output_projection") q.step /= 16;
    return g.op("MatMul_bias@fH*2.fB.t", name, {in, weight_matrix(g, w, k, n), g.floats(b)}, flat16(out, q));
  };
  const Ref q = project(ln, m.wq, m.bq, kModelDim, kModelDim, "q_projection", r.q);
  const Ref qp = project(ln, wq_rot, bq_rot, kModelDim, kModelDim, "q_rotated_projection", q_pair);
  const Ref k = project(ln, m.wk, m.bk, kModelDim, kModelDim, "k_projection", r.k);
  const Ref kp = project(ln, wk_rot, bk_rot, kModelDim, kModelDim, "k_rotated_projection", k_pair);
  // V^T = W_v^T x^T: the value weights (n, k) in 16-bit codes as the first
  // operand, the normalized tokens in 8-bit codes as the second.
  const Ref ln8 = g.op("Requantize@t*2", "layer_norm_to_8bit", {ln}, flat8(r.ln, quant_of(r.ln)));
  std::vector<uint16_t> wv16(size_t(kModelDim) * kModelDim);
  float wv_hi = 0;
  for (float v : m.wv) wv_hi = std::max(wv_hi, std::fabs(v));
  const float wv_step = wv_hi / 32767.0f;
  // Transposes as it encodes, like transposed_codes but in 16 bits: the largest magnitude maps to
  // 1 or 65535, and 0 to 32768.
  for (uint32_t k = 0; k < kModelDim; ++k)
    for (uint32_t n = 0; n < kModelDim; ++n)
      wv16[size_t(n) * kModelDim + k] = static_cast<uint16_t>(
          std::clamp(std::nearbyint(m.wv[size_t(k) * kModelDim + n] / wv_step), -32767.0f, 32767.0f) + 32768.0f);
  std::vector<uint8_t> wv_bytes(wv16.size() * 2);
  std::memcpy(wv_bytes.data(), wv16.data(), wv_bytes.size());
  // One zero per output column. It serves the two products with kTokens columns, V^T and the
  // scores; the attention values have kModelDim columns and get their own zeros.
  const Ref no_bias = g.floats(std::vector<float>(kTokens, 0.0f));
  // The shapes show the product's convention: (r, k) with a second operand of (c, k) gives (r, c),
  // so the second one is passed transposed. Here 256x256 with 64x256 gives 256x64. Likewise the
  // scores take the keys as they are, and the attention values take V^T.
  const Ref vt = g.op("MatMul_bias@fH*2.fB.t", "v_projection_transposed",
                      {g.weights({"fH", {1, 1, kModelDim, kModelDim}, 32768, wv_step}, wv_bytes), ln8, no_bias},
                      {"fH", {1, 1, kModelDim, kTokens}, quant16_of(v0t).offset, quant16_of(v0t).step});

  const Desc table{"ff", {1, 1, kTokens, kModelDim}};
  std::vector<uint8_t> cos_bytes(cos_t.v.size() * 4), sin_bytes(sin_t.v.size() * 4);
  const std::vector<float> cos_f = floats_of(cos_t), sin_f = floats_of(sin_t);
  std::memcpy(cos_bytes.data(), cos_f.data(), cos_bytes.size());
  std::memcpy(sin_bytes.data(), sin_f.data(), sin_bytes.size());
  const Ref cos_r = g.weights(table, cos_bytes), sin_r = g.weights(table, sin_bytes);
  // Computes a cos + pair sin. Both products and their sum have different ranges, so each gets its
  // own calibration.
  auto embed = [&](Ref a, Ref pair, const Activation& c, const Activation& s, const Activation& out, const char* name) {
    const std::string n = name;
    const Ref ac = g.op("Mul@t*3", n + "_cos", {a, cos_r}, flat16(c, quant16_of(c)));
    const Ref as = g.op("Mul@t*3", n + "_sin", {pair, sin_r}, flat16(s, quant16_of(s)));
    return g.op("Add@t*3", n + "_rope", {ac, as}, flat16(out, quant16_of(out)));
  };
  const Ref qe = embed(q, qp, q_cos, q_sin, r.q_rot, "q");
  const Ref ke = embed(k, kp, k_cos, k_sin, r.k_rot, "k");

  // The scores and the values as products of 16-bit rows with 8-bit ones:
  // the keys and V^T in 8-bit codes.
  const Ref ke8 = g.op("Requantize@t*2", "k_to_8bit", {ke}, flat8(r.k_rot, quant_of(r.k_rot)));
  const Ref s = g.op("MatMul_bias@fH*2.fB.t", "attention_scores", {qe, ke8, no_bias},
                     flat16(r.scores, quant16_of(r.scores)));
  // The causal mask: 0 where a query sees the key (at or before it), 1 elsewhere.
  std::vector<uint8_t> mask(size_t(kTokens) * kTokens);
  for (uint32_t i = 0; i < kTokens; ++i)
    for (uint32_t j = 0; j < kTokens; ++j) mask[size_t(i) * kTokens + j] = j <= i ? 0 : 1;
  // Offset 0 and step 1 make the codes read as plain 0 and 1.
  const Ref mask_r = g.weights({"fB", {1, 1, kTokens, kTokens}, 0, 1.0f}, mask);
  // The scores arrive unscaled; the factor 1/sqrt(256) = 0.0625 goes in as a scalar. Probabilities
  // lie in [0, 1], which offset 0 and step 1/65535 cover exactly, so no calibration is needed.
  const Ref p = g.op("MaskedSoftmax_ref@t*4", "masked_softmax",
                     {s, mask_r, g.scalar(static_cast<float>(1.0 / std::sqrt(double(kModelDim))))},
                     {"fH", {1, 1, kTokens, kTokens}, 0, 1.0f / 65535.0f});
  const Ref vt8 = g.op("Requantize@t*2", "v_to_8bit", {vt}, {"fB", {1, 1, kModelDim, kTokens}, quant_of(v0t).offset, quant_of(v0t).step});
  const Ref at = g.op("MatMul_bias@fH*2.fB.t", "attention_values", {p, vt8, g.floats(std::vector<float>(kModelDim, 0.0f))},
                      flat16(attn0, quant16_of(attn0)));
  // Takes the local bo, not m.bo: it also holds the value bias that was left out of V^T.
  const Ref ao = project(at, m.wo, bo, kModelDim, kModelDim, "output_projection", r.o);
  const Ref res1 = g.op("Add@t*3", "residual_add_1", {x, ao}, flat16(r.res1, quant16_of(r.res1)));

  // RMS normalization on 8-bit croutons: the centred squares of every token,
  // the normalization values of the tokens, and y = (q - offset) (gamma' r)
  // + beta' in output codes (gamma' = gamma / the output step, beta' its
  // offset).
  const Quant q8 = quant_of(r.res1), qn = quant_of(r.rms);
  const Ref res1_8 = g.op("Requantize@t*2", "residual_to_8bit", {res1}, flat8(r.res1, q8));
  // Changes the layout, not the codes, so offset and step must equal those of res1_8.
  const Ref res1_c = g.op("ForceFormat_Crouton@cB.fB", "residual_to_crouton", {res1_8},
                          {"cB", {1, 1, kTokens, kModelDim}, q8.offset, q8.step});
  // Rounds the tokens up to whole groups of 8 with 32 words each: 64 tokens give 8 * 32 = 256
  // words, and 65 would give 288.
  const uint32_t token_words = (kTokens + 7) / 8 * 32;  // 4 rows of 8 columns per vector of sums
  const Ref sums = g.op("rmsnorm_8_compute_mean_squared@fi.cB", "rms_mean_squared", {res1_c}, {"fi", {1, 1, 1, token_words}});
  const Ref nv = g.op("rmsnorm_quant_8_normvals@ff.t.ni.ff.fi*2", "rms_normvals",
                      {g.scalar(static_cast<float>(kEps)), g.scalar_int(kModelDim), g.floats({q8.step}), sums},
                      {"ff", {1, 1, 1, token_words}}, true);
  std::vector<float> gamma_a(kModelDim), beta_a(kModelDim, static_cast<float>(qn.offset));
  // Dividing by the output step lets the op produce codes directly: a gamma of 1.05 with a step of
  // 0.05 becomes 21. beta_a holds nothing but the output offset.
  for (uint32_t c = 0; c < kModelDim; ++c) gamma_a[c] = m.rms_gamma[c] / qn.step;
  const Ref rms_c = g.op("rmsnorm_8_normalize@cB*2.ff*3", "rms_normalize", {res1_c, g.floats(gamma_a), nv, g.floats(beta_a)},
                         {"cB", {1, 1, kTokens, kModelDim}, qn.offset, qn.step});
  const Ref rms_8 = g.op("ForceFormat_Flat@fB.cB", "rms_to_flat", {rms_c}, flat8(r.rms, qn));
  // Back to 16 bits, because the projection takes its first operand as 16-bit codes.
  const Ref rms = g.op("Requantize@t*2", "rms_to_16bit", {rms_8}, flat16(r.rms, quant16_of(r.rms)));

  const Ref h = project(rms, m.w1, m.b1, kModelDim, kHiddenDim, "mlp_up", r.hidden);
  const Ref ge = g.op("gelu_16@fH*2", "gelu", {h}, flat16(r.gelu, quant16_of(r.gelu)));
  const Ref down = project(ge, m.w2, m.b2, kHiddenDim, kModelDim, "mlp_down", r.mlp);
  // Adds the 16-bit res1, not the 8-bit copy made for the normalization, so the residual path
  // skips that coarser rounding.
  const Ref y = g.op("Add@t*3", "residual_add_2", {res1, down}, flat16(r.y, quant16_of(r.y)));
  // The output leaves the graph as float32, so its descriptor carries no offset or step.
  const Ref yf = g.op("Dequantize@ff.fH", "dequantize_y", {y}, {"ff", {1, 1, kTokens, kModelDim}});
  g.output(yf, "output_y", "y");
  return g;
}

}  // namespace zp_tools
