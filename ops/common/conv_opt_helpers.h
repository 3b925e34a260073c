#pragma once
// What the weight preparation ops share: the first element of a weight
// tensor (its pads included), the bytes its storage holds from there, and
// scalar parameters read as real values with their element count checked.
#include <cmath>
#include <cstdint>

#include "engine/tensor/tensor.h"
#include "ops/common/op_util.h"

namespace trisk::conv_opt {

// The address of element (0, 0, 0, 0).
inline uint8_t* origin(Tensor const& t) {
  return static_cast<uint8_t*>(trisk::ops_int::element_at(t, 0, 0, 0, 0, nullptr));
}

// Storage bytes from element (0, 0, 0, 0) to the end of the single block;
// 0 when the tensor has no storage or its origin lies outside it.
inline uint64_t bytes_from_origin(Tensor const& t) {
  auto const* base = static_cast<uint8_t const*>(const_cast<Tensor&>(t).raw_data());
  if (base == nullptr) return 0;
  auto const* o = origin(t);
  const uint64_t total = t.total_storage_bytes();
  if (o < base || static_cast<uint64_t>(o - base) > total) return 0;
  return total - static_cast<uint64_t>(o - base);
}

// Whether element (0, 0, 0, k) exists and has storage.
inline bool has_element(Tensor const& t, unsigned k) {
  return trisk::ops_int::dims_of(t)[3] > k && trisk::ops_int::storage_covers_dims(t);
}

// Element (0, 0, 0, k) as a real value; the caller checks has_element.
inline float scalar_at(Tensor const& t, unsigned k) {
  trisk::InterfaceRef ref{};
  void const* p = trisk::ops_int::element_at(t, 0, 0, 0, k, &ref);
  return ref.read_float(p);
}

// A real value truncated to an unsigned 32-bit integer; negative values and
// NaN give 0, values beyond the range its largest value.
inline uint32_t to_u32(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

}  // namespace trisk::conv_opt
