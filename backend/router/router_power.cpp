// The router's power members: each forwards to the perf-message builders and
// names its own failure; the builder's code is returned unchanged.
#include <memory>
#include <string>

#include "backend/objects/dsp_lock.h"
#include "backend/objects/pexil_graph.h"
#include "backend/objects/perf_settings.h"
#include "backend/router/router.h"
#include "engine/os/ormand_log.h"

using zelto::PexilDeviceKey;
using zelto::pexil::PowerConfig;

namespace {

PowerConfig::DeviceKeyPair pairOf(const PexilDeviceKey& key) { return {key.deviceId, key.coreId}; }

uint64_t logged(uint64_t status, const char* line) {
  if (status != 0) OrmandLog::log(1, line);
  return status;
}

}  // namespace

uint64_t RouterOrmand::destroyPowerConfigId(const PexilDeviceKey& client, uint32_t id) {
  return logged(PowerConfig::destroyPowerConfigId(pairOf(client), id), " <E> Failed to destroy powerConfigId\n");
}

uint64_t RouterOrmand::setRpcPollingTime(const PexilDeviceKey& client, uint32_t time, PexilDeviceKey* failedKey) {
  return logged(PowerConfig::setRpcPollingTime(pairOf(client), time, failedKey),
                " <E> Failed to set RPC polling time\n");
}

uint64_t RouterOrmand::setRpcControlLatency(const PexilDeviceKey& client, uint32_t latency,
                                            PexilDeviceKey* failedKey) {
  return logged(PowerConfig::setRpcControlLatency(pairOf(client), latency, failedKey),
                " <E> Failed to set RPC control latency\n");
}

uint64_t RouterOrmand::setPowerConfig(const PexilDeviceKey& client, const std::vector<std::array<uint32_t, 18>>& records,
                                      PexilDeviceKey* failedKey) {
  return logged(PowerConfig::setPowerConfig(pairOf(client), records, failedKey), " <E> Failed to set power config\n");
}

uint64_t RouterOrmand::setMemoryConfig(const PexilDeviceKey& client, const std::vector<std::array<uint32_t, 4>>& records,
                                       PexilDeviceKey* failedKey) {
  return logged(PowerConfig::setMemoryConfig(pairOf(client), records, failedKey),
                " <E> Failed to set memory config\n");
}

// ---- power configuration of a device, the perf-infrastructure slot, perf items ----

int gpe_set_perf_item(uint64_t env, void* graph, uint32_t item) __attribute__((weak));
int gpe_get_perf_item(uint64_t env, void* graph, uint64_t* value) __attribute__((weak));

namespace {

constexpr uint64_t kNotSupported = 1000;
constexpr uint64_t kInvalidArgument = 1004;
constexpr uint64_t kPerfItemRefused = 1100;
constexpr uint64_t kConfigRefused = 14001;
constexpr uint64_t kPerfInfrastructureFailed = 0x7fffffff;
constexpr size_t kArchSetting = 6;
constexpr size_t kSecondDeviceSetting = 10;
constexpr unsigned long kDefaultPowerConfigArch = 68;

OrmandNNGraph* coreOf(const zelto::pexil::object::PexilGraph& g) {
  return reinterpret_cast<OrmandNNGraph*>(uintptr_t{g.coreHandle()});
}

uint64_t refuse(const char* line) {
  OrmandLog::log(1, line);
  return kNotSupported;
}

}  // namespace

zelto::pexil::PerfInterfaceHooks& zelto::pexil::perfInterfaceHooks() {
  static PerfInterfaceHooks hooks;
  return hooks;
}

uint64_t RouterOrmand::registerDefaultPowerConfig(const std::set<uint32_t>& registeredIds,
                                                  const zelto::pexil::object::PexilDevice& device,
                                                  const PexilDeviceKey* binding) {
  if (device.settings().get<unsigned long>(kArchSetting) != kDefaultPowerConfigArch) return 0;
  if (!registeredIds.empty() && *registeredIds.begin() == 0) {
    OrmandLog::log(4, " <V> Power Config %u already registered\n", 0u);
    return 0;
  }
  if (auto set = zelto::pexil::perfInterfaceHooks().setPowerDeviceInstance)
    set(0, binding, zelto::pexil::object::getPexilDeviceCoreType(device));
  return 0;
}

uint64_t RouterOrmand::getDevicePerfInfrastructure(zelto::pexil::PerfInfrastructureOwner& owner,
                                                   zelto::pexil::DevicePerfInfrastructure** out) {
  zelto::DspLock lock(owner.mutex);
  if (!out) {
    OrmandLog::log(1, " <E> Invalid device infrastructure pointer\n");
    return kInvalidArgument;
  }
  if (!owner.slot) {
    auto record = std::make_unique<zelto::pexil::DevicePerfInfrastructure>();
    auto get = zelto::pexil::perfInterfaceHooks().getTable;
    if (!get || get(&record->table) != 0) {
      // An empty record would answer later calls with null operations: the next call asks again.
      OrmandLog::log(1, " <E> Failed to get perf infrastructure\n");
      return kPerfInfrastructureFailed;
    }
    owner.slot = std::move(record);
  }
  *out = owner.slot.get();
  return 0;
}

uint64_t RouterOrmand::getPerfItem(OrmandNNGraph* graph, uint64_t* value, uint64_t env) {
  if (!gpe_get_perf_item || gpe_get_perf_item(env, graph, value) != 0) return kPerfItemRefused;
  return 0;
}

uint64_t RouterOrmand::setPerfItem(OrmandNNGraph* graph, uint32_t item, uint64_t env) {
  if (!gpe_set_perf_item || gpe_set_perf_item(env, graph, item) != 0) return kPerfItemRefused;
  return 0;
}

uint64_t RouterOrmand::applyDeviceConfig(zelto::pexil::object::PexilDevice& device, const uint32_t* record) {
  if (!record) {
    OrmandLog::log(1, " <E> Invalid device config record\n");
    return kInvalidArgument;
  }
  device.settings().set<unsigned long>(kArchSetting, record[1], OVERRIDE);
  device.settings().set<unsigned long>(kSecondDeviceSetting, record[3], OVERRIDE);
  return 0;
}

uint64_t RouterOrmand::validateDeviceConfig(const uint32_t* option) {
  if (!option) {
    OrmandLog::log(1, " <E> Invalid device config record\n");
    return kConfigRefused;
  }
  switch (option[0]) {
    case 0:
      OrmandLog::log(2, " <W> Specified config SOC, ignoring on real target\n");
      return 0;
    case 1:
      OrmandLog::log(2, " <W> Specified config ARCH, ignoring on real target\n");
      return 0;
    case 2:
      OrmandLog::log(1,
                     " <E> Setting PD type for non rpc use case is not possible as PD creation cannot be controlled "
                     "in this mode.\n");
      return kConfigRefused;
    case 6:
      OrmandLog::log(1, " <E> UID is not supported in non rpc use case.\n");
      return kConfigRefused;
    default:
      OrmandLog::log(1, " <E> Unsupported config option %d\n", static_cast<int>(option[0]));
      return kConfigRefused;
  }
}

uint64_t RouterOrmand::setVtcmRequestTimeout(zelto::pexil::object::PexilGraph& graph, int32_t timeout, uint64_t env) {
  const std::string text = std::to_string(timeout);
  const int rc = ormand_nn_set_option(env, coreOf(graph), "vtcm_request_timeout", text.c_str());
  if (rc == 0) return 0;
  OrmandLog::log(1, " <%c> Graph %s failed to set graph option - vtcm_request_timeout to %d\n", 'E',
                 graph.name().c_str(), timeout);
  return static_cast<uint64_t>(static_cast<int64_t>(rc));
}

uint64_t RouterOrmand::triggerGraphAbort(zelto::pexil::object::PexilGraph& graph, uint64_t env) {
  ormand_nn_trigger_graph_abort(env, coreOf(graph));
  return 0;
}

uint64_t RouterOrmand::reserveBufferVa(uint64_t result[2]) {
  OrmandLog::log(1, " <E> VA Reservation of a buffer not supported\n");
  if (result) {
    result[0] = kNotSupported;
    result[1] = 1;
  }
  return kNotSupported;
}

uint64_t RouterOrmand::unreserveBufferVa() { return refuse(" <E> VA reservation not supported, hence cannot unreserve\n"); }
uint64_t RouterOrmand::shareSpillFillBuffer() { return refuse(" <E> Spill fill shared buffer not supported\n"); }
uint64_t RouterOrmand::shareVtcmBackupBuffer() { return refuse(" <E> Shared VTCM backup buffer not supported\n"); }
uint64_t RouterOrmand::shareVtcmContext() { return refuse(" <E> Shared VTCM context not supported\n"); }

uint64_t RouterOrmand::multicoreUnavailable() {
  OrmandLog::log(4, " <V> Multicore support is unavailable\n");
  return kNotSupported;
}

namespace {
constexpr const char* kNoDynamicPartitioning =
    " <E> Dynamic Partitioning is not supported in this build (ZELTO_PEXIL_ENABLE_DYNAMIC_PARTITIONING was OFF at "
    "compile time)\n";
}  // namespace

uint64_t RouterOrmand::dynamicPartitioningUnsupported() { return refuse(kNoDynamicPartitioning); }

bool RouterOrmand::dynamicPartitioningAvailable() {
  OrmandLog::log(1, kNoDynamicPartitioning);
  return false;
}
