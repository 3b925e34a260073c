#pragma once
// The DSP's free-running 64-bit user timer (19.2 MHz) and processor cycle counter.
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

uint64_t fenro_utimer_read(void);   // user-timer ticks, 19.2 MHz
uint64_t fenro_pcycles_read(void);  // processor cycles (the stand-in reads the host's time-stamp counter)

#ifdef __cplusplus
}

#include <atomic>

namespace zp_platform {

// Set while the counting stand-in (test_counters.h) is the cycle counter.
extern std::atomic<bool> cycles_counting;

// fenro_pcycles_read() inline, for loops that read it around every op: the
// time-stamp counter itself, without the call, unless the stand-in counts.
inline uint64_t pcycles_read_inline() {
#if defined(__i386__) || defined(__x86_64__)
  if (!cycles_counting.load(std::memory_order_relaxed)) return __builtin_ia32_rdtsc();
#endif
  return fenro_pcycles_read();
}

// The user timer and the cycle counter as one stamp: fenro_utimer_read(),
// then fenro_pcycles_read() into *cycles. Where the timer runs on the
// time-stamp counter, one counter reading serves both.
uint64_t utimer_read_with_pcycles(uint64_t* cycles);

}  // namespace zp_platform
#endif
