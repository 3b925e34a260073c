#pragma once
// The vector unit's gather from VTCM: each enabled lane reads the unit at
// region + its 32-bit byte offset and the gathered 128-byte vector is stored
// at a 128-byte-aligned destination. Lanes that are masked off, or whose unit
// does not start inside the region (offset above region_size_m1), keep the
// destination's bytes; bytes of a unit that run past the region read as 0.
#include <cstdint>

#include "zp/export.h"

// 32 lanes of 32-bit units; lane i enabled when bit i of `mask` is set.
ZP_API void vgather_w32(void* dst, const void* region, uint32_t region_size_m1, const uint32_t* offsets,
                        uint32_t mask);
// 64 lanes of 16-bit units (offsets from a vector pair); lane i enabled when
// bit i of `mask` is set.
ZP_API void vgather_h16(void* dst, const void* region, uint32_t region_size_m1, const uint32_t* offsets,
                        uint64_t mask);
