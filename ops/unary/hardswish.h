#pragma once
// Hard swish on 16-bit tensors: v · clamp(v + 3, 0, 6) / 6, requantized; the
// vector kernels for step ratios in [2^-15, 64), a float reference otherwise.
#include <cstdint>

#include "engine/graph/ops/executable.h"

namespace trisk::hardswish16 {

// The two scale words: SW1 of r = s_in / s_out, SW2 of s_in / (3 / 32768).
uint32_t scale_word(float v, int l_max, int r_max);
bool kernel_ratio(float r);
// The reference rule of one element (x read signed when `is_signed`).
int32_t reference(int32_t x, int32_t z_in, float s_in, int32_t z_out, float s_out_inv, bool is_signed);

}  // namespace trisk::hardswish16

template <class T>
GraphStatus hardswish_16_impl(T& out, T const& in);
