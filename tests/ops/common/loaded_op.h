#pragma once
// One op read from a serialized record over placeholder operands, its
// operands then swapped for test-owned tensors: the compile step and the
// records it writes can be checked on real tensors without a whole graph.
#include <cstdint>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/runlists/op_record.h"
#include "engine/serial/deserializer.h"

namespace ops_int_test {

class LoadedOp {
 public:
  LoadedOp(char const* signature, Tensor& out, std::vector<Tensor const*> const& in);
  ~LoadedOp();
  LoadedOp(LoadedOp const&) = delete;
  LoadedOp& operator=(LoadedOp const&) = delete;

  template <class OpClass>
  OpClass& as() {
    return static_cast<OpClass&>(*rec_.op);
  }

 private:
  std::vector<uint8_t> bytes_;
  trisk::Crate crate_;
  trisk::Deserializer d_;
  trisk::op_record_read rec_;
};

// The ops on the graph's recompile lists.
unsigned listed_for_recompile(Graph const& g);

}  // namespace ops_int_test
