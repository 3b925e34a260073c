// The init worker: deferred compiles in message order.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/os/graph_os_link.h"
#include "engine/os/ormand_env.h"
#include "platform/test_thread.h"
#include "tests/engine/os/vtcm_test_util.h"
#include "tests/support/graph_fuzz.h"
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

// What the compiles of the next test did: each range {list, a, b} as it ran,
// the thread it ran on, and a delay for each (by its first entry).
struct CompileRecord {
  std::mutex m;
  std::vector<std::array<int, 3>> ranges;
  std::vector<std::thread::id> threads;
  std::vector<int> delay_us;  // by a / 4096
};
CompileRecord* g_record = nullptr;

// A range the worker has not started when the next one goes out runs on the
// caller: whichever thread runs each, every range sent runs once, in the
// order sent, and sync returns after all of them. The worker's compiles and
// the caller's reports are delayed at random, so that either thread runs
// ranges now ahead, now behind the other.
TEST_F(InitWorkerTest, EachRangeRunsOnceInTheOrderSentOnEitherThread) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(11, 12);
  std::mt19937 rng(plan.seed);
  CompileRecord record;
  g_record = &record;
  trisk::GraphOsLink link;
  link.compile = [](Graph&, int list, int a, int b) {
    CompileRecord& r = *g_record;
    int delay = 0;
    {
      std::lock_guard<std::mutex> lock(r.m);
      r.ranges.push_back({list, a, b});
      r.threads.push_back(std::this_thread::get_id());
      delay = r.delay_us[static_cast<size_t>(a) / 4096];
    }
    if (delay != 0) std::this_thread::sleep_for(std::chrono::microseconds(delay));
    return 0;
  };
  const trisk::GraphOsLink saved = trisk::set_graph_os_link(link);
  FakeGraph g;
  size_t on_caller = 0;
  zp_test::run_with_deadline("init worker", 60, [&] {
    for (uint64_t it = 0; it < plan.iterations; ++it) {
      // 24 ranges of 4,096 entries (each goes out at once), on list 0 or 1.
      std::vector<std::array<int, 3>> sent;
      record.ranges.clear();
      record.threads.clear();
      record.delay_us.clear();
      for (int k = 0; k < 24; ++k) {
        sent.push_back({static_cast<int>(rng() % 2), 4096 * k, 4096 * k + 4096});
        const unsigned d = rng() % 8;
        record.delay_us.push_back(d < 5 ? 0 : d < 7 ? 50 : 400);
      }
      std::unique_ptr<trisk::OSInitWorkerThread> w(trisk::create_init_worker_thread());
      ASSERT_NE(w, nullptr);
      for (auto const& r : sent) {
        w->enqueue_compile(g.graph(), r[0], r[1], r[2]);
        const unsigned d = rng() % 4;
        if (d == 3) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      w->sync();
      {
        std::lock_guard<std::mutex> lock(record.m);
        EXPECT_EQ(record.ranges, sent) << "seed " << plan.seed << ", iteration " << it;
        for (auto const& t : record.threads) on_caller += t == std::this_thread::get_id();
      }
      w.reset();
    }
  });
  trisk::set_graph_os_link(saved);
  g_record = nullptr;
  RecordProperty("ranges_on_the_caller", static_cast<int>(on_caller));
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
