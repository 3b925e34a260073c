#pragma once
// The backend's record of one loaded graph, owned by the graph registry under
// the graph's handle, and the backend record of one API tensor.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/objects/host_records.h"

#include "backend/objects/key_manager.h"
#include "backend/provider/settings_store.h"
#include "backend/transport/dsp_sync.h"

// The node output a tensor is: source node id, output index.
struct InputDef {
  uint32_t nodeId;
  uint32_t outputIndex;
};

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

class PexilTensor;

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

class PexilTensor {
 public:
  // Version 2, id 0, "defaultTensor", codes and sparse layout UNDEFINED.
  PexilTensor();
  PexilTensor(const PexilTensor&) = delete;
  PexilTensor& operator=(const PexilTensor&) = delete;

  ZeltoTensor& descriptor() { return m_descriptor; }
  const ZeltoTensor& descriptor() const { return m_descriptor; }
  std::string& nameStorage() { return m_name; }
  // The descriptor points at the first; the second keeps the loaded shape.
  std::vector<uint32_t>& dims() { return m_dims; }
  std::vector<uint32_t>& maxDims() { return m_maxDims; }
  std::vector<uint8_t>& dynamicDims() { return m_dynamicDims; }
  // The node output that produces the tensor.
  std::optional<InputDef>& producer() { return m_producer; }
  const std::optional<InputDef>& producer() const { return m_producer; }
  // The marker record.
  void setInputDef(InputDef d) { m_marker = d; }
  InputDef getInputDef() const { return m_marker.value(); }
  bool hasMarker() const { return m_marker.has_value(); }
  bool isUpdateableType() const { return m_descriptor.type >= 6 && m_descriptor.type <= 8; }
  std::vector<float>& scales() { return m_scales; }
  std::vector<int32_t>& offsets() { return m_offsets; }
  TensorPexilSettings& settings() { return m_settings; }
  const TensorPexilSettings& settings() const { return m_settings; }

 private:
  ZeltoTensor m_descriptor;
  std::vector<uint32_t> m_dims;
  std::vector<uint32_t> m_maxDims;
  std::vector<uint8_t> m_dynamicDims;
  std::optional<InputDef> m_producer;
  std::optional<InputDef> m_marker;
  std::vector<float> m_scales;
  std::vector<int32_t> m_offsets;
  TensorPexilSettings m_settings;

  // Destroyed in reverse: the shared mutex, the name, then the arrays.
  std::vector<uint32_t> m_arrays[13];
  std::string m_name;
  std::shared_mutex m_mutex;
};

}  // namespace zelto::pexil::object

// Version 2, a dynamic-dimension array, type 0 or 1, and a non-zero byte in it.
bool tensorHasDynamicDimensions(const zelto::pexil::object::PexilTensor& t);
