// The child graph handler thread.
#include "engine/os/mc_child_graph.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "platform/test_thread.h"
#include "tests/engine/os/vtcm_test_util.h"
#include "tests/support/log_capture.h"

namespace mc_child_graph_test {
namespace {

using trisk::ChildGraphHandler;
using vtcm_test::FakeGraph;
using vtcm_test::FakeGraphLink;

// Each run_child() is paired with a collect_child(), so the child executes once per step and its
// argument is the one just passed. For i = 2 the argument is 20 and the expected result is 20 +
// 200 = 220.
TEST(ChildGraph, RunsTheChildInStepWithItsParent) {
  FakeGraphLink link;
  FakeGraph child;
  zp_test::run_with_deadline("child graph", 20, [&] {
    // On the heap, as the graph holds it: a race checker takes a barrier on a
    // stack for whatever later lives at its address.
    auto hp = std::make_unique<ChildGraphHandler>(child.graph());
    ChildGraphHandler& h = *hp;
    const fenro_thread_attr a = zp_platform::thread_last_attr();
    EXPECT_STREQ(a.name, "thr_ChildGraph");
    EXPECT_EQ(a.priority, 254);
    EXPECT_EQ(a.stack_size, 73728u);
    EXPECT_NE(h.thread_id, 0u);
    EXPECT_EQ(child.executes.load(), 0) << "the thread waits for the parent";
    for (uint32_t i = 1; i <= 5; ++i) {
      h.run_child(i * 10);
      EXPECT_EQ(h.collect_child(), static_cast<int>(i * 10 + 100 * i));
      EXPECT_EQ(child.executes.load(), static_cast<int>(i));
      EXPECT_EQ(child.last_arg.load(), i * 10);
    }
  });
  // The handler was destroyed when the lambda returned, so this count also covers whatever its
  // destructor did.
  EXPECT_EQ(child.executes.load(), 5) << "stopping runs nothing more";
}

TEST(ChildGraph, StopWithAnExecutionNotCollectedCollectsItFirst) {
  FakeGraphLink link;
  FakeGraph child;
  zp_test::run_with_deadline("child graph stop", 20, [&] {
    auto hp = std::make_unique<ChildGraphHandler>(child.graph());
    ChildGraphHandler& h = *hp;
    // The execution is started but not collected, so stop() has to take in its result before the
    // thread can end; the count of 1 shows that the run was not dropped.
    h.run_child(1);
    ChildGraphHandler::stop(&h);
    // stop() clears the thread id and the stack pointer, and that cleared state is what the second
    // stop() below meets.
    EXPECT_EQ(h.thread_id, 0u);
    EXPECT_EQ(h.stack, nullptr);
    EXPECT_EQ(child.executes.load(), 1);
    ChildGraphHandler::stop(&h);  // nothing left to stop
  });
}

TEST(ChildGraph, ThreadThatCannotStartThrows) {
  FakeGraph child;
  zp_test::LogCapture cap;
  // The forced error code 5 must show up in the log line as ret=5, while the exception carries
  // only the general text.
  zp_platform::thread_fail_next_create(5);
  try {
    ChildGraphHandler h(child.graph());
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to start the child graph handler thread.");
  }
  EXPECT_TRUE(cap.contains("os_fenro:1066::ERROR:Can't create fenro thread ret=5"));
}

}  // namespace
}  // namespace mc_child_graph_test
