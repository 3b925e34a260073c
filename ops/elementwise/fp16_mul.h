#pragma once
// Float16 multiply: the no-broadcast block path over whole crouton blocks,
// the broadcasting tile walk, the flat product, the crouton product with a
// per-channel or per-position factor, and the zero fill that replaces a
// product known to be zero. Arithmetic as in ops/common/fp16_arith.h.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

// The block kernel when the three croutons' blocks line up, else the warning
// and the tile walk (operands out, a, b, mask).
template <class T>
GraphStatus fp16_mul_no_broadcast(T& out, T const& a, T const& b, Int32Tensor const& mask);
template <class TO, class TA, class TB>
GraphStatus fp16_mul_no_broadcast_multitype(TO& out, TA const& a, TB const& b, Int32Tensor const& mask);

// The broadcasting tile walk with float16(a x b).
template <class TO, class TA, class TB>
GraphStatus elementwise_mul_by_tiles_fp16(TO& out, TA const& a, TB const& b, Int32Tensor const& mask);

// out[i] = a[i] x b[i] for the output's element count; status 2 when a or b
// holds fewer elements.
template <class TO, class TA, class TB>
GraphStatus fp16_mul_flat_impl(TO& out, TA const& a, TB const& b, Int32Tensor const& mask);

// a scaled by b per channel (b of 1 x 1 x out.d) or per position (b of depth
// 1, one block per row and column group), the first min(out.h, 8) rows of
// each block; status 2 when a or b holds fewer blocks than the mode reads.
template <class T>
GraphStatus fp16_mul_crouton_special(T& out, T const& a, T const& b, Int32Tensor const& mask);

// Every element of out set to 0 through its value interface.
GraphStatus zero_mul(Tensor& out);
