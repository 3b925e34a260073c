#pragma once
// The sample encoder block on 1x1x64x256 tokens of 16-bit codes:
//
//   layer normalization -> Q, K, V projections -> rotary position embedding
//   of Q and K -> causal masked softmax attention -> output projection ->
//   residual add -> RMS normalization (8-bit croutons) -> MLP 256 -> 512
//   with GELU -> 512 -> 256 -> residual add
//
// in one head. The projections take 8-bit weights of one step per tensor;
// every matrix product multiplies rows of 16-bit codes by 8-bit ones (the
// keys, the transposed values and the normalized tokens for the values'
// projection are requantized to 8 bits, whose weights are then the 16-bit
// operand).
// As a preparer writes it: the rotation's second half comes from a second
// projection of each of Q and K whose weight columns are permuted and
// negated (x W P for the rotation P of the pairs), so the embedding is
// q cos + (q P) sin; the values are computed transposed (V^T = W_v^T x^T,
// the second operand of the probabilities' product) and their bias, which
// every row of probabilities (summing to 1) carries through unchanged, is
// folded into the output projection's bias. Every activation's step and
// offset are calibrated on the float reference (network_reference.h).
#include <cstdint>
#include <vector>

#include "tools/network_graph.h"
#include "tools/network_reference.h"
#include "tools/sample_cnn.h"

namespace zp_tools {

constexpr const char* kTransformerGraphName = "sample_transformer";
constexpr uint32_t kTokens = 64, kModelDim = 256, kHiddenDim = 512;

TransformerModel transformer_model();
// The sample tokens' 16-bit codes and their quantization.
std::vector<uint16_t> transformer_tokens();
Quant transformer_token_quant();
Activation transformer_input();  // the tokens' real values
NetworkGraph transformer_graph(const SampleOptions& o);

// 16-bit codes covering [lo, hi] (widened to hold 0).
Quant quant16_of(const Activation& a);

}  // namespace zp_tools
