#pragma once
// What the transpose, space-to-depth and space-to-batch tests share: the
// rows a source file registers, and Int32 operands of given words (a graph
// constant, or a tensor over test-owned storage for direct calls).
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"

namespace ops_int_test {

// (op name, signature, the mark of a plain name with a "^010" twin) of every
// entry of the file ("layout/transpose.cpp").
inline std::set<std::tuple<std::string, std::string, bool>> registered_rows(std::string const& file) {
  trisk::register_builtin_ops();
  std::set<std::tuple<std::string, std::string, bool>> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != file) continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      auto const& e = rec->impls[i];
      got.insert({rec->names + e.name_off, rec->sigs + e.sig_off, e.flag != 0});
    }
  }
  return got;
}

// A 1x1x1xN Int32 graph constant of the words.
inline OpTensor int32_words(std::vector<int32_t> const& w) {
  OpTensor t;
  t.tag = "fi";
  t.dims = {1, 1, 1, uint32_t(w.size())};
  t.elements = bytes_of(w);
  t.constant = true;
  return t;
}

// The same as a tensor of `ts` for direct calls.
inline Int32Tensor& int32_words(Tensors& ts, std::vector<int32_t> const& w) {
  auto& t = ts.make<Int32Tensor>({1, 1, 1, uint32_t(w.size())});
  for (unsigned i = 0; i < w.size(); ++i) at(t, 0, 0, 0, i) = w[i];
  return t;
}

}  // namespace ops_int_test
