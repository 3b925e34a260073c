#pragma once
// The dispatcher's process-wide tables: the polling contexts of the polling
// method, which message 33 stops, and the multi-core contexts of messages 48
// and 51.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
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
// The table changes only through its methods, so that filled() follows it: an
// execute request of a process without polling contexts leaves the mutex alone.
class PollingContextTable {
 public:
  using Map = std::map<int32_t, std::shared_ptr<PollingContext>>;

  // Without the mutex: false when no context is filed. A caller that saw a
  // context filed before its call sees true.
  bool filled() const { return m_filled.load(std::memory_order_acquire); }

  // Under the mutex.
  const Map& entries() const { return m_map; }
  // False, and nothing changed, when the priority has a context.
  bool emplace(int32_t priority, std::shared_ptr<PollingContext> context) {
    const bool added = m_map.emplace(priority, std::move(context)).second;
    note();
    return added;
  }
  // The priority's context, taken out of the table; null when absent.
  std::shared_ptr<PollingContext> erase(int32_t priority) {
    std::shared_ptr<PollingContext> context;
    if (auto it = m_map.find(priority); it != m_map.end()) {
      context = std::move(it->second);
      m_map.erase(it);
    }
    note();
    return context;
  }
  // Every entry, taken out of the table into `out` (whose entries come in).
  void swap(Map& out) {
    m_map.swap(out);
    note();
  }

 private:
  void note() { m_filled.store(!m_map.empty(), std::memory_order_release); }
  Map m_map;
  std::atomic<bool> m_filled{false};
};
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
