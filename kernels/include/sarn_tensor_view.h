#pragma once
// The tensor object as the reduction and arg-min/max kernels read it: the
// pointer to its rank-4 shape record and, right after it, the data address (a
// flat tensor's first element, a crouton tensor's block table). Kernels only
// read these words; the tensor model asserts that its layout tensors keep them
// at these offsets.
#include <cstddef>
#include <cstdint>

// The Shape<4> record: word 0 flags, words 1-4 the valid extents (batch,
// height, width, depth), words 5-8 the padded extents, then one byte of front
// padding per axis.
struct SarnShape4 {
  uint32_t flags;
  uint32_t dims[4];
  uint32_t max_dims[4];
  uint8_t pad[4];
};
static_assert(sizeof(SarnShape4) == 40);
static_assert(offsetof(SarnShape4, dims) == 4);
static_assert(offsetof(SarnShape4, max_dims) == 20);
static_assert(offsetof(SarnShape4, pad) == 36);

// Only the two words the kernels read are named; what lies before them is the
// tensor model's.
struct SarnTensorObject {
  uint32_t head[2];
  const SarnShape4* shape;
  void* data;
};
static_assert(offsetof(SarnTensorObject, shape) == 8);
static_assert(offsetof(SarnTensorObject, data) == 12);

namespace sarn {
inline const SarnShape4& tensor_shape(const void* t) { return *static_cast<const SarnTensorObject*>(t)->shape; }
inline void* tensor_data(const void* t) { return static_cast<const SarnTensorObject*>(t)->data; }
}  // namespace sarn
