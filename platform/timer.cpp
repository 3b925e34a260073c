#include "platform/timer.h"

#include <time.h>

namespace {
uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

extern "C" uint64_t fenro_utimer_read(void) {
  // 19.2 ticks per microsecond, without a 64-bit overflow in the product.
  uint64_t ns = monotonic_ns();
  return (ns / 1000) * 192 / 10 + (ns % 1000) * 192 / 10000;
}

extern "C" uint64_t fenro_pcycles_read(void) { return monotonic_ns(); }
