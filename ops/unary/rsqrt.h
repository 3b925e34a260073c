#pragma once
// RSqrt: the reciprocal square root of the real values of unsigned 16-bit
// quantized tensors, in fixed point (a 64-entry estimate and one Newton
// step), or in floats where the combined scale leaves the fixed-point range.
#include <cstdint>

#include "engine/graph/ops/executable.h"

namespace trisk::rsqrt16 {

struct Params {
  int32_t off_in, off_out;
  float step_in, inv_out;
  int32_t M, L, R, S;
  bool float_path;  // L > 16
};
// The estimate table, indexed by the top six bits of a normalized value.
extern const uint8_t kEstimate[64];
// logged_k: whether the input step was not positive (K = 255).
Params make_params(int32_t off_in, float step_in, int32_t off_out, float inv_out, bool* nonpositive = nullptr);
uint16_t fixed_element(Params const& p, uint16_t x);
uint16_t float_element(Params const& p, uint16_t x);

}  // namespace trisk::rsqrt16

template <class T>
int rsqrt_flat_impl_16b(T& out, T const& in);
template <class T>
int rsqrt_tile_impl_16b(T& out, T const& in);
