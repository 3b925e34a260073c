#pragma once
// Mixture-of-experts weights, biases and scales into the byte layouts the
// matrix-unit kernels read. The weight input is a flat (1, 1, K, N) tensor:
// K input rows by N output channels. An output too small for K and N is
// refused (-1, nothing written).
#include <cstdint>

#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::moe_pack {

// Byte offsets of (k, n) in the packed 8-bit and shuffled 4-bit layouts.
inline uint64_t packed_offset(uint32_t K, uint32_t k, uint32_t n) {
  return (k % 4) + 4 * (n % 32) + 128 * uint64_t{k / 4} + 128 * uint64_t{(K + 3) / 4} * (n / 32);
}
inline uint64_t shuffled_offset(uint32_t N, uint32_t k, uint32_t n) {
  const uint32_t g = (k % 32) / 8;
  return (k % 4) + 4 * (n % 32) + 128 * (4 * uint64_t{n / 32} + g + 4 * uint64_t{(N + 31) / 32} * (k / 32));
}
// The (word0, word1) pair of a single-precision scale's bit pattern.
struct ScalePair {
  uint32_t word0, word1;
};
ScalePair encode_scale(uint32_t bits);

}  // namespace trisk::moe_pack

GraphStatus pack_quant_pkweights_impl(PkSWeightsTensor& out, QuantUint8Tensor const& in, Tensor const& unused);
GraphStatus pack_quant_pkweights_int4_impl(ShflSWeightsTensor& out, QuantUint8Tensor const& in, Tensor const& unused);
GraphStatus quant_bias_scale_shuff_impl(Int32Tensor& out, Tensor const& scale, Tensor const& bias, Tensor const& mode);
