/*
 * Checks the state of the process-wide provider right after construction, and the memory layout
 * that other code can rely on. All four tests take the same instance from getInstance and none of
 * them initializes it, so the zero, null and empty checks hold only while nothing else in the
 * process has done so. The layout tests compare addresses, not values: one reads a Bundle as a
 * plain array of pointers, the other walks the provider's members in order. Moving, adding or
 * removing a member therefore means changing the matching table here.
 */
#include "backend/provider/pexil_provider_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace pexil_provider_internal_test {
namespace {

using zelto::pexil::Bundle;
using zelto::pexil::PexilSingletonProviderInternal;

// Sixteen threads reaching the provider at once get one object, built once.
TEST(ProviderSingleton, ThreadsGetOneObject) {
  constexpr int kThreads = 16;
  // Sized before any thread starts, so each thread writes its own element and no lock is needed.
  std::vector<PexilSingletonProviderInternal*> seen(kThreads, nullptr);
  std::atomic<int> ready{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      // Each thread reports in and then yields until all sixteen have done so, which makes the
      // getInstance calls overlap as closely as possible.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      seen[t] = PexilSingletonProviderInternal::getInstance();
    });
  // The joins must come before the comparison: they make the threads' writes visible here.
  for (auto& th : ts) th.join();
  // Without this check the loop below would also pass if every thread had received null.
  ASSERT_NE(seen[0], nullptr);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  // Equal pointers alone would not rule out a second object that was built and then dropped, so
  // the number of constructions is checked as well.
  EXPECT_EQ(PexilSingletonProviderInternal::constructions(), 1u);
}

TEST(Provider, BuiltEmpty) {
  auto* p = PexilSingletonProviderInternal::getInstance();
  EXPECT_EQ(p->bundle, nullptr);
  EXPECT_EQ(p->router, nullptr);
  EXPECT_EQ(p->loggerSetupTask, nullptr);
  EXPECT_EQ(p->rsmRegistry, nullptr);
  EXPECT_FALSE(p->FinalCleanupFn);
  EXPECT_EQ(p->tensorCounter, 0u);
  EXPECT_FALSE(p->isExitCalled);
  EXPECT_FALSE(p->exitFlag);
  EXPECT_FALSE(p->ssrInProgress);
  // A new mutex is expected to answer 0 here, so the result must not be read as a true-means-valid
  // flag.
  for (auto* m : {&p->providerMutex, &p->deviceRegistry.registryMutex(), &p->contextRegistry.registryMutex(), &p->graphRegistry.registryMutex(),
                  &p->ssrMutex})
    EXPECT_EQ(m->isValid(), 0u);
  EXPECT_EQ(p->graphRegistry.size(), 0u);
  EXPECT_EQ(p->contextRegistry.size(), 0u);
  EXPECT_EQ(p->deviceRegistry.size(), 0u);
  EXPECT_EQ(p->descriptorRegistry.size(), 0u);
  // Slot 0 is the default and already counts one reference before any environment has been opened.
  EXPECT_EQ(p->graphEnvRegistry.defaultSlot(), 0u);
  EXPECT_EQ(p->graphEnvRegistry.slot(0).refCount.load(), 1u);
  // Not zeroed like most of the state: -1 and 0xFF are both all one bits.
  EXPECT_EQ(p->ownedGraphs.word, -1);
  for (uint8_t b : p->ownedGraphs.marks) EXPECT_EQ(b, 0xFF);
  // The counter starts at 1 and flagB at true, so zero-filling this member would break it.
  EXPECT_EQ(p->threadTables.counter, 1u);
  EXPECT_FALSE(p->threadTables.flagA);
  EXPECT_TRUE(p->threadTables.flagB);
  EXPECT_EQ(p->graphIdTables.flagA, 0u);
  EXPECT_EQ(p->graphIdTables.flagB, 0u);
  EXPECT_EQ(p->deviceConfigRegistry.flag, 0u);
}

TEST(Provider, BundleFieldsInOrder) {
  // 32 entries in 128 bytes makes 4 bytes per pointer, so this file compiles only for targets with
  // 32-bit pointers.
  static_assert(sizeof(Bundle) == 128);
  auto* p = PexilSingletonProviderInternal::getInstance();
  auto b = p->makeBundle();
  // Reading the Bundle as an array ties each entry to its position; swapping two fields of the
  // same type would otherwise go unnoticed.
  void* const* f = reinterpret_cast<void* const*>(b.get());
  auto& flags = zelto::pexil::processFlags();
  // The first two entries are the objects that the provider owns, both still null here, while the
  // others are addresses. Entries 11 and 12, counted from 0, point into the process flags and not
  // into the provider. The last one is the address of the owning member itself, not of what it
  // holds.
  const void* expected[32] = {
      p->router.get(),
      p->loggerSetupTask.get(),
      &p->backgroundWorker,
      &p->deviceRegistry,
      &p->deviceConfigRegistry,
      &p->contextRegistry,
      &p->graphRegistry,
      &p->opPackageState,
      &p->supportedFeatures,
      &p->graphEnvRegistry,
      &p->tensorCounter,
      &flags.first,
      &flags.second,
      &p->graphIdTables.ordered,
      &p->graphIdTables.graphRegistryIds,
      &p->graphIdTables.flagA,
      &p->graphIdTables.flagB,
      &p->opPackageTables,
      &p->ownedGraphs,
      &p->powerConfigState,
      &p->powerConfigIdRegistry,
      &p->signalRegistry,
      &p->contextSignalMap,
      &p->isExitCalled,
      &p->exitFlag,
      &p->ssrInProgress,
      &p->ssrMutex,
      &p->ssrCondVar,
      &p->FinalCleanupFn,
      &p->threadTables,
      &p->keyedTable,
      &p->rsmRegistry,
  };
  for (int i = 0; i < 32; ++i) EXPECT_EQ(f[i], expected[i]) << "field " << i;
}

// The members' addresses follow their declaration order.
TEST(Provider, MembersInDeclarationOrder) {
  auto* p = PexilSingletonProviderInternal::getInstance();
  // Casting to char pointers lets members of different types be compared. A registry's mutex lies
  // inside the registry, so it must come after the registry's start and before the next member.
  const char* order[] = {
      reinterpret_cast<const char*>(&p->providerMutex),      reinterpret_cast<const char*>(&p->router),
      reinterpret_cast<const char*>(&p->loggerSetupTask),    reinterpret_cast<const char*>(&p->backgroundWorker),
      reinterpret_cast<const char*>(&p->deviceRegistry),     reinterpret_cast<const char*>(&p->deviceRegistry.registryMutex()),
      reinterpret_cast<const char*>(&p->deviceConfigRegistry), reinterpret_cast<const char*>(&p->contextRegistry),
      reinterpret_cast<const char*>(&p->contextRegistry.registryMutex()), reinterpret_cast<const char*>(&p->graphRegistry),
      reinterpret_cast<const char*>(&p->graphRegistry.registryMutex()), reinterpret_cast<const char*>(&p->opPackageState),
      reinterpret_cast<const char*>(&p->supportedFeatures),  reinterpret_cast<const char*>(&p->graphEnvRegistry),
      reinterpret_cast<const char*>(&p->tensorCounter),      reinterpret_cast<const char*>(&p->descriptorRegistry),
      reinterpret_cast<const char*>(&p->graphIdTables),      reinterpret_cast<const char*>(&p->opPackageTables),
      reinterpret_cast<const char*>(&p->ownedGraphs),        reinterpret_cast<const char*>(&p->powerConfigState),
      reinterpret_cast<const char*>(&p->powerConfigIdRegistry), reinterpret_cast<const char*>(&p->signalRegistry),
      reinterpret_cast<const char*>(&p->contextSignalMap),   reinterpret_cast<const char*>(&p->isExitCalled),
      reinterpret_cast<const char*>(&p->exitFlag),           reinterpret_cast<const char*>(&p->ssrInProgress),
      reinterpret_cast<const char*>(&p->ssrMutex),           reinterpret_cast<const char*>(&p->FinalCleanupFn),
      reinterpret_cast<const char*>(&p->threadTables),       reinterpret_cast<const char*>(&p->keyedTable),
      reinterpret_cast<const char*>(&p->rsmRegistry),        reinterpret_cast<const char*>(&p->bundle),
  };
  // The message counts from one and names the later member of the pair: i = 1 reports member 2.
  for (size_t i = 1; i < sizeof order / sizeof order[0]; ++i) EXPECT_LT(order[i - 1], order[i]) << "member " << i + 1;
}

}  // namespace
}  // namespace pexil_provider_internal_test
