// Graphs read from serialized graphs through the registry, run again and again.
#include <gtest/gtest.h>

#include "engine/graph/memory/runtime_allocator.h"
#include "tests/engine/graph/construct_fixtures.h"
#include "tests/support/log_capture.h"

namespace graph_run_e2e_test {
namespace {

using namespace construct_test;

// Loads small graphs through the fixture and runs them with execute, comparing the recorded ops
// with the expected ones. A run leaves its traces in the graph's main-list cursor and op trace,
// and its ops in a recorder shared by all runs, which is cleared before each repeat.
TEST_F(ConstructTest, ALoadedGraphRunsThousandsOfTimesWithTheSameResults) {
  auto r = load(SmallGraph{});
  ASSERT_EQ(r.status, 0);
  Graph* g = r.graph;
  for (int run = 0; run < 3000; ++run) {
    recorded().clear();
    ASSERT_EQ(g->execute(*env), 0) << run;
    ASSERT_EQ(recorded(), (std::vector<uint32_t>{13, 11, 12})) << run;
  }
  EXPECT_EQ(g->list_cursors[0].index, g->list_cursors[0].count) << "the whole main list ran";
  EXPECT_EQ(g->optrace_size(), g->list_cursors[0].count + 2) << "its records and the two time checks";
}

TEST_F(ConstructTest, AGraphWhoseMulticoreSpillFillBufferNeverCameDoesNotRun) {
  SmallGraph s;
  s.pools = {{4096, 256, 2 | fa::kPoolMcShared, {}}};
  // Loading succeeds without the buffer; the refusal comes from execute, before any op has
  // recorded.
  auto r = load(s);
  ASSERT_EQ(r.status, 0);
  Graph* g = r.graph;
  {
    zp_test::LogCapture cap(0);
    EXPECT_EQ(g->execute(*env), 255);
    EXPECT_TRUE(cap.contains("spill/fill mem-pool is not initialized!"));
    EXPECT_TRUE(recorded().empty());
  }
  // Static storage keeps the address valid after the test body returns, while the graph may still
  // hold it.
  static uint8_t buffer[4096];
  ASSERT_EQ(g->set_mc_shared_buffer({reinterpret_cast<uintptr_t>(buffer)}, sizeof buffer), 0);
  EXPECT_EQ(g->execute(*env), 0);
  EXPECT_EQ(recorded().size(), 3u);
}

}  // namespace
}  // namespace graph_run_e2e_test
