#pragma once
// The random ops' generator (ops/common/random_lanes.h) and their scalar reads.
#include <cstdint>
#include <cstring>

#include "engine/tensor/tensor.h"
#include "ops/common/random_lanes.h"

namespace trisk::ops_int {

// Element 0 of a tensor as a real value.
inline float real_at0(Tensor const& t) {
  InterfaceRef ref;
  long idx[8] = {};
  void const* p = t.element_addr(t.rank(), idx, &ref);
  return ref.read_float(p);
}

inline uint32_t float_bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

}  // namespace trisk::ops_int
