#pragma once
// The building and preparation steps of GPE programs that the tests reach
// directly: the constant backfill, the prepare split and its error flag.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/gpe/gpe_program.h"
#include "gpe_interface.h"

namespace trisk::gpe {

// Adds `backfill` to every whole element of the data as its element type
// reads it (8-, 16- and 32-bit integers wrapping; float32 and float16 through
// an unsigned word truncated toward zero). False for another type.
bool backfill_const_data(std::vector<uint8_t>& data, uint32_t type, uint32_t backfill);

// min(nodes, max(requested, 1)); all ones asks for the hardware's thread count.
uint32_t prepare_worker_count(uint32_t nodes, uint32_t requested);

// Prepares one subgraph (ormand_nn_prepare, or a test's stand-in).
using Preparer = int (*)(uint64_t env, OrmandNNGraph* graph);

// What the workers of one preparation share. Worker t takes the nodes t,
// t + workers, ... and stops at the first failure anyone reported.
struct PrepareWork {
  std::vector<CFG::Node*> nodes;
  size_t workers = 1;
  // The error flag is the low byte of this word; only the worker whose
  // compare-and-swap sets it records its node id.
  std::atomic<uint32_t> error_word{0};
  uint32_t failed_node_id = 0;
  uint64_t env = 0;
  GPEProgram* program = nullptr;
  Preparer prepare = nullptr;

  bool has_error() const { return (error_word.load(std::memory_order_acquire) & 0xFFu) != 0; }
  // True for the one caller that set the flag (and recorded `node_id`).
  bool fail(uint32_t node_id);
};

// gpe_prepare with the subgraph preparer as a parameter.
int prepare_program(uint64_t env, OrmandNNGraph* handle, Preparer prepare);

// Turning a recorded graph into subgraphs; refused in this build (255).
struct GPEPartitioner {
  static uint8_t partition(GPEProgram& p);
};

// For a partitioner (nothing calls these, since partitioning is refused):
// the cached options as option records (their texts stay the program's), and
// every cached option set on a graph in name order, stopping at the first
// failure (logged), whose result is returned.
std::vector<optionpair> cached_option_records(GPEProgram const& p);
int apply_cached_options(GPEProgram const& p, uint64_t env, OrmandNNGraph* graph);

// One new subgraph of a partition: its creation options (the cached ones
// except the per-graph ones, and a per-subgraph "python_out"), the graph, and
// in tee mode its tee. Null (logged, the program unchanged) on a failure.
struct CreatedSubgraph {
  OrmandNNGraph* graph = nullptr;
  std::vector<std::pair<std::string, std::string>> options;
};
CreatedSubgraph create_subgraph_for(GPEProgram& p, uint64_t env, std::string const& name, int index);

uint8_t fixup_node_shape(GPEProgram& p, ormand_nn_input const* node_output, uint32_t const* new_shape, uint32_t rank);
uint8_t fixup_axis_const_node(GPEProgram& p, uint32_t old_id, uint32_t new_id, uint32_t backfill);
void append_const_record(GPEProgram& p, uint32_t node_id, ormand_nn_output const& output, const void* data,
                         uint32_t length);

}  // namespace trisk::gpe
