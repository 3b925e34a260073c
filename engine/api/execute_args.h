#pragma once
// The tagged arguments of the tagged execute forms and of graph configuration:
// the wide tensor record arrays and the subgraph to push.
#include <cstdint>

#include "ormand_nn.h"

namespace trisk::api {

struct ExecuteArgs {
  ormand_nn_wide_tensordef* itensors = nullptr;
  uint64_t n_in = 0;
  ormand_nn_wide_tensordef* otensors = nullptr;
  uint64_t n_out = 0;
  bool has_subgraph = false;
  uint64_t subgraph = 0;  // a graph handle
  uint64_t iters = 0;
  bool any() const { return itensors || otensors || has_subgraph; }
};

// Reads n records: 0, or -1 for a refused one (logged).
int parse_execute_args(ormand_nn_tagged_arg const* args, uint32_t n, ExecuteArgs& out);

}  // namespace trisk::api
