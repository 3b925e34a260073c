// Scatter stores confined to their region, one lane at a time.
#include "kernels/include/vector_scatter.h"

#include <atomic>
#include <cstring>

namespace {

template <class E>
void scatter(void* base, uint32_t region_bytes, const uint32_t* off, const E* v, int32_t lanes) {
  auto* b = static_cast<uint8_t*>(base);
  for (int32_t i = 0; i < lanes; ++i) {
    // The offset is compared first so that the subtraction cannot wrap, and a sum such as off +
    // size, which could overflow, is never formed. With a 10-byte region, a two-byte store at
    // offset 9 has 1 byte left and is skipped, while offset 8 passes. When offsets repeat, the
    // highest lane wins.
    if (off[i] <= region_bytes && region_bytes - off[i] >= sizeof(E)) std::memcpy(b + off[i], &v[i], sizeof(E));
  }
}

}  // namespace

ZP_API void vscatter_h(void* base, uint32_t region_bytes, const uint32_t* byte_offsets, const uint16_t* values,
                       int32_t lanes) {
  scatter(base, region_bytes, byte_offsets, values, lanes);
}

ZP_API void vscatter_w(void* base, uint32_t region_bytes, const uint32_t* byte_offsets, const uint32_t* values,
                       int32_t lanes) {
  scatter(base, region_bytes, byte_offsets, values, lanes);
}

ZP_API void vscatter_add_w(void* base, uint32_t region_bytes, const uint32_t* byte_offsets, const uint32_t* values,
                           int32_t lanes) {
  auto* b = static_cast<uint8_t*>(base);
  for (int32_t i = 0; i < lanes; ++i) {
    if (byte_offsets[i] > region_bytes || region_bytes - byte_offsets[i] < 4) continue;
    // Load, add and store finish within one lane, so lanes that share an offset accumulate instead
    // of overwriting each other. Sums wrap modulo 2^32.
    uint32_t w;
    std::memcpy(&w, b + byte_offsets[i], 4);
    w += values[i];
    std::memcpy(b + byte_offsets[i], &w, 4);
  }
}

ZP_API void vscatter_release(void*) { std::atomic_thread_fence(std::memory_order_seq_cst); }
