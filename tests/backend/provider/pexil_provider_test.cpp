/*
 * Runs provider initialization and termination on detached providers, one per test, and judges
 * them by status, members and captured log text. Initialization sets up the router, publishes the
 * Bundle and then opens the default graph environment. A router failure leaves no Bundle, so the
 * next call tries again; an environment failure leaves the Bundle in place, so the next call
 * counts as already initialized. Termination takes this down again unless a final cleanup function
 * was registered, which then runs in place of the default teardown.
 */
#include "backend/provider/pexil_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "backend/provider/pexil_provider_internal.h"
#include "backend/router/router.h"
#include "ormand_nn.h"
#include "platform/test_thread.h"
#include "socinfo/soc_info_registry.h"
#include "tests/support/ormand_log_capture.h"

namespace pexil_provider_test {
namespace {

using zelto::pexil::Bundle;
using zelto::pexil::PexilProvider;
using zelto::pexil::PexilSingletonProviderInternal;

struct ProviderInit : ::testing::Test {
  // The SoC model override belongs to the process, so it is reset here even when a failed ASSERT
  // ends a test early.
  ~ProviderInit() override { zelto::SocInfoRegistry::instance().resetSocModel(); }
  // Declared before the provider, so the capture is running while the provider is built and
  // outlives it.
  zp_test::OrmandLogCapture log{5};
  std::unique_ptr<PexilSingletonProviderInternal> p = PexilSingletonProviderInternal::createDetached();
};

TEST_F(ProviderInit, InitializesOnceFromTwoThreads) {
  std::atomic<int> ready{0};
  // Starts at 1 so that a thread that never stored its result fails the checks below.
  uint64_t results[2] = {1, 1};
  std::vector<std::thread> ts;
  for (int t = 0; t < 2; ++t)
    ts.emplace_back([&, t] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      results[t] = PexilProvider::initialize(*p, {});
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(results[0], 0u);
  EXPECT_EQ(results[1], 0u);
  // Both callers get 0, but a single line shows that only one of them did the work.
  EXPECT_EQ(log.count(" <W> Initializing PexilProvider\n"), 1u);
  EXPECT_EQ(log.count(" <V> Pexil: initialization completed successfully\n"), 1u);
  Bundle* b = p->getBundle();
  ASSERT_NE(b, nullptr);
  // The Bundle holds plain pointers to objects owned by the provider, hence the comparison with
  // get().
  EXPECT_EQ(b->router, p->router.get());
  EXPECT_EQ(b->loggerSetupTask, p->loggerSetupTask.get());
  EXPECT_EQ(b->graphEnvRegistry, &p->graphEnvRegistry);
  EXPECT_EQ(p->tensorCounter, 1u);
  EXPECT_NE(p->graphEnvRegistry.getDefaultGraphEnvHandle(), 0u);
  EXPECT_FALSE(p->supportedFeatures.byCoreType.empty());
  EXPECT_NE(p->router->platformInfo().bytes, nullptr);
  EXPECT_TRUE(log.contains(" <V> Pexil: libcompressched RSM API not available on this platform\n"));
  // From here on b must not be followed: the provider gives up the router and logger task it
  // points to.
  EXPECT_EQ(PexilProvider::terminate(*p), 0u);
  EXPECT_EQ(p->getBundle(), nullptr);
  EXPECT_EQ(p->router, nullptr);
  EXPECT_EQ(p->loggerSetupTask, nullptr);
  EXPECT_EQ(p->graphEnvRegistry.getDefaultGraphEnvHandle(), 0u);
  EXPECT_TRUE(log.contains(" <V> RouterOrmand tryUnLoadPrepare Disabled\n"));
}

// Handlers read the Bundle without the provider mutex while another thread
// builds it: they see null or the whole Bundle.
TEST_F(ProviderInit, ReaderThreadsSeeAWholeBundle) {
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Loaded once into a local, so the null test and the reads below use the same pointer.
        if (Bundle* b = p->getBundle()) {
          EXPECT_NE(b->router, nullptr);
          EXPECT_EQ(b->graphEnvRegistry, &p->graphEnvRegistry);
          ++seen;
          return;
        }
      }
    });
  EXPECT_EQ(PexilProvider::initialize(*p, {}), 0u);
  // If initialization failed, the readers would spin for ever and the joins would hang, so they
  // are told to stop.
  if (!p->getBundle()) stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(seen.load(), 3);
  // Must stay after the joins, because the readers look inside the Bundle.
  PexilProvider::terminate(*p);
}

TEST_F(ProviderInit, RouterFailureRetriesWithTheSameRouter) {
  zelto::SocInfoRegistry::instance().setSocModel(31);  // a SoC of the unsupported rule
  EXPECT_EQ(PexilProvider::initialize(*p, {}), 4000u);
  EXPECT_TRUE(log.contains(" <E> Failed to init router\n"));
  EXPECT_EQ(p->getBundle(), nullptr);
  // The failed attempt keeps its router, and the retry has to use that same object.
  ASSERT_NE(p->router, nullptr);
  RouterOrmand* first = p->router.get();
  zelto::SocInfoRegistry::instance().resetSocModel();
  // Cleared so that the missing creation line below speaks for the second attempt only.
  log.clear();
  EXPECT_EQ(PexilProvider::initialize(*p, {}), 0u);
  EXPECT_FALSE(log.contains(" <V> Creating default router\n"));
  EXPECT_EQ(p->router.get(), first);
  EXPECT_NE(p->getBundle(), nullptr);
  PexilProvider::terminate(*p);
}

TEST_F(ProviderInit, DefaultEnvironmentFailureLeavesItInitialized) {
  // Opening the default environment needs a new thread, so failing the next creation fails that
  // step.
  zp_platform::thread_fail_next_create(1);
  EXPECT_EQ(PexilProvider::initialize(*p, {}), 4000u);
  EXPECT_TRUE(log.contains(" <E> Failed to initialize default graph environment.\n"));
  // The Bundle is published before the environment is opened, so it exists although the call
  // returned 4000.
  EXPECT_NE(p->getBundle(), nullptr);
  EXPECT_TRUE(p->supportedFeatures.byCoreType.empty());  // start-up did not run
  log.clear();
  EXPECT_EQ(PexilProvider::initialize(*p, {}), 0u);
  EXPECT_FALSE(log.contains("Initializing PexilProvider"));
  PexilProvider::terminate(*p);
}

TEST_F(ProviderInit, FinalCleanupReplacesTheDefaultTeardown) {
  ASSERT_EQ(PexilProvider::initialize(*p, {}), 0u);
  int calls = 0;
  // The provider is already initialized, yet the function passed with this second call is still
  // stored.
  EXPECT_EQ(PexilProvider::initialize(*p, [&] { ++calls; }), 0u);
  EXPECT_TRUE(log.contains(" <V> Pexil: setting FinalCleanupFn fnPtr\n"));
  const uint64_t env = p->graphEnvRegistry.getDefaultGraphEnvHandle();
  ASSERT_NE(env, 0u);
  log.clear();
  EXPECT_EQ(PexilProvider::terminate(*p), 0u);
  EXPECT_EQ(calls, 1);
  // No environment was closed and no prepare unloaded.
  EXPECT_EQ(p->graphEnvRegistry.getDefaultGraphEnvHandle(), env);
  EXPECT_FALSE(log.contains("Closed default graph env"));
  EXPECT_FALSE(log.contains("tryUnLoadPrepare"));
  EXPECT_EQ(p->getBundle(), nullptr);
  // The cleanup function took the place of the teardown, so the environment is still open and the
  // test closes it. The slot is then zeroed so that it no longer names a closed environment.
  EXPECT_EQ(ormand_nn_close(env), 0);
  p->graphEnvRegistry.slot(p->graphEnvRegistry.defaultSlot()).handle = 0;
}

TEST_F(ProviderInit, TerminateWithoutInitializeDoesNothing) {
  // Drops what building the provider may have logged, leaving only the output of terminate.
  log.clear();
  EXPECT_EQ(PexilProvider::terminate(*p), 0u);
  EXPECT_TRUE(log.texts().empty());
}

TEST_F(ProviderInit, RestartCallbackNeedsABundle) {
  // The callback takes no provider and asks the process-wide one, not p. This passes only while
  // that instance has no Bundle, which is why the other tests use detached providers.
  EXPECT_EQ(zelto::pexil::ssrCallback(1007, nullptr), 1000u);
  EXPECT_TRUE(log.contains(" <E> Unable to get the bundleref from singletonProvider\n"));
}

TEST(ProcessRegistries, BuiltOnce) {
  EXPECT_EQ(&zelto::pexil::memRegistry(), &zelto::pexil::memRegistry());
  EXPECT_EQ(&zelto::pexil::mmapRegistry(), &zelto::pexil::mmapRegistry());
  EXPECT_EQ(zelto::pexil::mmapRegistry().map.max_load_factor(), 1.0f);
  EXPECT_EQ(zelto::pexil::mmapRegistry().mutex.isValid(), 0u);
}

}  // namespace
}  // namespace pexil_provider_test
