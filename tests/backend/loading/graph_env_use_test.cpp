// Graph environments and the loaded graphs that run in them, through the
// dispatcher: the host's destroy message cannot close an environment its
// graphs hold, the terminate-polling message leaves the default environment
// to its graphs until they are freed, and executions keep running; one host
// thread executes while another sends those messages.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "backend/loading/graph_creation.h"
#include "backend/router/graph_env_ops.h"
#include "ormand_nn.h"
#include "tests/backend/loading/execute_buffers.h"
#include "tests/backend/loading/load_fixture.h"
#include "tests/support/ormand_log_capture.h"

namespace graph_env_use_test {
namespace {

using namespace load_test;
using zelto::pexil::GraphEnvironmentTable;
using zp_test::FlatWriter;

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define ZP_UNDER_VALGRIND (RUNNING_ON_VALGRIND != 0)
#else
#define ZP_UNDER_VALGRIND false
#endif

GraphEnvironmentTable& envTable() { return *bundle()->graphEnvRegistry; }

uint64_t sendMessage(const std::vector<uint8_t>& msg) {
  bundle();
  return TransportDspCallBack(0, msg.data(), static_cast<uint32_t>(msg.size()), nullptr, 0, nullptr, 0);
}
uint64_t sendEnv(uint32_t type, uint32_t priority) { return sendMessage(FlatWriter(type).u32(priority).bytes()); }
uint64_t sendTerminatePolling() { return sendMessage(FlatWriter(33).bytes()); }

// Whether the core still has the environment open.
bool coreOpen(uint64_t env) {
  uint32_t n = 0;
  return ormand_nn_get_thread_count(env, 0, &n) == 0;
}

// One execution by the remote call; true when it answered 0 with the right outputs.
bool runs(uint64_t contextId, uint64_t graphId) {
  exec_test::ExecBuffers b(contextId, graphId);
  return b.runByRemoteCall() == 0 && b.cores[0]->ran();
}

struct SlotState {
  uint32_t refs, graphs;
  bool open, closing;
  bool operator==(const SlotState&) const = default;
};
std::vector<SlotState> slotStates() {
  std::vector<SlotState> v;
  GraphEnvironmentTable& t = envTable();
  for (uint32_t i = 0; i < GraphEnvironmentTable::kSlots; ++i)
    v.push_back({t.slot(i).refCount.load(), t.slot(i).graphCount.load(), t.slot(i).handle != 0, t.slot(i).closing});
  return v;
}

// The provider's default environment again, as the other tests expect it.
void reopenDefault() {
  ASSERT_EQ(zelto::pexil::openDefaultGraphEnv(*bundle()->router, envTable()), 0u);
  EXPECT_EQ(envTable().defaultSlot(), 0u);
}

TEST(GraphEnvUse, ADestroyOfTheEnvironmentItsGraphHoldsIsRefusedAndTheGraphRuns) {
  constexpr uint64_t kContext = 71, kGraph = 4;
  const TableSizes before = tableSizes();
  ASSERT_EQ(send(executeGraphMessage(kContext, kGraph, "at300", 300)), 0u);
  GraphEnvironmentTable& t = envTable();
  const uint64_t h = t.slot(3).handle;
  ASSERT_NE(h, 0u);
  EXPECT_EQ(zelto::pexil::getLoadedGraphTable().findFirst(kContext, kGraph)->envHandle, h);
  EXPECT_EQ(t.slot(3).refCount.load(), 1u);
  EXPECT_EQ(t.slot(3).graphCount.load(), 1u);
  {
    zp_test::OrmandLogCapture log(5);
    EXPECT_EQ(sendEnv(53, 300), 1100u);
    EXPECT_TRUE(log.contains(" <E> Graph env 3 is in use by 1 loaded graph(s): not closed\n"));
    EXPECT_TRUE(log.contains(" <V> RPC FlatDataType_t::FLAT_DATA_TYPE_DESTROY_ENV exits with 1100\n"));
  }
  EXPECT_EQ(t.slot(3).handle, h);
  EXPECT_TRUE(coreOpen(h));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(runs(kContext, kGraph)) << i;
  // A reference the host took itself is the host's to give back.
  ASSERT_EQ(sendEnv(52, 300), 0u);
  EXPECT_EQ(sendEnv(53, 300), 0u);
  EXPECT_EQ(sendEnv(53, 300), 1100u);
  EXPECT_TRUE(runs(kContext, kGraph));

  ASSERT_EQ(zelto::pexil::destroyGraph(kGraph, kContext), 0u);
  bundle()->contextRegistry->remove(kContext);
  EXPECT_FALSE(coreOpen(h));
  EXPECT_EQ(t.slot(3).handle, 0u);
  EXPECT_EQ(t.slot(3).refCount.load(), 0u);
  EXPECT_EQ(sendEnv(53, 300), 1004u) << "closed with its graph";
  EXPECT_EQ(tableSizes(), before);
}

TEST(GraphEnvUse, TerminatePollingLeavesTheDefaultEnvironmentToItsGraphUntilItIsFreed) {
  constexpr uint64_t kContext = 72, kGraph = 5;
  const TableSizes before = tableSizes();
  const std::vector<SlotState> slots = slotStates();
  GraphEnvironmentTable& t = envTable();
  const uint64_t h = t.getDefaultGraphEnvHandle();
  ASSERT_NE(h, 0u);
  ASSERT_EQ(send(executeGraphMessage(kContext, kGraph, "at100")), 0u);
  const TableSizes loaded = tableSizes();
  EXPECT_EQ(zelto::pexil::getLoadedGraphTable().findFirst(kContext, kGraph)->envHandle, h);
  {
    zp_test::OrmandLogCapture log(5);
    EXPECT_EQ(sendTerminatePolling(), 0u);
    EXPECT_TRUE(log.contains(" <W> Default graph env " + std::to_string(h) +
                             " is in use by 1 loaded graph(s): it closes when the last is freed\n"));
    EXPECT_FALSE(log.contains("Destroyed default graph env"));
  }
  EXPECT_TRUE(coreOpen(h));
  EXPECT_EQ(t.getDefaultGraphEnvHandle(), h);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(runs(kContext, kGraph)) << i;
  EXPECT_EQ(sendTerminatePolling(), 0u) << "a second one changes nothing";
  EXPECT_TRUE(runs(kContext, kGraph));
  EXPECT_EQ(sendEnv(53, 100), 1100u);
  {
    // Nothing new joins the closing environment.
    zp_test::OrmandLogCapture log(5);
    EXPECT_EQ(send(executeGraphMessage(kContext, kGraph + 1, "late")), 6020u);
    EXPECT_TRUE(log.contains(" <E> Graph env 0 is closing, 1 loaded graph(s) still use it: nothing joins it\n"));
    EXPECT_EQ(sendEnv(52, 100), 1100u);
  }
  EXPECT_EQ(tableSizes(), loaded);
  EXPECT_TRUE(runs(kContext, kGraph));

  ASSERT_EQ(zelto::pexil::destroyGraph(kGraph, kContext), 0u);
  EXPECT_FALSE(coreOpen(h));
  EXPECT_EQ(t.defaultSlot(), GraphEnvironmentTable::kNoSlot);
  EXPECT_EQ(t.slot(0).refCount.load(), 0u);
  EXPECT_EQ(sendEnv(53, 100), 1004u) << "closed with its last graph";
  // Slot 0 is a free slot like any other now: a load opens it again.
  ASSERT_EQ(send(executeGraphMessage(kContext, kGraph, "again")), 0u);
  EXPECT_TRUE(runs(kContext, kGraph));
  ASSERT_EQ(zelto::pexil::destroyGraph(kGraph, kContext), 0u);
  EXPECT_EQ(t.slot(0).handle, 0u);
  bundle()->contextRegistry->remove(kContext);
  EXPECT_EQ(tableSizes(), before);
  reopenDefault();
  EXPECT_EQ(slotStates(), slots);
}

// Executions of two graphs, one in the default environment and one in the
// priority-300 one, on a host thread while another sends the destroy messages
// of both priorities and the terminate-polling message: every execution runs,
// and once the graphs are freed no entry of any table is left.
TEST(GraphEnvThreads, ExecutionsRunOnWhileTheHostClosesTheirEnvironments) {
  constexpr uint64_t kContext = 73, kAt100 = 1, kAt300 = 2;
  const int rounds = ZP_UNDER_VALGRIND ? 8 : 40;
  const TableSizes before = tableSizes();
  const std::vector<SlotState> slots = slotStates();
  ASSERT_EQ(send(executeGraphMessage(kContext, kAt100, "default")), 0u);
  ASSERT_EQ(send(executeGraphMessage(kContext, kAt300, "at300", 300)), 0u);
  const uint64_t h100 = envTable().getDefaultGraphEnvHandle(), h300 = envTable().slot(3).handle;
  std::atomic<bool> done{false};
  std::atomic<int> failed{0}, refused{0}, terminated{0}, other{0};
  zp_test::OrmandLogCapture log(1);  // the refusals log
  std::thread executor([&] {
    for (int i = 0; i < rounds; ++i)
      if (!runs(kContext, i % 2 ? kAt300 : kAt100)) ++failed;
    done = true;
  });
  std::thread host([&] {
    for (int i = 0; !done.load() || i < 6; ++i) {
      const uint64_t r = i % 3 == 2 ? sendTerminatePolling() : sendEnv(53, i % 3 ? 300 : 100);
      if (i % 3 == 2)
        (r == 0 ? terminated : other)++;
      else
        (r == 1100 ? refused : other)++;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  executor.join();
  host.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(other.load(), 0);
  EXPECT_GE(refused.load(), 4);
  EXPECT_GE(terminated.load(), 2);
  EXPECT_TRUE(coreOpen(h100));
  EXPECT_TRUE(coreOpen(h300));

  ASSERT_EQ(zelto::pexil::destroyGraph(kAt100, kContext), 0u);
  ASSERT_EQ(zelto::pexil::destroyGraph(kAt300, kContext), 0u);
  bundle()->contextRegistry->remove(kContext);
  EXPECT_FALSE(coreOpen(h100));
  EXPECT_FALSE(coreOpen(h300));
  EXPECT_EQ(tableSizes(), before);
  EXPECT_EQ(envTable().slotsInUse(), 0u);
  EXPECT_EQ(envTable().defaultSlot(), GraphEnvironmentTable::kNoSlot);
  reopenDefault();
  EXPECT_EQ(slotStates(), slots);
}

}  // namespace
}  // namespace graph_env_use_test
