#pragma once
// The backend's record of one loaded graph, owned by the graph registry under
// the graph's handle.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/objects/key_manager.h"
#include "backend/objects/pexil_tensor.h"
#include "backend/provider/settings_store.h"
#include "backend/transport/dsp_sync.h"

namespace zelto::pexil::object {

// Released through its virtual destructor by the graph that owns it.
class PexilGraphAttachment {
 public:
  virtual ~PexilGraphAttachment() = default;
};

// Bounded pool of waiters of a graph built with a key depth.
class PexilGraphWaitPool {
 public:
  explicit PexilGraphWaitPool(uint32_t capacity);
  // Wakes every waiter before the pool goes.
  ~PexilGraphWaitPool();
  PexilGraphWaitPool(const PexilGraphWaitPool&) = delete;
  PexilGraphWaitPool& operator=(const PexilGraphWaitPool&) = delete;

  uint32_t capacity() const { return m_capacity; }
  size_t reserved() const { return m_entries.capacity(); }
  DspMutex& mutex() { return m_mutex; }
  DspCondVar& cond() { return m_cond; }
  uint32_t count() const { return m_count; }
  uint32_t wakeCount() const { return m_wakeCount; }

 private:
  DspMutex m_mutex;
  DspCondVar m_cond;
  uint32_t m_count = 0;
  uint32_t m_capacity;
  std::vector<uint32_t> m_entries;
  uint32_t m_wakeCount = 0;
};

class PexilGraph {
 public:
  PexilGraph(std::string_view name, uint32_t coreHandle, uint32_t depth);
  ~PexilGraph();
  PexilGraph(const PexilGraph&) = delete;
  PexilGraph& operator=(const PexilGraph&) = delete;

  // Declares the graph's settings with their defaults (status DEFAULT).
  void initSettings();

  const std::string& name() const { return m_graphName; }
  uint32_t coreHandle() const { return m_coreHandle; }
  DspMutex& mutex() { return m_mutex; }
  DspMutex& keyMutex() { return m_keyMutex; }
  StaticRecyclingKeyManager<unsigned long long, void>& graphKeys() { return m_graphKeys; }
  PexilGraphWaitPool* waitPool() { return m_waitPool.get(); }
  GraphPexilSettings& settings() { return m_graphSettings; }
  const GraphPexilSettings& settings() const { return m_graphSettings; }
  void setAttachment(std::unique_ptr<PexilGraphAttachment> a) { m_attachment = std::move(a); }

 private:
  DspMutex m_mutex;
  DspMutex m_keyMutex;
  StaticRecyclingKeyManager<unsigned long long, void> m_graphKeys;
  std::string m_graphName;
  uint32_t m_coreHandle;
  std::unique_ptr<PexilGraphWaitPool> m_waitPool;
  GraphPexilSettings m_graphSettings;
  std::unique_ptr<PexilGraphAttachment> m_attachment;
};

}  // namespace zelto::pexil::object
