#pragma once
// The op-flags word of the op object a signature makes: a record of the
// signature over inputs of a generic tensor type, deserialized and asked.
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/ops/op_registry.h"
#include "engine/graph/runlists/op_record.h"
#include "engine/serial/class_registry.h"
#include "engine/serial/deserializer.h"
#include "tests/support/graph_writer.h"

namespace ops_int_test {

// 0xFFFFFFFF when no op is made.
inline uint32_t op_flags_of(std::string const& sig, unsigned n_in) {
  zp_test::GraphWriter w;
  std::vector<uint32_t> refs;
  for (unsigned i = 0; i < n_in; ++i) {
    w.tensor_record("zX");
    refs.push_back(i + 1);
  }
  w.op_record(sig.c_str(), 9).typical_op_inputs(refs);
  w.tensor_record("zX");
  const std::vector<uint8_t> bytes = w.bytes();
  trisk::Crate crate;
  trisk::Deserializer d(reinterpret_cast<char const*>(bytes.data()), unsigned(bytes.size()), nullptr);
  d.dcrate.crate = &crate;
  for (unsigned i = 0; i < n_in; ++i) (void)trisk::deserialize_tensor(d).release();
  trisk::op_record_read rec = trisk::deserialize_op_record(d);
  const uint32_t f = rec.op ? rec.op->op_flags(nullptr) : 0xFFFFFFFFu;
  rec.op.reset();
  crate.clear(nullptr);
  return f;
}

// The registration rows (op name, signature, package tag, size code) of the
// op files with the given short paths ("unary/tanh_16.cpp").
using RegisteredRow = std::tuple<std::string, std::string, std::string, uint32_t>;
inline std::set<RegisteredRow> registered_rows(std::set<std::string> const& paths) {
  trisk::register_builtin_ops();
  std::set<RegisteredRow> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (!paths.count(std::string(rec->short_path, rec->short_path_len))) continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      auto const& e = rec->impls[i];
      got.insert({rec->names + e.name_off, rec->sigs + e.sig_off, e.tag, e.size_align_code & 0xFF});
    }
  }
  return got;
}

}  // namespace ops_int_test
