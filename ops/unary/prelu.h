#pragma once
// PReLU with generated scale tables (FastPRelu_ScaleGen, FastPRelu) and the
// reference PRelu on 16-bit croutons, floats and tensors of any type.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

GraphStatus fastprelu_scalegen(Int32Tensor& table, Tensor const& alpha, Tensor const& step_in,
                               Tensor const& step_out, Tensor const& shift);
template <class T, class TA>
int prelu_impl(T& out, T const& in, TA const& alpha);
template <class T>
int fastprelu16_impl(T& out, T const& in, Int32Tensor const& shift, Int32Tensor const& table, Tensor const& alpha);
template <class T>
int fastprelu16_fallback(T& out, T const& in, Int32Tensor const& shift, Int32Tensor const& table,
                         Tensor const& alpha);
