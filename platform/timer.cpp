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

#include <cstdio>
#include <cstring>

#include <atomic>
#include <mutex>

#include "platform/test_clock.h"
#include "platform/test_counters.h"
#include "platform/test_signal.h"
#include "platform/timer_inline.h"

namespace zp_platform {

// Constant-initialized words, so a read of the real clock asks them without a
// call or a guard of a local static (also from timer_inline.h's readers).
constinit std::atomic<bool> vclock_in_use{false};
constinit CounterClock counter_clock{};

}  // namespace zp_platform

namespace {

using zp_platform::counter_clock;
using zp_platform::vclock_in_use;

// The virtual time itself is under a lock, so the race checkers see the order
// of its writes and reads. Whether it is in use is also kept in an atomic
// word, written under the same lock: a read of the real clock (every read
// outside the clock tests) then takes no lock.
struct VirtualClock {
  std::mutex mutex;
  bool on = false;
  uint64_t us = 0;
};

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
  if (!vclock_in_use.load(std::memory_order_acquire)) return false;
#endif
  VirtualClock& c = vclock();  // safe from other files' static initializers too
  std::lock_guard<std::mutex> g(c.mutex);
  *us = c.us;
  return c.on;
}

void set_virtual(VirtualClock& c, bool on, uint64_t us) {
  c.on = on;
  c.us = us;
  vclock_in_use.store(on, std::memory_order_release);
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

// 19.2 ticks per microsecond: whole seconds are 19,200,000 ticks each, and
// the nanoseconds (below 10^9) split into microseconds and a remainder as
// 32-bit words, whose constant divisions the compiler makes multiplies
// (this 32-bit image would call a 64-bit division routine for each of the
// whole count's). The same ticks as (ns / 1000) * 192 / 10 + (ns % 1000) *
// 192 / 10000 of the whole nanosecond count.
uint64_t ticks_of(const timespec& ts) {
  const auto ns = static_cast<uint32_t>(ts.tv_nsec);
  const uint32_t sub_us = ns / 1000u, rem = ns % 1000u;
  return static_cast<uint64_t>(ts.tv_sec) * 19200000ull + sub_us * 192u / 10u + rem * 192u / 10000u;
}

// The user timer from the time-stamp counter. A monotonic-clock read costs
// about three counter reads here, and a run reads the timer a dozen times. The
// counter's rate is measured against the monotonic clock over the process's
// first kCalibrationNs; until then, and where the counter is not invariant,
// the timer reads the monotonic clock. Once measured, a tick count is the
// anchor reading's plus the counter's advance since it times the measured
// ticks per count: the same 19.2 MHz ticks on the same time line, to a few
// parts per million.
#if (defined(__i386__) || defined(__x86_64__)) && !defined(ZP_RACE_CHECK_MARKS)
#define ZP_UTIMER_FROM_COUNTER 1
#endif

#if defined(ZP_UTIMER_FROM_COUNTER)

// 20 ms: the rate to ~2 ppm with the usual brackets of ~100 counts, to 20 ppm
// with the widest taken.
constexpr uint64_t kCalibrationNs = 20000000;
constexpr uint64_t kWidestBracket = 1000;  // counts around one clock read; wider was interrupted

// A clock reading with the counter read just before and just after it.
struct Bracketed {
  timespec ts;
  uint64_t before, after;
  bool tight() const { return after - before <= kWidestBracket; }
  uint64_t ns() const {
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
  }
};

Bracketed bracketed() {
  Bracketed b;
  b.before = __builtin_ia32_rdtsc();
  clock_gettime(CLOCK_MONOTONIC, &b.ts);
  b.after = __builtin_ia32_rdtsc();
  return b;
}

bool counter_invariant() {
  unsigned a, b, c, d;
  __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0x80000000u), "c"(0u));
  if (a < 0x80000007u) return false;
  __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0x80000007u), "c"(0u));
  return (d >> 8) & 1u;  // invariant time-stamp counter
}

// Whether the kernel keeps its own clock by the counter: then it has found the
// counter in step on every processor, and a thread moving between them reads
// one time line.
bool kernel_clock_is_counter() {
  FILE* f = std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "r");
  if (!f) return false;
  char name[16] = {};
  const bool ok = std::fgets(name, sizeof name, f) != nullptr && std::strcmp(name, "tsc\n") == 0;
  std::fclose(f);
  return ok;
}

// The start of the measurement, made at load (a tight reading if one comes
// in a few tries), and whether the counter may serve at all.
struct CalibrationStart {
  Bracketed at;
  bool usable;
};

CalibrationStart make_start() {
  CalibrationStart s{bracketed(), counter_invariant() && kernel_clock_is_counter()};
  for (int i = 0; i < 8 && !s.at.tight(); ++i) s.at = bracketed();
  s.usable = s.usable && s.at.tight();
  return s;
}

const CalibrationStart g_start = make_start();

// The counter's state, anchor and rate are counter_clock's (timer_inline.h).
using zp_platform::ticks_from_counter;

// Called with a reading taken by the monotonic path: once the measurement
// window has passed, the first reader to get here fixes the rate and anchor.
void maybe_calibrate(const Bracketed& b) {
  if (!g_start.usable || !b.tight()) return;
  const uint64_t ns = b.ns(), ns0 = g_start.at.ns();
  if (ns - ns0 < kCalibrationNs) return;
  int expected = 0;
  if (!counter_clock.state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
  // Counter values at the two clock readings: the middles of their brackets.
  const uint64_t c0 = g_start.at.before + (g_start.at.after - g_start.at.before) / 2;
  const uint64_t c1 = b.before + (b.after - b.before) / 2;
  const double ticks_per_count =
      c1 > c0 ? static_cast<double>(ns - ns0) * 0.0192 / static_cast<double>(c1 - c0) : 0.0;
  if (!(ticks_per_count > 0.0 && ticks_per_count < 0.5)) {
    counter_clock.state.store(1, std::memory_order_release);  // no usable rate: the clock stays
    return;
  }
  // The anchor pairs the clock reading with the counter before it, so the
  // counter's time line runs no later than the clock's (a reader that just
  // read the clock never sees the timer step back).
  const double exact = static_cast<double>(b.ts.tv_nsec) * 0.0192;
  const auto whole = static_cast<uint32_t>(exact);
  counter_clock.anchor_count = b.before;
  counter_clock.anchor_ticks = static_cast<uint64_t>(b.ts.tv_sec) * 19200000ull + whole;
  counter_clock.anchor_frac = static_cast<uint32_t>((exact - whole) * 4294967296.0);
  counter_clock.ticks_per_count = static_cast<uint32_t>(ticks_per_count * 4294967296.0 + 0.5);
  counter_clock.state.store(2, std::memory_order_release);
}

#endif

}  // namespace

extern "C" uint64_t fenro_utimer_read(void) {
  uint64_t us;
  if (virtual_now(&us)) return (us * 192 + 9) / 10;  // rounded up: ticks * 10 / 192 gives us back
#if defined(ZP_UTIMER_FROM_COUNTER)
  if (counter_clock.state.load(std::memory_order_acquire) == 2)
    return ticks_from_counter(counter_clock, __builtin_ia32_rdtsc());
  const Bracketed b = bracketed();
  if (counter_clock.state.load(std::memory_order_relaxed) == 0) maybe_calibrate(b);
  return ticks_of(b.ts);
#else
  return ticks_of(monotonic());
#endif
}

namespace zp_platform {

bool utimer_from_counter() {
#if defined(ZP_UTIMER_FROM_COUNTER)
  return counter_clock.state.load(std::memory_order_acquire) == 2;
#else
  return false;
#endif
}

// Written by cycles_use_counting below.
std::atomic<bool> cycles_counting{false};

}  // namespace zp_platform

namespace {

// The counting stand-in of the cycle counter (test_counters.h): each read
// returns the next number and is counted.
std::atomic<uint64_t> next_count{0};
std::atomic<uint64_t> reads{0};

}  // namespace

// The processor's time-stamp counter: a few nanoseconds a read, where the
// monotonic clock of this 32-bit image costs tens.
extern "C" uint64_t fenro_pcycles_read(void) {
  if (zp_platform::cycles_counting.load(std::memory_order_relaxed)) {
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

uint64_t utimer_read_with_pcycles(uint64_t* cycles) {
#if defined(ZP_UTIMER_FROM_COUNTER)
  // The virtual clock and the counting cycle counter keep their own reads.
  if (!vclock_in_use.load(std::memory_order_acquire) && !cycles_counting.load(std::memory_order_relaxed) &&
      counter_clock.state.load(std::memory_order_acquire) == 2) {
    const uint64_t now = __builtin_ia32_rdtsc();
    *cycles = now;
    return ticks_from_counter(counter_clock, now);
  }
#endif
  const uint64_t ticks = fenro_utimer_read();
  *cycles = fenro_pcycles_read();
  return ticks;
}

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
  cycles_counting.store(on, std::memory_order_relaxed);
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
