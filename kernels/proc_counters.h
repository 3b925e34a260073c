#pragma once
// What the continuation loops use of the processor itself: its cycle and packet
// counters, the pause, prefetch (also the L2 fetch), and the data-cache line clean.
#include <cstdint>

#include "platform/timer.h"

// The valgrind build tells the race checkers what the loops' atomic words
// order: an entry's results happen before the gate it opens is seen open.
#if defined(ZP_RACE_CHECK_MARKS) && __has_include(<valgrind/helgrind.h>)
#include <valgrind/helgrind.h>
#define SARN_HAPPENS_BEFORE(addr) ANNOTATE_HAPPENS_BEFORE(addr)
#define SARN_HAPPENS_AFTER(addr) ANNOTATE_HAPPENS_AFTER(addr)
#else
#define SARN_HAPPENS_BEFORE(addr) ((void)(addr))
#define SARN_HAPPENS_AFTER(addr) ((void)(addr))
#endif

namespace sarn {

struct ProcCounts {
  uint32_t cycles;
  uint32_t packets;
};

// Low 32 bits of the cycle and packet counters. The host has no packet counter:
// it counts one packet per cycle, which keeps every record's packets within its
// cycles as on the device.
inline ProcCounts read_counts() {
  const uint32_t c = static_cast<uint32_t>(zp_platform::pcycles_read_inline());
  return {c, c};
}

// The spin-wait pause of 255 cycles.
inline void pause_255() {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

// Cleans the data-cache line holding p (the host can only write back and drop it).
inline void dcache_clean_line(const void* p) {
#if defined(__i386__) || defined(__x86_64__)
  if (p) __builtin_ia32_clflush(p);
#else
  (void)p;
#endif
}

// One L2 fetch of `rows` rows of `width` bytes, `stride` bytes apart, from p.
// A hint only: it never faults, also on memory the process does not own.
inline void l2fetch(const void* p, uint32_t stride, uint32_t width, uint32_t rows) {
  const char* row = static_cast<const char*>(p);
  for (uint32_t r = 0; r < rows; ++r, row += stride)
    for (uint32_t off = 0; off < width; off += 64) __builtin_prefetch(row + off, 0, 2);
}

template <typename T>
inline T load_acquire(const T* p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <typename T>
inline void store_release(T* p, T v) {
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
}
template <typename T>
inline bool compare_exchange(T* p, T expected, T desired) {
  return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

}  // namespace sarn
