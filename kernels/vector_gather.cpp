// Host model of the vector gather: lane by lane, in lane order.
#include "vector_gather.h"

#include <cassert>
#include <cstdint>
#include <cstring>

namespace {

// Offsets count bytes, not units. A lane whose mask bit is clear or whose offset exceeds size_m1
// keeps its old bytes in dst.
template <uint32_t Unit, class Mask>
void gather(void* dst, const void* region, uint32_t size_m1, const uint32_t* offsets, Mask mask, uint32_t lanes) {
  assert((reinterpret_cast<uintptr_t>(dst) & 127) == 0 && "the gather stores to an aligned vector");
  auto* d = static_cast<uint8_t*>(dst);
  auto const* r = static_cast<uint8_t const*>(region);
  for (uint32_t i = 0; i < lanes; ++i) {
    if (!((mask >> i) & 1) || offsets[i] > size_m1) continue;
    uint8_t unit[Unit] = {};
    // Widened before the + 1, which would wrap to 0 for size_m1 0xFFFFFFFF. With size_m1 9, offset
    // 8 and Unit 4, avail is 2: two region bytes, then two zeros.
    const uint64_t avail = uint64_t{size_m1} + 1 - offsets[i];
    std::memcpy(unit, r + offsets[i], avail < Unit ? avail : Unit);
    std::memcpy(d + Unit * i, unit, Unit);
  }
}

}  // namespace

ZP_API void vgather_w32(void* dst, const void* region, uint32_t region_size_m1, const uint32_t* offsets,
                        uint32_t mask) {
  gather<4>(dst, region, region_size_m1, offsets, mask, 32);
}

ZP_API void vgather_h16(void* dst, const void* region, uint32_t region_size_m1, const uint32_t* offsets,
                        uint64_t mask) {
  // 64 lanes need the 64-bit mask, as shifting a 32-bit one by 32 or more is undefined.
  gather<2>(dst, region, region_size_m1, offsets, mask, 64);
}
