#pragma once
// Per-channel fixed-point values to half precision, and 8-bit crouton weights
// to 16-bit crouton weights by a multiplier, an addend, a halving and a
// rounding shift.
#include <cstdint>

#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::sfxp {

// half(float32(float32(x) * scale)), the scale given as its float32 bits.
uint16_t scaled_half(int32_t x, uint32_t scale_bits);

// n <= 64 values of one chunk: 16-bit codes holding x + 32768, 32-bit x.
void sfxp16_scale_to_fp16_x64(uint16_t* out, uint16_t const* in, uint32_t const* scales, unsigned n);
void sfxp32_scale_to_fp16_x64(uint16_t* out, int32_t const* in, uint32_t const* scales, unsigned n);

// The three words of the weight-scale parameter record.
struct WeightParams {
  uint32_t addend;      // B0
  uint32_t multiplier;  // B1, its low byte signed
  uint32_t shift;       // B2
};

// One weight byte q with multiplier m; the signed form reads q as q - 128.
uint16_t weight_scale(uint8_t q, uint16_t m, WeightParams const& p, bool is_signed);

}  // namespace trisk::sfxp

template <class TOut, class TIn, class TScale>
GraphStatus per_depth_sfxp8_to_fp16_impl(TOut& out, TIn const& in, TScale const& scales);

template <class TOut, class TIn, class TScale, auto Chunk>
GraphStatus per_depth_sfxpN_to_fp16_impl(TOut& out, TIn const& in, TScale const& scales);

template <class TOut, class TIn, class TMul, int Form>
GraphStatus per_channel_quant_convert_impl(TOut& out, TIn const& in, TMul const& mult, TMul const& params);

template <class TOut, class TIn, class TMul, class TPar>
GraphStatus per_channel_quant_convert_hw_impl(TOut& out, TIn const& in, TMul const& mult, TPar const& params);
