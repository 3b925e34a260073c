#pragma once
// Float16 crouton masked softmax: elements whose mask code is exactly +0.0
// take part; the exponential is built from single-precision bits.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::fp16_masked_softmax {

// 2^t for t <= 0 (from the bits of t, with the mantissa correction); any
// t, infinities and NaN included, gives a finite positive value.
float exp2_term(float t);
// 1 / s as the inverse square root of s^2: the 0x5F3759DF estimate and one
// Newton step; s = 0 gives a large finite value.
float reciprocal(float s);
// The sum of 32 lanes in five halving steps (lane i takes lane i + s).
float lane_sum(float const (&lanes)[32]);

}  // namespace trisk::fp16_masked_softmax

// One row (row_vec = 2 x row) of one 4-column block over the ceil(d / 32)
// depth blocks that follow each position in its block table.
template <int VERSION>
void masked_softmax_fp_row(void* const* out_pos, void* const* in_pos, void* const* mask_pos, float scale, uint32_t d,
                           uint32_t row_vec);

template <class OutTtype, class InTtype, class MaskTtype, int VERSION>
GraphStatus masked_softmax_fp_crouton_impl(OutTtype& out, InTtype const& in, MaskTtype const& mask, Tensor const& beta);
