#pragma once
// Hard sigmoid on 16-bit tensors: clamp(α·v + β, 0, 1) as a Q16 fraction,
// whatever the output's own quantization.
#include <cstdint>

#include "engine/graph/ops/executable.h"

class Tensor;

namespace trisk::hardsigmoid16 {

struct Params {
  int32_t z_in;  // the input offset as an unsigned 16-bit value
  int32_t sh;
  int64_t M;   // signed: a negative α keeps its sign
  int64_t bq;  // β · 65536, signed
};
Params params(int32_t z_in, float s_in, float alpha, float beta);
uint16_t element(Params const& p, uint16_t x);

}  // namespace trisk::hardsigmoid16

template <class T>
GraphStatus Hardsigmoid_16_impl(T& out, T const& in, Tensor const& alpha, Tensor const& beta);
