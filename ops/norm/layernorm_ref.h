#pragma once
// The one-op float layer normalizations over any tensor type: over h, w and
// d of each batch entry without gamma and beta (epsilon 1e-8), over d with
// gamma and beta at [0, 0, 0, d], over h, w and d with gamma and beta at
// [0, h, w, d], and over d by the running mean and M2.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

template <class T>
GraphStatus layernorm_impl(T& out, T const& in);
template <class T>
GraphStatus layernorm_const_impl(T& out, T const& in, T const& gamma, T const& beta, T const& epsilon);
template <class T>
GraphStatus layernorm_mult_impl(T& out, T const& in, T const& gamma, T const& beta, T const& epsilon);
template <class T>
GraphStatus layernorm_q16_impl_ref(T& out, T const& in, T const& gamma, T const& beta, PlainFloatTensor const& epsilon,
                                   Int32Tensor const& unused);
