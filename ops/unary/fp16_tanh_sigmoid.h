#pragma once
// The threaded float16 tanh and sigmoids, flat and crouton.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

namespace trisk {
// IsTanh: tanh by the Q15 table, else the logistic function through it.
template <class T, bool IsTanh>
GraphStatus tanh_by_fp16_fast(T& out, T const& in, OsS oss);
// The logistic function in single precision: exponential and Newton quotient.
template <class T>
GraphStatus sigmoid_fp32_impl(T& out, T const& in, OsS oss);
}  // namespace trisk
