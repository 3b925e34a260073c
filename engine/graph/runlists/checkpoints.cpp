#include "engine/graph/runlists/checkpoints.h"

#include <stdexcept>

#include "engine/graph/graph.h"
#include "engine/serial/deserz.h"
#include "engine/serial/serial_log.h"

namespace {

constexpr const char* kLogFile = "checkpoint.cc";

}  // namespace

void CheckpointTable::deserialize(trisk::Deserz& d, unsigned extra) {
  uint32_t n = d.deserialize_uint32();
  // The counts must fit the stream: n starting values follow, and every group
  // of four extra counters belongs to an op record still to come.
  uint64_t words_left = d.bytes_left() / 4;
  if (n > words_left || (extra > 0 && (uint64_t{extra} - 1) / 4 > words_left - n))
    throw trisk::deser_error("checkpoint table larger than the serialized graph");
  uint64_t total = uint64_t{n} + extra;
  starting_values.assign(static_cast<size_t>(total), 0);
  live.assign(static_cast<size_t>(total), 0);
  extra_count = extra;
  if (n > 0) d.deserialize_uint32_arr_sizet(starting_values.data(), n);
  restore_queued = false;
}

void CheckpointTable::restore(Graph& g) {
  restore_queued = false;
  if (live.empty()) return;
  uint32_t len = static_cast<uint32_t>(live.size() * 4);
  restore_id = g.dma_manager.enqueue_memcpy(live.data(), starting_values.data(), len, 0);
  restore_queued = true;
}

void CheckpointTable::restore_for_run(Graph& g) {
  constexpr size_t kProcessorCopyCounters = 1024;
  if (live.size() > kProcessorCopyCounters) {
    restore(g);
    return;
  }
  restore_queued = false;
  for (size_t i = 0; i < live.size(); ++i) __atomic_store_n(&live[i], starting_values[i], __ATOMIC_RELAXED);
}

int CheckpointTable::wait_restored(Graph& g) {
  if (!restore_queued) return 0;
  return g.dma_manager.wait_for(restore_id);
}

bool CheckpointTable::check_zero() const {
  for (size_t i = 0; i < live.size(); ++i) {
    uint32_t v = __atomic_load_n(&live[i], __ATOMIC_ACQUIRE);
    if (v != 0) {
      SLOG_ERROR("Checkpoint %d is nonzero (%lu) after inference!", static_cast<int>(i),
                 static_cast<unsigned long>(v));
      return false;
    }
  }
  SLOG_INFO("Confirmed: All checkpoints are zero.");
  return true;
}

uint32_t CheckpointTable::value(int i) const {
  if (i < 0) return 0;
  return starting_values.at(static_cast<size_t>(i));
}
