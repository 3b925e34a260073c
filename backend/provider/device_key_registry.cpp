/*
 * Keeps, per device key, the backends opened on the device and the handles that use it, and
 * answers lookups in both directions. The registry's mutex is taken before its maps are touched in
 * each function here. Removal empties a key's backend set but leaves the key's entry in place.
 */
#include <algorithm>

#include "backend/objects/dsp_lock.h"
#include "backend/provider/pexil_provider_internal.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

namespace {
constexpr uint32_t kMultiCoreBit = 1u << 16;
}

uint32_t DeviceConfigRegistry::addBackend(HandleRegistry<object::PexilDevice>& devices, uint32_t device,
                                          uint32_t backend) {
  object::PexilDevice* d = devices.get(device);
  if (!d) {
    OrmandLog::log(1, " <E> Device %llu not found in registry - cannot add backend\n",
                   static_cast<unsigned long long>(device));
    return 14000;
  }
  // The keys are gathered before the lock, so the mutex covers only the map updates.
  std::vector<PexilDeviceKey> keys;
  d->appendDeviceKeysTo(keys);
  DspLock lock(mutex);
  for (const auto& k : keys) {
    auto& set = backendsByKey[k];
    set.max_load_factor(1.0f);
    set.insert(backend);
  }
  return 0;
}

// Scans all keys because nothing maps a backend back to its devices; an unknown backend changes
// nothing.
void DeviceConfigRegistry::removeBackend(uint32_t backend) {
  DspLock lock(mutex);
  for (auto& [key, set] : backendsByKey) set.erase(backend);
}

bool DeviceConfigRegistry::hasNoBackends(const PexilDeviceKey& key) {
  DspLock lock(mutex);
  return backendsByKey[key].empty();
}

void DeviceConfigRegistry::addHandle(uint32_t handle, const PexilDeviceKey& key) {
  DspLock lock(mutex);
  auto& list = handlesByKey[key];
  if (std::find(list.begin(), list.end(), handle) == list.end()) list.push_back(handle);
}

// Appends to singleCore and only ever sets isMultiCore to true, so the caller must clear both
// first.
void DeviceConfigRegistry::findKeysOfHandle(uint32_t handle, std::vector<PexilDeviceKey>& singleCore,
                                            bool& isMultiCore, PexilDeviceKey& multiCoreKey) {
  // Others change the maps meanwhile: walk them under the registry's mutex.
  DspLock lock(mutex);
  for (const auto& [key, list] : handlesByKey) {
    if (std::find(list.begin(), list.end(), handle) == list.end()) continue;
    if (key.coreId & kMultiCoreBit) {
      isMultiCore = true;
      multiCoreKey = key;
    } else {
      singleCore.push_back(key);
    }
  }
}

// The set merges keys found in both maps, so a core with its own handle and a group appears once.
void snapshotRegistryKeys(std::set<PexilDeviceKey, PexilDeviceKeyLess>& out, DeviceKeyRegistry& registry) {
  DspLock lock(registry.mutex);
  out.clear();
  for (const auto& [key, list] : registry.handlesByKey) out.insert(key);
  for (const auto& [keys, multicore] : registry.multicoreGroups) out.insert(keys.begin(), keys.end());
}

}  // namespace zelto::pexil
