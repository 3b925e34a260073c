#pragma once
// A loaded graph. This holds the members the memory plan needs: the run-list
// store (with the tracked heap arrays), the checkpoint table, the allocator, the
// DMA ring, the MoE VA table, the id, the far address and switchable tensor
// tables, the options and the aux-data words the allocator reads. The other
// members (tensors, run lists, VTCM, execution state) come with the code that
// uses them.
#include <cstdint>
#include <memory>

#include "engine/graph/allocator.h"
#include "engine/graph/checkpoints.h"
#include "engine/graph/far_tokens.h"
#include "engine/graph/moe_va_table.h"
#include "engine/graph/switchable_tensors.h"
#include "engine/os/dma_manager.h"
#include "engine/os/graph_options.h"

namespace fa {
class RuntimeAllocator;
}

namespace GraphData {

// The run-list store; allocated before every other member and freed last.
struct RunLists {
  trisk::tracked_alloc_table tracked_allocations;
};

}  // namespace GraphData

class alignas(128) Graph {
 public:
  // A graph with its default options and an empty runtime allocator.
  explicit Graph(unsigned long graph_id);
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // The runtime allocator; null when the graph was made without one.
  fa::RuntimeAllocator* runtime_allocator() const;

  std::unique_ptr<GraphData::RunLists> run_lists;
  CheckpointTable checkpoint_table;
  std::unique_ptr<trisk::Allocator> allocator;
  trisk::DMA_Manager dma_manager;
  std::unique_ptr<MoeVaTableRuntime> moe_va_table;  // demand-paged weights, at most one
  unsigned long graph_id;
  uint32_t state = 1;
  far_address_translator_t far_address_table;
  switchable_address_translator_t switchable_tensor_table;
  GraphOptions options;
  // From the aux data.
  uint32_t weights_compressed = 0;
  bool has_switchable_pools = false;
};
