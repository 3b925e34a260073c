#pragma once
// The graph's checkpoint counters: ops and run lists count them down while a
// graph runs, and all of them are back at zero when an inference has finished.
// Their starting values come from the serialized graph and are copied over the
// live counters by one DMA transfer before each run.
#include <cstdint>
#include <vector>

#include "engine/os/dma_manager.h"

class Graph;

namespace trisk {
class Deserz;
}

class CheckpointTable {
 public:
  // The checkpoint section: a count n and n starting values; `extra` more
  // counters (4K + 1 for K all-units ops) start at 0 after them.
  void deserialize(trisk::Deserz& d, unsigned extra);
  // Queues the copy of the starting values over the live counters on the
  // graph's DMA ring.
  void restore(Graph& g);
  // Before a run: a table of a few counters is copied by the processor at once
  // (cheaper than a DMA round trip), a larger one as restore() does.
  void restore_for_run(Graph& g);
  // Waits for that copy: 0, or -1 when the DMA engine failed it.
  int wait_restored(Graph& g);
  // True when every live counter is 0; the first one that is not is logged.
  bool check_zero() const;
  // The starting value of counter i: 0 for i < 0; std::out_of_range beyond the table.
  uint32_t value(int i) const;

  uint32_t size() const { return static_cast<uint32_t>(live.size()); }

  uint32_t extra_count = 0;
  // Starting values; the run-list readers add to them while they read.
  std::vector<uint32_t> starting_values;
  std::vector<uint32_t> live;
  trisk::dma_id_t restore_id = 0;
  bool restore_queued = false;
};
