#pragma once
// Opaque 32-bit handles for objects registered by address (the logger and the
// container registries): the address XOR one mask, its bytes reversed. The
// mask is odd, so an aligned object never gets handle 0.
#include <cstdint>

namespace zp {

inline constexpr uint32_t kObjectHandleMask = 0x9E3779B9u;

inline uint32_t handleFromPointer(const void* object) {
  return __builtin_bswap32(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(object)) ^ kObjectHandleMask);
}

}  // namespace zp
