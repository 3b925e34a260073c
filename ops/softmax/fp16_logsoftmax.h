#pragma once
// Float16 log-softmax: y = d - ln sum e^d with d = beta (x - max) per row.
#include <cstdint>

#include "common/include/float16.h"
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::fp16_logsoftmax {

// The 32 lane sums added in five halving steps (lane i takes lane i + s).
float lane_sum(float const (&lanes)[32]);
// One term of the sum: e^d from the bits of d, corrected, 0 below about -88.
float term(float d);

}  // namespace trisk::fp16_logsoftmax

// One row of `depth` halves; element j adds to lane j mod 32.
void logsoftmax_row_f16(Float16* out, Float16 const* in, float beta, uint32_t depth);

template <class OutTtype, class InTtype>
GraphStatus logsoftmax_fp_impl(OutTtype& out, InTtype const& in, Tensor const& beta);
