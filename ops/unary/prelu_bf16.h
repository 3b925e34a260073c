#pragma once
// Bfloat16 PReLU (operands out, x, alpha): slopes from a tensor of x's type
// broadcast over x (by tiles, crouton or flat), one slope for the whole
// tensor, or one per depth channel (by blocks). Products in single precision
// narrowed to bfloat16 by float_to_bf16_rne.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

template <class T>
GraphStatus prelu_crouton_bf16_impl_glue(T& out, T const& x, T const& alpha);
template <class T>
GraphStatus prelu_flat_bf16_impl(T& out, T const& x, T const& alpha);
template <class T>
GraphStatus prelu_crouton_scalar_bf16(T& out, T const& x, PlainBFloat16Tensor const& alpha);
// Opt has no effect (both registered forms pass false).
template <class T, class TS, bool Opt>
GraphStatus prelu_crouton_depth_bf16(T& out, T const& x, TS const& alpha);
