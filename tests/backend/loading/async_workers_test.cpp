// The worker machinery on pools and contexts built by the test: the bounded
// ring, the wrapper's handler table and stop, the key manager's round robin
// and the offload to a pool.
#include "backend/loading/async_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "backend/loading/async_execute.h"
#include "tests/backend/loading/load_fixture.h"
#include "tests/support/ormand_log_capture.h"

namespace async_workers_test {
namespace {

using namespace zelto::pexil;
using load_test::eventually;

// Builds a message with the do-work signal, the one the tests below register as 1; the fields not
// set here keep their defaults.
ThreadMessage work(uint64_t graph, uint64_t inference) {
  ThreadMessage m;
  m.signal = THREAD_MESSAGE_SIGNAL_DO_WORK;
  m.graphRegistryId = graph;
  m.inferenceId = inference;
  return m;
}

TEST(ThreadContext, TheEleventhSenderToARingOfTenWaitsForAReceive) {
  // True selects the bounded ring, false the unbounded queue.
  ThreadContext ring(true);
  for (uint64_t i = 0; i < 10; ++i) ASSERT_EQ(ring.sendMessage(work(1, i)), 0u);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_EQ(ring.sendMessage(work(1, 10)), 0u);
    sent = true;
  });
  // Gives the sender time to reach the full ring. A slow sender cannot fail the check below, since
  // sent stays false until its send returns.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(sent.load());
  ThreadMessage m;
  // Taking id 0 out frees one slot, which lets the eleventh send return; without this receive the
  // join would hang.
  ASSERT_EQ(ring.receiveMessageNoWait(m), 0u);
  EXPECT_EQ(m.inferenceId, 0u);
  sender.join();
  EXPECT_TRUE(sent.load());
  // First in, first out, the eleventh last.
  for (uint64_t i = 1; i <= 10; ++i) {
    // The join came first, so ids 1 to 10 are all queued and none of these receives has to wait.
    ring.getMessage(m);
    EXPECT_EQ(m.inferenceId, i);
  }
  EXPECT_TRUE(ring.isQueueEmpty());
}

TEST(ThreadContext, EmptyQueuesRefuseANoWaitReceive) {
  zp_test::OrmandLogCapture log(5);
  ThreadMessage m;
  ThreadContext unbounded(false), bounded(true);
  EXPECT_EQ(unbounded.receiveMessageNoWait(m), 1005u);
  EXPECT_TRUE(log.contains(" <E> m_threadQueue is empty, erroring out\n"));
  EXPECT_EQ(bounded.receiveMessageNoWait(m), 1005u);
  EXPECT_TRUE(log.contains(" <E> m_threadCircularQueue is empty, erroring out\n"));
  // A capacity change takes effect while the ring is empty.
  bounded.setQueueCapacity(2);
  // Two sends just fit the capacity of 2. A third would block this thread, as nobody else
  // receives.
  EXPECT_EQ(bounded.sendMessage(work(1, 1)), 0u);
  EXPECT_EQ(bounded.sendMessage(work(1, 2)), 0u);
  EXPECT_EQ(bounded.receiveMessageNoWait(m), 0u);
  EXPECT_EQ(bounded.receiveMessageNoWait(m), 0u);
  EXPECT_EQ(m.inferenceId, 2u);
}

TEST(ThreadContext, DestructionReleasesABlockedReceiver) {
  auto ctx = std::make_unique<ThreadContext>(false);
  std::atomic<bool> back{false};
  ThreadMessage m;
  // Nothing is ever sent to this context, so the receiver can come back only because the context
  // is destroyed.
  std::thread receiver([&] {
    ctx->getMessage(m);
    back = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ctx.reset();
  receiver.join();
  EXPECT_TRUE(back.load());
  EXPECT_EQ(m.signal, 0) << "nothing delivered";
}

// Guards g_seen, which workers append to while the test thread reads it. The list outlives a test,
// so each test using it clears it before sending work.
std::mutex g_seenMutex;
std::vector<std::pair<uint64_t, uint32_t>> g_seen;  // graph, worker thread id

// Records which thread handled which graph, but not the signal, so an exit message routed here
// counts as an entry too.
void recordWork(ThreadMessage* m) {
  std::lock_guard<std::mutex> lock(g_seenMutex);
  g_seen.emplace_back(m->graphRegistryId, zelto::DspThreadBase::getCurrentId());
}

size_t seen() {
  std::lock_guard<std::mutex> lock(g_seenMutex);
  return g_seen.size();
}

TEST(ThreadWrapper, HandlerTableAndStop) {
  zp_test::OrmandLogCapture log(5);
  {
    ThreadConfig c;
    // A null handler counts as registered. Only signal 3 has no entry at all, and that alone makes
    // the creation fail.
    c.registerSignalHandler(1, &recordWork).registerSignalHandler(2, nullptr).registerSignalHandler(4, nullptr);
    c.registerSignalHandler(5, nullptr);
    c.createThreadContext(false);
    auto [status, w] = createThreadContextWrapper(c);
    EXPECT_EQ(status, 1004u);
    EXPECT_FALSE(w);
    EXPECT_TRUE(log.contains(" <E> signalHandler for THREAD_MESSAGE_SIGNAL_CONTEXT_FREE not initialized\n"));
  }
  {
    ThreadConfig c;
    // All five signals have an entry, though null, so the handler check passes and the missing
    // context is what gets reported.
    for (uint8_t s = 1; s <= 5; ++s) c.registerSignalHandler(s, nullptr);
    auto [status, w] = createThreadContextWrapper(c);
    EXPECT_EQ(status, 1004u);
    EXPECT_TRUE(log.contains(" <E> threadContext not initialized\n"));
  }
  g_seen.clear();
  ThreadConfig c;
  c.registerSignalHandler(1, &recordWork).registerSignalHandler(2, nullptr).registerSignalHandler(3, nullptr);
  c.registerSignalHandler(4, nullptr).registerSignalHandler(5, &recordWork);
  c.createThreadContext(true);
  c.setThreadName("wrapper_test");
  auto [status, w] = createThreadContextWrapper(c);
  ASSERT_EQ(status, 0u);
  // Signal 7 has no entry in the table. The worker must log it and go on, or the work message sent
  // behind it would never be seen.
  ThreadMessage unknown = work(9, 9);
  unknown.signal = 7;
  EXPECT_EQ(w->sendMessage(unknown), 0u);
  EXPECT_EQ(w->sendMessage(work(1, 1)), 0u);
  ASSERT_TRUE(eventually([] { return seen() == 1; }));
  EXPECT_TRUE(log.contains(" <W> No handler for signal 7 received\n"));
  // The exit signal stops the worker even with a handler of its own.
  w->stopThread();
  // One entry is the work message, the other the exit message that signal 5 passed to recordWork.
  // There is no wait here, so stopThread must return only after that handler ran.
  EXPECT_EQ(seen(), 2u);
  EXPECT_EQ(w->sendMessage(work(1, 2)), 1005u);
  EXPECT_TRUE(log.contains(" <E> sendMessage failed as m_isThreadExit is true.\n"));
  w->stopThread();  // a second stop is harmless
}

TEST(ThreadKeys, NewGraphsGoRoundRobinAndStayOnTheirWorker) {
  ThreadKeyManager keys(3);
  // The nth new graph gets n mod 3, counted from 0: graph 103 is n = 3 and wraps to worker 0.
  const uint32_t expected[] = {0, 1, 2, 0, 1};
  for (uint64_t g = 0; g < 5; ++g) {
    ThreadIndex t = keys.acquireThreadIndex(100 + g);
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.index, expected[g]) << g;
  }
  // Five graphs have been placed, so a new one would get 5 mod 3 = 2; the answer 1 shows that the
  // existing assignment is reused.
  EXPECT_EQ(keys.acquireThreadIndex(101).index, 1u) << "a second inference of the second graph";
  // The second member counts the acquires still held: one from the loop and one from the line
  // above. It takes as many releases to drop the entry.
  EXPECT_EQ(keys.findThreadIndex(101)->second, 2u);
  keys.releaseThreadIndex(101);
  keys.releaseThreadIndex(101);
  EXPECT_FALSE(keys.findThreadIndex(101));
  zp_test::OrmandLogCapture log(5);
  keys.releaseThreadIndex(101);
  EXPECT_TRUE(log.contains(" <E> Could not find graphId: 101 in ThreadKeyManager\n"));
  keys.setLimit(1);
  // Graph 100 still holds its acquire from the loop, so with a limit of 1 another is refused.
  EXPECT_EQ(keys.acquireThreadIndex(100).status, 6025u);
}

AsyncRequestPacket packet(int32_t priority, uint64_t graph, uint64_t inference) {
  AsyncRequestPacket p{};
  p.type = 2;
  p.priority = priority;
  p.graphRegistryId = graph;
  p.inferenceId = inference;
  return p;
}

TEST(ThreadPools, OffloadsGoToTheGraphsWorkerAndStopCleanly) {
  ThreadPoolManager pools;
  zelto::DspTimestamp now;
  now.setNow();
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(pools.offloadAsyncRequest(packet(5, 1, 1), now), 1002u) << "no pool";
  // The refused offload must leave no record behind, because the loop below sends graph 1,
  // inference 1 again and expects it to be accepted.
  EXPECT_EQ(pools.inflightCount(), 0u);
  EXPECT_EQ(pools.setupThreadPool("pool", 5, nullptr), 1004u);
  ASSERT_EQ(pools.setupThreadPool("pool", 5, &recordWork), 0u);
  EXPECT_EQ(pools.setupThreadPool("pool", 5, &recordWork), 0u);
  EXPECT_TRUE(log.contains(" <V> Threads already created for priority 5\n"));
  g_seen.clear();
  // Graphs 1 to 4 are new and go to workers 0, 1, 2 and 0.
  for (uint64_t g = 1; g <= 4; ++g) EXPECT_EQ(pools.offloadAsyncRequest(packet(5, g, 1), now), 0u) << g;
  EXPECT_EQ(pools.offloadAsyncRequest(packet(5, 2, 2), now), 0u);
  // The same UID again while in flight is refused.
  EXPECT_EQ(pools.offloadAsyncRequest(packet(5, 2, 2), now), 1002u);
  ASSERT_TRUE(eventually([] { return seen() == 5; }));
  std::map<uint64_t, std::set<uint32_t>> threadsOf;
  {
    std::lock_guard<std::mutex> lock(g_seenMutex);
    for (auto [g, t] : g_seen) threadsOf[g].insert(t);
  }
  EXPECT_EQ(threadsOf[2].size(), 1u) << "both inferences of graph 2 on one worker";
  EXPECT_EQ(*threadsOf[1].begin(), *threadsOf[4].begin()) << "the fourth graph goes to worker 0";
  EXPECT_NE(*threadsOf[1].begin(), *threadsOf[2].begin());
  EXPECT_NE(*threadsOf[2].begin(), *threadsOf[3].begin());
  EXPECT_NE(*threadsOf[1].begin(), *threadsOf[3].begin());
  EXPECT_EQ(pools.inflightCount(), 5u) << "the test's handler retires nothing";
  pools.finishInflight(2, 2);
  EXPECT_EQ(pools.offloadAsyncRequest(packet(5, 2, 2), now), 0u) << "once retired the UID may come again";
  ASSERT_TRUE(eventually([] { return seen() == 6; }));
  pools.cleanupThreadPools();
  // Five records were still held: five offloads, less the one retired, plus its repeat. The
  // cleanup drops them all.
  EXPECT_EQ(pools.inflightCount(), 0u);
  EXPECT_EQ(pools.offloadAsyncRequest(packet(5, 1, 9), now), 1002u) << "the pool is gone";
}

}  // namespace
}  // namespace async_workers_test
