#pragma once
// The backend's record of one context: its settings, graphs, device keys,
// loaded-graph records, memory handles, CFB callback information and keyed
// bookkeeping. Owned by the context registry under the context handle.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backend/objects/pexil_device_key.h"
#include "backend/objects/settings_store.h"
#include "backend/transport/dsp_sync.h"

namespace zelto::pexil {
class PexilGraphRegistry;
}

namespace zelto {

// The caller's LoRA preload buffer groups: graphs of one group share a buffer.
struct LoraPreloadBufferGroup {
  const char* const* graphNames;  // may be null only when numGraphNames is 0
  uint32_t numGraphNames;
};

struct LoraPreloadBufferGroups {
  const LoraPreloadBufferGroup* groups;  // null exactly when numGroups is 0
  uint32_t numGroups;
};

}  // namespace zelto

namespace zelto::pexil::object {

class PexilGraph;

// Status of a graph record that the context does not carry.
inline constexpr uint32_t kNoSuchGraphRecord = 0x7fffffff;

struct ContextGraphRecord {
  PexilGraph* graph = nullptr;
  // The graph's handle when the record was made; the record is found by it and
  // the graph resolved through the graph registry, never through `graph` alone.
  uint64_t graphHandle = 0;
  uint32_t blobAddress = 0;
  uint64_t blobSize = 0;
  uint64_t rangeA = 0;
  uint64_t rangeB = 0;
  uint8_t block[49] = {};
};

// Polymorphic owned members no context operation looks into.
class ContextOwned {
 public:
  virtual ~ContextOwned() = default;
};

struct HandleResourceEntry {
  HandleResourceEntry() = default;
  ~HandleResourceEntry() {
    if (pointer && release) release(pointer);
  }
  HandleResourceEntry(const HandleResourceEntry&) = delete;
  HandleResourceEntry& operator=(const HandleResourceEntry&) = delete;

  void* pointer = nullptr;
  void (*release)(void*) = nullptr;
  uint64_t state = 0;
  std::unordered_map<uint64_t, uint64_t> values;
};

struct ExternalSharedBuffers {
  uint64_t value = 0;
  void (*callback)(void*) = nullptr;
  uint32_t spillFillMemHandle = 0;
  uint32_t vtcmBackupMemHandle = 0;
};

struct ExtSharedWeightsEntry {
  uint32_t word0 = 0;
  int32_t word1 = -1;
  uint64_t value = 0;
  uint64_t extra[4] = {};
  bool flag = false;
};

struct ContextCallbackSet {
  uint64_t value = 0;
  void (*callbackA)(void*) = nullptr;
  void (*callbackB)(void*) = nullptr;
  uint64_t state = 0;
  bool vaReservation = false;
  std::vector<ExtSharedWeightsEntry> weights;
};

struct StateEntry {
  uint64_t value = 0;
  std::vector<uint64_t> values;
  std::vector<bool> flags;
  uint64_t value2 = 0;
};

struct NamedFlagsRecord {
  NamedFlagsRecord(std::string n, uint64_t a, uint64_t b, bool f0, bool f1, bool f2)
      : name(std::move(n)), valueA(a), valueB(b), flagA(f0), flagB(f1), flagC(f2) {}
  std::string name;
  uint64_t valueA;
  uint64_t valueB;
  bool flagA, flagB, flagC;
};

struct QuadValueRecord {
  uint32_t a;
  uint64_t b;
  uint32_t c;
  uint64_t d;
};

struct KeyedListRecord {
  uint32_t words[5] = {};
  std::vector<uint64_t> listA;
  std::vector<uint64_t> listB;
};

struct ApiVersion {
  uint32_t major = 0, minor = 0, patch = 0;
  bool operator==(const ApiVersion&) const = default;
};

class PexilContext {
 public:
  PexilContext();
  virtual ~PexilContext();
  PexilContext(const PexilContext&) = delete;
  PexilContext& operator=(const PexilContext&) = delete;

  void resetToDefaults();
  // Lock-free claim: true only once the claim is done (state 2); the caller
  // that moves a free context to claimed is answered false and marks it.
  virtual bool tryClaim();
  void markInvalid() { m_invalid.store(true); }
  bool isInvalid() const { return m_invalid.load(); }
  uint64_t checkCanAddGraph(uint64_t contextHandle);

  // Graph set.
  void addGraph(uint32_t graph);
  void removeGraph(uint32_t graph);
  std::set<uint32_t> snapshotGraphMap();
  void setGraphMap(const std::set<uint32_t>& graphs);
  size_t getNumGraphs();

  // Device keys.
  void setDeviceKeys(const std::vector<PexilDeviceKey>& keys);
  std::vector<PexilDeviceKey> getDeviceKeys();
  bool hasDeviceKey(const PexilDeviceKey& key) const;
  size_t getNumDeviceKeys() const { return m_deviceKeys.size(); }
  void clearDeviceKeys();

  // Graph records.
  void addGraphRecord(const ContextGraphRecord& record);
  void clearGraphRecords();
  std::vector<ContextGraphRecord>& getGraphRecords();
  std::optional<ContextGraphRecord> findGraphRecord(uint64_t graphHandle);
  uint32_t setGraphRecordRange(uint64_t a, uint64_t b, uint64_t graphHandle);
  uint32_t setGraphRecordBlock(const uint8_t (&block)[49], uint64_t graphHandle);

  // Memory handles.
  void addMemHandles(uint32_t count, const uint32_t* handles);
  bool removeMemHandle(uint32_t handle);
  std::vector<uint32_t>& getMemHandles();

  // API version.
  void setApiVersion(uint32_t major, uint32_t minor, uint32_t patch);
  ApiVersion getApiVersion() const { return m_apiVersion; }
  void updateApiVersionSetting();

  // CFB callback information.
  void setCFBCallbackInfo(const ContextCallbackSet& info);
  void addExtSharedWeights(uint64_t value);
  std::vector<ExtSharedWeightsEntry>& getExtSharedWeights();
  std::vector<ExtSharedWeightsEntry>& getExtSharedWeightsForUpdate();
  void setVaReservationForExtSharedWeights(bool on);
  bool isVaReservationForExtSharedWeights() const;

  // Settings entries, read and stored (OVERRIDE) under the context mutex.
  template <typename T>
  T getSetting(size_t index);
  template <typename T>
  void setSetting(size_t index, T value);
  unsigned long getPriority();
  void setPriority(unsigned long priority);

  // Keyed maps.
  void setStateEntry(uint64_t key, const StateEntry& entry);
  StateEntry getStateEntry(uint64_t key);
  uint64_t getStateValue(uint64_t key);
  uint64_t getMaxStateValue();
  std::unordered_map<uint64_t, StateEntry>& getStateMap();
  std::unordered_map<uint64_t, HandleResourceEntry>& getHandleResources();
  HandleResourceEntry& getHandleResource(uint64_t key);
  void setPair(uint64_t key, uint64_t a, uint64_t b);
  std::pair<uint64_t, uint64_t> getPair(uint64_t key);
  void setFlag(uint64_t key, bool flag);
  bool getFlag(uint64_t key);
  void setMapValue(uint32_t map, uint64_t key, uint64_t value);  // map 1..5
  uint64_t getMapValue(uint32_t map, uint64_t key);
  void addListRecord(uint32_t key, KeyedListRecord&& record);
  std::vector<KeyedListRecord> getListRecords(uint32_t key);
  uint64_t getListRecordTotal(uint32_t key);
  void clearRecordListMap();
  void setKeyedValue(uint32_t key, uint64_t value);
  uint64_t getKeyedValue(uint32_t key);
  uint32_t setKeyedBuffer(uint32_t key, size_t size);
  const uint8_t* getKeyedBuffer(uint32_t key);
  size_t getKeyedBufferSize(uint32_t key);
  void eraseKeyedBuffer(uint32_t key);
  void clearKeyedBuffers();
  void setKeyTriple(uint32_t key, uint32_t a, uint32_t b, uint32_t c);
  std::optional<std::array<uint32_t, 3>> getKeyTriple(uint32_t key);
  void clearKeyTriples();
  void setKeyValue(uint32_t key, uint64_t value);
  uint64_t getKeyValue(uint32_t key);
  void clearKeyValues();

  // Scalars.
  void setValue32A(uint32_t v);
  uint32_t getValue32A();
  void setOption(uint32_t value);
  bool hasOption();
  uint32_t getOptionValue();
  void applyOption();
  bool isOptionApplied();
  bool testAndSetBusyA() { return m_busyFlagA.test_and_set(); }
  void clearBusyA() { m_busyFlagA.clear(); }
  bool isBusyA() const { return m_busyFlagA.test(); }
  bool testAndSetBusyB() { return m_busyFlagB.test_and_set(); }
  void clearBusyB() { m_busyFlagB.clear(); }
  bool isBusyB() const { return m_busyFlagB.test(); }
  void raiseMaxValue(uint64_t v);
  uint64_t getMaxValue() const { return m_maxValue.load(); }
  bool exchangeSharedBuffersFlag(bool flag);
  bool isSharedResourceEnabled();
  void setSharedResourceEnabled(bool on);
  void setValue64A(uint64_t v);
  uint64_t getValue64A();
  void setValue64B(uint64_t v);
  uint64_t getValue64B();
  void setUserValue(uint32_t v);
  uint32_t getUserValue();
  void setUserValue2(uint32_t v);
  uint32_t getUserValue2();
  void setUserValue64(uint64_t v);
  uint64_t getUserValue64();
  void setPairValue(uint32_t a, uint32_t b);
  std::pair<uint32_t, uint32_t> getPairValue();
  void setUserPtrA(void* p);
  void* getUserPtrA() const { return m_userPtrA; }
  void setUserPtrB(void* p);
  void* getUserPtrB() const { return m_userPtrB; }
  // No lock.
  void setWindow(uint32_t a, uint32_t b, bool flag, uint64_t value);
  void appendKeyedValues(uint64_t key, uint64_t first, uint64_t second);
  const std::vector<uint64_t>& keyedValuesA(uint64_t key) { return m_keyedListsA[key]; }
  const std::vector<uint64_t>& keyedValuesB(uint64_t key) { return m_keyedListsB[key]; }
  void addListId(uint32_t id);
  std::vector<uint32_t>& getListIds() { return m_idList; }
  void clearListIds();
  void addListName(std::string_view name);
  std::vector<std::string>& getListNames();
  void addNamedRecord(std::string_view name, uint64_t a, uint64_t b, bool f0, bool f1, bool f2);
  std::vector<NamedFlagsRecord>& getNamedRecords();
  void clearNamedRecords();
  void addQuadRecord(uint32_t a, uint64_t b, uint32_t c, uint64_t d);
  std::vector<QuadValueRecord>& getQuadRecords();
  void clearQuadRecords();
  void addSelectedGraphName(std::string_view name);
  std::vector<std::string>& getSelectedGraphNames();
  void clearSelectedGraphNames();

  // Loaded-graph totals.
  void setFixedPartA(uint32_t v) { m_fixedPartA = v; }
  uint32_t getFixedPartA() const { return m_fixedPartA; }
  void setFixedPartB(uint32_t v) { m_fixedPartB = v; }
  uint32_t getFixedPartB() const { return m_fixedPartB; }
  void updateFixedBase() { m_fixedBase = m_fixedPartA + m_fixedPartB; }
  uint32_t getFixedParts() const { return m_fixedPartA + m_fixedPartB; }
  uint32_t getFixedBase() const { return m_fixedBase; }
  void setLoadedTotal(uint32_t v) { m_loadedTotal = v; }
  uint32_t getLoadedTotal() const { return m_loadedTotal; }
  // The graphs are resolved by handle in the registry; deleted ones are skipped.
  void computeLoadedGraphTotal(PexilGraphRegistry& graphs);
  void setLoadForFlaggedGraphs(PexilGraphRegistry& graphs);
  void clearLoadForUnflaggedGraphs(PexilGraphRegistry& graphs);

  uint64_t handle() const { return m_handle; }
  void setHandle(uint64_t handle) { m_handle = handle; }

  // What the graph-setting consolidation reads.
  ContextPexilSettings& settings() { return m_settings; }
  const ContextPexilSettings& settings() const { return m_settings; }
  DspMutex& mutex() { return m_mutex; }

  // LoRA preload buffer groups and adapter tracking.
  // 5010 for a malformed or invalid descriptor, which leaves no groups configured.
  uint64_t setLoraPreloadBufferGroups(const LoraPreloadBufferGroups& groups);
  // Taken without the mutex: its caller must not race with the setter.
  const std::vector<std::vector<std::string>>& getLoraPreloadBufferGroups() const { return m_loraPreloadBufferGroups; }
  // An index not below the number of configured groups is refused.
  void assignGraphToPreloadGroup(uint32_t graph, uint32_t index);
  void clearPreloadGroupAssignments();
  void trackLoraAdapterAppliedGraph(uint32_t graph, const std::string& name);
  void trackLoraAdapterAppliedGraph(uint32_t graph) { trackLoraAdapterAppliedGraph(graph, std::string()); }
  std::unordered_set<uint32_t> getTrackedLoraGraphIds();
  bool isLoraAdapterAppliedGraph(uint32_t graph, const std::string& name);
  size_t preloadGroupMemberLists();
  bool isInPreloadGroup(uint32_t graph, uint32_t index);
  bool claimedHere() const { return m_claimedHere.load(); }
  uint32_t claimState() const { return m_claimState.load(); }
  // Ends the claim: later tryClaim calls answer true.
  void finishClaim() { m_claimState.store(2); }
  uint32_t contextGroupId() const { return m_contextGroupId; }
  void setContextGroupId(uint32_t id) { m_contextGroupId = id; }
  uint64_t requiredSpillFillSize() const { return m_auxBlock.value2; }
  std::optional<ExternalSharedBuffers>& externalSharedBuffers() { return m_externalSharedBuffers; }
  // The group id and spill-fill size a sharing configuration asked for; the
  // caller holds the context mutex.
  void setRequestedGroup(uint64_t groupId, uint64_t spillFillSize) {
    m_requestedGroupId = groupId;
    m_requestedSpillFillSize = spillFillSize;
  }
  uint64_t requestedGroupId() const { return m_requestedGroupId; }
  uint64_t requestedSpillFillSize() const { return m_requestedSpillFillSize; }
  // A 64-bit setting stored under the context mutex with the given status.
  void setSettingU64(size_t index, uint64_t value, uint32_t status);
  // The device key the context joined its group's buffers with; its release
  // leaves the group under this key whatever the device keys became later.
  void setGroupJoinKey(const PexilDeviceKey& key);
  std::optional<PexilDeviceKey> groupJoinKey();

 private:
  struct OwnedHandle {
    void* pointer = nullptr;
    void (*release)(void*) = nullptr;
    int32_t index = -1;
    uint64_t a = 0, b = 0;
    ~OwnedHandle() {
      if (pointer && release) release(pointer);
    }
  };
  struct LoadState {
    std::unique_ptr<ContextOwned> ownedA, ownedB;
    bool flag = false;
    std::vector<std::vector<uint64_t>> nested;
    std::vector<uint64_t> plain[7];
    uint64_t value = 0;
    std::vector<uint64_t> tailA, tailB;
    void clear();
  };
  struct AuxBlock {
    bool flags[3] = {};
    uint64_t value1 = 0;
    uint64_t value2 = 0;
  };
  template <typename F>
  void walkLoadSwitch(PexilGraphRegistry& graphs, bool flagged, F&& apply);

  std::vector<ContextGraphRecord> m_graphRecords;
  std::unordered_map<uint64_t, HandleResourceEntry> m_handleResources;
  uint64_t m_handle = 0;
  uint32_t m_budgetValue = 10000000;
  OwnedHandle m_ownedHandle;
  std::optional<ExternalSharedBuffers> m_externalSharedBuffers;
  std::optional<ContextCallbackSet> m_CFBCallbackInfoObj;
  uint64_t m_requestedGroupId = 0;
  uint64_t m_requestedSpillFillSize = 0;
  DspMutex m_listMutex;
  std::map<uint64_t, std::vector<uint64_t>> m_keyedListsA, m_keyedListsB;
  std::map<uint64_t, uint64_t> m_keyedListsC;
  struct {
    uint32_t a = 0, b = 0;
    uint64_t value = 0;
    bool flag = false;
  } m_window;
  DspMutex m_listMutex2;
  std::map<uint64_t, std::vector<uint64_t>> m_keyedLists2A, m_keyedLists2B;
  std::map<uint64_t, uint64_t> m_keyedLists2C;
  std::vector<std::string> m_nameList;
  std::vector<std::string> m_selectedGraphNames;
  std::vector<uint32_t> m_idList;
  uint64_t m_value64A = 0;
  uint64_t m_value64B = 0;
  uint32_t m_loadedTotal = 0, m_fixedBase = 0, m_fixedPartA = 0, m_fixedPartB = 0;
  LoadState m_loadState;
  std::unordered_map<uint32_t, std::vector<KeyedListRecord>> m_recordListMap;
  std::atomic<uint64_t> m_maxValue{0};
  std::unordered_map<uint32_t, uint64_t> m_keyedValues;
  std::unordered_map<uint32_t, std::vector<uint8_t>> m_keyedBuffers;
  bool m_auxFlag = false;
  uint64_t m_auxValue = 0;
  ApiVersion m_apiVersion;
  DspMutex m_mutex;
  std::atomic_flag m_busyFlagA;
  std::atomic_flag m_busyFlagB;
  uint32_t m_pair[2] = {0, 0};
  void* m_userPtrA = nullptr;
  void* m_userPtrB = nullptr;
  std::unordered_map<uint64_t, StateEntry> m_stateMap;
  std::unordered_map<uint64_t, bool> m_flagMap;
  std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>> m_pairMap;
  std::unordered_map<uint64_t, uint64_t> m_valueMaps[5];
  uint32_t m_value32A = 0x7fffffff;
  uint64_t m_auxCount = 0;
  std::set<uint64_t> m_auxSet;
  uint32_t m_userValue = 0;
  std::set<uint32_t> m_graphHandles;
  std::vector<PexilDeviceKey> m_deviceKeys;
  std::unordered_map<uint32_t, std::array<uint32_t, 3>> m_keyTriples;
  std::unordered_map<uint32_t, uint64_t> m_keyValues;
  std::atomic<bool> m_invalid{false};
  struct {
    bool set = false;
    uint32_t value = 0;
  } m_optionSet;
  bool m_optionApplied = false;
  ContextPexilSettings m_settings;
  std::vector<uint32_t> m_memHandles;
  std::vector<NamedFlagsRecord> m_namedRecords;
  std::vector<QuadValueRecord> m_quadRecords;
  uint32_t m_contextGroupId = 0;
  uint32_t m_groupSlot = 0;
  uint32_t m_auxWords[3] = {0, 0, 0};
  uint32_t m_userValue2 = 0;
  uint64_t m_userValue64 = 0;
  std::atomic<uint32_t> m_claimState{0};
  std::atomic<bool> m_claimedHere{false};
  bool m_auxFlag2 = false;
  std::unique_ptr<ContextOwned> m_ownedObject;
  bool m_sharedBuffersFlag = false;
  bool m_sharedResourceEnabled = false;
  bool m_auxFlag3 = false;
  std::vector<uint64_t> m_valueList{0};
  AuxBlock m_auxBlock;
  std::unordered_set<uint32_t> m_trackedGraphIds;
  std::unordered_set<std::string> m_trackedGraphNames;
  std::unordered_map<uint32_t, std::string> m_trackedGraphNameById;
  std::vector<std::vector<std::string>> m_loraPreloadBufferGroups;
  std::unordered_map<uint32_t, uint32_t> m_preloadGroupOfGraph;
  std::vector<std::unordered_set<uint32_t>> m_preloadGroupMembers;
  struct {
    bool flag = false;
    uint32_t value = 0;
  } m_auxTail;
  std::shared_ptr<void> m_sharedOwner;
  std::optional<PexilDeviceKey> m_groupJoinKey;
};

}  // namespace zelto::pexil::object
