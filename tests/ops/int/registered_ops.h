#pragma once
// The ops one source file registers: signature -> size code (the low byte of
// the size/align word), each implementation's name checked against its
// signature on the way.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "engine/graph/ops/op_registry.h"

namespace ops_int_test {

inline std::map<std::string, uint32_t> registered(std::string const& file) {
  trisk::register_builtin_ops();
  std::map<std::string, uint32_t> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != file) continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      got[sig] = rec->impls[i].size_align_code & 0xFF;
      EXPECT_EQ("q::" + sig.substr(0, sig.find('@')), std::string(rec->names + rec->impls[i].name_off));
    }
  }
  return got;
}

}  // namespace ops_int_test
