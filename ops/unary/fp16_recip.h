#pragma once
// The float16 reciprocals: of a scalar, an IEEE half-precision quotient
// 1 / x with warnings for divisors that make it degenerate; of a tensor, the
// vector approximation from a piecewise cubic in 16-bit fixed point.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

// x's single element (flat: the first; crouton: at the start offsets) to
// out's single element.
template <class T>
GraphStatus scalar_recip_fp16(T& out, T const& x);

// The reciprocal of every element through the tile walk over x's dims (an
// output of x's shape); variants 0 and 1 compute the same.
template <class TO, class TX, int V>
GraphStatus elementwise_recip_by_tiles_fp16(TO& out, TX const& x);

namespace trisk::fp16_recip {
// One lane of the vector reciprocal.
uint16_t recip_lane(uint16_t v);
}  // namespace trisk::fp16_recip
