#include "backend/provider/pexil_provider.h"

#include <cstring>

#include "backend/objects/dsp_lock.h"
#include "backend/provider/flat_rows.h"
#include "backend/objects/perf_settings.h"
#include "backend/provider/logger_setup_task.h"
#include "backend/provider/pexil_provider_internal.h"
#include "backend/provider/ssr_handler.h"
#include "backend/objects/soc_model_setup.h"
#include "backend/router/graph_env_ops.h"
#include "backend/router/router.h"
#include "backend/transport/message_dispatch.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

namespace {

constexpr uint64_t kInitFailed = 4000;

// The dispatcher's start of every message: initialize, then test the Bundle.
void* startProvider() {
  PexilProvider::initialize(FinalCleanupFn{});
  return PexilSingletonProviderInternal::getInstance()->getBundle();
}

// Built while the library loads.
const bool g_registriesBuilt = [] {
  memRegistry();
  mmapRegistry();
  setProviderStart(&startProvider);
  installFlatRows();
  installPerfRows();
  return true;
}();

}  // namespace

MemRegistry& memRegistry() {
  static MemRegistry registry;
  return registry;
}

MmapRegistry& mmapRegistry() {
  static MmapRegistry registry;
  return registry;
}

uint64_t ssrCallback(uint64_t error, const PexilDeviceKey* key) {
  Bundle* bundle = PexilSingletonProviderInternal::getInstance()->getBundle();
  if (!bundle) {
    OrmandLog::log(1, " <E> Unable to get the bundleref from singletonProvider\n");
    return 1000;
  }
  Bundle copy;
  std::memcpy(&copy, bundle, sizeof copy);
  return ssrHandler(copy, error, key);
}

void PexilProvider::createDefaultRouter(std::unique_ptr<RouterOrmand>& out) { out = std::make_unique<RouterOrmand>(); }

uint64_t PexilProvider::initialize(const FinalCleanupFn& fn) {
  return initialize(*PexilSingletonProviderInternal::getInstance(), fn);
}

uint64_t PexilProvider::initialize(PexilSingletonProviderInternal& p, const FinalCleanupFn& fn) {
  DspLock lock(p.providerMutex);
  if (p.getBundle()) {
    if (fn) {
      OrmandLog::log(4, " <V> Pexil: setting FinalCleanupFn fnPtr\n");
      p.FinalCleanupFn = fn;
    }
    return 0;
  }
  OrmandLog::log(2, " <W> Initializing PexilProvider\n");
  if (!p.router) {
    OrmandLog::log(4, " <V> Creating default router\n");
    createDefaultRouter(p.router);
    if (!p.router) {
      OrmandLog::log(1, " <E> No router set on provider\n");
      return kInitFailed;
    }
  }
  RouterOrmand& router = *p.router;
  OrmandLog::log(4, " <V> Pexil: Initializing the router\n");
  zelto::pexil::Router& base = router;
  if (base.setSsrHandler(&ssrCallback) != 0 || base.initHook() != 0 || base.initPlatformInfo() != 0) {
    OrmandLog::log(1, " <E> Failed to init router\n");
    return kInitFailed;
  }
  OrmandLog::log(4, " <V> Pexil: Initializing the graph registry\n");
  if (p.graphRegistry.registryMutex().isValid() != 0) {
    OrmandLog::log(1, " <E> Failed to initialize graph registry mutex\n");
    return kInitFailed;
  }
  OrmandLog::log(4, " <V> Pexil: Initializing the context registry\n");
  if (p.contextRegistry.registryMutex().isValid() != 0) {
    OrmandLog::log(1, " <E> Failed to initialize context registry mutex\n");
    return kInitFailed;
  }
  OrmandLog::log(4, " <V> Pexil: Initializing the device registry\n");
  if (p.deviceRegistry.registryMutex().isValid() != 0) {
    OrmandLog::log(1, " <E> Failed to initialize device registry mutex\n");
    return kInitFailed;
  }
  OrmandLog::log(4, " <V> Pexil: Initializing the tensor counter\n");
  p.tensorCounter = 1;
  OrmandLog::log(4, " <V> Pexil: setting isExitCalled to false\n");
  p.isExitCalled = false;
  OrmandLog::log(4, " <V> Pexil: setting ssrInProgress to false\n");
  p.ssrInProgress = false;
  if (fn) {
    OrmandLog::log(4, " <V> Pexil: setting FinalCleanupFn fnPtr\n");
    p.FinalCleanupFn = fn;
  } else {
    OrmandLog::log(4, " <V> Pexil: FinalCleanupFn fnPtr is nullptr\n");
  }
  OrmandLog::log(4, " <V> Pexil: initializing mem registry\n");
  memRegistry();
  OrmandLog::log(4, " <V> Pexil: initializing mmap registry\n");
  mmapRegistry();
  OrmandLog::log(4, " <V> Pexil: Initializing the logger lifecycle manager\n");
  if (!p.loggerSetupTask)
    p.loggerSetupTask = std::make_unique<LoggerSetupTask>(router, p.backgroundWorker, p.contextRegistry,
                                                          p.deviceConfigRegistry, p.deviceRegistry, p.graphRegistry,
                                                          p.graphEnvRegistry, p.powerConfigState, p.signalRegistry);
  if (p.loggerSetupTask->init() != 0) {
    OrmandLog::log(1, " <E> Failed to initialize log lifecycle manager\n");
    return kInitFailed;
  }
  OrmandLog::log(4, " <V> Pexil: creating RSM registry\n");
  p.rsmRegistry = createRsmRegistry();
  OrmandLog::log(4, " <V> Pexil: libcompressched RSM API not available on this platform\n");
  OrmandLog::log(4, " <V> Pexil: constructing bundle\n");
  p.publishBundle(p.makeBundle().release());
  // From here the provider counts as initialized, also when a later step fails.
  if (openDefaultGraphEnv(router, p.graphEnvRegistry) != 0) {
    OrmandLog::log(1, " <E> Failed to initialize default graph environment.\n");
    return kInitFailed;
  }
  if (router.startup(p.supportedFeatures.byCoreType) != 0) {
    OrmandLog::log(1, " <E> Failed to init support Pexil features\n");
    return kInitFailed;
  }
  OrmandLog::log(4, " <V> Pexil: initializing op package maps\n");
  router.clearOpPackageMaps();
  OrmandLog::log(4, " <V> Pexil: initialization completed successfully\n");
  return 0;
}

uint64_t PexilProvider::terminate(PexilSingletonProviderInternal& p) {
  DspLock lock(p.providerMutex);
  if (!p.getBundle()) return 0;
  OrmandLog::log(4, " <V> Cleaning up PexilProvider\n");
  if (p.router) {
    if (p.router->cleanupAsyncThreads() != 0) OrmandLog::log(2, " <W> Async thread cleanup failed\n");
    if (p.router->noOpSuccess() != 0) OrmandLog::log(2, " <W> Scheduler cleanup failed\n");
  }
  if (p.FinalCleanupFn) {
    p.FinalCleanupFn();
  } else if (p.router) {
    closeDefaultGraphEnv(*p.router, p.graphEnvRegistry);
    p.router->tryUnLoadPrepare();
  }
  p.rsmRegistry.reset();
  p.loggerSetupTask.reset();
  delete p.takeBundle();
  p.router.reset();
  return 0;
}

}  // namespace zelto::pexil
