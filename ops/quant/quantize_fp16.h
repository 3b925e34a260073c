#pragma once
// Quantize from half precision: to unsigned 16 bits, floor(x r + z + 0.5)
// with one rounding, and to unsigned 8 bits with the rounding of the 8-bit
// float kernel; flat, crouton block walks and tile fallbacks.
#include <cstdint>

#include "engine/graph/ops/executable.h"

namespace trisk::quantize_fp16 {

// One element: x r + (z + 0.5) fused, truncated, clamped to [0, 65535].
uint16_t to_u16(float x, float r, float c);
// c as the 16-bit forms form it once: float(z) + 0.5.
inline float u16_constant(int32_t z) { return static_cast<float>(z) + 0.5f; }
uint8_t to_u8(float x, float r, int32_t z);

}  // namespace trisk::quantize_fp16

template <class TOut, class TIn>
GraphStatus quantize_hf_to_u16_crouton(TOut& out, TIn const& in);
template <class TOut, class TIn>
GraphStatus quantize_hf_to_u16_flat(TOut& out, TIn const& in);
template <class TOut, class TIn>
GraphStatus quant_uint16_fp16_op_fallback(TOut& out, TIn const& in);
template <class TOut, class TIn>
GraphStatus quantize_hf_to_u8_crouton(TOut& out, TIn const& in);
template <class TOut, class TIn>
GraphStatus quantize_hf_to_u8_flat(TOut& out, TIn const& in);
template <class TOut, class TIn>
GraphStatus quant_uint8_fp16_op_fallback(TOut& out, TIn const& in);
