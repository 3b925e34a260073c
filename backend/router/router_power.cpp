// The router's power members: each forwards to the perf-message builders and
// names its own failure; the builder's code is returned unchanged.
#include "backend/provider/perf_settings.h"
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
