// Requests other threads make of a graph between or during runs: the stop
// word's yield and abort bits, the background stop flag, and the cancel of a
// pending cached acquire.
#include <gtest/gtest.h>

#include <string>

#include "engine/os/ormand_env.h"
#include "platform/test_crm.h"
#include "tests/engine/graph/exec/exec_fixtures.h"
#include "tests/support/log_capture.h"

namespace stop_requests_test {
namespace {

using namespace exec_test;

TEST_F(ExecTest, YieldAndAbortRequestsSetTheirStopBitsAndSaySo) {
  Graph* g = make({{0, kNone, kNone, {}}});
  const std::string id = std::to_string(g->graph_id);
  zp_test::LogCapture cap(3);
  g->request_yield();
  EXPECT_EQ(g->stop_bits(), 0x2u);
  EXPECT_TRUE(cap.contains("g" + id + ": Background yield requested."));
  g->trigger_abort();
  EXPECT_EQ(g->stop_bits(), 0x2u | 0x4u);
  EXPECT_TRUE(cap.contains(id + ": Abort triggered."));
}

TEST_F(ExecTest, ABackgroundYieldRequestRaisesTheFlagAndTheNextStartLowersIt) {
  Graph* g = make({{0, kNone, 2, {}}, {1, 2, 3, {}}, {1, 2, 3, {}}, {0, 3, kNone, {}}}, {0, 0, 1, 2});
  uint32_t* flag = env().word_b(g->vxu_index < 0 ? 0u : static_cast<unsigned>(g->vxu_index));
  ASSERT_NE(flag, nullptr);
  zp_test::LogCapture cap(3);
  g->request_bkgrnd_yield(env());
  EXPECT_EQ(__atomic_load_n(flag, __ATOMIC_ACQUIRE), 1u);
  EXPECT_TRUE(cap.contains(std::to_string(g->graph_id) + ": Background yield requested."));
  EXPECT_EQ(g->stop_bits(), 0u) << "the stop word is not the background flag";

  // A request left from before a run does not stop that run's workers.
  ASSERT_EQ(g->execute(env()), 0);
  EXPECT_EQ(ops[1]->runs.load(), 1);
  EXPECT_EQ(ops[2]->runs.load(), 1);
  EXPECT_EQ(__atomic_load_n(flag, __ATOMIC_ACQUIRE), 0u);
}

TEST_F(ExecTest, ACachedAcquireCancelPassesZeroAndAnswersTheManager) {
  Graph* g = make({{0, kNone, kNone, {}}});
  ASSERT_EQ(crm_acquire_cached_cancel(ctx(g), 5), 0);
  ASSERT_EQ(zp_platform::crm_last_cancel_value(), 5);
  EXPECT_EQ(g->trigger_cached_acquire_cancel(), 0);
  EXPECT_EQ(zp_platform::crm_last_cancel_value(), 0);
}

}  // namespace
}  // namespace stop_requests_test
