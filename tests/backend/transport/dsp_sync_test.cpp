/*
 * Checks a mutex, a condition variable and a signal for threads of the DSP transport, mostly by
 * letting a second thread meet the state that the test thread has set up. Mutex calls answer with
 * unsigned codes, where 0 is success, 1 from tryLock means another thread holds it and 0x7fffffff
 * means it was destroyed; signal calls answer 0 or -1. The condition variable is given its mutex
 * with the wait, so both have to outlive the threads, which are joined before anything is
 * destroyed. Timed waits run on a virtual clock that is moved once the waiter sleeps.
 */
#include "backend/transport/dsp_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/test_clock.h"
#include "platform/test_signal.h"
#include "tests/support/ormand_log_capture.h"

namespace dsp_sync_test {
namespace {

using zelto::DspCondVar;
using zelto::DspMutex;
using zelto::DspSignal;

TEST(DspMutex, TryLockSeesAHolderOnAnotherThread) {
  DspMutex m;
  ASSERT_EQ(m.isValid(), 0u);
  ASSERT_EQ(m.lock(), 0u);
  uint32_t other = 99;
  // join() returns before other is read, so a plain integer can carry the result between the
  // threads.
  std::thread([&] { other = m.tryLock(); }).join();
  EXPECT_EQ(other, 1u);
  EXPECT_EQ(m.unlock(), 0u);
  std::thread([&] {
    other = m.tryLock();
    // The unlock runs on the thread that took the lock, and just when tryLock got it: a failed try
    // owns nothing.
    if (other == 0) m.unlock();
  }).join();
  EXPECT_EQ(other, 0u);
}

TEST(DspMutex, ADestroyedMutexIsUndefined) {
  zp_test::OrmandLogCapture log(1);
  DspMutex m;
  EXPECT_EQ(m.destroy(), 0u);
  EXPECT_EQ(m.destroy(), 0u) << "destroy is always 0";
  EXPECT_EQ(m.nativeHandle(), nullptr);
  EXPECT_EQ(m.isValid(), 0x7fffffffu);
  EXPECT_EQ(m.lock(), 0x7fffffffu);
  EXPECT_EQ(m.tryLock(), 0x7fffffffu);
  EXPECT_EQ(m.unlock(), 0x7fffffffu);
  // The four lines come from isValid, lock, tryLock and unlock; the second destroy and
  // nativeHandle add none.
  EXPECT_EQ(log.count(" <E> exits with 2147483647, undefined m_mutex handle object\n"), 4u);
}

TEST(DspMutex, KeepsACounterExactUnderContention) {
  DspMutex m;
  long counter = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        m.lock();
        ++counter;
        m.unlock();
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 8000);
}

// A bounded hand-over between threads: the queue the worker pools are built on.
TEST(DspCondVar, PredicateWaitHandsItemsOver) {
  auto m = std::make_unique<DspMutex>();
  auto cv = std::make_unique<DspCondVar>();
  ASSERT_EQ(cv->init(), 0u);
  int slot = 0;  // 0 empty
  long sum = 0;
  std::thread consumer([&] {
    for (int i = 0; i < 200; ++i) {
      m->lock();
      // Both sides wait on one condition variable, each with its own predicate on slot, so a
      // wake-up meant for the other side sends the thread back to waiting.
      cv->wait(*m, [&] { return slot != 0; });
      sum += slot;
      slot = 0;
      cv->broadcast();
      m->unlock();
    }
  });
  for (int i = 1; i <= 200; ++i) {
    m->lock();
    cv->wait(*m, [&] { return slot == 0; });
    slot = i;
    cv->signal();
    m->unlock();
  }
  consumer.join();
  EXPECT_EQ(sum, 200 * 201 / 2);
  EXPECT_EQ(cv->destroy(), 0u);
}

TEST(DspCondVar, BroadcastWakesEveryWaiter) {
  auto m = std::make_unique<DspMutex>();
  auto cv = std::make_unique<DspCondVar>();
  cv->init();
  bool go = false;
  int woke = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 3; ++t)
    ts.emplace_back([&] {
      m->lock();
      cv->wait(*m, [&] { return go; });
      ++woke;
      m->unlock();
    });
  m->lock();
  // The flag changes under the mutex, so a thread that arrives late finds its predicate true and
  // needs no broadcast. The test therefore does not have to wait until all three are asleep.
  go = true;
  cv->broadcast();
  m->unlock();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke, 3);
  cv->destroy();
}

TEST(DspCondVar, PredicateWaitOnAnUndefinedMutexReturnsItsError) {
  zp_test::OrmandLogCapture log(1);
  DspMutex m;
  m.destroy();
  DspCondVar cv;
  cv.init();
  EXPECT_EQ(cv.wait(m, [] { return false; }), 0x7fffffffu) << "no endless loop";
  cv.destroy();
}

TEST(DspSignal, ASetWithoutAWaiterStaysForTheNextWait) {
  DspSignal s;
  ASSERT_EQ(s.init(), 0);
  EXPECT_EQ(s.set(), 0);
  EXPECT_EQ(s.wait(), 0) << "returns at once";
}

TEST(DspSignal, WakesAWaiterOnAnotherThread) {
  auto s = std::make_unique<DspSignal>();
  s->init();
  std::atomic<bool> woke{false};
  // Read before the thread exists, so begun + 1 covers the wait that the thread is about to start.
  uint64_t begun = zp_platform::signal_waits_begun();
  std::thread t([&] {
    s->wait();
    woke = true;
  });
  ASSERT_TRUE(zp_platform::signal_await_idle(begun + 1));
  EXPECT_FALSE(woke.load());
  s->set();
  t.join();
  EXPECT_TRUE(woke.load());
}

// The bit is clear after a timed wait whether it came or the time ran out: a
// second timed wait then sleeps until the clock moves.
TEST(DspSignal, TimedWaitReturnsZeroAndLeavesTheBitClear) {
  auto s = std::make_unique<DspSignal>();
  s->init();
  zp_platform::clock_use_virtual(true, 1000);
  for (bool bit_came : {true, false}) {
    if (bit_came) s->set();
    int32_t first = -7;
    uint64_t begun = zp_platform::signal_waits_begun();
    std::thread t([&] { first = s->waitTimed(500); });
    if (!bit_came) {
      ASSERT_TRUE(zp_platform::signal_await_idle(begun + 1));
      zp_platform::clock_advance_us(500);
    }
    t.join();
    EXPECT_EQ(first, 0) << bit_came;
    int32_t second = -7;
    // Read again, because the first timed wait may have raised the count.
    begun = zp_platform::signal_waits_begun();
    std::thread t2([&] { second = s->waitTimed(100); });
    ASSERT_TRUE(zp_platform::signal_await_idle(begun + 1)) << "the bit was left set";
    zp_platform::clock_advance_us(100);
    t2.join();
    EXPECT_EQ(second, 0);
  }
  zp_platform::clock_use_virtual(false);
}

TEST(DspSignal, ADestroyedSignalIsUndefined) {
  zp_test::OrmandLogCapture log(1);
  DspSignal s;
  s.init();
  s.destroy();
  s.destroy();
  EXPECT_EQ(s.init(), -1);
  EXPECT_EQ(s.set(), -1);
  EXPECT_EQ(s.wait(), -1);
  EXPECT_EQ(s.waitTimed(5), -1);
  // The -1 is logged as an unsigned 32-bit number, 4294967295. The four lines belong to init, set,
  // wait and waitTimed, not to the repeated destroy.
  EXPECT_EQ(log.count(" <E> exits with 4294967295, undefined signal handle object\n"), 4u);
}

}  // namespace
}  // namespace dsp_sync_test
