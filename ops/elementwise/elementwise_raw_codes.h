#pragma once
// Elementwise ops on raw quantized codes: complement, 8-bit minimum and
// maximum, and the sign.
#include <cstdint>

#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::raw_codes {
// The output codes of +1, -1 and 0: the offset plus or minus the reciprocal
// step, rounded to nearest even and saturated to 0..max_code.
struct SignCodes {
  uint32_t plus, minus, zero;
};
SignCodes sign_codes(int32_t off_out, float recip_out, uint32_t max_code);
}  // namespace trisk::raw_codes

template <class T>
GraphStatus null_requant_negative_b_impl(T& out, T const& in);
template <class T, bool Min>
GraphStatus simple_u8_minmax_op(T& out, T const& a, T const& b);
template <class T>
GraphStatus elementwise_sign(T& out, T const& in);
template <class T>
GraphStatus element_wise_sign_tiling(T& out, T const& in);
