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
#include "backend/objects/pexil_device_key.h"
#include "backend/objects/pexil_tensor.h"
#include "backend/objects/saved_node.h"
#include "backend/objects/settings_store.h"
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

// Executions issued to the platform and finished, for waiters on the graph's
// outstanding work (multi-core asynchronous inferences).
struct PexilExecutionTracker {
  PexilExecutionTracker() { cond.init(); }
  ~PexilExecutionTracker() { cond.destroy(); }
  DspMutex mutex;
  DspCondVar cond;
  uint64_t issued = 0;
  uint64_t finished = 0;
};

struct ConstDataRecord {
  uint32_t dataSize = 0;
  std::string name;
};

struct GraphScopedKey {
  uint32_t graphHandle;
  uint32_t reserved;
  uint64_t key;
};
static_assert(sizeof(GraphScopedKey) == 16);

// One init option as the core takes it: 32-bit addresses and lengths.
struct InitOptionView {
  uint32_t name;
  uint32_t nameLength;
  uint32_t value;
  uint32_t valueLength;
};
static_assert(sizeof(InitOptionView) == 16);

// Every key from the first up to (not including) the next one, less the released ones.
std::vector<uint64_t> listLiveKeys(const StaticRecyclingKeyManager<unsigned long long, void>& keys);

class PexilGraph {
 public:
  static constexpr uint64_t kNuqQuantParamsHash = 4;
  static constexpr uint64_t kNoneQuantParamsHash = 6;

  PexilGraph(std::string_view name, uint32_t coreHandle, uint32_t depth);
  ~PexilGraph();
  PexilGraph(const PexilGraph&) = delete;
  PexilGraph& operator=(const PexilGraph&) = delete;

  // Declares the graph's settings with their defaults (status DEFAULT).
  void initSettings();

  const std::string& name() const { return m_graphName; }
  uint32_t coreHandle() const { return m_coreHandle; }
  void setCoreHandle(uint32_t handle) { m_coreHandle = handle; }
  uint32_t previousCoreHandle() const { return m_previousCoreHandle; }
  uint32_t graphHandle() const { return m_graphHandle; }
  uint64_t pexilId() const { return m_pexilId; }
  uint64_t setupValue64() const { return m_setupValue64; }
  int32_t setupValue32() const { return m_setupValue32; }
  const PexilDeviceKey& deviceKey() const { return m_deviceKey; }
  bool isInvalid() const { return m_invalidState == 1; }
  uint32_t nodeCount() const { return uint32_t(m_nodeNames.size()); }
  const std::map<uint32_t, std::string>& nodeNames() const { return m_nodeNames; }
  const std::unordered_map<uint32_t, ConstDataRecord>& constData() const { return m_constData; }
  std::vector<PexilTensor*>& inputTensors() { return m_inputTensors; }
  std::vector<PexilTensor*>& outputTensors() { return m_outputTensors; }
  uint32_t loadedSize() const { return m_loadedSize; }
  void setLoadedSize(uint32_t size) { m_loadedSize = size; }
  uint64_t quantParamsHash() const { return m_quantParamsHash; }
  void setQuantParamsHash(uint64_t hash) { m_quantParamsHash = hash; }
  bool signalAttached() const { return m_signalAttached != 0; }
  void setSignalAttached(bool on) { m_signalAttached = on ? 1 : 0; }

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


  void setName(std::string_view name) { m_graphName = name; }

  uint32_t id = 0;
  uint64_t graphId = 0;
  // The context the graph was loaded for (0: none).
  uint64_t contextId = 0;
  void setGraphHandle(uint32_t handle) { m_graphHandle = handle; }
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
  // Clocks (MHz) of Tolm op bounding chosen by the graph's settings: Tolm, then CPU.
  float tolmBoundingTolmFreqMhz = 0.0f;
  float tolmBoundingCpuFreqMhz = 0.0f;
  // The binary-section generator of constant tracking.
  std::string constTrackingFile;
  uint32_t constTrackingGenerator = 0;
  bool constTrackingActive = false;

  // Init options of a graph being created: name, value, name, value ...; the
  // views point into these strings, so the list stays put while they are used.
  std::vector<std::string>& initOptionNames() { return m_initOptionNames; }
  std::vector<InitOptionView>& initOptionViews() { return m_initOptionViews; }
  // The texts of views appended outside the name list (shared-buffer options);
  // they live as long as the graph.
  std::vector<std::unique_ptr<char[]>>& initOptionTexts() { return m_initOptionTexts; }

  // Self-contained copies of the nodes added to the graph, for variants
  // built later from the same nodes; the list grows by moving its records.
  std::vector<SavedNode>& savedNodes() { return m_savedNodes; }
  const std::vector<SavedNode>& savedNodes() const { return m_savedNodes; }

  // I/O descriptor sets: copies of the input and output descriptors with
  // dimension storage of their own, one pair per set number.
  void buildIoDescriptorSets(uint32_t count);
  std::vector<ZeltoTensor>* inputDescriptorSet(uint32_t set);
  std::vector<ZeltoTensor>* outputDescriptorSet(uint32_t set);
  // Matches the caller's tensors to the graph tensors by id and binds them
  // into `set`: 0, 1000 (Kompra without shared buffers) or 6004.
  uint64_t bindIoTensors(uint32_t count, const ZeltoTensor* userTensors, const std::vector<PexilTensor*>& graphTensors,
                         std::vector<ZeltoTensor>& set, uint32_t& batchMultiplier);
  // Settings accessors; writes are OVERRIDE and keep the recorded level.
  bool isEnabled() const;
  void setEnabled(bool on);
  bool isLoadSet() const;
  // Load needs an enabled graph; otherwise false is stored, with a warning.
  void setLoad(bool on);
  bool isFromBinary() const;
  bool isNotFromBinary() const { return !isFromBinary(); }
  bool isFinalized() const;
  unsigned long getPriority() const;
  void setPriority(unsigned long priority);
  bool getSetting20() const;
  void setSetting20(bool on);

  PexilExecutionTracker* executionTracker() { return m_tracker.get(); }
  PexilExecutionTracker& enableExecutionTracker() {
    if (!m_tracker) m_tracker = std::make_unique<PexilExecutionTracker>();
    return *m_tracker;
  }
  // Set once a multi-core restart invalidated the graph.
  bool multiCoreRestart() const { return m_multiCoreRestart != 0; }
  void setMultiCoreRestart() { m_multiCoreRestart = 1; }

  uint64_t getSignalMarker() const { return m_signalMarker; }
  // Abort bookkeeping of attached signals: identity key to state flag.
  std::unordered_map<uint64_t, bool>& abortMap() { return m_abortMap; }
  void setSignalMarker(uint64_t v) { m_signalMarker = v; }
  uint8_t getAuxFlag() const { return m_auxFlag; }
  void setAuxFlag(uint8_t v) { m_auxFlag = v; }

  void recordConstData(uint32_t id, uint32_t dataSize, uint8_t flag, const char* name, uint32_t nameLength);
  // Constants the client named: a name that starts with two underscores is the
  // backend's own.
  std::vector<uint32_t> getClientDefinedConstNodeIds() const;
  void recordNodeName(uint32_t id, const char* name, uint32_t length);

  void generateKey(GraphScopedKey& out);
  void releaseKey(const GraphScopedKey& key);
  std::vector<GraphScopedKey> listKeys();

  void replaceSavingPrevious(uint32_t coreHandle);
  void restorePrevious();
  void markInvalid();
  void setup(std::string_view name, uint32_t coreHandle, uint64_t value64, uint32_t graphHandle, uint32_t deviceId,
             uint32_t coreId, uint32_t pdId, uint64_t graphId, int32_t value32);

  // Lifecycle checks.
  uint64_t checkAddNode(uint32_t handle) const;
  uint64_t checkFinalize() const;
  uint64_t checkExecute(const void* inputs, uint32_t numInputs, const void* outputs, uint32_t numOutputs) const;

  bool hasQuantParamsHash() const;
  void setNoneQuantParamsHash();
  uint64_t setNuqQuantParamsHash(bool force);

  std::vector<uint64_t>& firstList64A() { return m_u64ListsA.front(); }
  std::vector<uint64_t>& firstList64B() { return m_u64ListsB.front(); }
  void appendList64A(uint64_t v) { m_u64ListsA.front().push_back(v); }
  void appendList64B(uint64_t v) { m_u64ListsB.front().push_back(v); }
  void clearList64A() { m_u64ListsA.front().clear(); }
  void clearList64B() { m_u64ListsB.front().clear(); }

  // Data bytes of every input, then every output.
  uint64_t totalIoDataSize() const;

 private:
  DspMutex m_mutex;
  DspMutex m_keyMutex;
  uint64_t m_pexilId = 0;
  uint64_t m_setupValue64 = 0;
  StaticRecyclingKeyManager<unsigned long long, void> m_graphKeys;
  std::vector<PexilTensor*> m_inputTensors;
  std::vector<PexilTensor*> m_outputTensors;
  uint32_t m_graphHandle = 0;
  std::string m_graphName;
  uint32_t m_coreHandle;
  uint32_t m_previousCoreHandle = 0;
  PexilDeviceKey m_deviceKey{0, 0, 0};
  uint64_t m_signalMarker = 0;
  uint8_t m_invalidState = 0;
  uint8_t m_multiCoreRestart = 0;
  std::unique_ptr<PexilExecutionTracker> m_tracker;
  std::map<uint32_t, std::string> m_nodeNames;
  std::unordered_map<uint32_t, ConstDataRecord> m_constData;
  std::unordered_map<uint64_t, bool> m_abortMap;
  int32_t m_setupValue32 = -1;
  uint64_t m_quantParamsHash = 2;
  std::vector<std::string> m_initOptionNames;
  std::vector<InitOptionView> m_initOptionViews;
  std::vector<std::vector<uint64_t>> m_u64ListsA{1};
  std::vector<std::vector<uint64_t>> m_u64ListsB{1};
  uint8_t m_auxFlag = 0;
  uint32_t m_loadedSize = 0;
  uint8_t m_signalAttached = 0;
  std::unique_ptr<PexilGraphWaitPool> m_waitPool;
  GraphPexilSettings m_graphSettings;
  std::unique_ptr<PexilGraphAttachment> m_attachment;
  std::unordered_map<uint32_t, std::unique_ptr<PexilTensor>> m_tensors;
  std::vector<std::unique_ptr<char[]>> m_initOptionTexts;
  std::vector<SavedNode> m_savedNodes;
  std::unordered_map<uint32_t, std::vector<ZeltoTensor>> m_inputSets;
  std::unordered_map<uint32_t, std::vector<ZeltoTensor>> m_outputSets;
  std::unordered_map<uint32_t, std::vector<std::vector<uint32_t>>> m_inputSetDims;
  std::unordered_map<uint32_t, std::vector<std::vector<uint32_t>>> m_outputSetDims;
};

// Checks one caller tensor against its bound copy and takes over its buffer,
// type and dimensions: 0, 6004 or 7001.
uint64_t sanitizeUserTensor(ZeltoTensor& bound, ZeltoTensor& user, const std::vector<uint32_t>& prepared, bool dynamic);

void copyTensorDescriptors(const std::vector<PexilTensor*>& tensors, std::vector<ZeltoTensor>& descriptors,
                           std::vector<std::vector<uint32_t>>& dims);

}  // namespace zelto::pexil::object
