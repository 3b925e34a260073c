// The clock is read through the C library's 64-bit time entry: in this
// 32-bit image the plain entry is a wrapper that narrows the same reading.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#ifndef _TIME_BITS
#define _TIME_BITS 64
#endif
#include "platform/timer.h"

#include <time.h>

#include <atomic>
#include <mutex>

#include "platform/test_clock.h"
#include "platform/test_counters.h"
#include "platform/test_signal.h"

namespace {

// The virtual time itself is under a lock, so the race checkers see the order
// of its writes and reads. Whether it is in use is also kept in an atomic
// word, written under the same lock: a read of the real clock (every read
// outside the clock tests) then takes no lock.
struct VirtualClock {
  std::mutex mutex;
  bool on = false;
  uint64_t us = 0;
};

// Whether the virtual clock is in use: a constant-initialized word, so a read
// of the real clock asks it without a call or a guard of a local static.
constinit std::atomic<bool> g_vclock_in_use{false};

VirtualClock& vclock() {
  static VirtualClock* c = new VirtualClock;  // never destroyed: read during exit
  return *c;
}

// Made at load, before any thread reads it: the race checkers do not see the
// guard's fast path as ordering a thread's first read after another's making.
const bool g_vclock_made = (vclock(), true);

// True with the virtual time in *us while the virtual clock is in use.
bool virtual_now(uint64_t* us) {
#if !defined(ZP_RACE_CHECK_MARKS)
  // The race checkers do not take a plain acquire load as ordering: their
  // build reads the flag under the lock as before.
  if (!g_vclock_in_use.load(std::memory_order_acquire)) return false;
#endif
  VirtualClock& c = vclock();  // safe from other files' static initializers too
  std::lock_guard<std::mutex> g(c.mutex);
  *us = c.us;
  return c.on;
}

void set_virtual(VirtualClock& c, bool on, uint64_t us) {
  c.on = on;
  c.us = us;
  g_vclock_in_use.store(on, std::memory_order_release);
}

timespec monotonic() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

uint64_t monotonic_ns() {
  const timespec ts = monotonic();
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

extern "C" uint64_t fenro_utimer_read(void) {
  uint64_t us;
  if (virtual_now(&us)) return (us * 192 + 9) / 10;  // rounded up: ticks * 10 / 192 gives us back
  // 19.2 ticks per microsecond: whole seconds are 19,200,000 ticks each, and
  // the nanoseconds (below 10^9) split into microseconds and a remainder as
  // 32-bit words, whose constant divisions the compiler makes multiplies
  // (this 32-bit image would call a 64-bit division routine for each of the
  // whole count's). The same ticks as (ns / 1000) * 192 / 10 + (ns % 1000) *
  // 192 / 10000 of the whole nanosecond count.
  const timespec ts = monotonic();
  const auto ns = static_cast<uint32_t>(ts.tv_nsec);
  const uint32_t sub_us = ns / 1000u, rem = ns % 1000u;
  return static_cast<uint64_t>(ts.tv_sec) * 19200000ull + sub_us * 192u / 10u + rem * 192u / 10000u;
}

namespace {

// The counting stand-in of the cycle counter (test_counters.h): each read
// returns the next number and is counted.
std::atomic<bool> counting{false};
std::atomic<uint64_t> next_count{0};
std::atomic<uint64_t> reads{0};

}  // namespace

// The processor's time-stamp counter: a few nanoseconds a read, where the
// monotonic clock of this 32-bit image costs tens.
extern "C" uint64_t fenro_pcycles_read(void) {
  if (counting.load(std::memory_order_relaxed)) {
    reads.fetch_add(1, std::memory_order_relaxed);
    return next_count.fetch_add(1, std::memory_order_relaxed);
  }
#if defined(__i386__) || defined(__x86_64__)
  return __builtin_ia32_rdtsc();
#else
  return monotonic_ns();
#endif
}

namespace zp_platform {

void clock_use_virtual(bool on, uint64_t start_us) {
  {
    VirtualClock& c = vclock();
    std::lock_guard<std::mutex> g(c.mutex);
    set_virtual(c, on, start_us);
  }
  signal_clock_changed();
}

bool clock_is_virtual() {
  uint64_t us;
  return virtual_now(&us);
}

uint64_t clock_now_us() {
  uint64_t us;
  return virtual_now(&us) ? us : monotonic_ns() / 1000;
}

void cycles_use_counting(bool on, uint64_t start) {
  next_count.store(start, std::memory_order_relaxed);
  reads.store(0, std::memory_order_relaxed);
  counting.store(on, std::memory_order_relaxed);
}

uint64_t cycles_reads() { return reads.load(std::memory_order_relaxed); }

void clock_advance_us(uint64_t us) {
  {
    VirtualClock& c = vclock();
    std::lock_guard<std::mutex> g(c.mutex);
    if (!c.on) return;
    c.us += us;
  }
  signal_clock_changed();
}

}  // namespace zp_platform
