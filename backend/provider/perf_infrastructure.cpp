/*
 * Checks power and memory configs from callers and passes them to the router. A call runs from its
 * exported function through a wrapper, which copies the provider's bundle and logs start and end,
 * into the PerfApi method that does the work. A power config id is bound to a device key and core
 * type when it is created, and later calls with that id look the binding up. Bindings and the
 * records last accepted for each id live in PowerConfigState under its mutex, which is released
 * before a router failure goes to the restart handler.
 */
#include "backend/provider/perf_infrastructure.h"

#include <cstring>
#include <optional>
#include <vector>

#include "backend/objects/dsp_lock.h"
#include "backend/objects/perf_settings.h"
#include "backend/provider/logger_setup_task.h"
#include "backend/provider/ssr_handler.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

namespace {

constexpr uint64_t kNotSupported = 1000;
constexpr uint64_t kNotInitialized = 1100;
// Marks bad arguments, unknown ids and devices that are not listed; 13006 is for platform data
// that is missing or empty and for an id that could not be created.
constexpr uint64_t kInvalid = 13001;
constexpr uint64_t kUnsupportedOption = 13002;
constexpr uint64_t kNotOnArch = 13004;
constexpr uint64_t kInternal = 13006;
constexpr uint32_t kTolmIntervalMin = 100;
constexpr uint32_t kTolmIntervalMax = 1000000;
// Lowest non-zero corner accepted by the expanded options; the legacy options use values below it.
constexpr uint32_t kExpCornerMin = 0x100;
constexpr int32_t kPerfModeMax = 0xFF;
// Start value for keys that a callee fills in, so a key left unwritten is not mistaken for device
// 0, core 0.
constexpr PexilDeviceKey kNoKey{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};

constexpr const char* kCreateName = "pexilPerfInfrastructureCreatePowerConfigId";
constexpr const char* kDestroyName = "pexilPerfInfrastructureDestroyPowerConfigId";
constexpr const char* kSetPowerName = "pexilPerfInfrastructureSetPowerConfig";
constexpr const char* kSetMemoryName = "pexilPerfInfrastructureSetMemoryConfig";
constexpr const char* kGetName = "zeltoPexilPerfInfrastructureGet";
constexpr const char* kInstanceName = "setPexilPowerDeviceInstance";

using ul = unsigned long;

// The log formats use %d, so a word of 0xFFFFFFFF is printed as -1.
int i(uint32_t v) { return static_cast<int>(v); }

// The state mutex, given up early when a failure goes to the restart handler.
class StateLock {
 public:
  explicit StateLock(DspMutex& m) : m_(m) { m_.lock(); }
  ~StateLock() { unlock(); }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  // May be called before the destructor runs: m_held makes the second call do nothing, so the
  // mutex is unlocked exactly once.
  void unlock() {
    if (m_held) m_.unlock();
    m_held = false;
  }

 private:
  DspMutex& m_;
  bool m_held = true;
};

bool perfApiSupported(const Bundle& b) {
  if (b.router->isPerfApiSupported()) return true;
  OrmandLog::log(1, " <%c> ZeltoPerf API is not supported\n", 'E');
  return false;
}

// Config word n (1 to 16) of a power config.
uint32_t word(const ZeltoPexilPowerConfig& c, size_t n) { return c.payload[n - 1]; }

// Zero means disabled and is accepted. 0xA0 is refused as a legacy value, while 0x100 passes.
bool expCorner(uint32_t corner) { return corner == 0 || corner >= kExpCornerMin; }
bool perfModeTooHigh(uint32_t mode) { return static_cast<int32_t>(mode) > kPerfModeMax; }

// Slot 0 carries the option and slot 1 stays zero; option data starts at slot 2, so config word n
// of a straight copy lands in slot n + 1.
PowerConfigRecord recordOf(uint32_t option) {
  PowerConfigRecord r{};
  r[0] = option;
  return r;
}

// One id's record caches as a call sees them: read from the state, changed
// by the call's configs, written back only once the router voted them.
struct PendingCaches {
  std::optional<PowerConfigRecord> entries[kPowerRecordKinds];

  std::optional<PowerConfigRecord>& at(PowerRecordKind kind) { return entries[static_cast<size_t>(kind)]; }
  bool has(PowerRecordKind kind) const { return entries[static_cast<size_t>(kind)].has_value(); }
  bool hasDcvs() const { return has(PowerRecordKind::DcvsV3) || has(PowerRecordKind::DcvsV3Exp); }

  // Copies rather than references, so a call that fails halfway leaves the state's caches as they
  // were.
  void load(PowerConfigState& state, uint32_t id) {
    for (size_t k = 0; k < kPowerRecordKinds; ++k) {
      auto it = state.caches[k].find(id);
      if (it != state.caches[k].end()) entries[k] = it->second;
    }
  }
  // Also erases kinds that are absent here. That is how a switch takes effect: with DCVS_V3
  // cached, a call with DCVS_V3_EXP resets the legacy entry and this removes it from the state.
  // The state mutex must be held from load to commit, or another call's records would be
  // overwritten.
  void commit(PowerConfigState& state, uint32_t id) const {
    for (size_t k = 0; k < kPowerRecordKinds; ++k) {
      if (entries[k])
        state.caches[k][id] = *entries[k];
      else
        state.caches[k].erase(id);
    }
  }
};

// The guard every wrapper but the instance binding runs under; without a
// logger setup task there is nothing to bring in line.
template <HandleType Type>
struct OperationGuard {
  OperationGuard(LoggerSetupTaskBase* base, uint32_t handle) {
    // A null base or a task of another type gives null here; the guard then stays empty and
    // status() reports 0, so the operation still runs.
    if (auto* task = dynamic_cast<LoggerSetupTask*>(base))
      guard.emplace(*task, reinterpret_cast<void*>(static_cast<uintptr_t>(handle)));
  }
  uint64_t status() const { return guard ? guard->status() : 0; }
  std::optional<ScopedTaskManager<LoggerSetupTask, void*, Type>> guard;
};

// Handle 0 stands for "no session found" and is still returned, so the operation goes ahead with a
// warning only.
uint32_t deviceHandleOrDefault(const Bundle& b, uint32_t deviceId, uint32_t coreId) {
  uint32_t handle = b.loggerSetupTask ? b.loggerSetupTask->getDeviceHandle(PexilDeviceKey{deviceId, coreId, 0}) : 0;
  if (handle == 0)
    OrmandLog::log(2, " <W> Device handle not found, relevant logs may be sent to the default channel\n");
  return handle;
}

bool providerBundle(const Bundle* bundle, const char* name, Bundle& copy) {
  if (!bundle) {
    OrmandLog::log(1, " <%c> %s - Provider initialization never called\n", 'E', name);
    return false;
  }
  // A shallow copy: its pointers still lead to the provider's own router, registries and state, so
  // changes made through it are shared.
  std::memcpy(&copy, bundle, sizeof copy);
  return true;
}

// The failure text is itself the format and must hold exactly one %x, which receives the status
// narrowed to 32 bits. The status is passed through unchanged so wrappers can return the result
// directly.
uint64_t finish(uint64_t status, const char* name, const char* failure) {
  if (status == 0)
    OrmandLog::log(3, " <I> %s done. status 0x%x\n", name, 0u);
  else
    OrmandLog::log(1, failure, static_cast<unsigned>(status));
  return status;
}

}  // namespace

// The architecture is read from the first feature entry of the core type. For a core type that is
// not in the table, arch keeps its default and the flags are worked out from that. Expanded CENG
// needs both conditions: CENG itself and an architecture with expanded corners.
PerfCapabilities perfCapabilitiesOf(const SupportedFeatureTable& features, uint32_t coreType) {
  PerfCapabilities c;
  auto it = features.byCoreType.find(coreType);
  if (it != features.byCoreType.end()) c.arch = it->second.entries[0].value;
  c.tolmV2 = RouterOrmand::isArchNotV68V69V73V89(c.arch);
  c.ceng = RouterOrmand::isArchNotV68V69V73V89(c.arch);
  c.expandedCorners = RouterOrmand::isArchAboveV84(c.arch);
  c.expandedCeng = c.ceng && RouterOrmand::isArchAboveV84(c.arch);
  c.ddrPerfMode = RouterOrmand::isArchV81(c.arch);
  return c;
}

// Walks from the platform info to the device and then to the core. The first match wins, and
// coreType is written only on success, so callers must not use it after a non-zero status.
uint64_t findCoreType(const PlatformInfoHeader* info, uint32_t deviceId, uint32_t coreId, uint32_t& coreType) {
  uint64_t status = 0;
  if (!info) {
    OrmandLog::log(1, " <E> Failed to get platform info\n");
    status = kInternal;
  } else if (info->numHwDevices == 0 || info->hwDevices == 0) {
    OrmandLog::log(1, " <E> Invalid hardware device info in platform info\n");
    status = kInternal;
  } else {
    // The platform structures hold addresses as integers, hence the conversion back through
    // uintptr_t.
    const auto* devices = reinterpret_cast<const PlatformHwDevice*>(uintptr_t(info->hwDevices));
    const PlatformHwDevice* device = nullptr;
    for (uint32_t d = 0; d < info->numHwDevices && !device; ++d)
      if (devices[d].deviceId == deviceId) device = &devices[d];
    if (!device) {
      OrmandLog::log(1, " <E> The core type for device id %u core id %u not found in platform info\n", deviceId,
                     coreId);
      status = kInvalid;
    } else if (device->numCores == 0 || device->cores == 0) {
      OrmandLog::log(1, " <E> Invalid core info in hardware device %u\n", deviceId);
      status = kInternal;
    } else {
      const auto* cores = reinterpret_cast<const PlatformCore*>(uintptr_t(device->cores));
      // Assumes failure until a core matches: with cores 0 and 1 listed, asking for core 3 leaves
      // the loop with 13001.
      status = kInvalid;
      for (uint32_t c = 0; c < device->numCores; ++c) {
        if (cores[c].coreId != coreId) continue;
        coreType = cores[c].coreType;
        status = 0;
        break;
      }
      if (status != 0)
        OrmandLog::log(1, " <E> The core type for device id %u core id %u not found in platform info\n", deviceId,
                       coreId);
    }
  }
  if (status != 0) OrmandLog::log(1, " <E> Failed to find core type for device id %u core id %u\n", deviceId, coreId);
  return status;
}

// Takes the state mutex itself, unlike getPowerDeviceInstance, which expects its caller to hold
// it.
uint64_t PerfApi::setPowerDeviceInstance(Bundle b, uint32_t id, const PexilDeviceKey& key, uint32_t coreType) {
  if (!perfApiSupported(b)) return kNotSupported;
  PowerConfigState& state = *b.powerConfigState;
  DspLock lock(state.mutex);
  // emplace does not overwrite, so an id that is already bound keeps its first device and the call
  // returns 13001.
  if (!state.instances.emplace(id, PowerDeviceInstance{key, coreType}).second) return kInvalid;
  return 0;
}

// Must be called with state.mutex held, since it reads the map without locking. The key is copied
// out, so it remains usable after the binding is erased; coreTypeOut may be null when the caller
// has no need of it.
uint64_t PerfApi::getPowerDeviceInstance(PowerConfigState& state, uint32_t id, PexilDeviceKey* keyOut,
                                         uint32_t* coreTypeOut) {
  if (!keyOut) {
    OrmandLog::log(1, " <E> Invalid dev config pointer\n");
    return kInvalid;
  }
  auto it = state.instances.find(id);
  if (it == state.instances.end()) {
    OrmandLog::log(1, " <E> No Device and Core not registered for power config id %lu\n", ul(id));
    return kInvalid;
  }
  *keyOut = it->second.key;
  if (coreTypeOut) *coreTypeOut = it->second.coreType;
  OrmandLog::log(4,
                 " <V> Get PEXIL power device instance for device id %lu core id %lu processDomain id %lu coreType "
                 "%lu\n",
                 ul(keyOut->deviceId), ul(keyOut->coreId), ul(keyOut->pdId), ul(it->second.coreType));
  return 0;
}

// Creates the id, finds the core type, then binds the two. The id is built in a local and handed
// to the caller last, so a failed call leaves the caller's variable untouched.
uint64_t PerfApi::createPowerConfigId(Bundle b, uint32_t deviceId, uint32_t coreId, uint32_t* idOut) {
  if (!perfApiSupported(b)) return kNotSupported;
  uint32_t id = 0;
  if (b.powerConfigIdRegistry->create(idOut ? &id : nullptr) != 0) {
    OrmandLog::log(1, " <E> Failed to Create powerconfig ID\n");
    return kInternal;
  }
  uint32_t coreType = 0;
  if (uint64_t status = findCoreType(b.router->platformInfo().header(), deviceId, coreId, coreType)) {
    // The id has no device to stand for: it goes back at once.
    b.powerConfigIdRegistry->destroy(id);
    return status;
  }
  OrmandLog::log(4, " <V> Device with device id %u core id %u found with core type %u\n", deviceId, coreId, coreType);
  // The third field, the process domain, is always 0 for ids created here, which is also what the
  // log line prints.
  const PexilDeviceKey key{deviceId, coreId, 0};
  setPowerDeviceInstance(b, id, key, coreType);
  OrmandLog::log(4, " <V> Created power config id %lu for device id %lu core id %lu processDomain id %lu\n", ul(id),
                 ul(deviceId), ul(coreId), 0ul);
  // Devices keep no log handle of their own here: the id's lines go to the
  // default channel whether or not its device is registered.
  const uint32_t deviceHandle = b.loggerSetupTask ? b.loggerSetupTask->getDeviceHandle(key) : 0;
  bool registered = false;
  // Handle 0 means no session, so the device registry is not asked. The outcome only decides
  // whether the warning is logged; the id is valid either way.
  if (deviceHandle != 0) {
    DspLock lock(b.deviceConfigRegistry->mutex);
    registered = b.deviceRegistry->contains(deviceHandle);
  }
  if (!registered)
    OrmandLog::log(2,
                   " <W> Device associated with power config ID %d not found in registry, relevant logs may be sent "
                   "to the default channel\n",
                   i(id));
  *idOut = id;
  return 0;
}

// Gives the id back to its registry, forgets its binding and cached records, then tells the
// router. fromSsr decides who deals with a router failure.
uint64_t PerfApi::destroyPowerConfigId(Bundle b, uint32_t id, bool fromSsr) {
  if (!perfApiSupported(b)) return kNotSupported;
  PowerConfigState& state = *b.powerConfigState;
  StateLock lock(state.mutex);
  if (b.powerConfigIdRegistry->destroy(id) != 0) {
    OrmandLog::log(2, " <W> Power config id [%lu] is either invalid or already destroyed\n", ul(id));
    // Destroying an id twice counts as success, so callers may repeat the call during cleanup.
    return 0;
  }
  PexilDeviceKey key = kNoKey;
  // The key has to be read before the binding is erased, because the router and the restart
  // handler need it afterwards.
  if (getPowerDeviceInstance(state, id, &key, nullptr) != 0) {
    OrmandLog::log(1, " <E> Failed to find power config id %lu\n", ul(id));
    return kInvalid;
  }
  // Id 0 keeps its binding and caches; only its vote is withdrawn through the router below.
  if (id != 0) {
    state.instances.erase(id);
    for (auto& cache : state.caches) cache.erase(id);
  }
  const uint64_t status = b.router->destroyPowerConfigId(key, id);
  if (status == 0) {
    OrmandLog::log(4, " <V> Destroyed power config id %lu for device id %lu core id %lu processDomain id %lu\n", ul(id),
                   ul(key.deviceId), ul(key.coreId), ul(key.pdId));
    return 0;
  }
  OrmandLog::log(1, " <E> Failed to destroy perf power config id %lu\n", ul(id));
  // A call that comes from restart handling gets the raw status back and does not enter the
  // handler again.
  if (fromSsr) return status;
  lock.unlock();
  return ssrHandler(b, status, &key);
}

// Reads a null-terminated list of configs, turns each into a record and sends all records to the
// router in one vote. The two RPC options are the exception: they go to the router as soon as they
// are met. Any invalid entry ends the call before the vote, so none of the collected records is
// sent and no cache changes.
uint64_t PerfApi::setPowerConfig(Bundle b, uint32_t id, const ZeltoPexilPowerConfig* const* configs) {
  using Kind = PowerRecordKind;
  using Option = PowerConfigOption;
  if (!perfApiSupported(b)) return kNotSupported;
  if (b.powerConfigIdRegistry->find(id) != 0) {
    OrmandLog::log(1, " <E> Power config id either NULL or invalid [%lu]\n", ul(id));
    return kInvalid;
  }
  PowerConfigState& state = *b.powerConfigState;
  // Held until the return or until a failure is handed over, so reading the caches, voting and
  // committing form one step for other callers.
  StateLock lock(state.mutex);
  PexilDeviceKey key = kNoKey;
  uint32_t coreType = 0;
  if (getPowerDeviceInstance(state, id, &key, &coreType) != 0) {
    OrmandLog::log(1, " <E> Device and Core not registered for power config id %lu\n", ul(id));
    return kInvalid;
  }
  // Derived from the core type bound to the id, so the same config may be accepted for one id and
  // refused for another.
  const PerfCapabilities caps = perfCapabilitiesOf(*b.supportedFeatures, coreType);
  if (!configs) {
    OrmandLog::log(1, " <E> Invalid power setting config\n");
    return kInvalid;
  }
  // An empty list succeeds, but only after the id and its binding were checked.
  if (!configs[0]) return 0;

  // The first four flags stop legacy and expanded forms of one setting from meeting in a single
  // call, in either order. Across calls the newer form simply replaces the older one.
  bool legacyDcvs = false, expandedDcvs = false, legacyCeng = false, expandedCeng = false, coreParams = false;
  PendingCaches pending;
  // Records from earlier successful calls count as present, so a TOLM_V2 or CENG config may rely
  // on DCVS settings voted in a previous call.
  pending.load(state, id);
  std::vector<PowerConfigRecord> records;
  for (const ZeltoPexilPowerConfig* const* entry = configs; *entry; ++entry) {
    const ZeltoPexilPowerConfig& c = **entry;
    switch (static_cast<Option>(c.option)) {
      case Option::DCVS_V3: {
        if (expandedDcvs) {
          OrmandLog::log(1, " <E> DCVS_V3 (legacy) cannot be combined with DCVS_V3_EXP in the same SetPowerConfig call\n");
          return kInvalid;
        }
        OrmandLog::log(4, " <V> set power settings DCVS V3 for context id %d:\n", i(word(c, 1)));
        // The config names its own id in word 1; it must match the id of the call, so settings
        // built for one id cannot be voted under another.
        if (word(c, 1) != id) {
          OrmandLog::log(1,
                         " <E> Invalid contextId: %d for dcvsV3 powerConfig: %d, use Id created by "
                         "createPowerConfigId\n",
                         i(word(c, 1)), i(id));
          return kInvalid;
        }
        PowerConfigRecord r = recordOf(c.option);
        // Copies all sixteen words one slot up: word 1 goes to slot 2 and word 16 to slot 17.
        for (size_t n = 1; n <= 16; ++n) r[n + 1] = word(c, n);
        records.push_back(r);
        pending.at(Kind::DcvsV3) = r;
        // An id holds at most one DCVS form; setting one clears the other.
        pending.at(Kind::DcvsV3Exp).reset();
        static const char* const kFields[] = {
            " <V> setDcvsEnable %d\n",          " <V> dcvsEnable %d\n",
            " <V> powerMode %d\n",              " <V> setSleepLatency %d\n",
            " <V> sleepLatency %d\n",           " <V> setSleepDisable %d\n",
            " <V> sleepDisable %d\n",           " <V> setBusParams %d\n",
            " <V> busVoltageCornerMin %d\n",    " <V> busVoltageCornerTarget %d\n",
            " <V> busVoltageCornerMax %d\n",    " <V> setCoreParams %d\n",
            " <V> coreVoltageCornerMin %d\n",   " <V> coreVoltageCornerTarget %d\n",
            " <V> coreVoltageCornerMax %d\n",
        };
        // Word 1 was logged above, so the fifteen names cover words 2 to 16.
        for (size_t n = 0; n < 15; ++n) OrmandLog::log(4, kFields[n], i(word(c, n + 2)));
        // Word 13 is the setCoreParams flag of the legacy layout; the expanded layout has its flag
        // in word 11.
        if (word(c, 13) == 1) coreParams = true;
        legacyDcvs = true;
        break;
      }
      case Option::RPC_CONTROL_LATENCY: {
        OrmandLog::log(4, " <V> set power settings rpc control latency %d\n", i(word(c, 1)));
        PexilDeviceKey failedKey = kNoKey;
        // Goes to the router at once and leaves no record, so it stays in force even if a later
        // entry in the list is refused.
        if (uint64_t status = b.router->setRpcControlLatency(key, word(c, 1), &failedKey)) {
          OrmandLog::log(1, " <E> Failed to set rpc control latency %d\n", i(word(c, 1)));
          // The restart handler is called without the state mutex, and it gets the key the router
          // reported, not the one bound to the id.
          lock.unlock();
          return ssrHandler(b, status, &failedKey);
        }
        break;
      }
      case Option::RPC_POLLING_TIME: {
        OrmandLog::log(4, " <V> set power settings rpc polling time %d\n", i(word(c, 1)));
        // This step comes first; the polling time is sent only when it returns 0.
        if (uint64_t status = b.router->noOpSuccess()) {
          OrmandLog::log(1, " <E> Failed to set optimized ipc polling %lu\n", ul(status));
          return status;
        }
        PexilDeviceKey failedKey = kNoKey;
        if (uint64_t status = b.router->setRpcPollingTime(key, word(c, 1), &failedKey)) {
          OrmandLog::log(1, " <E> Failed to set rpc polling latency %d\n", i(word(c, 1)));
          lock.unlock();
          return ssrHandler(b, status, &failedKey);
        }
        break;
      }
      case Option::TOLM_TIMEOUT_INTERVAL_US: {
        const uint32_t us = word(c, 1);
        // Both ends are allowed: 100 and 1000000 pass, 99 and 1000001 do not.
        if (us < kTolmIntervalMin || us > kTolmIntervalMax) {
          OrmandLog::log(1, " <E> TOLM timeout interval must be in the range of %d microseconds and %d microseconds\n",
                         i(kTolmIntervalMin), i(kTolmIntervalMax));
          return kInvalid;
        }
        OrmandLog::log(4, " <V> set power settings tolm timeout %d\n", i(us));
        PowerConfigRecord r = recordOf(c.option);
        r[2] = us;
        records.push_back(r);
        pending.at(Kind::TolmTimeoutIntervalUs) = r;
        break;
      }
      case Option::TOLM_V2: {
        if (!caps.tolmV2) {
          OrmandLog::log(1, " <E> TOLMV2 is not supported in current architecture: %d\n", i(caps.arch));
          return kNotOnArch;
        }
        OrmandLog::log(4, " <V> set power settings TOLM V2 for context id %d:\n", i(id));
        // Order within the list matters: a DCVS entry must come before this one, or have been
        // accepted in an earlier call.
        if (!pending.hasDcvs()) {
          OrmandLog::log(1,
                         " <E> No dcvsV3 / dcvsV3Exp params set for powerConfigId:%d, please pass dcvs params first "
                         "before tolm config\n",
                         i(id));
          return kInvalid;
        }
        // Words 2 to 4 are the minimum, target and maximum corners; word 1 is copied without a
        // check.
        if (!expCorner(word(c, 2)) || !expCorner(word(c, 3)) || !expCorner(word(c, 4))) {
          OrmandLog::log(1,
                         " <E> TOLM_V2 contains legacy corner value (0x01-0xFF); use ExpVoltageCorner_t values (>= "
                         "0x100) or DISABLE (0)\n");
          return kInvalid;
        }
        if (perfModeTooHigh(word(c, 5))) {
          OrmandLog::log(1, " <E> TOLM_V2 perfMode value exceeds CLK_PERF_MAX (0xFF): %d\n", i(word(c, 5)));
          return kInvalid;
        }
        PowerConfigRecord r = recordOf(c.option);
        // Slot 2 carries the id taken from the call, which moves the config's five words to slots
        // 3 to 7.
        r[2] = id;
        for (size_t n = 1; n <= 5; ++n) r[n + 2] = word(c, n);
        records.push_back(r);
        pending.at(Kind::TolmV2) = r;
        OrmandLog::log(4, " <V> tolmVoltageCornerMin %d\n", i(word(c, 2)));
        OrmandLog::log(4, " <V> tolmVoltageCornerTarget %d\n", i(word(c, 3)));
        OrmandLog::log(4, " <V> tolmVoltageCornerMax %d\n", i(word(c, 4)));
        OrmandLog::log(4, " <V> tolmPerfMode %d\n", i(word(c, 5)));
        break;
      }
      case Option::ADAPTIVE_POLLING_TIME: {
        OrmandLog::log(4, " <V> set power settings adaptive polling time %d\n", i(word(c, 1)));
        // Nothing is recorded or sent for the polling time itself; the entry only has to get past
        // this status.
        if (uint64_t status = b.router->noOpSuccess()) {
          OrmandLog::log(1, " <E> Failed to set adaptive polling time %lu\n", ul(status));
          return status;
        }
        break;
      }
      case Option::DDR_PERF_MODE: {
        if (!caps.ddrPerfMode) {
          OrmandLog::log(1, " <E> DDR perf mode is not supported on current architecture: %d\n", i(caps.arch));
          return kNotOnArch;
        }
        if (!pending.hasDcvs()) {
          OrmandLog::log(1,
                         " <E> No dcvsV3 / dcvsV3Exp params set for powerConfigId:%d, please pass dcvs params first "
                         "before ddr perf mode config\n",
                         i(id));
          return kInvalid;
        }
        // The bus corners sit in different slots for each form. Expanded words 8 to 10 are in
        // slots 9 to 11, and legacy words 10 to 12 are in slots 11 to 13. Minimum, target and
        // maximum must all be at the top value, 0xFFFF or 0xA0, so a maximum corner of 0xA0 with a
        // lower minimum is still refused.
        bool maxBus;
        if (pending.has(Kind::DcvsV3Exp)) {
          const PowerConfigRecord& d = *pending.at(Kind::DcvsV3Exp);
          maxBus = d[9] == 0xFFFF && d[10] == 0xFFFF && d[11] == 0xFFFF;
        } else {
          const PowerConfigRecord& d = *pending.at(Kind::DcvsV3);
          maxBus = d[11] == 0xA0 && d[12] == 0xA0 && d[13] == 0xA0;
        }
        if (!maxBus) {
          OrmandLog::log(1,
                         " <E> Ddr perf mode is supported only with max bus voltage corner. Max bus voltage corner is "
                         "not set for powerConfigId:%d, please vote for max bus voltage corner before ddr perf mode "
                         "config\n",
                         i(id));
          return kInvalid;
        }
        OrmandLog::log(4, " <V> set power settings DDR perf mode: %d\n", i(word(c, 1)));
        PowerConfigRecord r = recordOf(c.option);
        r[2] = word(c, 1);
        records.push_back(r);
        pending.at(Kind::DdrPerfMode) = r;
        break;
      }
      case Option::CENG: {
        if (expandedCeng) {
          OrmandLog::log(1, " <E> CENG (legacy) cannot be combined with CENG_EXP in the same SetPowerConfig call\n");
          return kInvalid;
        }
        if (!caps.ceng) {
          OrmandLog::log(1, " <E> CENG is not supported in current architecture: %d\n", i(caps.arch));
          return kNotOnArch;
        }
        OrmandLog::log(4, " <V> set power settings CENG for context id %d:\n", i(id));
        if (!pending.hasDcvs()) {
          OrmandLog::log(1,
                         " <E> No dcvsV3 / dcvsV3Exp params set for powerConfigId:%d, please pass dcvs params first "
                         "before CENG config\n",
                         i(id));
          return kInvalid;
        }
        PowerConfigRecord r = recordOf(c.option);
        r[2] = id;
        // The record wants target before minimum, while the config has minimum first. Words 1 to 4
        // (min, target, max, mode) therefore go to slots 4, 3, 5 and 6; copying them in order
        // would swap the two corners.
        r[3] = word(c, 2);
        r[4] = word(c, 1);
        r[5] = word(c, 3);
        r[6] = word(c, 4);
        records.push_back(r);
        pending.at(Kind::Ceng) = r;
        // Clearing the expanded entry keeps a single CENG form per id once the caches are
        // committed.
        pending.at(Kind::CengExp).reset();
        OrmandLog::log(4, " <V> cengVoltageCornerMin %d\n", i(word(c, 1)));
        OrmandLog::log(4, " <V> cengVoltageCornerTarget %d\n", i(word(c, 2)));
        OrmandLog::log(4, " <V> cengVoltageCornerMax %d\n", i(word(c, 3)));
        OrmandLog::log(4, " <V> cengPerfMode %d\n", i(word(c, 4)));
        legacyCeng = true;
        break;
      }
      case Option::DCVS_V3_EXP: {
        if (legacyDcvs) {
          OrmandLog::log(1, " <E> DCVS_V3_EXP cannot be combined with legacy DCVS_V3 in the same SetPowerConfig call\n");
          return kInvalid;
        }
        if (!caps.expandedCorners) {
          OrmandLog::log(1, " <E> Expanded voltage corners are not supported on arch %u; use DCVS_V3 with legacy corners\n",
                         caps.arch);
          return kNotOnArch;
        }
        OrmandLog::log(4, " <V> set power settings DCVS_V3_EXP for context id %d:\n", i(word(c, 1)));
        if (word(c, 1) != id) {
          OrmandLog::log(1, " <E> powerConfigId mismatch: expected %d, got %d\n", i(id), i(word(c, 1)));
          return kInvalid;
        }
        // Corners are checked only when their group's flag is set. With word 11 at 0, a leftover
        // 0xA0 in word 12 is ignored; with word 11 at 1 the same value refuses the config.
        const bool busBad = word(c, 7) != 0 && (!expCorner(word(c, 8)) || !expCorner(word(c, 9)) || !expCorner(word(c, 10)));
        const bool coreBad =
            word(c, 11) != 0 && (!expCorner(word(c, 12)) || !expCorner(word(c, 13)) || !expCorner(word(c, 14)));
        if (busBad || coreBad) {
          OrmandLog::log(1,
                         " <E> DCVS_V3_EXP contains legacy corner value (0x01-0xFF); use ExpVoltageCorner_t values "
                         "(>= 0x100) or DISABLE (0)\n");
          return kInvalid;
        }
        // Word 15 is the core mode and word 16 the bus mode, and both are checked whatever the
        // group flags say.
        if (perfModeTooHigh(word(c, 15)) || perfModeTooHigh(word(c, 16))) {
          OrmandLog::log(1, " <E> DCVS_V3_EXP perfMode value exceeds CLK_PERF_MAX (0xFF): core=%d bus=%d\n",
                         i(word(c, 15)), i(word(c, 16)));
          return kInvalid;
        }
        PowerConfigRecord r = recordOf(c.option);
        // Same slot shift as the legacy form, but the words mean different things, so a cached
        // record can only be read knowing which kind it is.
        for (size_t n = 1; n <= 16; ++n) r[n + 1] = word(c, n);
        records.push_back(r);
        pending.at(Kind::DcvsV3Exp) = r;
        pending.at(Kind::DcvsV3).reset();
        if (word(c, 11) == 1) coreParams = true;
        expandedDcvs = true;
        break;
      }
      case Option::CENG_EXP: {
        if (legacyCeng) {
          OrmandLog::log(1, " <E> CENG_EXP cannot be combined with legacy CENG in the same SetPowerConfig call\n");
          return kInvalid;
        }
        if (!caps.ceng) {
          OrmandLog::log(1, " <E> CENG is not supported in current architecture: %d\n", i(caps.arch));
          return kNotOnArch;
        }
        // Separate from the test above so that the log can point to plain CENG on architectures
        // that support only that form.
        if (!caps.expandedCeng) {
          OrmandLog::log(1, " <E> Expanded voltage corners are not supported on arch %u; use CENG with legacy corners\n",
                         caps.arch);
          return kNotOnArch;
        }
        OrmandLog::log(4, " <V> set power settings CENG_EXP for context id %d:\n", i(id));
        if (!pending.hasDcvs()) {
          OrmandLog::log(1,
                         " <E> No dcvsV3 / dcvsV3Exp params set for powerConfigId:%d, please pass dcvs params first "
                         "before CENG_EXP config\n",
                         i(id));
          return kInvalid;
        }
        // Here the corners are words 1 to 3, one lower than in TOLM_V2, and no flag switches the
        // check off.
        if (!expCorner(word(c, 1)) || !expCorner(word(c, 2)) || !expCorner(word(c, 3))) {
          OrmandLog::log(1,
                         " <E> CENG_EXP contains legacy corner value (0x01-0xFF); use ExpVoltageCorner_t values (>= "
                         "0x100) or DISABLE (0)\n");
          return kInvalid;
        }
        if (perfModeTooHigh(word(c, 4))) {
          OrmandLog::log(1, " <E> CENG_EXP perfMode value exceeds CLK_PERF_MAX (0xFF): %d\n", i(word(c, 4)));
          return kInvalid;
        }
        PowerConfigRecord r = recordOf(c.option);
        r[2] = id;
        // Same slot order as the legacy form, target before minimum.
        r[3] = word(c, 2);
        r[4] = word(c, 1);
        r[5] = word(c, 3);
        r[6] = word(c, 4);
        records.push_back(r);
        pending.at(Kind::CengExp) = r;
        pending.at(Kind::Ceng).reset();
        expandedCeng = true;
        break;
      }
      default:
        OrmandLog::log(1, " <E> Unsupported perf infra power config option\n");
        return kUnsupportedOption;
    }
  }
  // Reached with no records when the list held only RPC or adaptive polling entries. Every change
  // to pending comes with a record, so there is nothing to commit either.
  if (records.empty()) return 0;
  // Core parameters without any TOLM_V2 setting for the id get a default TOLM_V2 record, added
  // last. It is not put into pending, so a later call with core parameters adds it again until an
  // explicit TOLM_V2 config has been accepted.
  if (coreParams && caps.tolmV2 && !pending.has(Kind::TolmV2)) {
    PowerConfigRecord r = recordOf(static_cast<uint32_t>(Option::TOLM_V2));
    r[2] = id;
    // Slot 3 is where an explicit config's word 1 goes; the corner and mode slots stay zero.
    r[3] = 1;
    records.push_back(r);
  }
  PexilDeviceKey failedKey = kNoKey;
  // All records travel together, in list order. On failure pending is dropped, so the caches still
  // describe the last accepted vote.
  if (uint64_t status = b.router->setPowerConfig(key, records, &failedKey)) {
    OrmandLog::log(1, " <E> Failed to set power settings\n");
    lock.unlock();
    return ssrHandler(b, status, &failedKey);
  }
  pending.commit(state, id);
  return 0;
}

// The whole list is checked before anything is sent, so one unsupported option refuses the call
// without a partial change. No power config id is involved; the router gets a key built from the
// two ids.
uint64_t PerfApi::setMemoryConfig(Bundle b, uint32_t deviceId, uint32_t coreId,
                                  const ZeltoPexilMemoryConfig* const* configs) {
  if (!perfApiSupported(b)) return kNotSupported;
  // No power state is read here; the mutex keeps memory settings from running alongside a power
  // vote.
  StateLock lock(b.powerConfigState->mutex);
  if (!configs) {
    OrmandLog::log(1, " <E> Invalid memory setting config\n");
    return kInvalid;
  }
  std::vector<PowerConfig::MemoryRecord> records;
  for (const ZeltoPexilMemoryConfig* const* entry = configs; *entry; ++entry) {
    if ((*entry)->option != 1) {
      OrmandLog::log(1, " <E> Unsupported perf infra memory config option\n");
      return kUnsupportedOption;
    }
    OrmandLog::log(4, " <V> set memory settings memory grow size %d\n", i((*entry)->size));
    records.push_back({1, 0, (*entry)->size, 0});
  }
  // A list with only the terminator is a success and does not reach the router.
  if (records.empty()) return 0;
  PexilDeviceKey failedKey = kNoKey;
  if (uint64_t status = b.router->setMemoryConfig(PexilDeviceKey{deviceId, coreId, 0}, records, &failedKey)) {
    OrmandLog::log(1, " <E> Failed to set memory settings\n");
    lock.unlock();
    return ssrHandler(b, status, &failedKey);
  }
  return 0;
}

uint64_t perfInfrastructureCreatePowerConfigId(const Bundle* bundle, uint32_t deviceId, uint32_t coreId,
                                               uint32_t* idOut) {
  Bundle b;
  if (!providerBundle(bundle, kCreateName, b)) return kNotInitialized;
  // The device handle is looked up before the guard exists, so its warning is still logged with
  // the settings in effect before the chosen log handle is applied.
  OperationGuard<HandleType::Device> guard(b.loggerSetupTask, deviceHandleOrDefault(b, deviceId, coreId));
  // A non-zero status means the log handle could not be applied; the operation is then not started
  // and no "done" line follows.
  if (uint64_t status = guard.status()) return status;
  OrmandLog::log(3, " <I> %s started for deviceId: %d, coreId: %d\n\n", kCreateName, i(deviceId), i(coreId));
  return finish(PerfApi::createPowerConfigId(b, deviceId, coreId, idOut), kCreateName,
                " <E> Failed to create powerConfigId with error 0x%x\n");
}

uint64_t perfInfrastructureDestroyPowerConfigId(const Bundle* bundle, uint32_t id) {
  Bundle b;
  if (!providerBundle(bundle, kDestroyName, b)) return kNotInitialized;
  // The id itself serves as the guard's handle, so no device lookup is needed.
  OperationGuard<HandleType::PowerConfig> guard(b.loggerSetupTask, id);
  if (uint64_t status = guard.status()) return status;
  OrmandLog::log(3, " <I> %s started for powerConfigId: %d\n\n", kDestroyName, i(id));
  // false marks a direct call, so a router failure is passed on to the restart handler.
  return finish(PerfApi::destroyPowerConfigId(b, id, false), kDestroyName,
                " <E> Failed to destroy powerConfigId with error 0x%x\n");
}

uint64_t perfInfrastructureSetPowerConfig(const Bundle* bundle, uint32_t id, const ZeltoPexilPowerConfig* const* configs) {
  Bundle b;
  if (!providerBundle(bundle, kSetPowerName, b)) return kNotInitialized;
  // The guard stays alive until the return, so its post task runs after the result has been
  // logged.
  OperationGuard<HandleType::PowerConfig> guard(b.loggerSetupTask, id);
  if (uint64_t status = guard.status()) return status;
  OrmandLog::log(3, " <I> %s started for powerConfigId: %d\n\n", kSetPowerName, i(id));
  return finish(PerfApi::setPowerConfig(b, id, configs), kSetPowerName,
                " <E> Failed to set powerConfig with error 0x%x\n");
}

uint64_t perfInfrastructureSetMemoryConfig(const Bundle* bundle, uint32_t deviceId, uint32_t coreId,
                                           const ZeltoPexilMemoryConfig* const* configs) {
  Bundle b;
  if (!providerBundle(bundle, kSetMemoryName, b)) return kNotInitialized;
  // Like creation, this call names a device and not an id, so the guard uses the device's handle.
  OperationGuard<HandleType::Device> guard(b.loggerSetupTask, deviceHandleOrDefault(b, deviceId, coreId));
  if (uint64_t status = guard.status()) return status;
  OrmandLog::log(3, " <I> %s started for deviceId: %d, coreId: %d\n", kSetMemoryName, i(deviceId), i(coreId));
  return finish(PerfApi::setMemoryConfig(b, deviceId, coreId, configs), kSetMemoryName,
                " <E> Failed to set memory config with error 0x%x\n");
}

// Binds an id to a device without creating it, for callers that already have both. It runs without
// an operation guard, so it logs with whatever settings are active.
uint64_t powerDeviceInstanceSet(const Bundle* bundle, uint32_t id, const PexilDeviceKey* key, uint32_t coreType) {
  Bundle b;
  if (!providerBundle(bundle, kInstanceName, b)) return kNotInitialized;
  OrmandLog::log(3, " <I> %s started for powerConfigId: %d, deviceId: %d, coreId: %d\n", kInstanceName, i(id),
                 key ? i(key->deviceId) : 0, key ? i(key->coreId) : 0);
  uint64_t status;
  if (!key) {
    OrmandLog::log(1, " <E> Invalid dev config pointer\n");
    status = kInvalid;
  } else {
    status = PerfApi::setPowerDeviceInstance(b, id, *key, coreType);
  }
  return finish(status, kInstanceName, " <E> Failed to set power device instance with error 0x%x\n");
}

}  // namespace zelto::pexil

namespace {

// Fetched on each call and never kept, so a call made before the provider is initialised gets a
// null bundle, which the wrappers turn into status 1100.
const zelto::pexil::Bundle* providerBundle() {
  return zelto::pexil::PexilSingletonProviderInternal::getInstance()->getBundle();
}

}  // namespace

uint64_t pexilPerfInfrastructureCreatePowerConfigId(uint32_t deviceId, uint32_t coreId, uint32_t* powerConfigId) {
  return zelto::pexil::perfInfrastructureCreatePowerConfigId(providerBundle(), deviceId, coreId, powerConfigId);
}

uint64_t pexilPerfInfrastructureDestroyPowerConfigId(uint32_t powerConfigId) {
  return zelto::pexil::perfInfrastructureDestroyPowerConfigId(providerBundle(), powerConfigId);
}

uint64_t pexilPerfInfrastructureSetPowerConfig(uint32_t powerConfigId, const ZeltoPexilPowerConfig* const* configs) {
  return zelto::pexil::perfInfrastructureSetPowerConfig(providerBundle(), powerConfigId, configs);
}

uint64_t pexilPerfInfrastructureSetMemoryConfig(uint32_t deviceId, uint32_t coreId,
                                                const ZeltoPexilMemoryConfig* const* configs) {
  return zelto::pexil::perfInfrastructureSetMemoryConfig(providerBundle(), deviceId, coreId, configs);
}

// Fills the caller's table without looking at the provider, so it can be obtained before
// initialisation; the entries then return 1100 when called.
uint64_t zeltoPexilPerfInfrastructureGet(ZeltoPexilPerfInfrastructure* table) {
  OrmandLog::log(3, " <I> %s started.\n", zelto::pexil::kGetName);
  if (!table) {
    OrmandLog::log(1, " <E> Invalid perf infrastructure pointer\n");
    return zelto::pexil::kInvalid;
  }
  table->createPowerConfigId = &pexilPerfInfrastructureCreatePowerConfigId;
  table->destroyPowerConfigId = &pexilPerfInfrastructureDestroyPowerConfigId;
  table->setPowerConfig = &pexilPerfInfrastructureSetPowerConfig;
  table->setMemoryConfig = &pexilPerfInfrastructureSetMemoryConfig;
  OrmandLog::log(3, " <I> %s done. status 0x%x\n", zelto::pexil::kGetName, 0u);
  return 0;
}

// Not part of the table above; the router gets it through the hooks below.
uint64_t setPexilPowerDeviceInstance(uint32_t powerConfigId, const zelto::PexilDeviceKey* deviceKey,
                                     uint32_t coreType) {
  return zelto::pexil::powerDeviceInstanceSet(providerBundle(), powerConfigId, deviceKey, coreType);
}

namespace {
// The router's calls into this interface.
const bool kRouterHooked = [] {
  zelto::pexil::perfInterfaceHooks() = {&zeltoPexilPerfInfrastructureGet, &setPexilPowerDeviceInstance};
  return true;
}();
}  // namespace
