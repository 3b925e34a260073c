#pragma once
// The vector unit's scatter stores into a region of on-chip memory: each
// lane writes its element at base + its byte offset when the whole element
// lies inside [base, base + region_bytes); other lanes write nothing. Lanes
// of one call land in no defined order (equal offsets: one of them stays).
// The release makes every scattered element visible before it returns.
#include <cstdint>

#include "zp/export.h"

ZP_API void vscatter_h(void* base, uint32_t region_bytes, const uint32_t* byte_offsets, const uint16_t* values,
                       int32_t lanes);
ZP_API void vscatter_w(void* base, uint32_t region_bytes, const uint32_t* byte_offsets, const uint32_t* values,
                       int32_t lanes);
// Word scatter-add: each lane adds its value (modulo 2^32) to the word at its
// offset; lanes aimed at one word all add.
ZP_API void vscatter_add_w(void* base, uint32_t region_bytes, const uint32_t* byte_offsets, const uint32_t* values,
                           int32_t lanes);
ZP_API void vscatter_release(void* base);
