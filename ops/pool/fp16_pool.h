#pragma once
// Float16 pooling over croutons: average pooling with explicit padding
// geometry, the last step of a split global average, valid max pooling.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/scalar_tensor.h"
#include "engine/tensor/shape_tensor.h"
#include "engine/tensor/tensor_types.h"

// 0; 7 after an error line for a stride of 0, a window more than one beyond
// the region, an output that cannot hold the pooled extent or tensors without
// their storage.
template <class T>
int avgpool_fp16_pad_impl(T& out, T const& in, TensorShape<4> const& window, TensorShape<4> const& stride,
                          TensorShape<4> const& before_pad, TensorShape<4> const& start_offset,
                          TensorShape<4> const& total_size);

// Per-batch channel sums (flat, element b * (d1 d2 d3) + c) times 1 / n, n the
// last count; the float scalar and the first count are not read. 0, or 7
// after an error line when the sums do not cover the output's channels.
template <class TOut, class TIn>
GraphStatus avgpool_reduce_fp(TOut& out, TIn const& partials, TensorSclrDT<DType::Float32> const& scale,
                              TensorSclrDT<DType::Int32> const& count_a, TensorSclrDT<DType::Int32> const& count_b);

// Valid max pooling of every batch. 0; 7 after an error line as above.
template <class T>
int fp16_maxpool_opt(T& out, T const& in, TensorShape<4> const& window, TensorShape<4> const& stride);
