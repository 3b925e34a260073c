#pragma once
#include <stdint.h>

// Microseconds of user-timer ticks: ticks * 10 / 192 in 64-bit words (the
// product wrapping as it would), without the 64-bit division routine this
// 32-bit image calls for it: / 192 is >> 6 then / 3, and the division by 3
// goes word by word (2^32 = 3 * 1431655765 + 1).
inline uint64_t nn_utimer_ticks_to_us(uint64_t ticks) {
  const uint64_t y = (ticks * 10u) >> 6;
  const auto hi = static_cast<uint32_t>(y >> 32), lo = static_cast<uint32_t>(y);
  const uint32_t r = hi % 3u;  // (r * 2^32 + lo) / 3 = r * 1431655765 + (lo + r) / 3
  const uint32_t low_q = r * 1431655765u + lo / 3u + (lo % 3u + r) / 3u;
  return (static_cast<uint64_t>(hi / 3u) << 32) + low_q;
}
