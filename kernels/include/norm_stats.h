#pragma once
// Per-group statistics of 8-bit codes turned into the split 16-bit factors of
// a normalization: with P = a / sigma and B = mean P - c, a later x P - B gives
// (x - mean) a / sigma + c. Every 16-bit value read or written is one half of
// a pair (m, s) standing for m 2^-(15 + s). Outputs: out0, out1 the mantissa
// and shift of B, out2, out3 those of P; (a, b) and (c, d) the parameter pairs.
#include <cstdint>

#include "zp/export.h"

// Groups of p1 runs of p3 contiguous codes (run stride p2 p3), p2 groups per
// t < p0; group (t, g) reads its parameters at t p1 p2 p3 + g p3 and writes
// position t p2 + g. Returns 0.
ZP_API int32_t precalc_norm_stats_contig(uint16_t* out0, uint16_t* out1, uint16_t* out2, uint16_t* out3,
                                         const uint8_t* x, const uint16_t* a, const uint16_t* b, const uint16_t* c,
                                         const uint16_t* d, float eps, int32_t p0, int32_t p1, int32_t p2, int32_t p3);
// One statistic per channel j < p4 of the rows of [p1][p2][p3][p4] codes,
// over i1 and i3, for every g < p2; parameters at j + p4 p3 (g + (p1 - 1) p2),
// results at g p4 + j. Returns 0.
ZP_API int32_t precalc_norm_stats_lanes(uint16_t* out0, uint16_t* out1, uint16_t* out2, uint16_t* out3,
                                        const uint8_t* x, const uint16_t* a, const uint16_t* b, const uint16_t* c,
                                        const uint16_t* d, float eps, int32_t p1, int32_t p2, int32_t p3, int32_t p4);

// The split-number rules both kernels use, for their callers and tests.
struct NormSplit {
  int16_t m;
  int16_t s;
};
ZP_API NormSplit norm_split_of_float(float x);
ZP_API NormSplit norm_split_of_u64(uint64_t x);
ZP_API NormSplit norm_split_mul(NormSplit a, NormSplit b);
ZP_API NormSplit norm_split_sub(NormSplit a, NormSplit b);
// 1/sqrt(v) from the 16-entry seed table, unrefined.
ZP_API NormSplit norm_split_rsqrt(NormSplit v);
