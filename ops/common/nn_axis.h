#pragma once
// The graph's axis routine for rank-4 ops: an axis in -4..3 (a negative one
// counted from the end), anything else refused with its error line.
#include <cstdint>

#include "zeltodsp_log.h"

namespace trisk::ops_int {

// The axis in 0..3, or -1 after the "nn_axis" line-12 error (the value shown
// saturated to 32 bits; a NaN, given as INT64_MIN, shows as INT32_MIN).
inline int nn_axis_rank4(int64_t axis) {
  if (axis < -4 || axis > 3) {
    zeltodsp_log(0, "%s:12::ERROR:Axis value %d is out of range. Must be in the range -%d < axis < %d\n\n", "nn_axis",
                 static_cast<int>(axis < INT32_MIN ? INT32_MIN : axis > INT32_MAX ? INT32_MAX : axis), 4, 4);
    return -1;
  }
  return static_cast<int>(axis < 0 ? axis + 4 : axis);
}

}  // namespace trisk::ops_int
