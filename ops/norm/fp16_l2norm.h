#pragma once
// The reciprocal of the float16 L1 normalization: 1/s from the mantissa's
// linear estimate and three Newton steps, the exponent restored.

namespace trisk::ops_int::l1n {

// 1/s; +inf for 0, 0 for infinities, a NaN kept.
float reciprocal(float s);

}  // namespace trisk::ops_int::l1n
