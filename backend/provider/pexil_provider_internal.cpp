#include "backend/provider/pexil_provider_internal.h"

#include <atomic>
#include <exception>
#include <initializer_list>

#include "backend/objects/dsp_lock.h"
#include "backend/provider/pexil_provider.h"
#include "engine/os/sync_atomic.h"

namespace zelto::pexil {

namespace {
std::atomic<uint32_t> g_constructions{0};
}

ProcessFlags& processFlags() {
  static ProcessFlags flags;
  return flags;
}

// The guard of a function-local static orders its construction before every
// return (an acquire load of the guard byte, a futex for those that wait), which
// the valgrind race checkers do not see: the constructing thread marks the end
// of construction and every caller takes the mark (nothing outside that build).
namespace {
char g_constructedMark;
}

PexilSingletonProviderInternal* PexilSingletonProviderInternal::getInstance() {
  struct Marked {
    PexilSingletonProviderInternal instance;
    Marked() { NN_HAPPENS_BEFORE(&g_constructedMark); }
  };
  static Marked made;
  NN_HAPPENS_AFTER(&g_constructedMark);
  static const bool counted = (g_constructions.fetch_add(1), true);
  (void)counted;
  return &made.instance;
}

std::unique_ptr<PexilSingletonProviderInternal> PexilSingletonProviderInternal::createDetached() {
  return std::unique_ptr<PexilSingletonProviderInternal>(new PexilSingletonProviderInternal());
}

uint32_t PexilSingletonProviderInternal::constructions() { return g_constructions.load(); }

// Members are built in declaration order; each mutex reports its own failure,
// and provider initialization checks the three registry mutexes.
PexilSingletonProviderInternal::PexilSingletonProviderInternal() {
  for (DspMutex* m : {&providerMutex, &backgroundWorker.mutex, &deviceRegistry.registryMutex(), &deviceConfigRegistry.mutex,
                      &contextRegistry.registryMutex(), &graphRegistry.registryMutex(), &opPackageState.mutex(),
                      &graphIdTables.hashMutex, &graphIdTables.orderedMutex, &graphIdTables.graphRegistryIdsMutex,
                      &opPackageTables.mutex, &powerConfigState.mutex, &powerConfigIdRegistry.mutex,
                      &contextSignalMap.mutex, &ssrMutex, &threadTables.mutex, &keyedTable.mutex})
    m->isValid();
  ssrCondVar.init();
}

// Termination undoes initialization first; the members then go in reverse order.
PexilSingletonProviderInternal::~PexilSingletonProviderInternal() {
  try {
    PexilProvider::terminate(*this);
    DspLock lock(providerMutex);
    rsmRegistry.reset();
    loggerSetupTask.reset();
    delete takeBundle();
    router.reset();
  } catch (...) {
    std::terminate();
  }
  ssrCondVar.destroy();
  ssrMutex.destroy();
}

// The release store and acquire load order the Bundle's contents; the valgrind
// build tells the race checkers so.
Bundle* PexilSingletonProviderInternal::getBundle() const {
  Bundle* b = bundle.load(std::memory_order_acquire);
  if (b) NN_HAPPENS_AFTER(&bundle);
  return b;
}

void PexilSingletonProviderInternal::publishBundle(Bundle* b) {
  NN_HAPPENS_BEFORE(&bundle);
  bundle.store(b, std::memory_order_release);
}

Bundle* PexilSingletonProviderInternal::takeBundle() { return bundle.exchange(nullptr, std::memory_order_acq_rel); }

std::unique_ptr<Bundle> PexilSingletonProviderInternal::makeBundle() {
  auto b = std::make_unique<Bundle>();
  b->router = router.get();
  b->loggerSetupTask = loggerSetupTask.get();
  b->backgroundWorker = &backgroundWorker;
  b->deviceRegistry = &deviceRegistry;
  b->deviceConfigRegistry = &deviceConfigRegistry;
  b->contextRegistry = &contextRegistry;
  b->graphRegistry = &graphRegistry;
  b->opPackageState = &opPackageState;
  b->supportedFeatures = &supportedFeatures;
  b->graphEnvRegistry = &graphEnvRegistry;
  b->tensorCounter = &tensorCounter;
  b->processFlagFirst = &processFlags().first;
  b->processFlagSecond = &processFlags().second;
  b->orderedIds = &graphIdTables.ordered;
  b->graphRegistryIds = &graphIdTables.graphRegistryIds;
  b->graphIdFlagA = &graphIdTables.flagA;
  b->graphIdFlagB = &graphIdTables.flagB;
  b->opPackageTables = &opPackageTables;
  b->ownedGraphs = &ownedGraphs;
  b->powerConfigState = &powerConfigState;
  b->powerConfigIdRegistry = &powerConfigIdRegistry;
  b->signalRegistry = &signalRegistry;
  b->contextSignalMap = &contextSignalMap;
  b->isExitCalled = &isExitCalled;
  b->exitFlag = &exitFlag;
  b->ssrInProgress = &ssrInProgress;
  b->ssrMutex = &ssrMutex;
  b->ssrCondVar = &ssrCondVar;
  b->FinalCleanupFn = &FinalCleanupFn;
  b->threadTables = &threadTables;
  b->keyedTable = &keyedTable;
  b->rsmRegistry = &rsmRegistry;
  return b;
}

}  // namespace zelto::pexil
