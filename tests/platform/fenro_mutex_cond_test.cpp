/*
 * Drives the mutex and condition calls with real threads, checking their return codes and the data
 * they guard, then checks a sleep on the real and on the virtual clock. Mutexes and conditions are
 * zeroed before init, because the calls are expected to refuse an all-zero object with -1. Worker
 * threads are joined before the objects they use are destroyed. Plain locals written by a worker
 * are read by the test after that join, or under the mutex, so they need no atomics.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/fenro_cond.h"
#include "platform/fenro_mutex.h"
#include "platform/sedu_timer.h"
#include "platform/test_clock.h"
#include "platform/test_signal.h"

namespace fenro_mutex_cond_test {
namespace {

TEST(FenroMutex, NeedsInitAndIsNotRecursive) {
  fenro_mutex m;
  // A stack object starts with indeterminate bytes; zeroing it gives the "never initialised" check
  // a defined state to refuse.
  std::memset(&m, 0, sizeof m);
  EXPECT_EQ(fenro_mutex_lock(&m), -1) << "never initialised";
  ASSERT_EQ(fenro_mutex_init(&m), 0);
  EXPECT_EQ(fenro_mutex_init(&m), -1) << "initialised twice";
  EXPECT_EQ(fenro_mutex_try_lock(&m), 0);
  EXPECT_EQ(fenro_mutex_try_lock(&m), 1) << "held, by the caller itself";
  // -5 is none of the results expected here (0 taken, 1 held, -1 refused), so a store that never
  // happened would show.
  int other = -5;
  std::thread([&] { other = fenro_mutex_try_lock(&m); }).join();
  EXPECT_EQ(other, 1);
  EXPECT_EQ(fenro_mutex_unlock(&m), 0);
  EXPECT_EQ(fenro_mutex_destroy(&m), 0);
  EXPECT_EQ(fenro_mutex_destroy(&m), -1);
  EXPECT_EQ(fenro_mutex_init(&m), 0) << "a destroyed object may be initialised again";
  EXPECT_EQ(fenro_mutex_destroy(&m), 0);
}

TEST(FenroCond, SignalWakesAWaiterThatHoldsTheMutex) {
  auto m = std::make_unique<fenro_mutex>();
  auto c = std::make_unique<fenro_cond>();
  std::memset(m.get(), 0, sizeof *m);
  std::memset(c.get(), 0, sizeof *c);
  EXPECT_EQ(fenro_cond_signal(c.get()), -1) << "never initialised";
  ASSERT_EQ(fenro_mutex_init(m.get()), 0);
  ASSERT_EQ(fenro_cond_init(c.get()), 0);
  bool ready = false, seen = false;
  // Either thread may get the mutex first. If the signal comes before this thread waits, it finds
  // ready already true and skips the wait, so nothing depends on the signal being remembered.
  std::thread t([&] {
    fenro_mutex_lock(m.get());
    while (!ready) fenro_cond_wait(c.get(), m.get());
    seen = true;
    fenro_mutex_unlock(m.get());
  });
  fenro_mutex_lock(m.get());
  // Set under the mutex, so the change cannot fall between the waiter's check of ready and its
  // wait.
  ready = true;
  EXPECT_EQ(fenro_cond_signal(c.get()), 0);
  fenro_mutex_unlock(m.get());
  t.join();
  EXPECT_TRUE(seen);
  EXPECT_EQ(fenro_cond_broadcast(c.get()), 0) << "nobody waits";
  fenro_mutex wrong;
  std::memset(&wrong, 0, sizeof wrong);
  // This must return at once: no thread is left to signal, so a real wait would hang the test.
  EXPECT_EQ(fenro_cond_wait(c.get(), &wrong), -1) << "an uninitialised mutex";
  EXPECT_EQ(fenro_cond_destroy(c.get()), 0);
  EXPECT_EQ(fenro_mutex_destroy(m.get()), 0);
}

TEST(FenroMutex, HoldersExcludeEachOtherUnderContention) {
  fenro_mutex m;
  std::memset(&m, 0, sizeof m);
  ASSERT_EQ(fenro_mutex_init(&m), 0);
  constexpr int kThreads = 6, kRounds = 20000;
  // A plain counter and an "inside" flag that only a holder touches: a second
  // holder would see the flag set or lose an increment.
  long counter = 0;
  int inside = 0, overlaps = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Mixes both ways of taking the mutex in every thread: thread 0 spins on try_lock in
        // rounds 0, 3, 6, thread 1 in rounds 2, 5, 8, while the other rounds block in lock.
        if ((i + t) % 3 == 0) {
          while (fenro_mutex_try_lock(&m) != 0) std::this_thread::yield();
        } else {
          ASSERT_EQ(fenro_mutex_lock(&m), 0);
        }
        // The old value is 0 for a lone holder; anything else means another thread is between this
        // line and the decrement.
        if (inside++ != 0) ++overlaps;
        ++counter;
        --inside;
        ASSERT_EQ(fenro_mutex_unlock(&m), 0);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(fenro_mutex_try_lock(&m), 0) << "free again after every unlock";
  EXPECT_EQ(fenro_mutex_unlock(&m), 0);
  EXPECT_EQ(fenro_mutex_destroy(&m), 0);
  EXPECT_EQ(fenro_mutex_lock(&m), -1) << "destroyed";
  EXPECT_EQ(fenro_mutex_try_lock(&m), -1);
  EXPECT_EQ(fenro_mutex_unlock(&m), -1);
}

TEST(FenroCond, HandsItemsOverOneByOneAndBroadcastWakesEveryWaiter) {
  auto m = std::make_unique<fenro_mutex>();
  auto full = std::make_unique<fenro_cond>();
  auto empty = std::make_unique<fenro_cond>();
  std::memset(m.get(), 0, sizeof *m);
  std::memset(full.get(), 0, sizeof *full);
  std::memset(empty.get(), 0, sizeof *empty);
  ASSERT_EQ(fenro_mutex_init(m.get()), 0);
  ASSERT_EQ(fenro_cond_init(full.get()), 0);
  ASSERT_EQ(fenro_cond_init(empty.get()), 0);
  EXPECT_EQ(fenro_cond_init(full.get()), -1) << "initialised twice";
  // One slot between three producers and three consumers, by signals only.
  constexpr int kPerProducer = 3000, kSides = 3;
  bool filled = false;
  long slot = 0, taken_sum = 0;
  int taken = 0;
  std::vector<std::thread> ts;
  for (int p = 0; p < kSides; ++p)
    ts.emplace_back([&, p] {
      // Producers put in 3 * 3000 items and consumers take out as many, so every loop can finish.
      for (int i = 1; i <= kPerProducer; ++i) {
        fenro_mutex_lock(m.get());
        while (filled) fenro_cond_wait(empty.get(), m.get());
        // Gives each item its own number: producer 0 writes 1 to 3000, producer 1 3001 to 6000,
        // producer 2 6001 to 9000. Together they add up to 9000 * 9001 / 2 = 40504500, the sum
        // checked below.
        slot = long{p} * kPerProducer + i;
        filled = true;
        // One signal is enough because only consumers wait on full here and only producers on
        // empty. With one shared condition the wakeup could go to a thread of the same side, which
        // would just wait again.
        fenro_cond_signal(full.get());
        fenro_mutex_unlock(m.get());
      }
    });
  for (int c = 0; c < kSides; ++c)
    ts.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) {
        fenro_mutex_lock(m.get());
        while (!filled) fenro_cond_wait(full.get(), m.get());
        taken_sum += slot;
        ++taken;
        filled = false;
        fenro_cond_signal(empty.get());
        fenro_mutex_unlock(m.get());
      }
    });
  for (auto& t : ts) t.join();
  const long n = long{kSides} * kPerProducer;
  EXPECT_EQ(taken, n);
  EXPECT_EQ(taken_sum, n * (n + 1) / 2) << "every item taken once";

  // Waiters on one condition all leave on one broadcast.
  bool go = false;
  int waiting = 0, left = 0;
  std::vector<std::thread> ws;
  for (int w = 0; w < 4; ++w)
    ws.emplace_back([&] {
      fenro_mutex_lock(m.get());
      ++waiting;
      fenro_cond_signal(empty.get());
      while (!go) fenro_cond_wait(full.get(), m.get());
      ++left;
      fenro_mutex_unlock(m.get());
    });
  fenro_mutex_lock(m.get());
  while (waiting < 4) fenro_cond_wait(empty.get(), m.get());
  // A worker counts itself and then gives up the mutex only by waiting on full. Seeing 4 while
  // holding the mutex therefore means all four are in that wait when the broadcast comes.
  go = true;
  EXPECT_EQ(fenro_cond_broadcast(full.get()), 0);
  fenro_mutex_unlock(m.get());
  for (auto& t : ws) t.join();
  EXPECT_EQ(left, 4);
  EXPECT_EQ(fenro_cond_destroy(full.get()), 0);
  EXPECT_EQ(fenro_cond_destroy(empty.get()), 0);
  EXPECT_EQ(fenro_cond_wait(full.get(), m.get()), -1) << "destroyed";
  EXPECT_EQ(fenro_mutex_destroy(m.get()), 0);
}

TEST(SeduTimer, SleepsInRealTime) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Sedu_timer_sleep(2000), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::microseconds(2000));
  EXPECT_EQ(Sedu_timer_sleep(0), 0);
}

TEST(SeduTimer, SleepsOnTheVirtualClock) {
  zp_platform::clock_use_virtual(true, 0);
  bool done = false;
  // Read before the thread starts, so that begun + 1 can only be reached once the sleeper's own
  // wait has begun.
  uint64_t begun = zp_platform::signal_waits_begun();
  std::thread t([&] {
    // The ull suffix keeps the product, 3600000000, out of int, which it would overflow where int
    // has 32 bits.
    Sedu_timer_sleep(3600ull * 1000000);  // an hour
    done = true;
  });
  ASSERT_TRUE(zp_platform::signal_await_idle(begun + 1));
  // Must follow the idle check: a sleep that began after the advance would count its hour from the
  // later time, and the join would never return.
  zp_platform::clock_advance_us(3600ull * 1000000);
  t.join();
  EXPECT_TRUE(done);
  zp_platform::clock_use_virtual(false);
}

}  // namespace
}  // namespace fenro_mutex_cond_test
