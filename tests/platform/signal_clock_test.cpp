/*
 * Checks that signal waits report the masked bits and time out by the clock in force. Tests with a
 * sleeping waiter read the count of begun waits, start the thread and await idleness before they
 * set a bit or move the clock. The virtual clock is shared by the process, so each test that turns
 * it on turns it off again.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/fenro_signal.h"
#include "platform/test_clock.h"
#include "platform/test_signal.h"
#include "platform/timer.h"

namespace signal_clock_test {
namespace {

TEST(FenroSignal, AWaitEndsOnAnyBitOfItsMaskAndLeavesTheBitsSet) {
  fenro_signal s;
  fenro_signal_init(&s);
  fenro_signal_set(&s, 0x6);
  uint32_t got = 0xdead;
  // 0x6 & 0x3 leaves 0x2, so the wait is met without sleeping.
  EXPECT_EQ(fenro_signal_wait_timed(&s, 0x3, 1000, &got), 0);
  EXPECT_EQ(got, 0x2u) << "only the bits of the mask";
  EXPECT_EQ(fenro_signal_wait(&s, 0xF), 0x6u) << "a wait clears nothing";
  fenro_signal_clear(&s, 0x2);
  EXPECT_EQ(fenro_signal_wait(&s, 0xF), 0x4u);
  fenro_signal_destroy(&s);
}

TEST(FenroSignal, ATimedWaitRunsOutOnRealTime) {
  fenro_signal s;
  fenro_signal_init(&s);
  // Shows that a timeout also writes the result, as 0.
  uint32_t got = 0xdead;
  EXPECT_EQ(fenro_signal_wait_timed(&s, 0x1, 2000, &got), FENRO_SIGNAL_TIMEOUT);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(fenro_signal_wait_timed(&s, 0x1, 0, &got), FENRO_SIGNAL_TIMEOUT) << "a zero timeout only looks";
  fenro_signal_destroy(&s);
}

TEST(FenroSignal, ASetWakesASleepingWaiter) {
  fenro_signal s;
  fenro_signal_init(&s);
  uint64_t begun = zp_platform::signal_waits_begun();
  uint32_t got = 0;
  std::thread t([&] { got = fenro_signal_wait(&s, 0x8); });
  ASSERT_TRUE(zp_platform::signal_await_idle(begun + 1));
  // The waiter's mask is 0x8, so this must not end the wait; the bit stays set but is masked out
  // of got.
  fenro_signal_set(&s, 0x1);  // not in the mask
  fenro_signal_set(&s, 0x8);
  t.join();
  EXPECT_EQ(got, 0x8u);
  fenro_signal_destroy(&s);
}

TEST(VirtualClock, TimedWaitsAndTheUserTimerFollowIt) {
  zp_platform::clock_use_virtual(true, 5000);
  // The timer runs at 19.2 ticks per microsecond: 5000 us are 96000 ticks, and 96000 * 10 / 192
  // gives 5000 back.
  EXPECT_EQ(fenro_utimer_read() * 10 / 192, 5000u);
  fenro_signal s;
  fenro_signal_init(&s);
  uint64_t begun = zp_platform::signal_waits_begun();
  int status = -1;
  std::thread t([&] {
    uint32_t got;
    status = fenro_signal_wait_timed(&s, 0x1, 1000000, &got);
  });
  ASSERT_TRUE(zp_platform::signal_await_idle(begun + 1));
  // One short of the 1000000 us timeout; the final step reaches it exactly, at 5000 + 1000000.
  zp_platform::clock_advance_us(999999);
  ASSERT_TRUE(zp_platform::signal_await_idle(begun + 1)) << "still waiting one microsecond before";
  zp_platform::clock_advance_us(1);
  t.join();
  EXPECT_EQ(status, FENRO_SIGNAL_TIMEOUT);
  EXPECT_EQ(zp_platform::clock_now_us(), 1005000u);
  EXPECT_EQ(fenro_utimer_read() * 10 / 192, 1005000u);
  zp_platform::clock_use_virtual(false);
  EXPECT_FALSE(zp_platform::clock_is_virtual());
  fenro_signal_destroy(&s);
}

TEST(VirtualClock, SwitchingItOffEndsWaitsBegunOnIt) {
  zp_platform::clock_use_virtual(true, 0);
  fenro_signal s;
  fenro_signal_init(&s);
  uint64_t begun = zp_platform::signal_waits_begun();
  int status = -1;
  std::thread t([&] { status = fenro_signal_wait_timed(&s, 0x1, 5000000, nullptr); });
  ASSERT_TRUE(zp_platform::signal_await_idle(begun + 1));
  // The virtual clock never moved, so the switch alone ends the wait, reported as a timeout.
  zp_platform::clock_use_virtual(false);
  t.join();
  EXPECT_EQ(status, FENRO_SIGNAL_TIMEOUT);
  fenro_signal_destroy(&s);
}

}  // namespace
}  // namespace signal_clock_test
