#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/fenro_cond.h"
#include "platform/fenro_mutex.h"
#include "platform/sedu_timer.h"
#include "platform/test_clock.h"
#include "platform/test_signal.h"

namespace fenro_mutex_cond_test {
namespace {

TEST(FenroMutex, NeedsInitAndIsNotRecursive) {
  fenro_mutex m;
  std::memset(&m, 0, sizeof m);
  EXPECT_EQ(fenro_mutex_lock(&m), -1) << "never initialised";
  ASSERT_EQ(fenro_mutex_init(&m), 0);
  EXPECT_EQ(fenro_mutex_init(&m), -1) << "initialised twice";
  EXPECT_EQ(fenro_mutex_try_lock(&m), 0);
  EXPECT_EQ(fenro_mutex_try_lock(&m), 1) << "held, by the caller itself";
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
  std::thread t([&] {
    fenro_mutex_lock(m.get());
    while (!ready) fenro_cond_wait(c.get(), m.get());
    seen = true;
    fenro_mutex_unlock(m.get());
  });
  fenro_mutex_lock(m.get());
  ready = true;
  EXPECT_EQ(fenro_cond_signal(c.get()), 0);
  fenro_mutex_unlock(m.get());
  t.join();
  EXPECT_TRUE(seen);
  EXPECT_EQ(fenro_cond_broadcast(c.get()), 0) << "nobody waits";
  fenro_mutex wrong;
  std::memset(&wrong, 0, sizeof wrong);
  EXPECT_EQ(fenro_cond_wait(c.get(), &wrong), -1) << "an uninitialised mutex";
  EXPECT_EQ(fenro_cond_destroy(c.get()), 0);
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
  uint64_t begun = zp_platform::signal_waits_begun();
  std::thread t([&] {
    Sedu_timer_sleep(3600ull * 1000000);  // an hour
    done = true;
  });
  ASSERT_TRUE(zp_platform::signal_await_idle(begun + 1));
  zp_platform::clock_advance_us(3600ull * 1000000);
  t.join();
  EXPECT_TRUE(done);
  zp_platform::clock_use_virtual(false);
}

}  // namespace
}  // namespace fenro_mutex_cond_test
