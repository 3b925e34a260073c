// The init worker a load leaves idle for the next one: taken again only by a
// thread of the priority that started it, each compile queued on it run once
// and in order as on a new worker, its thread ended on release.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/os/graph_os_link.h"
#include "engine/os/ormand_env.h"
#include "os_api.h"
#include "platform/test_thread.h"
#include "tests/engine/os/vtcm_test_util.h"
#include "tests/support/graph_fuzz.h"

namespace init_worker_keep_test {
namespace {

using vtcm_test::FakeGraph;
using vtcm_test::FakeGraphLink;

uint32_t range(uint32_t list, uint32_t a, uint32_t b) { return list << 16 | a << 8 | b; }

class KeptInitWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { trisk::release_kept_init_worker(); }
  void TearDown() override {
    trisk::release_kept_init_worker();
    zp_platform::device_reset();
    nn_env_load_unit_counts();
  }
};

TEST_F(KeptInitWorkerTest, AFinishedWorkerIsTakenAgainWithoutANewThreadAndCompilesInOrder) {
  FakeGraphLink link;
  FakeGraph g1, g2;
  zp_test::run_with_deadline("kept init worker", 30, [&] {
    const unsigned before = zp_platform::thread_create_calls();
    trisk::OSInitWorkerThread* w = trisk::take_init_worker_thread();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(zp_platform::thread_create_calls(), before + 1);
    EXPECT_STREQ(zp_platform::thread_last_attr().name, "thr_init_worker");
    g1.compile_delay_us = 2000;
    for (int a = 0; a < 4096; a += 128) w->enqueue_compile(g1.graph(), 0, a, a + 128);
    w->enqueue_compile(g1.graph(), 1, 7, 9);
    // Every compile queued has run when finish returns.
    trisk::finish_init_worker(w);
    EXPECT_EQ(g1.compiled, (std::vector<uint32_t>{range(0, 0, 4096), range(1, 7, 9)}));
    g1.compile_delay_us = 0;

    for (int load = 0; load < 3; ++load) {
      SCOPED_TRACE(load);
      trisk::OSInitWorkerThread* again = trisk::take_init_worker_thread();
      EXPECT_EQ(again, w) << "the idle worker, not a new one";
      EXPECT_EQ(zp_platform::thread_create_calls(), before + 1);
      g2.compiled.clear();
      const int n = 4096 * (load + 1) + 5;
      for (int a = 0; a < n; a += 64) w->enqueue_compile(g2.graph(), 2, a, std::min(a + 64, n));
      w->enqueue_compile(g1.graph(), 3, 1, 2);
      again->sync();
      // As a new worker sends them: continuing ranges joined up to 4,096 entries each.
      std::vector<uint32_t> expected;
      for (int a = 0; a < n; a += 4096) expected.push_back(range(2, a, std::min(a + 4096, n)));
      EXPECT_EQ(g2.compiled, expected);
      EXPECT_EQ(g1.compiled.back(), range(3, 1, 2));
      trisk::finish_init_worker(again);
    }
  });
}

// The priority the compiles ran at, and how many ran.
std::atomic<int32_t> g_compile_priority{-1};
std::atomic<int> g_compiles{0};

class PriorityLink {
 public:
  PriorityLink() {
    trisk::GraphOsLink l;
    l.compile = [](Graph&, int, int, int) {
      int32_t p = -1;
      nn_os_get_current_thread_priority(&p);
      g_compile_priority = p;
      ++g_compiles;
      return 0;
    };
    saved_ = trisk::set_graph_os_link(l);
  }
  ~PriorityLink() { trisk::set_graph_os_link(saved_); }

 private:
  trisk::GraphOsLink saved_;
};

// The priority of w's thread: a range long enough to go out at once, run by
// the worker while the caller waits for it.
int32_t worker_priority(trisk::OSInitWorkerThread* w, FakeGraph& g) {
  const int before = g_compiles.load();
  for (int a = 0; a < 4096; a += 128) w->enqueue_compile(g.graph(), 0, a, a + 128);
  while (g_compiles.load() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  w->sync();
  return g_compile_priority.load();
}

// One above the thread that started it, as a worker's thread is made.
int32_t worker_priority_under(int32_t p) { return p > 253 ? p : p + 1; }

// A run leaves its thread at the graph's priority: the idle worker goes to a
// thread of another priority too, at the priority a new one would have.
TEST_F(KeptInitWorkerTest, ATakerOfAnotherPriorityGetsTheWorkerAtOneAboveItsOwn) {
  PriorityLink link;
  FakeGraph g;
  zp_test::run_with_deadline("kept init worker", 30, [&] {
    int32_t mine = 0;
    ASSERT_EQ(nn_os_get_current_thread_priority(&mine), 0);
    const int32_t other_priority = mine > 10 ? mine - 3 : mine + 3;
    const unsigned before = zp_platform::thread_create_calls();
    trisk::OSInitWorkerThread* w = trisk::take_init_worker_thread();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(worker_priority(w, g), worker_priority_under(mine));
    trisk::finish_init_worker(w);

    trisk::OSInitWorkerThread* taken = nullptr;
    int32_t seen = -1;
    std::thread t([&] {
      if (nn_os_set_current_thread_priority(static_cast<unsigned>(other_priority)) != 0) return;
      taken = trisk::take_init_worker_thread();
      if (taken == nullptr) return;
      seen = worker_priority(taken, g);
      trisk::finish_init_worker(taken);
    });
    t.join();
    EXPECT_EQ(taken, w);
    EXPECT_EQ(seen, worker_priority_under(other_priority));

    trisk::OSInitWorkerThread* again = trisk::take_init_worker_thread();
    EXPECT_EQ(again, w);
    EXPECT_EQ(worker_priority(again, g), worker_priority_under(mine));
    EXPECT_EQ(zp_platform::thread_create_calls(), before + 1) << "one worker throughout";

    // Two loads at once have a worker each; of the two finished, the second
    // goes: one waits at most.
    trisk::OSInitWorkerThread* second = trisk::take_init_worker_thread();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, w);
    EXPECT_EQ(zp_platform::thread_create_calls(), before + 2);
    trisk::finish_init_worker(again);
    trisk::finish_init_worker(second);
    EXPECT_EQ(trisk::take_init_worker_thread(), w);
    trisk::OSInitWorkerThread* third = trisk::take_init_worker_thread();
    EXPECT_EQ(zp_platform::thread_create_calls(), before + 3) << "the second did not wait";
    trisk::finish_init_worker(third);
    trisk::finish_init_worker(w);
  });
}

TEST_F(KeptInitWorkerTest, AfterReleaseOrForAWorkerNotTakenForALoadANewThreadStarts) {
  FakeGraphLink link;
  FakeGraph g;
  zp_test::run_with_deadline("kept init worker", 30, [&] {
    trisk::finish_init_worker(trisk::take_init_worker_thread());
    trisk::release_kept_init_worker();
    unsigned before = zp_platform::thread_create_calls();
    trisk::OSInitWorkerThread* w = trisk::take_init_worker_thread();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(zp_platform::thread_create_calls(), before + 1) << "released: a new thread";
    w->enqueue_compile(g.graph(), 0, 1, 2);
    w->sync();
    EXPECT_EQ(g.compiled, std::vector<uint32_t>{range(0, 1, 2)});
    delete w;

    // A worker made by create_init_worker_thread, an inline one and none go
    // when finished: nothing waits after them.
    trisk::finish_init_worker(trisk::create_init_worker_thread());
    trisk::finish_init_worker(trisk::create_inline_init_worker());
    trisk::finish_init_worker(nullptr);
    before = zp_platform::thread_create_calls();
    trisk::OSInitWorkerThread* fresh = trisk::take_init_worker_thread();
    EXPECT_EQ(zp_platform::thread_create_calls(), before + 1);
    trisk::finish_init_worker(fresh);
  });
}

TEST_F(KeptInitWorkerTest, NoneWithoutSarnThreadsEvenWithOneWaiting) {
  trisk::finish_init_worker(trisk::take_init_worker_thread());
  zp_platform::DeviceDescription d;
  d.sarn_units = 0;
  zp_platform::device_set(d);
  nn_env_load_unit_counts();
  EXPECT_EQ(trisk::take_init_worker_thread(), nullptr);
}

TEST_F(KeptInitWorkerTest, AThreadThatCannotStartThrowsAsANewWorkerDoes) {
  zp_platform::thread_fail_next_create(3);
  EXPECT_THROW(trisk::take_init_worker_thread(), std::runtime_error);
}

}  // namespace
}  // namespace init_worker_keep_test
