#pragma once
// GELU on unsigned 16-bit quantized tensors: v · Φ(v) with Φ from a
// four-segment cubic of erf, in 16- and 32-bit fixed point.
#include <cstdint>

#include "engine/graph/ops/executable.h"

namespace trisk::gelu16 {

// The two scale words (multiplier word form, 0x4000 bit set): A maps input
// units to output units, B maps |x − z_in| to |v| / √2 in Q15.
struct GeluParams {
  uint32_t A, B;
  int32_t z_in, z_out;
};
GeluParams gelu_params(int32_t z_in, float s_in, int32_t z_out, float s_out_inv);
uint16_t gelu_element(GeluParams const& p, uint16_t x);

}  // namespace trisk::gelu16

template <class T>
GraphStatus gelu_impl_flat(T& out, T const& in);
template <class T>
GraphStatus gelu_impl_crt(T& out, T const& in);
template <class T>
GraphStatus gelu_impl(T& out, T const& in);
