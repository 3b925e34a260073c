#pragma once
// Float16 softplus ln(1 + e^(beta x)) / beta, piecewise: the exponential
// below beta x = -2, a quartic up to the threshold, beta x above it.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

template <class T>
GraphStatus softplus_fp16_impl(T& out, T const& x, Tensor const& beta, Tensor const& threshold);

namespace trisk::fp16_softplus {

// bh: beta as float16; rb = 1 / beta; T: the effective threshold.
uint16_t softplus_lane(uint16_t x, uint16_t bh, float rb, float T);

}  // namespace trisk::fp16_softplus
