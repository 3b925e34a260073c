#pragma once
// The power of the float16 local response normalization: b^(-beta) as
// exp(-beta ln b), by a bit-level logarithm and an integer exponential.
#include <cstdint>

namespace trisk::ops_int::lrn16 {

// e^t for t = neg_beta * ln b.
float power(float b, float neg_beta);
// The integer exponential alone: e^t as a single.
float exp_bits(float t);
// The bit-level natural logarithm.
float ln_bits(float b);

}  // namespace trisk::ops_int::lrn16
