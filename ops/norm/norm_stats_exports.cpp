// One implementation of the statistics: these only give it its C names.
#include "ops/norm/norm_stats_exports.h"

#include "ops/norm/norm_precalc.h"

// Forwards an exported call to its trisk::ops_int routine with the arguments in the same order and
// no checks of its own, so the caller must have checked the extents. Those routines return void,
// so the 0 is a constant and carries no outcome.
ZP_API int32_t precalc_norm_stats_contig(uint16_t* out0, uint16_t* out1, uint16_t* out2, uint16_t* out3,
                                         const uint8_t* x, const uint16_t* a, const uint16_t* b, const uint16_t* c,
                                         const uint16_t* d, float eps, int32_t p0, int32_t p1, int32_t p2,
                                         int32_t p3) {
  trisk::ops_int::precalc_for_norm_single(out0, out1, out2, out3, x, a, b, c, d, eps, p0, p1, p2, p3);
  return 0;
}

// The extents start at p1 here, not at p0, so the two exports cannot share an argument list.
ZP_API int32_t precalc_norm_stats_lanes(uint16_t* out0, uint16_t* out1, uint16_t* out2, uint16_t* out3,
                                        const uint8_t* x, const uint16_t* a, const uint16_t* b, const uint16_t* c,
                                        const uint16_t* d, float eps, int32_t p1, int32_t p2, int32_t p3,
                                        int32_t p4) {
  trisk::ops_int::precalc_for_norm_interleaved(out0, out1, out2, out3, x, a, b, c, d, eps, p1, p2, p3, p4);
  return 0;
}
