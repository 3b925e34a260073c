// The user timer against the monotonic clock read here: 19.2 ticks a
// microsecond on the clock's time line, whichever source the stand-in reads.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_clock.h"
#include "platform/test_counters.h"
#include "platform/timer.h"
#include "platform/timer_inline.h"

namespace user_timer_test {
namespace {

// Nanoseconds of the monotonic clock, and ticks of 19.2 MHz from them by
// exact integer arithmetic (ns * 192 / 10,000, floored).
uint64_t utimer_test_clock_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t utimer_test_ticks_of_ns(uint64_t ns) { return ns / 10000 * 192 + ns % 10000 * 192 / 10000; }

bool utimer_test_kernel_clock_is_counter() {
  std::ifstream f("/sys/devices/system/clocksource/clocksource0/current_clocksource");
  std::string name;
  return f >> name && name == "tsc";
}

// Reads the timer until it counts by the processor's counter (or `limit`
// passes); whether it does.
bool utimer_test_await_counter(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!zp_platform::utimer_from_counter() && std::chrono::steady_clock::now() < end) {
    fenro_utimer_read();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return zp_platform::utimer_from_counter();
}

TEST(UserTimer, CountsByTheProcessorCounterOnceItsRateIsMeasured) {
#if defined(ZP_RACE_CHECK_MARKS)
  GTEST_SKIP() << "the race-checking build reads the monotonic clock";
#endif
  // The stand-in uses the counter where the kernel itself keeps time by it.
  if (!utimer_test_kernel_clock_is_counter()) GTEST_SKIP() << "the kernel's clock is not the time-stamp counter";
  EXPECT_TRUE(utimer_test_await_counter(std::chrono::milliseconds(2000)));
}

// Each reading lies between the clock's readings around it, in ticks, up to
// what a rate measured to 20 ppm drifts in a minute from its anchor, and 4 us.
TEST(UserTimer, StandsOnTheMonotonicClocksTimeLine) {
  utimer_test_await_counter(std::chrono::milliseconds(200));
  const uint64_t slack = utimer_test_ticks_of_ns(4000 + 60000000000ull / 1000000 * 20);
  for (int i = 0; i < 1000; ++i) {
    const uint64_t before = utimer_test_ticks_of_ns(utimer_test_clock_ns());
    const uint64_t t = fenro_utimer_read();
    const uint64_t after = utimer_test_ticks_of_ns(utimer_test_clock_ns());
    ASSERT_GE(t + slack, before) << "reading " << i;
    ASSERT_LE(t, after + slack) << "reading " << i;
  }
}

// Over 200 ms the timer advances as the clock does: within 50 ppm (the rate's
// measurement, and room for the clock's own slewing) and two ticks of the
// clock's advance between the outer and inner readings.
TEST(UserTimer, AdvancesAtNineteenPointTwoTicksAMicrosecond) {
  utimer_test_await_counter(std::chrono::milliseconds(200));
  const uint64_t c0 = utimer_test_clock_ns();
  const uint64_t t0 = fenro_utimer_read();
  const uint64_t c0b = utimer_test_clock_ns();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t c1 = utimer_test_clock_ns();
  const uint64_t t1 = fenro_utimer_read();
  const uint64_t c1b = utimer_test_clock_ns();
  ASSERT_GT(t1, t0);
  const uint64_t shortest = utimer_test_ticks_of_ns(c1 - c0b), longest = utimer_test_ticks_of_ns(c1b - c0);
  const uint64_t slack = shortest / 20000 + 2;
  EXPECT_GE(t1 - t0 + slack, shortest);
  EXPECT_LE(t1 - t0, longest + slack);
}

// The stamp of both lies between plain reads of each taken around it: the
// timer's on the same time line, the cycle count between the counter's.
TEST(UserTimer, ReadWithCyclesLiesBetweenTheReadsAroundIt) {
  utimer_test_await_counter(std::chrono::milliseconds(200));
  for (int i = 0; i < 1000; ++i) {
    const uint64_t t0 = fenro_utimer_read(), c0 = fenro_pcycles_read();
    uint64_t c = 0;
    const uint64_t t = zp_platform::utimer_read_with_pcycles(&c);
    const uint64_t c1 = fenro_pcycles_read(), t1 = fenro_utimer_read();
    ASSERT_LE(t0, t) << "reading " << i;
    ASSERT_LE(t, t1) << "reading " << i;
    ASSERT_LE(c0, c) << "reading " << i;
    ASSERT_LE(c, c1) << "reading " << i;
  }
}

// Under the virtual clock and the counting cycle counter the stamp reads
// each of them once: the virtual time in ticks (rounded up), the next count.
TEST(UserTimer, ReadWithCyclesKeepsTheVirtualClockAndTheCountingCounter) {
  zp_platform::clock_use_virtual(true, 1000);
  zp_platform::cycles_use_counting(true, 77);
  uint64_t c = 0;
  const uint64_t t = zp_platform::utimer_read_with_pcycles(&c);
  const uint64_t reads = zp_platform::cycles_reads();
  zp_platform::cycles_use_counting(false);
  zp_platform::clock_use_virtual(false);
  EXPECT_EQ(t, 19200u);  // 1000 us of 19.2 ticks
  EXPECT_EQ(c, 77u);
  EXPECT_EQ(reads, 1u);
}

// The inline readings are the stand-in's: each lies between its reads taken
// around it, in the same ticks and on the same counter, also 200 ms on.
TEST(UserTimer, InlineReadingsLieBetweenTheStandInsReadsAroundThem) {
  utimer_test_await_counter(std::chrono::milliseconds(200));
  for (int round = 0; round < 2; ++round) {
    if (round == 1) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < 1000; ++i) {
      const uint64_t t0 = fenro_utimer_read();
      const uint64_t t = zp_platform::utimer_read_inline();
      const uint64_t t1 = fenro_utimer_read();
      ASSERT_LE(t0, t) << "round " << round << " reading " << i;
      ASSERT_LE(t, t1) << "round " << round << " reading " << i;
      const uint64_t u0 = fenro_utimer_read(), c0 = fenro_pcycles_read();
      uint64_t c = 0;
      const uint64_t u = zp_platform::utimer_read_with_pcycles_inline(&c);
      const uint64_t c1 = fenro_pcycles_read(), u1 = fenro_utimer_read();
      ASSERT_LE(u0, u) << "round " << round << " reading " << i;
      ASSERT_LE(u, u1) << "round " << round << " reading " << i;
      ASSERT_LE(c0, c) << "round " << round << " reading " << i;
      ASSERT_LE(c, c1) << "round " << round << " reading " << i;
    }
  }
}

// Under the virtual clock and the counting cycle counter the inline readings
// are theirs: the virtual time in ticks (rounded up), the next counts.
TEST(UserTimer, InlineReadingsKeepTheVirtualClockAndTheCountingCounter) {
  utimer_test_await_counter(std::chrono::milliseconds(200));
  zp_platform::clock_use_virtual(true, 1000);
  zp_platform::cycles_use_counting(true, 77);
  const uint64_t t = zp_platform::utimer_read_inline();
  uint64_t c = 0;
  const uint64_t u = zp_platform::utimer_read_with_pcycles_inline(&c);
  const uint64_t p = zp_platform::pcycles_read_inline();
  const uint64_t reads = zp_platform::cycles_reads();
  zp_platform::cycles_use_counting(false);
  zp_platform::clock_use_virtual(false);
  EXPECT_EQ(t, 19200u);  // 1000 us of 19.2 ticks
  EXPECT_EQ(u, 19200u);
  EXPECT_EQ(c, 77u);
  EXPECT_EQ(p, 78u);
  EXPECT_EQ(reads, 2u);
}

// The counter's ticks from an anchor, against the same sum worked in 16-bit
// digits here: anchor ticks + floor((frac + advance * rate) / 2^32), at the
// words' boundaries.
TEST(UserTimer, TicksFromTheCounterAreTheAnchorsPlusTheScaledAdvance) {
  auto model = [](uint64_t anchor_ticks, uint32_t frac, uint32_t rate, uint64_t d) {
    // advance * rate + frac as six 16-bit digits, low first.
    uint64_t digits[6] = {frac & 0xFFFFu, frac >> 16, 0, 0, 0, 0};
    const uint32_t r[2] = {rate & 0xFFFFu, rate >> 16};
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 2; ++j) digits[i + j] += ((d >> (16 * i)) & 0xFFFFu) * r[j];
    for (int i = 0; i < 5; ++i) {
      digits[i + 1] += digits[i] >> 16;
      digits[i] &= 0xFFFFu;
    }
    // Bits 32 and up of the product, added to the anchor's ticks (mod 2^64).
    const uint64_t high = digits[2] | digits[3] << 16 | digits[4] << 32 | digits[5] << 48;
    return anchor_ticks + high;
  };
  const uint64_t advances[] = {0, 1, 0xFFFFFFFFu, 0x100000000ull, 0x1FFFFFFFFull, 123456789012345ull,
                               0xFFFFFFFFFFFFFFFFull};
  const uint32_t rates[] = {1, 0x4CCCCCCDu, 0x7FFFFFFFu, 0xFFFFFFFFu};
  const uint32_t fracs[] = {0, 1, 0x80000000u, 0xFFFFFFFFu};
  for (uint64_t d : advances)
    for (uint32_t m : rates)
      for (uint32_t f : fracs) {
        zp_platform::CounterClock k;
        k.anchor_count = 1000;
        k.anchor_ticks = 5000000000ull;
        k.anchor_frac = f;
        k.ticks_per_count = m;
        EXPECT_EQ(zp_platform::ticks_from_counter(k, 1000 + d), model(k.anchor_ticks, f, m, d))
            << "advance " << d << " rate " << m << " fraction " << f;
      }
}

// No thread ever sees the timer step back, also while other threads read it.
TEST(UserTimer, NeverStepsBackOnAnyThread) {
  constexpr int kThreads = 4, kReads = 200000;
  std::vector<int> backs(kThreads, 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k)
    threads.emplace_back([&backs, k] {
      uint64_t last = fenro_utimer_read();
      for (int i = 0; i < kReads; ++i) {
        const uint64_t t = fenro_utimer_read();
        if (t < last) ++backs[k];
        last = std::max(last, t);
      }
    });
  for (auto& t : threads) t.join();
  for (int k = 0; k < kThreads; ++k) EXPECT_EQ(backs[k], 0) << "thread " << k;
}

}  // namespace
}  // namespace user_timer_test
