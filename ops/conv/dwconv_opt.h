#pragma once
// Depthwise convolution of crouton activations in VTCM on the Sarn unit:
// 10-bit taps in tap groups, a per-channel scale-bias table and a rounding
// shift; the kernels where one fits, else the element-by-element fallback,
// which defines the result.
#include <cstddef>
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor.h"
#include "engine/tensor/tensor_types.h"
#include "ops/conv/dwconv_weights.h"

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

// Preparation: tap groups, the bias with the zero points folded in, the
// scale-bias table, the 2x2-crouton input and the block-diagonal weights.
GraphStatus dwconv_weights_rearrange(DwUWeightsTensor& out, QuantUint8Tensor const& in, Tensor const& order);
template <class TW>
GraphStatus dwconv_bias_convert(QuantInt32Tensor& out, Tensor const& bias, TW const& weights, PlainFloatTensor const& scale,
                                Tensor const& in_zero, Tensor const& out_zero);
GraphStatus dwconv_scale_bias_shuff(Int32Tensor& out, PlainFloatTensor const& scale, Int32Tensor const& shift,
                                    QuantInt32Tensor const& bias);
template <class TOut, class TIn>
GraphStatus crouton_convert(TOut& out, TIn const& in, Tensor const& unused);
GraphStatus dwconv_weights_to_convweights(Tensor& out, Tensor const& in);
template <class T>
GraphStatus dwconv_weights_to_convweights_flat8_opt(T& out, T const& in);
template <class T>
GraphStatus dwconv_weights_to_convweights_flat16_opt(T& out, T const& in);
