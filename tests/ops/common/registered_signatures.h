#pragma once
// The "op name signature" pairs a source file of the ops registers, by its
// registration short path ("elementwise/fp16_mul.cpp").
#include <cstddef>
#include <iterator>
#include <set>
#include <string>

#include "engine/graph/ops/op_registry.h"

namespace ops_int_test {

inline std::set<std::string> registered_in(std::string const& file) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != file) continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i)
      got.insert(std::string(rec->names + rec->impls[i].name_off) + " " + (rec->sigs + rec->impls[i].sig_off));
  }
  return got;
}

// A test's table of "op name signature" rows as a set, to compare with the above.
template <size_t N>
std::set<std::string> row_set(const char* const (&rows)[N]) {
  return std::set<std::string>(std::begin(rows), std::end(rows));
}

}  // namespace ops_int_test
