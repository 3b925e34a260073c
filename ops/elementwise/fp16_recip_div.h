#pragma once
// Float16 floor division, and minimum and maximum with broadcasting: the
// broadcasting tile walk with the unit's float16 minimum or maximum of the
// two lanes (no rounding).
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

template <class TO, class TA, class TB>
GraphStatus elementwise_min_by_tiles_fp16(TO& out, TA const& a, TB const& b, Int32Tensor const& mask);
template <class TO, class TA, class TB>
GraphStatus elementwise_max_by_tiles_fp16(TO& out, TA const& a, TB const& b, Int32Tensor const& mask);

// floor(a / b) over a's dims, b and out of a's shape (status 2 otherwise,
// nothing written).
template <class T>
GraphStatus elementwise_floor_div_fp16_sarn(T& out, T const& a, T const& b);

namespace trisk::fp16_floor_div {
// One lane: floor(a / b) as float16 bits.
uint16_t floor_div_lane(uint16_t a, uint16_t b);
}  // namespace trisk::fp16_floor_div
