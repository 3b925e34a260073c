// The init worker a load leaves idle for the next one: taken again only by a
// thread of the priority that started it, each compile queued on it run once
// and in order as on a new worker, its thread ended on release.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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

TEST_F(KeptInitWorkerTest, AThreadOfAnotherPriorityGetsANewWorker) {
  FakeGraphLink link;
  FakeGraph g;
  zp_test::run_with_deadline("kept init worker", 30, [&] {
    trisk::OSInitWorkerThread* w = trisk::take_init_worker_thread();
    ASSERT_NE(w, nullptr);
    trisk::finish_init_worker(w);
    int32_t mine = 0;
    ASSERT_EQ(nn_os_get_current_thread_priority(&mine), 0);
    const unsigned before = zp_platform::thread_create_calls();
    std::atomic<trisk::OSInitWorkerThread*> other{nullptr};
    std::thread t([&] {
      if (nn_os_set_current_thread_priority(static_cast<unsigned>(mine > 10 ? mine - 3 : mine + 3)) != 0) return;
      trisk::OSInitWorkerThread* o = trisk::take_init_worker_thread();
      if (o != nullptr) {
        o->enqueue_compile(g.graph(), 1, 2, 3);
        o->sync();
      }
      other = o;
    });
    t.join();
    ASSERT_NE(other.load(), nullptr);
    EXPECT_NE(other.load(), w);
    EXPECT_EQ(zp_platform::thread_create_calls(), before + 1);
    EXPECT_EQ(g.compiled, std::vector<uint32_t>{range(1, 2, 3)});
    // The idle one is still there for this thread; of two finished, the
    // second goes (one waits at most).
    trisk::OSInitWorkerThread* again = trisk::take_init_worker_thread();
    EXPECT_EQ(again, w);
    trisk::finish_init_worker(again);
    trisk::finish_init_worker(other.load());
    trisk::OSInitWorkerThread* last = trisk::take_init_worker_thread();
    EXPECT_EQ(last, w);
    EXPECT_EQ(zp_platform::thread_create_calls(), before + 1);
    trisk::finish_init_worker(last);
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
