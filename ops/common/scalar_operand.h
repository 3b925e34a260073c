#pragma once
// Scalar operands held in tensors of any element type: element (0, 0, 0, 0)
// read as a real value through the tensor's value interface, and the integer
// the ops take from it.
#include <cmath>
#include <cstdint>

#include "engine/tensor/tensor.h"
#include "ops/common/op_util.h"

namespace trisk::ops_int {

// Element (0, 0, 0, 0) as a real value; false when the tensor holds none.
inline bool scalar_value(Tensor const& t, float* v) {
  if (!holds_depth(t, 1)) return false;
  InterfaceRef ref{};
  void const* p = element_at(t, 0, 0, 0, 0, &ref);
  *v = ref.read_float(p);
  return true;
}

// Truncated toward zero, saturating at the 32-bit limits; NaN gives -1.
inline int32_t truncated_int(float v) {
  if (std::isnan(v)) return -1;
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace trisk::ops_int
