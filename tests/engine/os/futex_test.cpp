#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "engine/os/sync_atomic.h"
#include "nn_futex.h"
#include "platform/test_futex.h"
#include "tests/engine/os/stress_util.h"

namespace futex_test {
namespace {

using zp_test::eventually;
using zp_test::Progress;
using zp_test::run_with_deadline;
using zp_test::scaled;

uint32_t peek(const uint32_t& w) { return nn_sync::nn_word_load(&w); }

// ---- mutex ----

TEST(FutexMutex, TryLockTakesAFreeLockAndLeavesABusyOneAlone) {
  struct Case {
    nn_mutex before;
    int result;
    nn_mutex after;
  } cases[] = {{0, 0, 1}, {1, 1, 1}, {2, 1, 2}};
  for (const Case& c : cases) {
    nn_mutex m = c.before;
    EXPECT_EQ(nn_mutex_trylock_fastpath(&m), c.result) << c.before;
    EXPECT_EQ(m, c.after) << c.before;
  }
}

TEST(FutexMutex, UnlockWakesOneSleeperOnlyWhenTheWordSaysSo) {
  struct Case {
    nn_mutex before;
    unsigned wakes;
  } cases[] = {{1, 0}, {2, 1}};
  for (const Case& c : cases) {
    nn_mutex m = c.before;
    zp_platform::futex_stats_reset();
    nn_mutex_unlock_fastpath(&m);
    EXPECT_EQ(m, 0u);
    auto st = zp_platform::futex_stats();
    EXPECT_EQ(st.wakes, c.wakes) << c.before;
    if (c.wakes) {
      EXPECT_EQ(st.last_wake_n, 1);
      EXPECT_EQ(st.last_wake_word, reinterpret_cast<volatile int*>(&m));
    }
  }
}

TEST(FutexMutex, AContenderSleepsMarkingTheWordAndGetsTheLockOnUnlock) {
  nn_mutex m = 0;
  nn_mutex_lock_fastpath(&m);
  EXPECT_EQ(m, 1u);
  std::atomic<bool> got{false};
  run_with_deadline("mutex handover", 30, [&] {
    std::thread t([&] {
      nn_mutex_lock_fastpath(&m);
      got = true;
      nn_mutex_unlock_fastpath(&m);
    });
    ASSERT_TRUE(eventually([&] { return peek(m) == 2; }));
    EXPECT_FALSE(got.load());
    nn_mutex_unlock_fastpath(&m);
    t.join();
  });
  EXPECT_TRUE(got.load());
  // The winner of a contended lock leaves 2 behind, so its unlock took the slow path.
  EXPECT_EQ(m, 0u);
}

TEST(FutexMutex, ProtectsACounterUnderEightThreads) {
  constexpr int kThreads = 8;
  const int per_thread = scaled(20000, 400);
  // On the heap, where valgrind's race checkers look by default.
  struct Shared {
    nn_mutex m = 0;
    uint64_t counter = 0;  // plain: only the lock keeps the increments whole
    int inside = 0;
  };
  auto sh = std::make_unique<Shared>();
  std::atomic<int> overlaps{0};
  // Each holder yields now and then: on a loaded machine every hand-off waits
  // for the woken thread's turn, so the deadline counts from the last increment.
  Progress progress(kThreads);
  run_with_deadline("mutex counter", 60, [&] {
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) {
          if ((i + t) % 7 == 0) {
            while (nn_mutex_trylock_fastpath(&sh->m) != 0) nn_os_cpu_powernap();
          } else {
            nn_mutex_lock_fastpath(&sh->m);
          }
          if (sh->inside++ != 0) overlaps.fetch_add(1);
          uint64_t v = sh->counter;
          if (i % 64 == 0) std::this_thread::yield();  // widen the window a broken lock would leave
          sh->counter = v + 1;
          --sh->inside;
          nn_mutex_unlock_fastpath(&sh->m);
          progress.step(t);
        }
      });
    for (auto& th : ts) th.join();
  }, progress.reader());
  EXPECT_EQ(sh->counter, uint64_t(kThreads) * per_thread);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(sh->m, 0u);
}

TEST(FutexMutex, VtcmCtxMutexIsTheFutexLock) {
  static_assert(sizeof(VtcmCtxMutex<true>) == sizeof(nn_mutex));
  VtcmCtxMutex<true> vm;
  vm.lock();
  EXPECT_EQ(*reinterpret_cast<nn_mutex*>(&vm), 1u);
  vm.unlock();
  EXPECT_EQ(*reinterpret_cast<nn_mutex*>(&vm), 0u);
}

// ---- semaphore ----

TEST(FutexSem, AddWithoutSleepersAddsAndCallsNothing) {
  nn_sem s = 5;
  zp_platform::futex_stats_reset();
  uint64_t r = nn_sem_add_fastpath(&s, 3, 0x11112222u, 0x33334444u);
  EXPECT_EQ(r, 0x3333444411112222ull);
  EXPECT_EQ(nn_sem_add_fastpath_withret(&s, 1, 7, 9), (uint64_t(9) << 32) | 7);
  EXPECT_EQ(s, 9u);
  EXPECT_EQ(zp_platform::futex_stats().wakes, 0u);
}

TEST(FutexSem, TakeWithEnoughUnitsNeverWaits) {
  nn_sem s = 4;
  zp_platform::futex_stats_reset();
  nn_sem_sub_fastpath(&s, 3);
  nn_sem_sub_fastpath(&s, 0);
  nn_sem_sub_slowpath(&s, 0);
  nn_sem_sub_slowpath(&s, -2);
  EXPECT_EQ(s, 1u);
  EXPECT_EQ(zp_platform::futex_stats().waits, 0u);
}

TEST(FutexSem, AddToASleeperWakesAtLeastFour) {
  struct Case {
    uint32_t n;
    int woken;
  } cases[] = {{1, 4}, {6, 6}};
  for (const Case& c : cases) {
    nn_sem s = 0;
    run_with_deadline("sem wake", 30, [&] {
      std::thread t([&] { nn_sem_sub_fastpath(&s, 1); });
      ASSERT_TRUE(eventually([&] { return peek(s) == 0x10000u; }));
      zp_platform::futex_stats_reset();
      nn_sem_add_fastpath(&s, c.n, 0, 0);
      t.join();
    });
    auto st = zp_platform::futex_stats();
    EXPECT_EQ(st.wakes, 1u) << c.n;
    EXPECT_EQ(st.last_wake_n, c.woken) << c.n;
    EXPECT_EQ(s, c.n - 1) << "the sleeper took one unit and deregistered";
  }
}

TEST(FutexSem, ATakeOfThreeFromOneTakesWhatItFindsAndSleepsForTheRest) {
  nn_sem s = 1;
  std::atomic<bool> done{false};
  run_with_deadline("partial take", 30, [&] {
    std::thread t([&] {
      nn_sem_sub_fastpath(&s, 3);
      done = true;
    });
    // Took the one unit at once and sleeps for the other two.
    ASSERT_TRUE(eventually([&] { return peek(s) == 0x10000u; }));
    nn_sem_add_fastpath(&s, 1, 0, 0);
    ASSERT_TRUE(eventually([&] { return peek(s) == 0x10000u; }));  // took it, sleeps for the last
    EXPECT_FALSE(done.load());
    nn_sem_add_fastpath(&s, 1, 0, 0);
    t.join();
  });
  EXPECT_TRUE(done.load());
  EXPECT_EQ(s, 0u);
}

TEST(FutexSem, PingPongNeverLosesAWakeUp) {
  const int rounds = scaled(20000, 1000);
  nn_sem ping = 0, pong = 0;
  Progress progress(1);  // every round is two hand-offs between the threads
  run_with_deadline("sem ping-pong", 60, [&] {
    std::thread t([&] {
      for (int i = 0; i < rounds; ++i) {
        nn_sem_sub_fastpath(&ping, 1);
        nn_sem_add_fastpath(&pong, 1, 0, 0);
      }
    });
    for (int i = 0; i < rounds; ++i) {
      nn_sem_add_fastpath(&ping, 1, 0, 0);
      nn_sem_sub_fastpath(&pong, 1);
      progress.step(0);
    }
    t.join();
  }, progress.reader());
  EXPECT_EQ(ping, 0u);
  EXPECT_EQ(pong, 0u);
}

TEST(FutexSem, ManyTakersAndAddersBalanceWithNoWakeUpLost) {
  // Takers ask for 1-3 units at a time, adders give 1-3, the totals match:
  // every taker must finish and the word end at 0 (no units, no sleepers).
  constexpr int kTakers = 6, kAdders = 3;
  const int per_taker = scaled(3000, 150);
  nn_sem s = 0;
  Progress progress(kTakers);
  run_with_deadline("sem balance", 60, [&] {
    std::vector<std::thread> ts;
    for (int t = 0; t < kTakers; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < per_taker; ++i) {
          nn_sem_sub_fastpath(&s, 1 + (i + t) % 3);
          progress.step(t);
        }
      });
    uint64_t units = 0;
    for (int t = 0; t < kTakers; ++t)
      for (int i = 0; i < per_taker; ++i) units += 1 + (i + t) % 3;
    std::atomic<uint64_t> left{units};
    for (int a = 0; a < kAdders; ++a)
      ts.emplace_back([&, a] {
        for (int i = 0;; ++i) {
          uint64_t want = 1 + (i + a) % 3, cur = left.load();
          do {
            if (cur == 0) return;
            if (want > cur) want = cur;
          } while (!left.compare_exchange_weak(cur, cur - want));
          nn_sem_add_fastpath(&s, static_cast<uint32_t>(want), 0, 0);
          if (i % 16 == 0) std::this_thread::yield();
        }
      });
    for (auto& th : ts) th.join();
  }, progress.reader());
  EXPECT_EQ(s, 0u);
}

// ---- barrier ----

nn_barrier make_barrier(uint16_t total, int16_t spin = 0) {
  nn_barrier b;
  b.own = {total, total, spin};
  b.state = &b.own;
  return b;
}

TEST(FutexBarrier, NullRecordOrStateReturnsOne) {
  EXPECT_EQ(nn_barrier_wait(nullptr), 1);
  nn_barrier b = make_barrier(2);
  b.state = nullptr;
  EXPECT_EQ(nn_barrier_wait(&b), 1);
  EXPECT_EQ(b.own.word, 2u);
}

TEST(FutexBarrier, TheFirstOfTwoWaitsForTheSecond) {
  nn_barrier b = make_barrier(2);
  b.state = &b.own;
  std::atomic<int> first_result{-1};
  run_with_deadline("barrier of two", 30, [&] {
    std::thread t([&] { first_result = nn_barrier_wait(&b); });
    ASSERT_TRUE(eventually([&] { return peek(b.own.word) == 1u; }));
    EXPECT_EQ(first_result.load(), -1);
    EXPECT_EQ(nn_barrier_wait(&b), 0);
    t.join();
  });
  EXPECT_EQ(first_result.load(), 0);
  EXPECT_EQ(b.own.word, (1u << 16) | 2u);  // count 2, generation 1
}

TEST(FutexBarrier, UsesTheStateThePointerNames) {
  nn_barrier_state elsewhere = {1, 1, 0};
  nn_barrier rec = make_barrier(5);
  rec.state = &elsewhere;
  EXPECT_EQ(nn_barrier_wait(&rec), 0);
  EXPECT_EQ(elsewhere.word, (1u << 16) | 1u);
  EXPECT_EQ(rec.own.word, 5u);
}

TEST(FutexBarrier, GenerationWraps) {
  nn_barrier b = make_barrier(1);
  b.own.word = 0xFFFF0001u;
  EXPECT_EQ(nn_barrier_wait(&b), 0);
  EXPECT_EQ(b.own.word, 1u);
}

class FutexBarrierCycles : public ::testing::TestWithParam<int16_t> {};

TEST_P(FutexBarrierCycles, NobodyPassesBeforeTheLastArrivesThousandsOfTimes) {
  constexpr int kThreads = 6;
  // Spinning waiters crawl under valgrind, which runs one thread at a time.
  const int cycles = scaled(4000, GetParam() ? 4 : 300);
  nn_barrier b = make_barrier(kThreads, GetParam());
  // Plain words: each written by its thread before the first wait of a cycle,
  // read by all between the two waits.
  std::vector<int> phase(kThreads, -1);
  std::atomic<int> early{0};
  // Spinning waiters that share processors with other busy programs take
  // many time slices a cycle: under a loaded test run the spinning variant
  // took close to a minute where it takes 25 ms alone.
  Progress progress(kThreads);  // the deadline counts from the last cycle passed
  run_with_deadline("barrier cycles", GetParam() ? 300 : 60, [&] {
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int c = 0; c < cycles; ++c) {
          phase[t] = c;
          nn_barrier_wait(&b);
          for (int j = 0; j < kThreads; ++j)
            if (phase[j] != c) early.fetch_add(1);
          nn_barrier_wait(&b);
          progress.step(t);
        }
      });
    for (auto& th : ts) th.join();
  }, progress.reader());
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(b.own.word, (uint32_t(2 * cycles % 65536) << 16) | kThreads);
}

INSTANTIATE_TEST_SUITE_P(FutexSleepOrSpin, FutexBarrierCycles, ::testing::Values<int16_t>(0, 1));

}  // namespace
}  // namespace futex_test
