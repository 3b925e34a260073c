#pragma once
// Depthwise convolution of crouton activations in VTCM on the Sarn unit:
// 10-bit taps in tap groups, a per-channel scale-bias table and a rounding
// shift; the kernels where one fits, else the element-by-element fallback,
// which defines the result.
#include <cstddef>
#include <cstdint>

#include "engine/tensor/tensor.h"
#include "engine/tensor/tensor_types.h"
#include "ops/int/dwconv_weights.h"

namespace trisk::dwconv_opt {

// The requantization of one accumulator: signed 7-bit left shift s (bits
// 6..0), Q15 multiplier M (bits 31..16), rounding right shift r, clamp.
int32_t requantize(int32_t acc, uint32_t scale_word, unsigned r, int32_t top);

// The tap of row ky, column kx, channel c in the natural order.
int32_t tap(DwUWeightsTensor const& w, unsigned ky, unsigned kx, unsigned c);

}  // namespace trisk::dwconv_opt

template <class TTypeOut, class TTypeIn>
int dwconv_layer_quant_refSarn(TTypeOut& out, TTypeIn const& in, dwUWeightsTensor const& weights, Tensor const& stride,
                               Int32Tensor const& table, Int32Tensor const& shift, size_t KH, size_t KW);
template <class T>
int dwconv3x3_layer_quant(T& out, T const& in, DwUWeightsTensor const& weights, Tensor const& stride,
                          Int32Tensor const& table, Int32Tensor const& shift);
template <class TOut, class TIn>
int dwconv_layer_quant(TOut& out, TIn const& in, DwUWeightsTensor const& weights, Tensor const& stride,
                       Int32Tensor const& table, Int32Tensor const& shift);
