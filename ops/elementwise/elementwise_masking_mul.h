#pragma once
// The masking multiply and the arithmetic of its fixed-point path.
#include <cstdint>

#include "engine/graph/ops/op.h"
#include "engine/tensor/shape_tensor.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::masking_mul {

// 4r split into a 15-bit multiplier and a right shift; usable when the
// fixed-point path can express the ratio (4r below 0.5).
struct FastScale {
  int32_t M;
  uint32_t s;
  bool usable;
};
FastScale fast_scale(float r);
// One output code of the fixed-point path (Bits 8 or 16).
template <unsigned Bits>
int32_t fast_element(int32_t x, int32_t mask, int32_t off_in, int32_t off_out, FastScale const& f);

}  // namespace trisk::masking_mul

template <class TType>
GraphStatus fancymul_impl(TType& out, TType const& in, TensorShape<4> const& shape);
