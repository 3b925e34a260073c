#pragma once
// Bfloat16 add and subtract (operands out, a, b, broadcast word): the flat
// add, the block walk over croutons of one block geometry, and the
// broadcasting tile walk. Arithmetic as in ops/common/bf16_elementwise.h.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

// a + b over equal-shaped flat tensors by the flat kernel; tensors of other
// shapes go to the tile walk, which stays inside each of them.
template <class TO, class TA, class TB>
int elementwise_add_flat_no_broadcast_bf16_impl(TO& out, TA const& a, TB const& b, Int32Tensor const& word);

// The block walk, or after the warning the tile walk of the same operation.
template <class T>
GraphStatus bf16_add_no_broadcast(T& out, T const& a, T const& b, Int32Tensor const& word);
template <class T>
GraphStatus bf16_sub_no_broadcast(T& out, T const& a, T const& b, Int32Tensor const& word);

// The broadcasting tile walk with a + b (Add) or a - b.
template <class TO, class TA, class TB, bool Add>
GraphStatus elementwise_addsub_by_tiles_bf16(TO& out, TA const& a, TB const& b, Int32Tensor const& word);
