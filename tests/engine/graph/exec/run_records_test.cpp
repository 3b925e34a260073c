// The run record ring: one record per run, 128 of them, wrapping to the first;
// a record's yield count and schedule words start at zero and the schedule
// words are stored b then a. The status of a graph's state, logged, and the op
// trace of a run.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/graph/graph_registry.h"
#include "tests/engine/graph/exec/exec_fixtures.h"
#include "tests/support/log_capture.h"

namespace run_records_test {
namespace {

using namespace exec_test;

struct Tail {
  uint32_t yields;
  uint32_t sched[2];
};

// The words after the sixteen stamps of record k (two blocks of eight u64).
Tail tail_of(Graph* g, size_t k) {
  Tail t;
  std::memcpy(&t, g->run_trace.records[k].data() + 16 * 8, sizeof t);
  return t;
}

TEST_F(ExecTest, RunRecordsFillTheRingOfOneHundredAndTwentyEightAndWrapToTheFirst) {
  Graph* g = make({{0, kNone, kNone, {}}});
  ASSERT_EQ(g->run_trace.records.size(), 128u);
  EXPECT_EQ(g->run_trace.in_use(), 0u);

  ASSERT_EQ(g->execute(env()), 0);
  EXPECT_EQ(g->run_trace.last, 0);
  g->update_sched_info(5, 9);
  EXPECT_EQ(tail_of(g, 0).sched[0], 9u) << "b first";
  EXPECT_EQ(tail_of(g, 0).sched[1], 5u);
  EXPECT_EQ(tail_of(g, 0).yields, 0u);

  for (int run = 1; run < 128; ++run) ASSERT_EQ(g->execute(env()), 0) << run;
  EXPECT_EQ(g->run_trace.last, 127);
  EXPECT_EQ(g->run_trace.in_use(), 128u);
  EXPECT_FALSE(g->run_trace.wrapped);
  EXPECT_EQ(tail_of(g, 0).sched[0], 9u) << "written by run 1 only";

  // The 129th run takes the first record again and starts its words at zero.
  ASSERT_EQ(g->execute(env()), 0);
  EXPECT_EQ(g->run_trace.last, 0);
  EXPECT_TRUE(g->run_trace.wrapped);
  EXPECT_EQ(g->run_trace.in_use(), 128u);
  EXPECT_EQ(tail_of(g, 0).sched[0], 0u);
  EXPECT_EQ(tail_of(g, 0).sched[1], 0u);
  EXPECT_EQ(tail_of(g, 0).yields, 0u);
}

TEST_F(ExecTest, TheStatusOfAStateIsLoggedWithIt) {
  Graph* g = make({{0, kNone, kNone, {}}});
  g->state = 9;
  zp_test::LogCapture cap(11);
  EXPECT_EQ(g->get_status(), 107);
  EXPECT_TRUE(cap.contains("graph status 107 with state 9"));
  g->state = 20;
  EXPECT_EQ(g->get_status(), 255);
  EXPECT_TRUE(cap.contains("graph status 255 with state 20"));
}

}  // namespace
}  // namespace run_records_test

namespace run_records_test {
namespace {

// The op trace of a run: the setup time check, the main list's records, the
// vector list's, the end time check; each record names its entry's op.
TEST_F(ExecTest, TheOpTraceOfARunNamesEveryEntryInListOrder) {
  // Op ids are 0x1000 on in the order of the entries below.
  Graph* g = make({{0, kNone, 2, {}}, {1, 2, 3, {}}, {1, 2, 3, {}}, {1, 2, 3, {}}, {0, 3, kNone, {}}}, {0, 0, 1, 3, 1});
  // The same lists over ops of the engine's class.
  const auto own = listed_ops_for(g);
  ASSERT_EQ(g->compile(env(), *g->run_lists), 0);
  ASSERT_EQ(g->execute(env()), 0);
  const unsigned want_size = 2 + 3 + 2;  // main and vector entries run, and the two time checks
  ASSERT_EQ(g->optrace_size(), want_size);
  std::vector<traceevent> ev(want_size + 3);
  ASSERT_EQ(g->optrace_get(ev.data(), static_cast<unsigned>(ev.size())), want_size);

  struct Want {
    uint32_t tag_base;
    uint64_t op_id;
  };
  const Want want[] = {{0x100, 0x1000}, {0x100, 0x1004}, {0x200, 0x1001}, {0x200, 0x1002}, {0x200, 0x1003}};
  EXPECT_EQ(ev[0].op_id, 1u) << "the setup time check";
  EXPECT_EQ(ev[0].tag, g->run_start_check.tag);
  for (unsigned k = 0; k < 5; ++k) {
    EXPECT_EQ(ev[1 + k].op_id, want[k].op_id) << k;
    EXPECT_EQ(ev[1 + k].tag & ~0xFFu, want[k].tag_base) << k;
    EXPECT_STREQ(reinterpret_cast<char const*>(uintptr_t{ev[1 + k].type_name}), "TestOp") << k;
  }
  EXPECT_EQ(ev[6].op_id, 1u) << "the end time check";
  EXPECT_EQ(ev[6].tag, g->run_end_check.tag);

  // Core optrace counts two records more.
  g->options.enable_pexilcore_optrace = true;
  EXPECT_EQ(g->optrace_size(), want_size + 2);
  trisk::graph_registry_delete_all();  // before the ops its lists name go
}

}  // namespace
}  // namespace run_records_test
