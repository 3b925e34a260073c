#pragma once
// The context, graph and device registries: a handle registry each, with a
// registry mutex that callers hold across compound operations. The registry
// mutex is always taken before the handle registry's own.
#include <cstdint>
#include <set>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "backend/objects/handle_registry.h"
#include "backend/objects/pexil_context.h"
#include "backend/objects/pexil_device.h"
#include "backend/objects/pexil_graph.h"

namespace zelto::pexil {

template <typename T>
struct CreatedObject {
  T* object;
  bool created;
  uint32_t handle;
};

class ContextRegistry : public HandleRegistry<object::PexilContext> {
 public:
  ~ContextRegistry() { m_registryMutex.destroy(); }
  CreatedObject<object::PexilContext> createContext(uint32_t& handleOut);
  uint64_t deleteContext(uint32_t handle);
  DspMutex& registryMutex() { return m_registryMutex; }

 private:
  DspMutex m_registryMutex;
};

class PexilGraphRegistry : public HandleRegistry<object::PexilGraph> {
 public:
  ~PexilGraphRegistry() { m_registryMutex.destroy(); }
  CreatedObject<object::PexilGraph> createGraph(std::string_view name, uint32_t first, uint32_t second);
  // The name need not be terminated; it is compared (and printed) by its length.
  uint64_t isGraphNameDuplicate(const std::set<uint32_t>& handles, const char* name, size_t length);
  uint64_t deleteGraph(uint32_t handle);
  uint64_t collectReadyGraphIds(const std::set<uint32_t>& handles, std::vector<uint64_t>& out);
  DspMutex& registryMutex() { return m_registryMutex; }

 private:
  DspMutex m_registryMutex;
};

class DeviceRegistry : public HandleRegistry<object::PexilDevice> {
 public:
  ~DeviceRegistry() { m_registryMutex.destroy(); }
  CreatedObject<object::PexilDevice> createDevice(uint32_t& handleOut);
  uint64_t deleteDevice(uint32_t handle);
  uint64_t addContextToDevice(uint32_t device, uint32_t context);
  uint64_t removeContextFromDevice(uint32_t device, uint32_t context);
  void collectDeviceKeys(const std::unordered_set<uint32_t>& devices, std::vector<PexilDeviceKey>& out);
  DspMutex& registryMutex() { return m_registryMutex; }

 private:
  DspMutex m_registryMutex;
};

}  // namespace zelto::pexil
