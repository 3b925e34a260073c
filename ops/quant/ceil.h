#pragma once
// Ceil on unsigned 16-bit quantized tensors: the ceiling of each element's
// real value, requantized (truncating) to the output's quantization.
#include <cstdint>

#include "engine/graph/ops/executable.h"

namespace trisk::ceil_fixed {

// A float factor as M · 2^(e − 23), M of 23 bits with its top bit set, the
// fraction rounded to 22 bits.
struct SplitStep {
  int32_t M;
  int32_t e;
};
SplitStep split_step(float f);

// The per-element rule for one call's quantization parameters.
struct CeilParams {
  int32_t in_off, out_off;
  float in_step;
  SplitStep in, out_inv;
  bool fixed;  // the fixed-point scheme covers the input step
};
CeilParams ceil_params(int32_t in_off, float in_step, int32_t out_off, float out_inv_step);
uint16_t ceil_element(CeilParams const& p, uint16_t q);

}  // namespace trisk::ceil_fixed

template <class T>
GraphStatus ceil_impl(T& out, T const& in);
