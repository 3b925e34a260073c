#pragma once
// Bias requantization and dynamic dequantization, and the residual scaling
// of a 16-bit crouton result by per-channel 16-bit scales (optionally from
// the batched two-image byte storage, optionally masked).
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

namespace conv_residual {

// One value: the rounding fractional multiply by m and s, then the rounding
// right shift by r, saturated to 16 bits unsigned.
uint16_t scale_value(uint16_t x, int8_t m, int16_t s, int32_t r);

}  // namespace conv_residual

// These refuse (a line and 255, nothing written) tensors that do not hold
// what is read or written.
GraphStatus requantize_bias(QuantInt32Tensor& out, PlainFloatTensor const& in, PlainFloatTensor const& unused);
GraphStatus dequantize_bias_dynamic(PlainFloatTensor& out, QuantInt32Tensor const& bias, PlainFloatTensor const& a,
                                    PlainFloatTensor const& b);

template <class Out, class In, class Scales>
GraphStatus apply_residual_conv_scale(Out& out, In const& in, Scales const& scales, Int32Tensor const& params);
template <class Out, class In, class Scales>
GraphStatus apply_residual_conv_scale_u16_from_batch(Out& out, In const& in, Scales const& scales,
                                                     Int32Tensor const& params);
template <class Out, class In, class Scales, class Mask>
GraphStatus apply_residual_conv_scale_u16_from_batch_mask(Out& out, In const& in, Scales const& scales,
                                                          Mask const& mask, Int32Tensor const& params);
