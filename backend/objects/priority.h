#pragma once
// Priorities the backend accepts from a client; anything else reads as the
// invalid priority.
#include <cstdint>

namespace zelto::pexil {

inline constexpr uint32_t kInvalidPriority = 0x7fffffff;

constexpr uint32_t toValidPriority(uint64_t priority) {
  switch (priority) {
    case 0: case 50: case 100: case 150: case 200: case 300: case 400: case 500:
      return uint32_t(priority);
    default:
      return kInvalidPriority;
  }
}

}  // namespace zelto::pexil
