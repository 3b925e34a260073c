#pragma once
// L2 normalization of 8- and 16-bit codes: exact integer sums of squares of
// the code differences, one float conversion per set, the bit-level
// reciprocal square root with two Newton steps and a truncating requantize.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::l2norm {

// A 64-bit sum to single precision: normalized by its leading zeros and
// rounded half up at the 24th significant bit.
float sum64_to_float(uint64_t s);
// A 32-bit sum to single precision: normalized and truncated to 23
// significant bits.
float sum32_to_float(uint32_t s);
// The 8-bit crouton sum: lanes wrap as they accumulate, the lanes of a
// column are added saturating at 2^32 - 1.
uint32_t add_sat32(uint32_t a, uint32_t b);
// 1 / sqrt(x): the bit estimate and two Newton steps.
float inv_norm(float x);
// The 32 lane sums of a flat set with a contiguous reduced axis, each
// converted, then added by rotations of 1, 2, 4, 8 and 16 lanes.
float lane_tree(uint64_t const (&lanes)[32]);

// t = scale * d requantized as the variants store it, all truncating.
uint8_t store_q8_flat(float t, int32_t zo);
uint8_t store_q8_crouton(float t, int32_t zo);
uint16_t store_q16(float t, int32_t zo);

}  // namespace trisk::l2norm

template <class T>
GraphStatus l2norm_opt_impl(T& out, T const& in, Int32Tensor const& descriptor, PlainFloatTensor const& epsilon);
