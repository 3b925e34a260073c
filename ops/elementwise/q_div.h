#pragma once
// Quantized Div and FloorDiv: the scales folded into the fixed-point scale
// words of the division kernels; a flat form of one kernel call and a tiled
// form over any layout mix with broadcasting.
#include <cstdint>

#include "engine/tensor/tensor_types.h"

namespace trisk {

// The scale word of a positive float: bits 31..16 the exponent E, bits 15..0
// the mantissa M (0x4000..0x7FFF), for M / 32768 x 2^E; the fraction is
// rounded to 14 bits by adding 0x100 to the float's bits.
uint32_t div_scale_word(float f);

template <class TOut, class TA, class TB, bool Floor>
int q_div_flat(TOut& out, TA const& a, TB const& b, Int32Tensor const& flags);
template <class TOut, class TA, class TB, bool Floor>
int q_div_opt(TOut& out, TA const& a, TB const& b, Int32Tensor const& flags);

// "q::Div_TableGen_Divisor": the table of c / x over the divisor's codes.
int div_tablegen_divisor_impl(QuantUint8Tensor& out, Tensor const& c, Tensor const& step, Tensor const& offset);

}  // namespace trisk
