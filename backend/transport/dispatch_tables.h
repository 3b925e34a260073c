#pragma once
// The dispatcher's process-wide tables: the polling contexts of the polling
// method, which message 33 stops, and the multi-core contexts of messages 48
// and 51.
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>

#include "backend/transport/dsp_sync.h"
#include "platform/dspqueue.h"
#include "zp/types64.h"

namespace zelto::pexil {

// One priority's polling road; stop closes its queue and joins its thread.
class PollingContext {
 public:
  virtual ~PollingContext() = default;
  virtual void stop() = 0;
};

// Ordered by priority; looked up, filled and emptied under the loaded-graph
// table's mutex. A road that found a context keeps it alive while it uses it,
// so a context is stopped after it has left the table, outside that mutex.
using PollingContextTable = std::map<int32_t, std::shared_ptr<PollingContext>>;
PollingContextTable& pollingContextTable();

// One multi-core context; the packet callback of its queue reads it.
struct MulticoreContextRecord {
  u64_a8 contextId = 0;
  u64_a8 queueId = 0;
  uint32_t field0 = 0;
  uint32_t coreId = 0;         // this DSP's logical core id
  uint32_t profilingWord = 0;
  dspqueue_t queue = nullptr;  // the imported queue
};

// By multi-core context id; records stay where they are while in the map.
struct MulticoreContextTable {
  MulticoreContextTable() { records.max_load_factor(1.0f); }
  zelto::DspMutex mutex;
  std::unordered_map<uint64_t, MulticoreContextRecord> records;
};
MulticoreContextTable& multicoreContextTable();

}  // namespace zelto::pexil
