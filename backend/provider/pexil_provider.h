#pragma once
// Provider initialization and teardown: once per process, under the provider
// mutex, the first message creates the router, checks the registries, creates
// the logger setup task, builds the Bundle, opens the default graph
// environment and starts the core.
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "backend/objects/mem_registry.h"
#include "backend/objects/pexil_device_key.h"
#include "backend/transport/dsp_sync.h"

class RouterOrmand;

namespace zelto::pexil {

class PexilSingletonProviderInternal;

using FinalCleanupFn = std::function<void()>;

class PexilProvider {
 public:
  // 0 when initialized (now or before), 4000 for every failure.
  static uint64_t initialize(const FinalCleanupFn& fn);
  static uint64_t initialize(PexilSingletonProviderInternal& provider, const FinalCleanupFn& fn);
  // Always 0.
  static uint64_t terminate(PexilSingletonProviderInternal& provider);
  // Stores a new router in `out`; a constructor's exception passes.
  static void createDefaultRouter(std::unique_ptr<RouterOrmand>& out);
};

// The restart callback the router is given; 1000 while no Bundle exists.
uint64_t ssrCallback(uint64_t error, const PexilDeviceKey* key);

// The two process-wide registries outside the provider.
struct MmapRegistry {
  MmapRegistry() { map.max_load_factor(1.0f); }
  ~MmapRegistry() { mutex.destroy(); }
  std::unordered_map<uint64_t, uint64_t> map;
  DspMutex mutex;
};
MemRegistry& memRegistry();
MmapRegistry& mmapRegistry();

}  // namespace zelto::pexil
