#pragma once
// The strided copy of flat tensors behind q::StridedSlice: output element
// (i0..i4) comes from input (b0 + i0 s0, ..., b4 + i4 s4), both buffers
// row-major by their extents. The copy route is chosen once per call.
#include <cstdint>

#include "engine/tensor/tensor_types.h"

namespace trisk::ops_int {

struct StridedWindow {
  uint32_t n[5];  // output extents
  uint32_t m[5];  // input extents
  int32_t begin[5];
  int32_t stride[5];
};

// a: whole depth-by-width planes of rows, b: one run per row, c: element
// pairs of rows, d: one element per copy; none when nothing is copied.
enum class SliceRoute : uint8_t { none, a, b, c, d };

// Whether the first and last source coordinate of every axis lies inside
// the input (an output with a zero extent reads nothing and passes).
bool strided_window_inside(StridedWindow const& w);

// Copies the window of elements E (uint8_t, uint16_t or uint32_t: codes move
// unchanged); the window must be inside the input. Returns the route taken.
template <class E>
SliceRoute stridedslice_copy_5d(E* out, E const* in, StridedWindow const& w);

}  // namespace trisk::ops_int

// The op bodies: out, in, begin, end (never read), strides.
template <class T>
int stridedslice_4D_impl(T& out, T const& in, Int32Tensor const& begin, Int32Tensor const& end,
                         Int32Tensor const& strides);
template <class T>
int stridedslice_5D_impl(T& out, T const& in, Int32Tensor const& begin, Int32Tensor const& end,
                         Int32Tensor const& strides);
template <class T>
int stridedslice_4D_crt_impl(T& out, T const& in, Int32Tensor const& begin, Int32Tensor const& end,
                             Int32Tensor const& strides);
