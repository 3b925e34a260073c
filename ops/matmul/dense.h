#pragma once
// Dense: sparse feature rows at integer sites scattered into a zero-filled
// 5-D grid.
#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"

template <class TOut, class TIn>
GraphStatus dense_impl(TOut& out, TIn const& features, Int32Tensor const& indices, Int32Tensor const& spatial,
                       Int32Tensor const& batch);

template <class TOut, class TIn>
GraphStatus dense_single_batch_impl(TOut& out, TIn const& features, Int32Tensor const& indices,
                                    Int32Tensor const& spatial);
