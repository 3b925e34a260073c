#pragma once
// Bfloat16 multiply (operands out, a, b, broadcast word): the flat product,
// the block walk over croutons of one block geometry, and the broadcasting
// tile walk. Arithmetic as in ops/common/bf16_elementwise.h.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

// a x b over the output's elements by the flat kernel when a and b have the
// output's shape; otherwise the tile walk, which stays inside each tensor.
template <class TO, class TA, class TB>
GraphStatus bf16_mul_flat_impl(TO& out, TA const& a, TB const& b, Int32Tensor const& word);

// The block walk, or after the warning the tile walk.
template <class T>
GraphStatus bf16_mul_no_broadcast(T& out, T const& a, T const& b, Int32Tensor const& word);

// The broadcasting tile walk with a x b.
template <class TO, class TA, class TB>
GraphStatus elementwise_mul_by_tiles_bf16(TO& out, TA const& a, TB const& b, Int32Tensor const& word);
