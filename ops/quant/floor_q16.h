#pragma once
// Floor on unsigned 16-bit quantized tensors in fixed point: each code's real
// value with a few fraction bits, rounded down, requantized (truncating).
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "ops/quant/ceil.h"

namespace trisk::floor_fixed {

struct FloorParams {
  int32_t in_off, out_off;
  ceil_fixed::SplitStep in, out_inv;  // M · 2^(e − 23), 23-bit M
};
FloorParams floor_params(int32_t in_off, float in_step, int32_t out_off, float out_inv_step);
uint16_t floor_element(FloorParams const& p, uint16_t q);

}  // namespace trisk::floor_fixed

template <class T>
GraphStatus floor_impl_q16(T& out, T const& in);
