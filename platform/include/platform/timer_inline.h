#pragma once
// The user timer and the cycle counter read inline, for the few readers that
// take them on every run (a run's record stamps, its pass times). Once the
// timer runs on the time-stamp counter, a reading is the counter converted by
// the stand-in's own anchor and rate below, the very formula its functions
// use; until then, and under the virtual clock or the counting cycle counter,
// it is the function's reading itself.
#include <stdint.h>

#include <atomic>

#include "platform/timer.h"

namespace zp_platform {

// The counter's measured rate and the anchor of its time line. `state` is 0
// while the rate is measured, 1 while one reader writes it (or when no usable
// rate came), 2 once ready: the other fields are written once, before the
// release store of 2.
struct CounterClock {
  std::atomic<int> state{0};
  uint64_t anchor_count = 0;     // the counter at the anchor reading
  uint64_t anchor_ticks = 0;     // whole ticks at the anchor reading
  uint32_t anchor_frac = 0;      // its fraction of a tick, in 2^-32
  uint32_t ticks_per_count = 0;  // in 2^-32 ticks
};
extern CounterClock counter_clock;
// Set while the virtual clock (test_clock.h) stands in for real time.
extern std::atomic<bool> vclock_in_use;

// Whole ticks at the counter value `now`, from the anchor. The advance splits
// into 32-bit words, so no product leaves 64 bits: floor((frac + d * m) / 2^32)
// of the whole advance d and rate m.
inline uint64_t ticks_from_counter(const CounterClock& k, uint64_t now) {
  const uint64_t d = now - k.anchor_count;
  const auto lo = static_cast<uint32_t>(d), hi = static_cast<uint32_t>(d >> 32);
  const uint64_t low = (static_cast<uint64_t>(lo) * k.ticks_per_count + k.anchor_frac) >> 32;
  return k.anchor_ticks + static_cast<uint64_t>(hi) * k.ticks_per_count + low;
}

// The race-checking build keeps the calls (its timer reads the monotonic clock).
#if (defined(__i386__) || defined(__x86_64__)) && !defined(ZP_RACE_CHECK_MARKS)
#define ZP_TIMER_INLINE_COUNTER 1
#endif

// fenro_utimer_read().
inline uint64_t utimer_read_inline() {
#if defined(ZP_TIMER_INLINE_COUNTER)
  if (!vclock_in_use.load(std::memory_order_acquire) && counter_clock.state.load(std::memory_order_acquire) == 2)
    return ticks_from_counter(counter_clock, __builtin_ia32_rdtsc());
#endif
  return fenro_utimer_read();
}

// utimer_read_with_pcycles(): one counter reading serves both.
inline uint64_t utimer_read_with_pcycles_inline(uint64_t* cycles) {
#if defined(ZP_TIMER_INLINE_COUNTER)
  if (!vclock_in_use.load(std::memory_order_acquire) && !cycles_counting.load(std::memory_order_relaxed) &&
      counter_clock.state.load(std::memory_order_acquire) == 2) {
    const uint64_t now = __builtin_ia32_rdtsc();
    *cycles = now;
    return ticks_from_counter(counter_clock, now);
  }
#endif
  return utimer_read_with_pcycles(cycles);
}

}  // namespace zp_platform
