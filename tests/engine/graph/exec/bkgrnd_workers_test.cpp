// The background workers: how many each list gets, and what a matrix worker
// that cannot take or give back the Tolm lock leaves behind.
#include <gtest/gtest.h>

#include <string>

#include "platform/test_crm.h"
#include "tests/engine/graph/exec/exec_fixtures.h"
#include "tests/support/log_capture.h"

namespace bkgrnd_workers_test {
namespace {

using namespace exec_test;

// True when a captured line holds every one of the pieces.
bool logged(zp_test::LogCapture const& cap, std::initializer_list<std::string> pieces) {
  for (auto const& m : cap.messages()) {
    bool all = true;
    for (auto const& p : pieces) all = all && m.text.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

TEST_F(ExecTest, AMatrixWorkerWithoutTheTolmLockRunsNothingAndFailsTheRunWith25) {
  // In "bg" mode only the matrix worker takes the lock: the first lock call is its own.
  Graph* g = make({{0, kNone, kNone, {}}, {2, kNone, kNone, {}}});
  ASSERT_TRUE(g->is_tolm_threaded());
  zp_platform::crm_fail_next("compute_resource_tolm_lock");
  zp_test::LogCapture cap(0);
  EXPECT_EQ(g->execute(env()), 25);
  EXPECT_EQ(ops[1]->runs.load(), 0) << "the matrix list ran without the lock";
  EXPECT_TRUE(cap.contains("failed to tolm acquire, cannot execute"));
  EXPECT_TRUE(cap.contains("Thread: 300:  Got error 25"));
  EXPECT_EQ(g->bkgrnd_error_status(), 25);
  EXPECT_TRUE(g->stop_bits() & Graph::kStopError);
  EXPECT_EQ(g->active_bkgrnd_workers(), 0u);
  EXPECT_FALSE(zp_platform::crm_tolm_locked(ctx(g)));

  // The refusal was the run's alone.
  EXPECT_EQ(g->execute(env()), 0);
  EXPECT_EQ(ops[1]->runs.load(), 1);
}

TEST_F(ExecTest, AMatrixWorkerWhoseUnlockFailsAfterAGoodListFailsTheRunWith32) {
  Graph* g = make({{0, kNone, kNone, {}}, {2, kNone, kNone, {}}});
  zp_platform::crm_fail_next("compute_resource_tolm_unlock");
  zp_test::LogCapture cap(3);
  EXPECT_EQ(g->execute(env()), 32);
  EXPECT_EQ(ops[1]->runs.load(), 1);
  const std::string id = std::to_string(g->graph_id);
  EXPECT_TRUE(logged(cap, {": Successfully got TOLM lock (context 0x"}));
  EXPECT_TRUE(cap.contains("g" + id + ": Starting matrix list exec."));
  EXPECT_TRUE(cap.contains("g" + id + ": Matrix list err: 0"));
  EXPECT_TRUE(logged(cap, {": Unlocking TOLM (context 0x"}));
  EXPECT_TRUE(cap.contains("failed to tolm release"));
  EXPECT_TRUE(cap.contains("Thread: 300:  Got error 32"));
  EXPECT_EQ(g->bkgrnd_error_status(), 32);
  EXPECT_EQ(g->active_bkgrnd_workers(), 0u);
}

TEST_F(ExecTest, InTheForegroundModeNoMatrixWorkerIsCountedOrStarted) {
  // No matrix entries: the matrix list runs in the foreground, whatever
  // "tolm_bg_threads" asks for.
  Graph* g = make({{0, kNone, 2, {}}, {1, 2, kNone, {}}}, {0, 0, 1});
  ASSERT_FALSE(g->is_tolm_threaded());
  g->options.tolm_bg_threads = 2;
  zp_test::LogCapture cap(3);
  ASSERT_EQ(g->execute(env()), 0);
  EXPECT_EQ(g->thread_counts[2], 0u);
  EXPECT_TRUE(logged(cap, {"Started ", " vec workers, 0 matrix workers, "})) << "a matrix worker was started";
  EXPECT_FALSE(logged(cap, {"Starting matrix list exec."}));
  EXPECT_TRUE(logged(cap, {"Counts sarn ", " mtx 0 dreb "}));
}

TEST_F(ExecTest, AnEmptyVectorListGetsNoVectorWorkers) {
  use_dreb(2);
  Graph* g = make(Spec{{{0, kNone, kNone, {}}, {3, kNone, kNone, {}}},
                       {0, 0},
                       64 * 1024,
                       {{"sarn_threads", "2"}, {"dreb_threads", "2"}}});
  g->init_active_thread_counts(env());
  EXPECT_EQ(g->thread_counts[0], 1u);
  EXPECT_EQ(g->thread_counts[1], 0u) << "no vector entries";
  EXPECT_EQ(g->thread_counts[2], 0u);
  EXPECT_EQ(g->thread_counts[3], 2u);
}

}  // namespace
}  // namespace bkgrnd_workers_test
