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

// The core's thread priority of a client priority: the one table for graph
// environments and graph execution priorities; any other value reads as 100.
constexpr uint32_t toCoreThreadPriority(uint32_t priority) {
  switch (priority) {
    case 0: return 197;
    case 50: return 195;
    case 150: return 189;
    case 200: return 187;
    case 300: return 182;
    case 400: return 177;
    case 500: return 172;
    default: return 192;  // 100
  }
}

}  // namespace zelto::pexil
