#pragma once
// Float16 activations: ELU (unary tile walk, the shared exponential), GELU on
// whole blocks (the Q15 tanh) with its double-precision fallback, hard
// sigmoid, hard swish, ReLU with bounds, and PReLU with a broadcast slope, a
// per-channel slope or a scalar slope.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

template <class T>
GraphStatus fp16_elu(T& out, T const& x, PlainFloatTensor const& alpha);
template <class T>
GraphStatus fp16_gelu(T& out, T const& x);
template <class T>
GraphStatus fp16_gelu_fallback(T& out, T const& x);
template <class T>
GraphStatus Hardsigmoid_fp16_impl(T& out, T const& x, Tensor const& alpha, Tensor const& beta);
template <class T>
GraphStatus hardswish_fp16(T& out, T const& x);
template <class T>
GraphStatus relu_minmax_fp16(T& out, T const& x, Tensor const& min_value, Tensor const& max_value);
template <class T>
GraphStatus relu_minmax_fp16_flat(T& out, T const& x, Tensor const& min_value, Tensor const& max_value);
template <class T>
GraphStatus prelu_crouton_fp16_impl_glue(T& out, T const& x, T const& slope);
template <class T, class TS, bool Opt>
GraphStatus prelu_crouton_depth(T& out, T const& x, TS const& slope);
template <class T>
GraphStatus prelu_crouton_scalar(T& out, T const& x, PlainFloat16Tensor const& slope);

namespace trisk::fp16_act {

// The per-lane forms (a: ELU's alpha; A, b: hard sigmoid's float16 alpha
// and single beta).
uint16_t elu_lane(uint16_t x, float a);
uint16_t gelu_lane(uint16_t x);
uint16_t hardsigmoid_lane(uint16_t x, uint16_t A, float b);

}  // namespace trisk::fp16_act
