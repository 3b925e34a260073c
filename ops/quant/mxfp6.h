#pragma once
// Microscaling fp6 weights: float16 weights (their storage as one sequence
// of N halves) to and from a stream of E8M0 block scales and E2M3 codes
// packed four to three bytes.
//
// Stream, chunk after chunk of 4,096 values (the last chunk holds N mod
// 4,096): 128 scale bytes (32 a tile of 1,024 values; block j of a tile is
// the values at tile offsets 64q + 2j + i, q < 16, i < 2), then per group of
// 512 values (quarters u0..u3 of 128 codes) 384 bytes: byte k = u0 << 2 |
// u1 & 3, byte 128 + k = (u1 >> 2) << 4 | u2 & 15, byte 256 + k =
// (u2 >> 4) << 6 | u3.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::mxfp6 {

// The stream bytes of n values: 3,200 a full chunk, 128 + 384 a started
// group of the last one.
constexpr uint64_t stream_bytes(uint64_t n) {
  const uint64_t c = n % 4096;
  return n / 4096 * 3200 + (c == 0 ? 0 : 128 + (c + 511) / 512 * 384);
}

}  // namespace trisk::mxfp6

GraphStatus block_quantize_hf_mxfp6_impl(QuantUint8Tensor& out, PkWeightsF16Tensor const& weights);
GraphStatus block_dequantize_mxfp6_hf_impl(PkWeightsF16Tensor_TCM& out, QuantUint8Tensor_TCM const& stream);
