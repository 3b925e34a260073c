// Executions of two graphs from four host threads, by the remote call's
// execute method and by the packets of two priorities' DSP queues, while a
// fifth thread removes one of the graphs: the kept graph always runs, the
// removed one runs or is not found, and nothing touches it once it is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "backend/loading/dsp_queue_polling.h"
#include "backend/loading/graph_creation.h"
#include "backend/transport/dsp_queue_polling.h"
#include "backend/transport/execute_request.h"
#include "platform/dspqueue_host.h"
#include "tests/backend/loading/execute_buffers.h"
#include "tests/backend/loading/load_fixture.h"

namespace execute_threads_test {
namespace {

using namespace exec_test;
using zelto::pexil::PollingPacket;
using zelto::pexil::PollingReply;

constexpr uint64_t kContext = 61, kKept = 1, kRemoved = 2;
constexpr int kRounds = 12;

uint64_t load(uint64_t graphId) {
  return load_test::send(load_test::executeGraphMessage(kContext, graphId, graphId == kKept ? "kept" : "removed"));
}

struct Outcome {
  std::atomic<int> keptRan{0}, keptFailed{0}, removedRan{0}, removedMissing{0}, removedOther{0};
  void count(uint64_t graph, bool ok, bool missing, bool ran) {
    if (graph == kKept) {
      (ok && ran ? keptRan : keptFailed)++;
    } else if (ok && ran) {
      removedRan++;
    } else if (missing) {
      removedMissing++;
    } else {
      removedOther++;
    }
  }
};

TEST(ExecuteThreads, TwoGraphsByTwoRoadsWhileOneIsRemoved) {
  ASSERT_EQ(load(kKept), 0u);
  ASSERT_EQ(load(kRemoved), 0u);
  Outcome outcome;
  std::atomic<int> started{0};
  // Every thread meets the removal halfway, so some executions come after it
  // however the threads are scheduled.
  std::atomic<bool> removed{false};
  auto halfway = [&](int i) {
    if (i == kRounds / 2)
      while (!removed.load()) std::this_thread::yield();
  };

  auto byRemoteCall = [&](int seed) {
    for (int i = 0; i < kRounds; ++i) {
      halfway(i);
      const uint64_t graph = (i + seed) % 2 ? kRemoved : kKept;
      ExecBuffers b(kContext, graph);
      b.build();
      uint64_t words[9] = {0, b.inAddr(), b.in.size, b.inoutAddr(), b.inout.size(), b.outAddr(), b.out.size, 0, 100};
      int32_t status = -7;
      transportExecuteDmaHandleCallback(words, 9, &status);
      outcome.count(graph, status == 0, status == 6002, b.cores[0]->ran());
      started++;
    }
  };
  auto byQueue = [&](int32_t priority, int seed) {
    uint64_t id = 0;
    zp_dspq_host* host = nullptr;
    ASSERT_EQ(zp_dspq_host_create(0, &id, &host), 0);
    int32_t status = -7;
    ASSERT_EQ(handleDspQueueRequest(2, 0, id, priority, &status), 0);
    for (int i = 0; i < kRounds; ++i) {
      halfway(i);
      const uint64_t graph = (i + seed) % 2 ? kRemoved : kKept;
      ExecBuffers b(kContext, graph);
      b.build();
      PollingPacket p{};
      p.type = i % 3 ? 1 : 2;
      p.idleTime = 200;
      p.first = b.inAddr();
      p.firstLen = uint32_t(b.in.size);
      p.second = b.inoutAddr();
      p.secondLen = uint32_t(b.inout.size());
      p.output = b.outAddr();
      p.outputLen = uint32_t(b.out.size);
      p.cookie = uint32_t(i);
      ASSERT_EQ(zp_dspq_host_write(host, 0, 0, nullptr, sizeof p, &p, DSPQUEUE_TIMEOUT_NONE), 0);
      PollingReply r{};
      uint32_t flags = 0, n = 0, len = 0;
      ASSERT_EQ(zp_dspq_host_read(host, &flags, 0, &n, nullptr, sizeof r, &len, &r, DSPQUEUE_TIMEOUT_NONE), 0);
      EXPECT_EQ(r.cookie, uint32_t(i));
      outcome.count(graph, r.code == 0, r.code == 1100, b.cores[0]->ran());
      started++;
    }
    // The kept graph's releases all succeeded, so closing answers 0.
    status = -7;
    handleDspQueueRequest(3, 0, 0, priority, &status);
    EXPECT_EQ(status, 0);
    zp_dspq_host_destroy(host);
  };
  std::vector<std::thread> threads;
  threads.emplace_back(byRemoteCall, 0);
  threads.emplace_back(byRemoteCall, 1);
  threads.emplace_back(byQueue, 10, 0);
  threads.emplace_back(byQueue, 11, 1);
  threads.emplace_back([&] {
    while (started.load() < kRounds) std::this_thread::yield();
    EXPECT_EQ(zelto::pexil::destroyGraph(kRemoved, kContext), 0u);
    removed = true;
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(outcome.keptRan.load(), 2 * kRounds);
  EXPECT_EQ(outcome.keptFailed.load(), 0);
  EXPECT_EQ(outcome.removedRan.load() + outcome.removedMissing.load(), 2 * kRounds);
  EXPECT_EQ(outcome.removedOther.load(), 0);
  EXPECT_GT(outcome.removedMissing.load(), 0) << "some executions came after the removal";
  EXPECT_FALSE(zelto::pexil::getLoadedGraphTable().find({kContext, kRemoved, 0}));
  EXPECT_EQ(zelto::pexil::destroyGraph(kKept, kContext), 0u);
  load_test::bundle()->contextRegistry->remove(kContext);
}


// A removal waiting for a running execution of its graph leaves the table
// free: other graphs are found and run meanwhile (the running one may be
// waiting for VTCM held by one of them).
TEST(ExecuteThreads, ARemovalWaitingForItsGraphDoesNotHoldTheTable) {
  ASSERT_EQ(load(kKept), 0u);
  ASSERT_EQ(load(kRemoved), 0u);
  auto& table = zelto::pexil::getLoadedGraphTable();
  std::shared_ptr<zelto::pexil::LoadedGraph> running = table.find({kContext, kRemoved, 0});
  ASSERT_TRUE(running);
  std::optional<zelto::pexil::LoadedGraph::Use> use;
  use.emplace(*running);  // as an execution in progress holds it
  std::thread remover([] { EXPECT_EQ(zelto::pexil::destroyGraph(kRemoved, kContext), 0u); });
  while (table.find({kContext, kRemoved, 0})) std::this_thread::yield();
  ExecBuffers b(kContext, kKept);
  b.build();
  uint64_t words[9] = {0, b.inAddr(), b.in.size, b.inoutAddr(), b.inout.size(), b.outAddr(), b.out.size, 0, 100};
  int32_t status = -7;
  transportExecuteDmaHandleCallback(words, 9, &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(b.cores[0]->ran());
  EXPECT_FALSE(running->removed());  // still waiting for the execution
  use.reset();
  remover.join();
  EXPECT_TRUE(running->removed());
  EXPECT_EQ(zelto::pexil::destroyGraph(kKept, kContext), 0u);
  load_test::bundle()->contextRegistry->remove(kContext);
}

}  // namespace
}  // namespace execute_threads_test
