#pragma once
// The normalization statistics routines under their exported C names, for
// callers outside the op library: the precalculated normalization's per-token
// steps (ops/norm/norm_precalc.h), argument for argument, returning 0.
#include <cstdint>

#include "zp/export.h"

ZP_API int32_t precalc_norm_stats_contig(uint16_t* out0, uint16_t* out1, uint16_t* out2, uint16_t* out3,
                                         const uint8_t* x, const uint16_t* a, const uint16_t* b, const uint16_t* c,
                                         const uint16_t* d, float eps, int32_t p0, int32_t p1, int32_t p2, int32_t p3);
ZP_API int32_t precalc_norm_stats_lanes(uint16_t* out0, uint16_t* out1, uint16_t* out2, uint16_t* out3,
                                        const uint8_t* x, const uint16_t* a, const uint16_t* b, const uint16_t* c,
                                        const uint16_t* d, float eps, int32_t p1, int32_t p2, int32_t p3, int32_t p4);
