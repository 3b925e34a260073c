#pragma once
// Float16 swish x * sigmoid(beta x) (sigmoid through the Q15 tanh) and the
// square root and reciprocal square root by a seeded Newton method.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

template <class T>
GraphStatus Swish_fp16_with_beta_impl(T& out, T const& x, float beta);
template <class T>
GraphStatus Swish_fp16_impl(T& out, T const& x);
template <class T>
GraphStatus Swish_fp16_with_beta_wrapper(T& out, T const& x, Tensor const& beta);
template <class T, bool Sqrt>
GraphStatus fp16_sqrt_rsqrt(T& out, T const& x);

namespace trisk::fp16_swish_sqrt {

// The per-lane forms (bh: beta as float16).
uint16_t sigmoid_lane(uint16_t x);
uint16_t swish_lane(uint16_t x, uint16_t bh);
uint16_t sqrt_lane(uint16_t x);
uint16_t rsqrt_lane(uint16_t x);

}  // namespace trisk::fp16_swish_sqrt
