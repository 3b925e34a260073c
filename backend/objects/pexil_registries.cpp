#include "backend/objects/pexil_registries.h"

#include <cstring>
#include <type_traits>

#include "backend/objects/dsp_lock.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

namespace {

// A new object of a registry made under its registry mutex.
template <class R>
auto createLocked(R& r, uint32_t& handleOut) {
  DspLock lock(r.registryMutex());
  const uint32_t h = r.add();
  handleOut = h;
  auto* o = h ? r.get(h) : nullptr;
  return CreatedObject<std::remove_pointer_t<decltype(o)>>{o, o != nullptr, h};
}

// Removes a registered object under the registry mutex; an unknown handle logs
// `missing` (its format takes the kind letter and the handle) and answers `status`.
template <class R>
uint64_t deleteLocked(R& r, uint32_t handle, const char* missing, uint64_t status) {
  DspLock lock(r.registryMutex());
  if (r.contains(handle)) {
    r.remove(handle);
    return 0;
  }
  OrmandLog::log(1, missing, 'E', static_cast<unsigned long long>(handle));
  return status;
}

}  // namespace

CreatedObject<object::PexilContext> ContextRegistry::createContext(uint32_t& handleOut) {
  return createLocked(*this, handleOut);
}

uint64_t ContextRegistry::deleteContext(uint32_t handle) {
  return deleteLocked(*this, handle, " <%c> Unable to delete non-existent context handle %llu\n", 5000);
}

CreatedObject<object::PexilGraph> PexilGraphRegistry::createGraph(std::string_view name, uint32_t first,
                                                                  uint32_t second) {
  DspLock lock(m_registryMutex);
  const uint32_t h = add(name, first, second);
  object::PexilGraph* g = h ? get(h) : nullptr;
  return {g, g != nullptr, h};
}

uint64_t PexilGraphRegistry::isGraphNameDuplicate(const std::set<uint32_t>& handles, const char* name,
                                                  size_t length) {
  const std::string_view wanted(name, name ? length : 0);
  for (uint32_t h : handles) {
    object::PexilGraph* g = get(h);
    if (!g || g->name() != wanted) continue;
    OrmandLog::log(1, " <%c> Graph name is a duplicate. Aborting creation of graph %.*s\n", 'E', int(wanted.size()),
                   wanted.data());
    return 6003;
  }
  return 0;
}

uint64_t PexilGraphRegistry::deleteGraph(uint32_t handle) {
  return deleteLocked(*this, handle, " <%c> Unable to delete non-existent graph handle %llu\n", 6000);
}

uint64_t PexilGraphRegistry::collectReadyGraphIds(const std::set<uint32_t>& handles, std::vector<uint64_t>& out) {
  DspLock lock(m_registryMutex);
  for (uint32_t h : handles) {
    object::PexilGraph* g = get(h);
    if (!g) {
      OrmandLog::log(1, " <%c> Graph %zu not found in the registry\n", 'E', size_t(h));
      return 6000;
    }
    if (g->isFromBinary() || g->isFinalized()) out.push_back(g->pexilId());
  }
  return 0;
}

CreatedObject<object::PexilDevice> DeviceRegistry::createDevice(uint32_t& handleOut) {
  return createLocked(*this, handleOut);
}

uint64_t DeviceRegistry::deleteDevice(uint32_t handle) {
  return deleteLocked(*this, handle, " <%c> Unable to delete non-existent device handle %llu\n", 1004);
}

uint64_t DeviceRegistry::addContextToDevice(uint32_t device, uint32_t context) {
  object::PexilDevice* d = get(device);
  if (!d) {
    OrmandLog::log(1, " <%c> Failed to find device %llu from registry\n", 'E', static_cast<unsigned long long>(device));
    return 14000;
  }
  d->addContext(context);
  return 0;
}

uint64_t DeviceRegistry::removeContextFromDevice(uint32_t device, uint32_t context) {
  object::PexilDevice* d = get(device);
  if (!d) {
    OrmandLog::log(1, " <%c> Failed to find device %llu from registry\n", 'E', static_cast<unsigned long long>(device));
    return 14000;
  }
  d->removeContext(context);
  return 0;
}

void DeviceRegistry::collectDeviceKeys(const std::unordered_set<uint32_t>& devices, std::vector<PexilDeviceKey>& out) {
  for (uint32_t h : devices) {
    object::PexilDevice* d = get(h);
    if (!d) {
      OrmandLog::log(2, " <W> Device %p not found in registry\n", reinterpret_cast<void*>(uintptr_t(h)));
      continue;
    }
    d->appendDeviceKeysTo(out);
  }
}

}  // namespace zelto::pexil
