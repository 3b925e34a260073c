/*
 * Operands are built in konst, which sizes the element buffer from tag and dims; result, nf and ni
 * go through it, while shape4 bypasses it and so allocates no elements.
 */
#pragma once
// Constant and output operands of one-op test graphs, elements sized by tag.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"

namespace ops_int_test {

inline OpTensor konst(std::string tag, std::vector<uint32_t> dims, std::vector<uint8_t> bytes = {}, int32_t off = 0,
                      float step = 1.0f) {
  OpTensor t;
  t.tag = std::move(tag);
  t.dims = std::move(dims);
  t.offset = off;
  t.step = step;
  t.elements = std::move(bytes);
  // Missing bytes become zeros and surplus ones are cut, so an empty list gives an all-zero
  // operand. Reads t.tag because tag was moved from above.
  t.elements.resize(size_t(t.count()) * element_bytes(t.tag));
  t.constant = true;
  return t;
}
inline OpTensor result(std::string tag, std::vector<uint32_t> dims, int32_t off = 0, float step = 1.0f) {
  // Keeps the zeroed, full-size buffer and differs from a constant only in the flag.
  OpTensor t = konst(std::move(tag), std::move(dims), {}, off, step);
  t.constant = false;
  return t;
}
// A shape constant: its dims only, however large.
inline OpTensor shape4(std::vector<uint32_t> dims) {
  OpTensor t;
  t.tag = "s4";
  t.dims = std::move(dims);
  t.constant = true;
  return t;
}
inline OpTensor nf(float f) { return konst("nf", {1, 1, 1, 1}, bytes_of(std::vector<float>{f})); }
inline OpTensor ni(int32_t v) { return konst("ni", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{v})); }

}  // namespace ops_int_test
