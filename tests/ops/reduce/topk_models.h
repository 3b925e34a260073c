#pragma once
// What the top-k tests share: operands of the one-op graphs and the order
// model, a sort of every row by the key (value, position) written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/ops/common/op_graph.h"

namespace ops_int_test::topk_test {

inline std::vector<int32_t> words(std::vector<uint8_t> const& b) {
  std::vector<int32_t> r(b.size() / 4);
  if (!r.empty()) std::memcpy(r.data(), b.data(), r.size() * 4);
  return r;
}

// The k input (or the segment length): one Int32 element.
inline OpTensor int_scalar(int32_t v) {
  OpTensor t;
  t.tag = "fi";
  t.dims = {1, 1, 1, 1};
  t.elements = bytes_of(std::vector<int32_t>{v});
  t.constant = true;
  return t;
}

inline OpTensor out_of(std::string tag, std::vector<uint32_t> dims, int32_t offset = 0, float step = 1.0f) {
  OpTensor t;
  t.tag = tag;
  t.dims = std::move(dims);
  t.offset = offset;
  t.step = step;
  return t;
}

// A constant list of Int32 positions or 8-bit codes.
template <class T>
OpTensor list_of(std::string tag, std::vector<uint32_t> dims, std::vector<T> const& v) {
  OpTensor t;
  t.tag = std::move(tag);
  t.dims = std::move(dims);
  t.elements = bytes_of(v);
  t.constant = true;
  return t;
}
inline OpTensor int_list(std::string tag, std::vector<uint32_t> dims, std::vector<int32_t> const& v) {
  return list_of(std::move(tag), std::move(dims), v);
}
inline OpTensor byte_list(std::string tag, std::vector<uint32_t> dims, std::vector<uint8_t> const& v) {
  return list_of(std::move(tag), std::move(dims), v);
}

// The values (as elements of E) and the positions an op of two outputs
// writes: one run storing each.
template <class E>
struct TopKResult {
  int status = -1;
  std::vector<E> values;
  std::vector<int32_t> index;
};
template <class E>
TopKResult<E> run_values_and_index(OpRunner& runner, std::string const& sig, std::vector<OpTensor> const& ins,
                                   std::vector<OpTensor> const& outs) {
  TopKResult<E> r;
  auto a = runner.run(sig, ins, outs, 0);
  EXPECT_EQ(a.load, 0) << sig;
  auto b = runner.run(sig, ins, outs, 1);
  EXPECT_EQ(a.status, b.status) << sig;
  r.status = a.status;
  r.values.resize(a.elements.size() / sizeof(E));
  if (!r.values.empty()) std::memcpy(r.values.data(), a.elements.data(), r.values.size() * sizeof(E));
  r.index = words(b.elements);
  return r;
}

// One selected entry of the model: a position of the row, or an empty-heap
// entry.
struct Chosen {
  int32_t pos;
  bool empty;
};

// Per row (b, h, w outermost to innermost), the k entries a top-k writes:
// the row sorted by the key (transformed value, position), greatest first,
// the first min(k, D) of them; before them k - D empty entries when the row
// is shorter than k. key(d) gives the value of element d of the row (already
// negated for smallest); rows whose keys compare as neither greater nor
// smaller (NaN) are ordered by position alone.
template <class Key>
std::vector<Chosen> model_row(unsigned D, unsigned k, Key&& key) {
  std::vector<int32_t> order(D);
  for (unsigned d = 0; d < D; ++d) order[d] = static_cast<int32_t>(d);
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    const double ka = key(a), kb = key(b);
    if (ka > kb) return true;
    if (ka < kb) return false;
    return a > b;
  });
  std::vector<Chosen> r;
  for (unsigned i = D; i < k; ++i) r.push_back({0, true});
  for (unsigned i = 0; i < std::min(k, D); ++i) r.push_back({order[i], false});
  return r;
}

}  // namespace ops_int_test::topk_test
