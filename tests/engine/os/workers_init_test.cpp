// The init worker: deferred compiles in message order.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "engine/os/ormand_env.h"
#include "platform/test_thread.h"
#include "tests/engine/os/vtcm_test_util.h"
#include "tests/support/log_capture.h"

namespace workers_init_test {
namespace {

using vtcm_test::FakeGraph;
using vtcm_test::FakeGraphLink;

class InitWorkerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    zp_platform::device_reset();
    nn_env_load_unit_counts();
  }
};

TEST_F(InitWorkerTest, SyncReturnsOnlyAfterTheCompilesQueuedBefore) {
  FakeGraphLink link;
  FakeGraph g1, g2;
  g1.compile_delay_us = 2000;
  zp_test::run_with_deadline("init worker", 30, [&] {
    std::unique_ptr<trisk::OSInitWorkerThread> w(trisk::create_init_worker_thread());
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(zp_platform::thread_last_attr().name, "thr_init_worker");
    w->enqueue_compile(g1.graph(), 1, 2, 3);
    w->enqueue_compile(g2.graph(), 2, 0, 1);
    w->enqueue_compile(g1.graph(), 0, 5, 6);
    w->sync();
    EXPECT_EQ(g1.compiled, (std::vector<uint32_t>{1u << 16 | 2 << 8 | 3, 0u << 16 | 5 << 8 | 6}));
    EXPECT_EQ(g2.compiled, std::vector<uint32_t>{2u << 16 | 0 << 8 | 1});
    w->sync();  // nothing queued
  });
}

// Ranges that continue each other on one list run as one compile; another
// graph's or list's range, or a gap, ends it; the order reported is kept.
TEST_F(InitWorkerTest, ContinuingRangesOfOneListRunAsOneCompile) {
  FakeGraphLink link;
  FakeGraph g1, g2;
  zp_test::run_with_deadline("init worker", 30, [&] {
    std::unique_ptr<trisk::OSInitWorkerThread> w(trisk::create_init_worker_thread());
    ASSERT_NE(w, nullptr);
    w->enqueue_compile(g1.graph(), 0, 0, 10);
    w->enqueue_compile(g1.graph(), 0, 10, 20);
    w->enqueue_compile(g1.graph(), 0, 20, 35);
    w->enqueue_compile(g1.graph(), 1, 35, 40);  // another list
    w->enqueue_compile(g1.graph(), 1, 41, 50);  // a gap
    w->enqueue_compile(g2.graph(), 1, 50, 60);  // another graph
    w->enqueue_compile(g1.graph(), 0, 35, 36);
    w->sync();
    EXPECT_EQ(g1.compiled, (std::vector<uint32_t>{0u << 16 | 0 << 8 | 35, 1u << 16 | 35 << 8 | 40,
                                                  1u << 16 | 41 << 8 | 50, 0u << 16 | 35 << 8 | 36}));
    EXPECT_EQ(g2.compiled, std::vector<uint32_t>{1u << 16 | 50 << 8 | 60});
  });
}

// A held range of 4,096 entries goes out without waiting for sync, so the
// worker compiles while the loader reads on.
TEST_F(InitWorkerTest, ALongRangeGoesOutBeforeSync) {
  FakeGraphLink link;
  FakeGraph g;
  zp_test::run_with_deadline("init worker", 30, [&] {
    std::unique_ptr<trisk::OSInitWorkerThread> w(trisk::create_init_worker_thread());
    ASSERT_NE(w, nullptr);
    for (int a = 0; a < 4096; a += 128) w->enqueue_compile(g.graph(), 0, a, a + 128);
    while (g.compiles.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    w->enqueue_compile(g.graph(), 0, 4096, 4100);
    w->sync();
    EXPECT_EQ(g.compiled, (std::vector<uint32_t>{4096u, 4096u << 8 | 4100}));
  });
}

TEST_F(InitWorkerTest, NoneWithoutSarnThreads) {
  zp_platform::DeviceDescription d;
  d.sarn_units = 0;
  zp_platform::device_set(d);
  nn_env_load_unit_counts();
  EXPECT_EQ(trisk::create_init_worker_thread(), nullptr);
}

TEST_F(InitWorkerTest, ThreadThatCannotStartThrowsAfterLogging) {
  zp_test::LogCapture cap;
  zp_platform::thread_fail_next_create(3);
  try {
    std::unique_ptr<trisk::OSInitWorkerThread> w(trisk::create_init_worker_thread());
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error initializing thread thr_init_worker");
  }
  EXPECT_TRUE(cap.contains("ormand_nn_env:1559::ERROR:OSInitWorkerThreadImpl init failed"));
}

}  // namespace
}  // namespace workers_init_test
