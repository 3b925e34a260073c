#pragma once
// A flat tensor whose current dims lie below its allocated ones, as prepared
// graphs hand them out: a shape record of the test's own is put in place of
// the tensor's (the allocation and pads stay the tensor's).
#include <array>
#include <cstdint>

#include "engine/tensor/layout_tensor.h"

namespace ops_int_test {

template <class T>
void shrink_dims(T& t, Shape<4>& s, std::array<uint32_t, 4> const& dims) {
  s = *t.shape_ptr();
  for (unsigned i = 0; i < 4; ++i) s.dims[i] = dims[i];
  *reinterpret_cast<Shape<4> const**>(reinterpret_cast<char*>(&t) + trisk::layout_offsets::shape<T>) = &s;
}

}  // namespace ops_int_test
