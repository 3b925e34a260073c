#pragma once
// The registered rows of some op source files (op name, signature, op-object
// size code, the flag of a plain name with a "^010" twin) against a table of
// the rows a graph producer writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <tuple>

#include "engine/graph/ops/op_registry.h"

namespace ops_int_test {

struct DerivedRow {
  char const* op;
  char const* signature;
  uint32_t size_code;
  int alternate;
};

// Every row the files (short paths, "room/file.cpp") register is in the
// table and every table row is registered, each once.
template <size_t N>
void expect_registered_rows_are(std::set<std::string> const& files, DerivedRow const (&table)[N]) {
  using Row = std::tuple<std::string, std::string, uint32_t, int>;
  trisk::register_builtin_ops();
  std::set<Row> got, want;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (!files.count(std::string(rec->short_path, rec->short_path_len))) continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      auto const& e = rec->impls[i];
      EXPECT_TRUE(got.insert({rec->names + e.name_off, rec->sigs + e.sig_off, e.size_align_code, e.flag}).second);
    }
  }
  for (auto const& d : table)
    EXPECT_TRUE(want.insert({d.op, d.signature, d.size_code, d.alternate}).second) << "twice: " << d.signature;
  for (auto const& r : want) EXPECT_TRUE(got.count(r)) << "not registered: " << std::get<1>(r);
  for (auto const& r : got) EXPECT_TRUE(want.count(r)) << "not in the table: " << std::get<1>(r);
}

}  // namespace ops_int_test
