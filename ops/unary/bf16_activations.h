#pragma once
// Bfloat16 exponential, sigmoid and GELU: each lane widened to single
// precision, through the linear-mantissa exponential and the Newton
// reciprocal, narrowed once.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

template <class TO, class TI>
GraphStatus bf16_exp(TO& out, TI const& x);
template <class T>
GraphStatus sigmoid_bf16_impl(T& out, T const& x);
template <class T>
int bf16_gelu(T& out, T const& x);
template <class T>
GraphStatus bf16_gelu_fallback(T& out, T const& x);

namespace trisk::bf16_act {

// n / d by the Newton reciprocal of d's significand (single bit patterns).
uint32_t div_newton(uint32_t n, uint32_t d);
uint16_t exp_lane(uint16_t x);
uint16_t sigmoid_lane(uint16_t x);
uint16_t gelu_lane(uint16_t x);

}  // namespace trisk::bf16_act
