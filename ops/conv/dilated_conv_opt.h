#pragma once
// Weight preparation for dilated convolutions: the signed conversion that
// stores every filter row right to left, the expansion of a filter into its
// dilated form, and depthwise weights as full-convolution weights.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

// Unsigned (H, W, Din, Dout) weights to SWeights / pkSWeights, tap (h, w) at
// slot (h, W - 1 - w), 64-bit products; 16-bit values by the two-plane rule
// of the signed conversion. An output or multiplier tensor too small for what
// is written is refused with a line and 255.
template <class Out, class In>
GraphStatus weights_dilatedconv(Out& out, In const& in, QuantInt32Tensor const& multipliers);

// Output element (i0 dh, i1 dw, i2, i3) = filter element (i0, i1, i2, i3), the
// real value 0 elsewhere; refused when the output does not reach the taps.
GraphStatus gen_dilated_weights_impl(Tensor& out, Tensor const& filter, Tensor const& dilation);

// 16-bit depthwise weights expanded over the output's (D0, D1, D2, D3): the
// value where d mod 32 = c, the input's zero offset elsewhere.
GraphStatus weights_dw2full(Tensor& out, Tensor const& in);
