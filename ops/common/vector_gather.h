#pragma once
// The vector unit's lane moves as the grid sample bodies use them: the byte
// permutation of one 128-byte vector by a control vector, and the 16-bit
// gather of 64 lanes from a region (a lane whose offset lies outside the
// region keeps its staged value).
#include <cstdint>
#include <cstring>

namespace trisk::ops_int {

constexpr unsigned kVecBytes = 128;

// out[i] = in[ctl[i] mod 128].
inline void vector_permute(uint8_t* out, uint8_t const* in, uint8_t const* ctl) {
  uint8_t t[kVecBytes];
  for (unsigned i = 0; i < kVecBytes; ++i) t[i] = in[ctl[i] % kVecBytes];
  std::memcpy(out, t, kVecBytes);
}

// lanes[i] = the 16 bits at region + off[i] for 0 <= off[i] < bytes; a high
// byte past the region's end reads 0, so nothing outside is touched.
inline void vector_gather16(uint16_t* lanes, uint8_t const* region, uint32_t bytes, int32_t const* off,
                            unsigned n = 64) {
  for (unsigned i = 0; i < n; ++i) {
    if (off[i] < 0 || uint32_t(off[i]) >= bytes) continue;
    const uint32_t o = uint32_t(off[i]);
    lanes[i] = uint16_t(region[o] | (o + 1 < bytes ? uint16_t(region[o + 1]) << 8 : 0));
  }
}

}  // namespace trisk::ops_int
