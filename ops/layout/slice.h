#pragma once
// The batch-reducing and contiguous slice bodies: out, in, start, size.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

template <class In, class Out>
int slice_shape_reduce_batch_impl_ref(Out& out, In const& in, TensorShape<5u> const& start,
                                      TensorShape<4u> const& size);
template <class In, class Out>
int slice_shape_reduce_batch_impl(Out& out, In const& in, TensorShape<5u> const& start, TensorShape<4u> const& size);
template <class In, class Out>
int slice_any_axis_shape_reduce_batch_impl(Out& out, In const& in, TensorShape<5u> const& start,
                                           TensorShape<4u> const& size);
template <class T>
GraphStatus slice_contiguous_impl(T& out, T const& in, TensorShape<4u> const& start, TensorShape<4u> const& size);
