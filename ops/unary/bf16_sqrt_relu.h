#pragma once
// Bfloat16 square root and reciprocal square root (the bit-pattern seed and
// Newton steps in single precision) and ReLU with bounds from two tensors.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

template <class T, bool Sqrt>
GraphStatus bf16_sqrt_rsqrt(T& out, T const& x);
template <class T>
GraphStatus relu_minmax_bf16_crouton(T& out, T const& x, Tensor const& lo, Tensor const& hi);
template <class T>
GraphStatus relu_minmax_bf16_flat(T& out, T const& x, Tensor const& lo, Tensor const& hi);

namespace trisk::bf16_sqrt_relu {

uint16_t sqrt_lane(uint16_t x);
uint16_t rsqrt_lane(uint16_t x);
uint16_t clamp_lane(uint16_t x, float lo, float hi);

}  // namespace trisk::bf16_sqrt_relu
