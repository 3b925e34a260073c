#pragma once
// Float16 and bfloat16 weights of the dilated Tolm convolution: a flat filter
// into 2,048-byte blocks, each filter row's columns in reverse order.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

template <class WT, class PT>
GraphStatus dilated_weights_prepare_chunks(WT& out, PT const& in, Tensor const& unused);

// The stride-1 dilated convolution over float16 (bfloat16) croutons: options
// bit 0 is ReLU; dilation (0,0,0,0) is the row step, (0,0,0,1) the column
// step. Filters with fh + fw <= 129 run the Tolm kernel, wider ones a
// single-precision loop.
template <class T, class WT>
GraphStatus conv_dilated_layer_fp16(T& out, T const& in, WT const& weights, Int32Tensor_TCM const& bias,
                                    Tensor const& dilation, Tensor const& options);
template <class T, class WT>
GraphStatus conv_dilated_layer_fp16_v73(T& out, T const& in, WT const& weights, Int32Tensor_TCM const& bias,
                                        Tensor const& dilation, Tensor const& options, Int32Tensor const& extra);

namespace fp16_dilated {

// The record words of a call (head, input part, output part, register image,
// extra address, then the tap part from word 30: fw, fh and the entries).
constexpr unsigned kWeights = 0, kBias = 1, kIn = 2, kOut = 8, kUnit = 14, kExtra = 28, kTaps = 30;

// The path the last execution on this thread took: "compiled", "kernel" or
// "reference" (null before any).
char const* last_path();

}  // namespace fp16_dilated
