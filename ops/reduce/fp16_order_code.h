#pragma once
// Unsigned order codes of float16 values for the top-k networks, which
// compare whole keys as unsigned words.
#include <cstdint>

namespace trisk::topk_order {

// The order code of a half: unsigned codes ordered as the values, every
// NaN below -infinity (a NaN is never greater than a value), the bits kept.
// -0 codes below +0: the two are neither greater nor bitwise equal, so
// either order is one of the key order's.
inline uint16_t order_code(uint16_t h) {
  if ((h & 0x7FFF) > 0x7C00) return static_cast<uint16_t>(h & 0x8000 ? 0xFFFF - h : 1023 + (h - 0x7C01));
  const uint16_t m = static_cast<uint16_t>(h & 0x8000 ? ~h : h | 0x8000);
  return static_cast<uint16_t>(m + 1023);
}
inline uint16_t half_of_code(uint16_t c) {
  if (c < 1023) return static_cast<uint16_t>(0xFFFF - c);
  if (c < 2046) return static_cast<uint16_t>(0x7C01 + (c - 1023));
  const uint16_t m = static_cast<uint16_t>(c - 1023);
  return static_cast<uint16_t>(m & 0x8000 ? m & 0x7FFF : ~m);
}

}  // namespace trisk::topk_order
