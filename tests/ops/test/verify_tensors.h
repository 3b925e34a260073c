#pragma once
// Tensors for the verification ops' tests: the engine's concrete types filled
// in row-major order of their dims through their own element addresses, and
// constant float tensors of a graph.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/tensor/tensor.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/rank_floats.h"

namespace ops_int_test {

// Writes v (elements of the tensor's width, row-major over its dims) through element_addr.
template <class E>
void fill(Tensor& t, std::vector<E> const& v) {
  const unsigned r = t.rank();
  std::vector<long> idx(r > 0 ? r : 1, 0);
  for (size_t n = 0; n < v.size(); ++n) {
    size_t rest = n;
    for (unsigned k = r; k-- > 0;) {
      idx[k] = static_cast<long>(rest % t.dim(k));
      rest /= t.dim(k);
    }
    std::memcpy(t.element_addr(r, idx.data(), nullptr), &v[n], sizeof(E));
  }
}

template <class T, class E>
T& make_filled(Tensors& ts, std::vector<uint32_t> dims, std::vector<E> const& v, int32_t offset = 0,
               float step = 1.0f) {
  T& t = ts.make<T>(std::move(dims), offset, step);
  fill(t, v);
  return t;
}

// A constant float tensor of the graph: dims {1, 1, 1, n} unless given.
inline OpTensor const_floats(std::vector<float> const& v, std::vector<uint32_t> dims = {}) {
  OpTensor t;
  t.tag = "ff";
  t.dims = dims.empty() ? std::vector<uint32_t>{1, 1, 1, static_cast<uint32_t>(v.size())} : std::move(dims);
  t.elements = bytes_of(v);
  t.constant = true;
  return t;
}

// printf's "%f" of a float widened to double, as the lines print their values.
inline std::string f6(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%f", v);
  return b;
}

}  // namespace ops_int_test
