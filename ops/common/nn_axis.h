#pragma once
// The graph's axis routine for rank-4 ops: an axis in -4..3 (a negative one
// counted from the end), anything else refused with its error line; and the
// axis operand's value, element (0, 0, 0, 0) read as a real and truncated.
#include <cmath>
#include <cstdint>

#include "engine/tensor/tensor.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/common/op_util.h"
#include "zeltodsp_log.h"

namespace trisk::ops_int {

// The axis in 0..3, or -1 after the "nn_axis" line-12 error (the value shown
// saturated to 32 bits; a NaN, given as INT64_MIN, shows as INT32_MIN).
inline int nn_axis_rank4(int64_t axis) {
  if (axis < -4 || axis > 3) {
    zeltodsp_log(0, "%s:12::ERROR:Axis value %d is out of range. Must be in the range -%d < axis < %d\n\n", "nn_axis",
                 sarn::saturate<int32_t>(axis), 4, 4);
    return -1;
  }
  return static_cast<int>(axis < 0 ? axis + 4 : axis);
}

// A real truncated toward zero, saturated to 32 bits; a NaN gives INT64_MIN
// (no axis at all).
inline int64_t truncated_axis(float v) {
  if (std::isnan(v)) return INT64_MIN;
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Element (0, 0, 0, i) of an operand as a real; false when it has no such element.
inline bool real_at_depth(Tensor const& t, unsigned i, float& v) {
  if (!holds_depth(t, i + 1)) return false;
  InterfaceRef r;
  void const* p = element_at(t, 0, 0, 0, i, &r);
  if (p == nullptr) return false;
  v = r.read_float(p);
  return true;
}

}  // namespace trisk::ops_int
