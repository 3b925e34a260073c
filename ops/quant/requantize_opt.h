#pragma once
// Width-changing requantization: truncating products to 32 bits, and signed
// 16-bit to unsigned 8-bit in 16-bit fixed point (flat, and a crouton form of
// which each slice converts half the channel blocks).
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::requant_opt {

// The fixed-point parameters of one step ratio and output offset; feasible
// is false where the ratio lies above 0.5 or below 2^-11.
struct S16U8Params {
  bool feasible;
  int32_t m, sh, T;
};
S16U8Params s16_u8_params(float s_in, float s_out, int32_t z_out);
uint8_t s16_u8_element(int16_t x, int32_t m, int32_t sh, int32_t T);
// n elements of the rule above; m and T are clamped to 16 bits, sh to [0, 31].
void s16_u8_flat(uint8_t* dst, int16_t const* src, uint32_t n, int32_t m, int32_t sh, int32_t T);

}  // namespace trisk::requant_opt

// Operand types of the DDR instances; the VTCM twins are instances of the same templates.
template <class TOut, class TIn>
GraphStatus requantize_qu8_qi32_flat(TOut& out, TIn const& in);
template <class TOut, class TIn>
GraphStatus requantize_q16_int32(TOut& out, TIn const& in);
template <class TOut, class TIn>
GraphStatus requantize_qi16_qu8(TOut& out, TIn const& in);
template <class TOut, class TIn>
GraphStatus requantize_qi16_qu8_slice(TOut& out, TIn const& in, Int32Tensor const& params, trisk::OsS oss);
template <class TOut, class TIn>
GraphStatus requantize_qu8_int32(TOut& out, TIn const& in);
