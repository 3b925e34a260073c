#pragma once
// The run-time folding of a flat 8-bit quantized add or subtract into the
// fixed-point parameters of elementwise_add_flat_u8: the tensors' steps and
// zero offsets, with a weight for each input.
#include "engine/tensor/tensor.h"

namespace trisk {

// out = weighted sum (or difference) of a and b, all flat 8-bit quantized
// tensors: ka = (step_a wa) / step_out, kb likewise (through the output's
// stored reciprocal step). Returns 0 when the output was computed; 1 when
// the scale is too large for the fixed-point form (warning line 84, the
// output left as it was) or an input holds fewer elements than the output.
int q_addsub_flat_u8(Tensor& out, Tensor const& a, Tensor const& b, bool subtract, float wa, float wb);

}  // namespace trisk
