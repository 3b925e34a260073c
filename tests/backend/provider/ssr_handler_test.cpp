/*
 * Exercises the handler that recovers from a restart of the Vantu subsystem, using a router that
 * can be told which cores restarted and which steps fail. Status 1007 starts the work and other
 * statuses are returned unchanged. One thread claims the restart through ssrInProgress, asks the
 * router about each single-core key, invalidates the affected contexts, graphs and devices, aborts
 * pending inferences, and then terminates and re-initializes the platform. Threads arriving
 * meanwhile wait on ssrCondVar until the claim is released. The result is 1007 when the restart
 * was dealt with and 1011 when recovery failed.
 */
#include "backend/provider/ssr_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "backend/objects/pexil_context.h"
#include "backend/objects/pexil_device.h"
#include "backend/objects/pexil_graph.h"
#include "backend/objects/pexil_signal.h"
#include "tests/support/ormand_log_capture.h"

namespace ssr_handler_test {
namespace {

using zelto::PexilDeviceKey;
using zelto::pexil::Bundle;
using zelto::pexil::PexilSingletonProviderInternal;
using zelto::pexil::SsrKeyList;
using zelto::pexil::SsrLocks;
using zelto::pexil::SsrPendingTable;
using zelto::pexil::object::PexilContext;
using zelto::pexil::object::PexilDevice;
using zelto::pexil::object::PexilGraph;
using zelto::pexil::object::PexilSignal;

constexpr PexilDeviceKey kSc0{0, 0, 1};
constexpr PexilDeviceKey kSc1{0, 1, 1};
// Belongs to no multi-core group, so a restart here takes the single-core path.
constexpr PexilDeviceKey kSc2{0, 2, 1};
// The core id 0x10000 appears as 65536 in the log lines and recorded calls.
constexpr PexilDeviceKey kMc{0, 0x10000, 1};  // groups kSc0 and kSc1

// A router that supports the restart operations: chosen keys report the
// restarted state, statuses per key, every call recorded.
struct RestartingRouter : zelto::pexil::SsrRouterOps {
  // Keys for which checkVantuState reports 1007.
  std::vector<PexilDeviceKey> restarted;
  // A key without an entry succeeds with 0, so a test lists only the failures it wants.
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint64_t> terminateStatus, reinitStatus;
  // With 0 a second thread waits for the first; any other value makes it return at once.
  uint64_t recoverSupport = 0;
  uint64_t abortStatus = 0;
  // Pending inferences known only to the platform, listed by graph id; each entry is an inference
  // id and a flag.
  SsrPendingTable internal;
  // Holds only terminate and reinit calls, in order. There is no lock, so the threaded tests
  // depend on the handler letting one thread recover at a time.
  std::vector<std::string> calls;
  // Filled together with abortFlags, one entry per abort call, so the same index in both belongs
  // to the same call.
  std::vector<std::pair<uint64_t, std::vector<uint64_t>>> aborts;
  std::vector<std::vector<bool>> abortFlags;
  std::vector<std::pair<PexilDeviceKey, uint64_t>> notices;

  // Turns a key into a tuple, which has the ordering that std::map needs.
  static std::tuple<uint32_t, uint32_t, uint32_t> t(const PexilDeviceKey& k) { return {k.deviceId, k.coreId, k.pdId}; }
  // Gives entries such as "terminate 65536 f". Device and process domain are left out because the
  // keys above share them.
  static std::string name(const char* op, const PexilDeviceKey& k, bool flag) {
    return std::string(op) + " " + std::to_string(k.coreId) + (flag ? " f" : "");
  }
  // The answer does not change after a reinit, so a key keeps reporting a restart until the test
  // edits the list. A later call to the handler will therefore recover it again.
  uint64_t checkVantuState(const PexilDeviceKey& k) override {
    return std::find(restarted.begin(), restarted.end(), k) != restarted.end() ? 1007 : 0;
  }
  uint64_t ssrRecoverUnsupported() override { return recoverSupport; }
  SsrPendingTable getInternalPendingSignals(const std::vector<PexilDeviceKey>&) override { return internal; }
  uint64_t abortMulticore(PexilGraph& g, const std::vector<uint64_t>& ids, const std::vector<bool>& flags) override {
    aborts.emplace_back(g.pexilId(), ids);
    abortFlags.push_back(flags);
    return abortStatus;
  }
  uint64_t terminatePlatformForSsr(const PexilDeviceKey& k, bool flag) override {
    // Recorded before the status is looked up, so failed calls appear in the list too.
    calls.push_back(name("terminate", k, flag));
    auto it = terminateStatus.find(t(k));
    return it == terminateStatus.end() ? 0 : it->second;
  }
  uint64_t reinitPlatformForSsr(zelto::pexil::DeviceConfigRegistry&, const PexilDeviceKey& k, bool flag) override {
    calls.push_back(name("reinit", k, flag));
    auto it = reinitStatus.find(t(k));
    return it == reinitStatus.end() ? 0 : it->second;
  }
  // Does do something here: it keeps each key and status the handler reports, for the tests to
  // read.
  void noOp(const PexilDeviceKey& k, uint64_t status) override { notices.emplace_back(k, status); }
};

struct Restart : ::testing::Test {
  Restart() {
    auto& reg = p->deviceConfigRegistry;
    // The handler takes the single-core keys to check from this table, so each key needs an entry
    // even though its value is empty.
    for (const PexilDeviceKey& k : {kSc0, kSc1, kSc2}) reg.handlesByKey[k] = {};
    // Links the two cores to their multi-core key; a restart of either one then involves kMc.
    reg.multicoreGroups[{kSc0, kSc1}] = kMc;
  }

  // The key names where the error was seen. Whether anything restarted is decided by the router's
  // answers.
  uint64_t handle(uint64_t status, const PexilDeviceKey* key = &kSc0) {
    return zelto::pexil::ssrHandler(*bundle, status, key, router, locks);
  }
  uint32_t addContext(std::vector<PexilDeviceKey> keys) {
    const uint32_t h = p->contextRegistry.add();
    p->contextRegistry.get(h)->setDeviceKeys(keys);
    return h;
  }
  // The id is what abort calls and log lines show, unlike the returned registry handle. Context 0
  // leaves the graph in the registry without an owner.
  uint32_t addGraph(uint32_t context, const PexilDeviceKey& key, uint64_t id) {
    const uint32_t h = p->graphRegistry.add("g", 1u, 1u);
    PexilGraph* g = p->graphRegistry.get(h);
    g->setup("g", 1, 0, h, key.deviceId, key.coreId, key.pdId, id, 0);
    if (context) p->contextRegistry.get(context)->addGraph(h);
    return h;
  }
  uint32_t addDevice(const PexilDeviceKey& key) {
    const uint32_t h = p->deviceRegistry.add();
    p->deviceRegistry.get(h)->addDeviceKey(key);
    return h;
  }
  PexilGraph* graph(uint32_t h) { return p->graphRegistry.get(h); }
  PexilContext* context(uint32_t h) { return p->contextRegistry.get(h); }

  zp_test::OrmandLogCapture log{5};
  std::unique_ptr<PexilSingletonProviderInternal> p = PexilSingletonProviderInternal::createDetached();
  // The Bundle and the locks refer to members of p, so they are declared after it and destroyed
  // before it.
  std::unique_ptr<Bundle> bundle = p->makeBundle();
  SsrLocks locks{p->contextRegistry.registryMutex(), p->graphRegistry.registryMutex(), p->deviceRegistry.registryMutex()};
  RestartingRouter router;
};

TEST_F(Restart, OtherStatusesPassThroughUntouched) {
  // Includes 1011, which the handler itself returns for failure, and a value above 32 bits, which
  // would change if the status were cut short.
  for (uint64_t status : {0ull, 1ull, 1000ull, 1011ull, 0xFFFFFFFFull, 1ull << 62}) {
    log.clear();
    // A restart is available to be found, so the empty call list shows that the status alone
    // stopped the handler.
    router.restarted = {kSc0};
    EXPECT_EQ(handle(status), status);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{" <V> SSR Handler Entry\n", " <V> SSR not encountered\n"}));
    EXPECT_FALSE(p->ssrInProgress);
    EXPECT_TRUE(router.calls.empty());
  }
}

TEST_F(Restart, NothingRestartedEndsAsHandledElsewhere) {
  const uint32_t c = addContext({kSc0});
  // No key reports a restart, so it counts as already handled: the status comes back as 1007 and
  // the context stays usable.
  EXPECT_EQ(handle(1007), 1007u);
  EXPECT_TRUE(log.contains(" <V> SSR handled in a separate thread\n"));
  EXPECT_FALSE(p->ssrInProgress);
  EXPECT_FALSE(context(c)->isInvalid());
  EXPECT_TRUE(router.calls.empty());
}

TEST_F(Restart, TheRouterInUseSupportsNoneOfIt) {
  RouterOrmand real;
  // Wraps the real router. Its check is unsupported for each of the three keys, so none counts as
  // restarted and the outcome matches the test above.
  zelto::pexil::RouterSsrOps ops(real);
  const uint32_t c = addContext({kSc0});
  EXPECT_EQ(zelto::pexil::ssrHandler(*bundle, 1007, &kSc0, ops, locks), 1007u);
  EXPECT_EQ(log.count(" <E> VANTU state / connection check not supported\n"), 3u);  // one per SC key
  EXPECT_TRUE(log.contains(" <V> SSR handled in a separate thread\n"));
  EXPECT_FALSE(context(c)->isInvalid());
  EXPECT_FALSE(p->ssrInProgress);
}

TEST_F(Restart, SingleCoreRecovery) {
  router.restarted = {kSc2};
  const uint32_t onIt = addContext({kSc2});
  const uint32_t other = addContext({kSc0});
  const uint32_t g2 = addGraph(onIt, kSc2, 7);
  const uint32_t g0 = addGraph(other, kSc0, 8);
  const uint32_t d2 = addDevice(kSc2), d0 = addDevice(kSc0);
  // Three issued and none finished; the finished count must still be 0 afterwards.
  graph(g2)->enableExecutionTracker().issued = 3;

  EXPECT_EQ(handle(1007, &kSc2), 1007u);
  EXPECT_TRUE(log.contains(" <V> SSR detected on SC device config {0,2,1}\n"));
  EXPECT_TRUE(log.contains(
      " <E> SSR detected on device config {0,2,1}. Thread will handle cleanup for all impacted sessions\n"));
  EXPECT_TRUE(log.contains(" <V> Single-Core SSR in progress: invalidate all graphs and contextsassociated with "
                           "deviceId 0 coreId 2 pdId 1\n"));
  EXPECT_TRUE(log.contains(" <V> SSR successfully recovered Vantu sessions!\n"));
  EXPECT_TRUE(context(onIt)->isInvalid());
  EXPECT_TRUE(graph(g2)->isInvalid());
  EXPECT_FALSE(context(other)->isInvalid());
  EXPECT_FALSE(graph(g0)->isInvalid());
  // The single-core path wakes no tracker and sets no multi-core mark.
  EXPECT_EQ(graph(g2)->executionTracker()->finished, 0u);
  EXPECT_FALSE(graph(g2)->multiCoreRestart());
  // Only the device holding the restarted key is marked; the one on kSc0 stays usable.
  EXPECT_TRUE(p->deviceRegistry.get(d2)->isRestartDead());
  EXPECT_FALSE(p->deviceRegistry.get(d0)->isRestartDead());
  // No flag and no 65536 entry, so the multi-core steps were left out.
  EXPECT_EQ(router.calls, (std::vector<std::string>{"terminate 2", "reinit 2"}));
  ASSERT_EQ(router.notices.size(), 1u);
  EXPECT_EQ(router.notices[0].second, 1007u);
  EXPECT_FALSE(p->ssrInProgress);
}

TEST_F(Restart, MultiCoreRecoveryAbortsPendingInferences) {
  // Only one core of the group restarts, yet everything on kMc is affected. The other core, kSc0,
  // is neither terminated nor re-initialized.
  router.restarted = {kSc1};
  const uint32_t c = addContext({kMc});
  const uint32_t gm = addGraph(c, kMc, 40);
  const uint32_t quiet = addGraph(c, kMc, 41);
  // Has no context, so the handler can reach it only through its own key.
  const uint32_t single = addGraph(0, kSc1, 42);
  PexilGraph* g = graph(gm);
  auto& tracker = g->enableExecutionTracker();
  // Five issued and two finished leave three outstanding, so the waiter below blocks until the
  // restart makes the counts equal.
  tracker.issued = 5;
  tracker.finished = 2;
  // One signal the backend holds, one inference only the platform knows.
  const auto sh = p->signalRegistry.add(1u);
  PexilSignal* s = p->signalRegistry.get(sh);
  ASSERT_EQ(s->bindGraph(g), 0u);
  // 77 is the inference id that the abort call must carry for this signal.
  ASSERT_EQ(s->updateAbortSignalInfo(9, 77), 0u);
  router.internal[40] = {{78, true}};

  // A waiter on the tracker is released by the restart.
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    zelto::DspLock lock(tracker.mutex);
    // The condition is tested before sleeping, so the thread finishes whether the restart comes
    // before or after it starts to wait.
    tracker.cond.wait(tracker.mutex, [&] { return tracker.finished == tracker.issued; });
    woke = true;
  });
  EXPECT_EQ(handle(1007, &kSc1), 1007u);
  // Hangs if the restart fails to release the tracker, so reaching the next line is part of the
  // test.
  waiter.join();
  EXPECT_TRUE(woke);

  EXPECT_TRUE(context(c)->isInvalid());
  EXPECT_TRUE(g->isInvalid());
  EXPECT_TRUE(g->multiCoreRestart());
  EXPECT_TRUE(graph(quiet)->isInvalid() && graph(quiet)->multiCoreRestart());
  EXPECT_TRUE(graph(single)->isInvalid());
  // The multi-core mark is only for graphs on the multi-core key; this one is just invalidated.
  EXPECT_FALSE(graph(single)->multiCoreRestart());
  ASSERT_EQ(router.aborts.size(), 1u);  // the quiet graph has nothing to abort
  EXPECT_EQ(router.aborts[0].first, 40u);
  // The signal held by the backend comes first, then the one from the platform. The flags follow
  // the same order: false for 77, true for 78.
  EXPECT_EQ(router.aborts[0].second, (std::vector<uint64_t>{77, 78}));
  EXPECT_EQ(router.abortFlags[0], (std::vector<bool>{false, true}));
  EXPECT_TRUE(log.contains(" <V> collectInternalPendingSignals: internal signal for graph pexilId 40 inferenceId 78\n"));
  EXPECT_TRUE(log.contains(" <V> aborting graph pexilId 40 inferenceId 78 suffix 1\n"));
  EXPECT_TRUE(log.contains(" <V> graphAbortPexilMCSignal_ssr success for graph 40 (2 inferences)\n"));
  // MC terminate first, then SC terminate and reinit, then MC reinit; the MC
  // key carries the platform's multi-core flag.
  EXPECT_EQ(router.calls,
            (std::vector<std::string>{"terminate 65536 f", "terminate 1", "reinit 1", "reinit 65536 f"}));
}

TEST_F(Restart, AnAlreadyInvalidContextIsSkippedWithItsGraphs) {
  router.restarted = {kSc0};
  const uint32_t c = addContext({kMc});
  const uint32_t g = addGraph(c, kMc, 5);
  // Marked before the restart, so the handler passes over the context without looking at its
  // graphs.
  context(c)->markInvalid();
  EXPECT_EQ(handle(1007), 1007u);
  // Still valid although its key is in the restarted group, because graphs on kMc are reached
  // through their context.
  EXPECT_FALSE(graph(g)->isInvalid());
  // A graph missing from the registry is a warning, not a stop.
  const uint32_t c2 = addContext({kMc});
  // A handle that was never added; the warning below prints it in decimal, 246267631.
  context(c2)->addGraph(0x0EADBEEF);
  p->ssrInProgress = false;
  EXPECT_EQ(handle(1007), 1007u);
  EXPECT_TRUE(context(c2)->isInvalid());
  EXPECT_TRUE(log.contains(" <W> Graph 246267631 does not exist in the registry\n"));
}

TEST_F(Restart, FailedTerminateSkipsTheGroupAndARankedStatusFailsTheVerdict) {
  struct Case {
    uint64_t status;
    uint64_t result;
  };
  // Only a failing status that ranks (1007, 1011) fails the verdict: 1000 is
  // reported as a non-SSR code and leaves the worst rank at 0.
  for (Case c : {Case{1011, 1011}, Case{1007, 1011}, Case{1000, 1007}}) {
    // A new router for each case, so calls and notices from the case before do not count.
    router = RestartingRouter{};
    // Both cores of the group restart, but the shared multi-core key must still be terminated only
    // once.
    router.restarted = {kSc0, kSc1};
    router.terminateStatus[RestartingRouter::t(kSc0)] = c.status;
    log.clear();
    EXPECT_EQ(handle(1007), c.result) << c.status;
    // Core 0 failed to terminate and is not re-initialized, while core 1 completes both steps. The
    // multi-core reinit is missing because the group is skipped once one of its cores fails.
    EXPECT_EQ(router.calls,
              (std::vector<std::string>{"terminate 65536 f", "terminate 0", "terminate 1", "reinit 1"}))
        << c.status;
    EXPECT_TRUE(log.contains(" <V> Failed to terminate SC device config {0, 0, 1} related to MC device config {0, "
                             "65536, 1}, skip recovery\n"));
    EXPECT_EQ(log.contains(" <E> Failed SSR\n"), c.result == 1011) << c.status;
    EXPECT_EQ(log.contains(" <V> SSR successfully recovered Vantu sessions!\n"), c.result == 1007) << c.status;
    // The first notice carries 1011 whatever status the terminate returned, even in the case whose
    // final result is 1007.
    EXPECT_EQ(router.notices.front().second, 1011u);
    EXPECT_EQ(log.contains(" <E> Device config {0,0,1} returned non-SSR err code 1000\n"), c.status == 1000);
    EXPECT_FALSE(p->ssrInProgress);
  }
}

TEST_F(Restart, ReinitFailureOfTheMulticoreKeyFails) {
  router.restarted = {kSc0};
  // The single-core steps succeed by default, so the failure comes from the last step, and that
  // alone turns the result into 1011.
  router.reinitStatus[RestartingRouter::t(kMc)] = 1011;
  EXPECT_EQ(handle(1007), 1011u);
  EXPECT_TRUE(log.contains(" <E> SSR failed to reinit platform for MC device config {0,65536,1}, err 1011\n"));
  EXPECT_TRUE(log.contains(" <E> SSR failed to recover Vantu sessions!\n"));
}

TEST_F(Restart, ASecondThreadWaitsForTheFirst) {
  router.restarted = {kSc0};
  // The first thread holds the claim; a second waits while the router
  // supports waiting, and is woken when the claim is released.
  p->ssrInProgress = true;
  std::atomic<bool> done{false};
  uint64_t second = 0;
  std::thread t([&] {
    // Written by the thread and read only after the join, so a plain integer is enough.
    second = handle(1007);
    done = true;
  });
  while (!log.contains("SSR is already in progress by another thread")) std::this_thread::yield();
  // The thread has logged that it is waiting, and must not return while the claim is held.
  EXPECT_FALSE(done);
  {
    // The claim is cleared under the mutex that the waiter uses. Otherwise the waiter could see
    // the old value, miss the broadcast and sleep for ever.
    zelto::DspLock lock(p->ssrMutex);
    p->ssrInProgress = false;
    p->ssrCondVar.broadcast();
  }
  t.join();
  // The woken thread reports the restart as handled and does no recovery, although kSc0 is still
  // listed as restarted.
  EXPECT_EQ(second, 1007u);
  EXPECT_TRUE(log.contains(" <V> SSR handled in a separate thread\n"));
  EXPECT_TRUE(router.calls.empty());
  EXPECT_FALSE(p->ssrInProgress);

  // Without waiting support it returns at once and leaves the claim alone.
  router.recoverSupport = 1000;
  p->ssrInProgress = true;
  EXPECT_EQ(handle(1007), 1007u);
  // The claim belongs to another thread, so a caller that does not wait must leave it set.
  EXPECT_TRUE(p->ssrInProgress);
  p->ssrInProgress = false;
}

TEST_F(Restart, ConcurrentRestartsAreHandledOnce) {
  router.restarted = {kSc2};
  addContext({kSc2});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      // Owners and waiters alike must end with 1007.
      if (handle(1007, &kSc2) == 1007) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_FALSE(p->ssrInProgress);
  // Each thread that owned a restart terminated and re-initialized once.
  EXPECT_EQ(router.calls.size() % 2, 0u);
  // The number of recoveries depends on timing, because kSc2 keeps reporting a restart and a late
  // thread may claim it again. Each recovery logs one success line and makes two calls, so two
  // owners give 2 lines and 4 calls.
  EXPECT_EQ(log.count(" <V> SSR successfully recovered Vantu sessions!\n") * 2, router.calls.size());
}

TEST_F(Restart, WaitersAreWokenWhenTheOwnerFindsNothing) {
  // Threads that meet a restart nobody reports wait on the owner; the owner
  // finding no restarted configuration must still wake them (a missed wake
  // hangs here).
  for (int round = 0; round < 50; ++round) {
    std::vector<std::thread> threads;
    // No key is marked as restarted, so whichever thread takes the claim finds nothing to do and
    // has to release it on that path too. Repeating this over fifty rounds varies which threads
    // end up waiting.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_EQ(handle(1007), 1007u); });
    for (auto& t : threads) t.join();
    // A claim left set would make the next round's threads wait for an owner that no longer
    // exists, so the test stops here.
    ASSERT_FALSE(p->ssrInProgress);
  }
  EXPECT_TRUE(router.calls.empty());
}

}  // namespace
}  // namespace ssr_handler_test
