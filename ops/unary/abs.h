#pragma once
// Abs on unsigned 16-bit quantized tensors (real value, requantized into the
// output's scale) and on int32 tensors, tile by tile, the tile places shared
// among the threads that execute the op.
#include <cstdint>

#include "engine/graph/ops/executable.h"

namespace trisk::abs_fixed {

// The 16-bit form's parameters, rounded once per call (ties to even) and
// saturated to int32.
struct AbsParams {
  int32_t M, bias;
  uint16_t in_off;
};
AbsParams abs_params(float in_step, int32_t in_off, float out_inv_step, int32_t out_off);
// One element; even halfword positions of a tile round, odd ones truncate.
uint16_t abs_element(AbsParams const& p, uint16_t q, bool even);

// This thread's tile places among n threads: the first and the count.
struct Share {
  unsigned first, count;
};
Share share_of(unsigned units, trisk::OsS oss);

}  // namespace trisk::abs_fixed

template <class T>
GraphStatus abs_16_impl(T& out, T const& in, trisk::OsS oss);
template <class T>
GraphStatus abs_32_impl(T& out, T const& in, trisk::OsS oss);
