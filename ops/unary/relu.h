#pragma once
// Relu and ReluMinMax: the rectifier of real values and the two-sided clip of
// real, quantized and 32-bit integer tensors.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor.h"

namespace trisk::relu_detail {

// A real bound as a code of step s and offset z, saturated to [0, 255];
// infinities and NaN take the integer extreme of their side first.
int32_t code_bound(float v, float s, int32_t z, bool lower);
// A real bound as a 32-bit integer (truncated; infinities and NaN the extreme).
int32_t int_bound(float v, bool lower);

}  // namespace trisk::relu_detail

template <class T>
GraphStatus relu_impl(T& out, T const& in);
template <class TI, class TX>
int relu_minmax_impl(TI& out, TI const& in, TX const& lo, TX const& hi);
template <class TI, class TX>
GraphStatus relu_minmax_int32_impl(TI& out, TI const& in, TX const& lo, TX const& hi);
