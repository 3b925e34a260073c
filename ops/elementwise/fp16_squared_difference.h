#pragma once
// Float16 squared difference (a - b)^2: the no-broadcast block walk over
// croutons of one block structure, and the broadcasting tile walk over any
// layout mix. Arithmetic as in ops/common/fp16_arith.h.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::fp16_sqdiff {

// (a - b)^2 of two float16 lanes: a x (+1.0) + b x (-1.0) and its square in
// qf32 (single precision), narrowed once.
uint16_t lane(uint16_t a, uint16_t b);

}  // namespace trisk::fp16_sqdiff

template <class T>
GraphStatus fp16_squarediff_no_broadcast(T& out, T const& a, T const& b, Int32Tensor const& mask);
template <class TO, class TA, class TB>
GraphStatus elementwise_squarediff_by_tiles_fp16(TO& out, TA const& a, TB const& b, Int32Tensor const& mask);
