#pragma once
// Softplus of unsigned 16-bit quantized tensors in single precision without
// transcendental calls: a quartic on the middle range, a bit-level
// exponential below -2 and the identity above the cut (never above 5, where
// the quartic's range ends).
#include <cstdint>

#include "engine/graph/ops/executable.h"

class Tensor;

namespace trisk::softplus16 {

// The per-run constants: ci = beta step_in, co = (1 / beta) / step_out, off
// = z_out + 0.5, cut = the threshold when 0 <= t < 5, else 5.
struct Params {
  float ci, co, off, cut;
  int32_t zi;  // the low 16 bits of the input offset
};
Params params(float beta, float threshold, float step_in, float inv_step_out, int32_t off_in, int32_t off_out);

// ln(1 + e^z) on -2 <= z <= 5 by Horner's rule.
float quartic(float z);
// e^z for -87 <= z < -2 from the bits of z, within about 1 part in 10^4;
// 0 below -87.
float exp_bits(float z);
uint16_t softplus_element(Params const& p, uint16_t q);

}  // namespace trisk::softplus16

template <class T>
GraphStatus softplus_16_impl(T& out, T const& x, Tensor const& beta, Tensor const& threshold);
