#pragma once
// The backend's record of one loaded graph, owned by the graph registry under
// the graph's handle.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/objects/key_manager.h"
#include "backend/objects/pexil_tensor.h"
#include "backend/provider/settings_store.h"
#include "backend/transport/dsp_sync.h"

// Nine (feature id, value) pairs of a graph and a trailing word.
struct PexilFeatures {
  struct Pair {
    uint32_t id;
    uint32_t value;
  };
  Pair pairs[9] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 1}, {7, 0}, {8, 0}};
  uint32_t trailing = 0;
};
static_assert(sizeof(PexilFeatures) == 76);

// Graph values carried with a graph's metadata.
struct PexilGraphValues {
  uint32_t value5 = 0;
  uint32_t value6 = 0;
  uint32_t value7 = 0;
  int32_t value8 = -1;
  uint64_t value9 = 0;
};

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

  // The graph's tensors by API id; erasing an absent id leaves the table alone.
  PexilTensor* findTensor(uint32_t id);
  void eraseTensor(uint32_t id);
  std::unordered_map<uint32_t, std::unique_ptr<PexilTensor>>& tensorTable() { return m_tensors; }

  struct ConstData {
    uint32_t size;
    std::string name;
  };
  void recordConstData(uint32_t nodeId, uint32_t size, std::string_view name);
  const std::unordered_map<uint32_t, ConstData>& constData() const { return m_constData; }

  void setName(std::string_view name) { m_graphName = name; }

  uint32_t id = 0;
  uint64_t graphId = 0;
  std::vector<PexilTensor*> inputs;
  std::vector<PexilTensor*> outputs;
  std::vector<PexilTensor*> allTensors;
  std::map<uint32_t, std::string> idNames;
  std::unordered_map<std::string, std::vector<uint32_t>> namedIdLists;
  PexilGraphValues values;
  PexilFeatures* primaryFeatures = nullptr;
  PexilFeatures* secondaryFeatures = nullptr;
  uint32_t keyValue = 0;
  uint32_t updatableMarker = 0;

 private:
  DspMutex m_mutex;
  DspMutex m_keyMutex;
  StaticRecyclingKeyManager<unsigned long long, void> m_graphKeys;
  std::string m_graphName;
  uint32_t m_coreHandle;
  std::unique_ptr<PexilGraphWaitPool> m_waitPool;
  GraphPexilSettings m_graphSettings;
  std::unique_ptr<PexilGraphAttachment> m_attachment;
  std::unordered_map<uint32_t, std::unique_ptr<PexilTensor>> m_tensors;
  std::unordered_map<uint32_t, ConstData> m_constData;
};

}  // namespace zelto::pexil::object
