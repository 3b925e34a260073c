#pragma once
// The one process-wide object behind the backend's message handlers: the
// provider mutex, the router, the registries of devices, contexts and graphs,
// the graph environment table and the other tables the handlers share. It is
// built empty on first use; provider initialization fills it and builds the
// Bundle through which handlers reach its members.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backend/objects/backend_objects.h"
#include "backend/objects/graph_env_table.h"
#include "backend/objects/handle_registry.h"
#include "backend/objects/mem_registry.h"
#include "backend/objects/pexil_graph.h"
#include "backend/objects/pexil_registries.h"
#include "backend/objects/power_config_ids.h"
#include "backend/objects/state_tables.h"
#include "backend/oppackage/op_validator_registry.h"
#include "backend/provider/logger_setup_task.h"
#include "backend/router/router.h"
#include "backend/transport/dsp_sync.h"

namespace zelto::pexil {

// The platform resource-manager interface; none exists on this platform.
class RsmRegistry {
 public:
  virtual ~RsmRegistry() = default;
};

// Stops its worker when the provider goes.
struct BackgroundWorker {
  BackgroundWorker() = default;
  ~BackgroundWorker() { mutex.destroy(); }
  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;

  DspMutex mutex;
  std::mutex queueMutex;
  bool running = false;
  bool stopRequested = false;
  std::vector<uint64_t> queued;
  std::vector<uint64_t> finished;
  HandleRegistry<object::SignalEntry> signals;
};

struct PexilDeviceKeyHash {
  size_t operator()(const PexilDeviceKey& k) const noexcept {
    return size_t(k.deviceId) * 0x9E3779B1u ^ size_t(k.coreId) * 0x85EBCA77u ^ size_t(k.pdId);
  }
};

struct PexilDeviceKeyLess {
  bool operator()(const PexilDeviceKey& a, const PexilDeviceKey& b) const noexcept {
    if (a.deviceId != b.deviceId) return a.deviceId < b.deviceId;
    if (a.coreId != b.coreId) return a.coreId < b.coreId;
    return a.pdId < b.pdId;
  }
};

struct PexilDeviceKeyListLess {
  bool operator()(const std::vector<PexilDeviceKey>& a, const std::vector<PexilDeviceKey>& b) const noexcept {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), PexilDeviceKeyLess{});
  }
};

// The platform session of one device configuration.
struct PlatformSessionRecord {
  uint32_t deviceHandle = 0;  // the API device handle
};

// Backend state by device key; the restart handler snapshots its keys.
struct DeviceConfigRegistry {
  DeviceConfigRegistry() {
    sessions.max_load_factor(1.0f);
    handlesByKey.max_load_factor(1.0f);
    backendsByKey.max_load_factor(1.0f);
  }
  ~DeviceConfigRegistry() { mutex.destroy(); }

  // 14000 when the device is not registered; nothing changes then.
  uint32_t addBackend(HandleRegistry<object::PexilDevice>& devices, uint32_t device, uint32_t backend);
  void removeBackend(uint32_t backend);
  // A key never seen gets an empty entry.
  bool hasNoBackends(const PexilDeviceKey& key);
  void addHandle(uint32_t handle, const PexilDeviceKey& key);
  // isMultiCore is only ever set; multiCoreKey is the last multi-core key found.
  void findKeysOfHandle(uint32_t handle, std::vector<PexilDeviceKey>& singleCore, bool& isMultiCore,
                        PexilDeviceKey& multiCoreKey);

  DspMutex mutex;
  std::unordered_map<PexilDeviceKey, std::vector<uint32_t>, PexilDeviceKeyHash> handlesByKey;
  std::unordered_map<PexilDeviceKey, std::unordered_set<uint32_t>, PexilDeviceKeyHash> backendsByKey;
  std::unordered_map<PexilDeviceKey, PlatformSessionRecord, PexilDeviceKeyHash> sessions;
  std::unordered_map<uint64_t, uint32_t> handles;
  std::unordered_map<uint64_t, uint32_t> cores;
  // Single-core keys to the multi-core key that groups them.
  std::map<std::vector<PexilDeviceKey>, PexilDeviceKey, PexilDeviceKeyListLess> multicoreGroups;
  std::unordered_map<uint64_t, uint32_t> devices;
  uint8_t flag = 0;
  std::unique_ptr<RsmRegistry> owned;
};
using DeviceKeyRegistry = DeviceConfigRegistry;

// Every key of the handles-by-key map and of the multi-core configurations, once each, ordered.
void snapshotRegistryKeys(std::set<PexilDeviceKey, PexilDeviceKeyLess>& out, DeviceKeyRegistry& registry);

// Core type to that core's feature record.
struct SupportedFeatureTable {
  SupportedFeatureTable() { byCoreType.max_load_factor(1.0f); }
  std::unordered_map<uint32_t, PexilFeatureRecord> byCoreType;
};

struct GraphIdTables {
  ~GraphIdTables() {
    graphRegistryIdsMutex.destroy();
    orderedMutex.destroy();
    hashMutex.destroy();
  }
  std::unordered_map<uint64_t, uint32_t> hash;
  DspMutex hashMutex;
  std::map<uint64_t, uint32_t> ordered;
  DspMutex orderedMutex;
  // Backend graph handle of each loaded graph variant.
  std::map<GraphVariantKey, uint32_t> graphRegistryIds;
  DspMutex graphRegistryIdsMutex;
  uint8_t flagA = 0;
  uint8_t flagB = 0;
};

struct OpPackageRecord {
  std::string path;
};

struct OpPackageTables {
  ~OpPackageTables() { mutex.destroy(); }
  DspMutex mutex;
  std::string texts[11];
  std::unordered_map<std::string, std::unique_ptr<OpPackageRecord>> packages;
};

// Graphs the provider owns outside the registry; destroyed last to first.
struct OwnedGraphList {
  OwnedGraphList() { std::fill(std::begin(marks), std::end(marks), 0xFF); }
  ~OwnedGraphList() {
    while (!graphs.empty()) graphs.pop_back();
  }
  std::vector<uint32_t> handles;
  std::vector<std::unique_ptr<object::PexilGraph>> graphs;
  int32_t word = -1;
  uint8_t marks[8];
};

// What a power-config id stands for.
struct PowerDeviceInstance {
  PexilDeviceKey key;
  uint32_t coreType;
};
static_assert(sizeof(PowerDeviceInstance) == 16);

// A power item as the performance interface accepted it: option, reserved, payload.
using PowerConfigRecord = std::array<uint32_t, 18>;

// The kinds of accepted power configurations kept per id.
enum class PowerRecordKind : uint32_t {
  DcvsV3,
  TolmTimeoutIntervalUs,
  TolmV2,
  DdrPerfMode,
  Ceng,
  DcvsV3Exp,
  CengExp,
};
inline constexpr size_t kPowerRecordKinds = 7;

// By power-config id: its device and the last accepted record of each kind.
// The mutex guards every access.
struct PowerConfigState {
  ~PowerConfigState() { mutex.destroy(); }
  std::map<uint32_t, PowerConfigRecord>& cache(PowerRecordKind kind) { return caches[static_cast<size_t>(kind)]; }

  DspMutex mutex;
  std::map<uint32_t, PowerDeviceInstance> instances;
  std::map<uint32_t, PowerConfigRecord> caches[kPowerRecordKinds];
};

// Load state of a context being created from a binary: 0 loading, 1
// finished, 2 abort requested; and the core graph being deserialized.
struct ContextLoadState {
  uint64_t coreGraphId = 0;
  uint32_t state = 0;
};

// Load state of each context being created from a binary.
struct ContextSignalMap {
  static constexpr uint32_t kLoading = 0;
  static constexpr uint32_t kFinished = 1;
  static constexpr uint32_t kAbortRequested = 2;

  ContextSignalMap() { states.max_load_factor(1.0f); }
  ~ContextSignalMap() { mutex.destroy(); }
  // Under mutex: erases the entry; the last one takes the bucket storage with it.
  void eraseLocked(uint64_t contextId) {
    states.erase(contextId);
    if (states.empty()) {
      std::unordered_map<uint64_t, ContextLoadState>().swap(states);
      states.max_load_factor(1.0f);
    }
  }
  std::unordered_map<uint64_t, ContextLoadState> states;
  DspMutex mutex;
};

struct LockedEntry {
  DspMutex mutex;
  uint64_t value = 0;
};

struct ThreadTables {
  ~ThreadTables() { mutex.destroy(); }
  DspMutex mutex;
  uint32_t counter = 1;
  bool flagA = false;
  bool flagB = true;
  std::map<uint64_t, uint64_t> a;
  std::map<uint64_t, std::unique_ptr<LockedEntry>> b;
  std::unordered_map<uint64_t, uint64_t> c;
  std::unordered_map<uint64_t, std::unique_ptr<LockedEntry>> d;
  std::vector<uint64_t> e;
};

struct KeyedTable {
  ~KeyedTable() { mutex.destroy(); }
  std::unordered_map<uint64_t, uint64_t> entries;
  DspMutex mutex;
};

struct ProcessFlags {
  uint8_t first = 0;
  uint8_t second = 0;
};
// The two process-wide flag bytes the Bundle also points at.
ProcessFlags& processFlags();

class PexilSingletonProviderInternal;

// References to the provider's members, built once the provider is initialized.
struct Bundle {
  RouterOrmand* router;
  LoggerSetupTaskBase* loggerSetupTask;
  BackgroundWorker* backgroundWorker;
  DeviceRegistry* deviceRegistry;
  DeviceConfigRegistry* deviceConfigRegistry;
  ContextRegistry* contextRegistry;
  PexilGraphRegistry* graphRegistry;
  OpValidatorRegistry* opPackageState;
  SupportedFeatureTable* supportedFeatures;
  GraphEnvironmentTable* graphEnvRegistry;
  uint32_t* tensorCounter;
  uint8_t* processFlagFirst;
  uint8_t* processFlagSecond;
  std::map<uint64_t, uint32_t>* orderedIds;
  std::map<GraphVariantKey, uint32_t>* graphRegistryIds;
  uint8_t* graphIdFlagA;
  uint8_t* graphIdFlagB;
  OpPackageTables* opPackageTables;
  OwnedGraphList* ownedGraphs;
  PowerConfigState* powerConfigState;
  PowerConfigIdRegistry* powerConfigIdRegistry;
  HandleRegistry<object::PexilSignal, unsigned long long>* signalRegistry;
  ContextSignalMap* contextSignalMap;
  bool* isExitCalled;
  bool* exitFlag;
  bool* ssrInProgress;
  DspMutex* ssrMutex;
  DspCondVar* ssrCondVar;
  std::function<void()>* FinalCleanupFn;
  ThreadTables* threadTables;
  KeyedTable* keyedTable;
  std::shared_ptr<RsmRegistry>* rsmRegistry;
};
static_assert(sizeof(Bundle) == 128, "32 machine pointers of the DSP image");

class PexilSingletonProviderInternal {
 public:
  static PexilSingletonProviderInternal* getInstance();
  virtual ~PexilSingletonProviderInternal();
  PexilSingletonProviderInternal(const PexilSingletonProviderInternal&) = delete;
  PexilSingletonProviderInternal& operator=(const PexilSingletonProviderInternal&) = delete;

  // A provider of its own, outside the process-wide one.
  static std::unique_ptr<PexilSingletonProviderInternal> createDetached();

  // A Bundle of this provider's current members (provider initialization stores it).
  std::unique_ptr<Bundle> makeBundle();
  // How many times the process-wide provider was built.
  static uint32_t constructions();
  // The Bundle once the provider is initialized, else null; read without the
  // provider mutex.
  Bundle* getBundle() const;
  // Under the provider mutex: makes a built Bundle visible, or takes it back.
  void publishBundle(Bundle* b);
  Bundle* takeBundle();

  DspMutex providerMutex;
  std::unique_ptr<RouterOrmand> router;
  std::unique_ptr<LoggerSetupTaskBase> loggerSetupTask;
  BackgroundWorker backgroundWorker;
  // Each with its registry mutex, taken before the registry's own.
  DeviceRegistry deviceRegistry;
  DeviceConfigRegistry deviceConfigRegistry;
  ContextRegistry contextRegistry;
  PexilGraphRegistry graphRegistry;
  OpValidatorRegistry opPackageState;
  SupportedFeatureTable supportedFeatures;
  GraphEnvironmentTable graphEnvRegistry;
  uint32_t tensorCounter = 0;
  MemRegistry descriptorRegistry;
  GraphIdTables graphIdTables;
  OpPackageTables opPackageTables;
  OwnedGraphList ownedGraphs;
  PowerConfigState powerConfigState;
  PowerConfigIdRegistry powerConfigIdRegistry;
  HandleRegistry<object::PexilSignal, unsigned long long> signalRegistry;
  ContextSignalMap contextSignalMap;
  bool isExitCalled = false;
  bool exitFlag = false;
  bool ssrInProgress = false;
  DspMutex ssrMutex;
  DspCondVar ssrCondVar;
  std::function<void()> FinalCleanupFn;
  ThreadTables threadTables;
  KeyedTable keyedTable;
  std::shared_ptr<RsmRegistry> rsmRegistry;
  // Written under the provider mutex (release), read by handlers without it (acquire).
  std::atomic<Bundle*> bundle{nullptr};

 private:
  PexilSingletonProviderInternal();
};

}  // namespace zelto::pexil
