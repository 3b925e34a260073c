#pragma once
// The tagged argument vector of ormand_nn_deserialize_graph, collected into
// the regions the graph registry and the post-construction settings take.
#include <cstdint>
#include <vector>

#include "ormand_nn.h"

namespace trisk::api {

struct DeserializeRegions {
  // The serialized graph: the positional parameters, or IOVEC_SINGLE_BUF.
  void const* buffer = nullptr;
  uint32_t length = 0;
  // A region absent is null; the others point into the caller's records.
  ormand_nn_wide_iovec_t const* params_weights = nullptr;
  ormand_nn_wide_iovec_t const* weights = nullptr;
  ormand_nn_wide_iovec_t const* spill_fill = nullptr;
  ormand_nn_wide_iovec_t const* mc_metadata = nullptr;
  ormand_nn_wide_iovec_t const* mc_shared_buf = nullptr;
  ormand_nn_wide_iovec_t const* vtcm_backup = nullptr;
  ormand_nn_wide_iovec_t const* doorbells = nullptr;
  ormand_nn_wide_iovec_t const* shared_tensors = nullptr;
  ormand_nn_wide_iovec_t const* placeholder_buffer = nullptr;
  ormand_nn_wide_iovec_t const* demand_paged = nullptr;
  // IOVEC_WEIGHTS_REPLACEABLE and IOVEC_WEIGHTS_SHARED, in argument order.
  std::vector<ormand_nn_wide_iovec_t const*> named_weights;
  bool has_root_graph = false;
  uint64_t root_graph = 0;
  // PLACEHOLDER_INIT_DATA: the entries' address and the region's length.
  bool has_placeholder_init = false;
  uint64_t placeholder_init_address = 0;
  uint64_t placeholder_init_length = 0;

  // The graph's own tail holds the weights: a buffer, and neither a params
  // weights region with an address nor a weights region.
  bool weights_in_buffer() const {
    return buffer && !(params_weights && params_weights->address) && !weights;
  }
};

// Reads n records (n <= 0: none) over the positional buffer and length
// already in `out`: 0, or -1 for a refused record (logged).
int parse_deserialize_args(ormand_nn_tagged_arg const* args, int32_t n, DeserializeRegions& out);

// True when address + length, taken without wrapping, lies above 0xFFFFFFFF.
inline bool span_above_4g(uint64_t address, uint64_t length) {
  return length > 0xFFFFFFFFull || address > 0xFFFFFFFFull - length;
}

}  // namespace trisk::api
