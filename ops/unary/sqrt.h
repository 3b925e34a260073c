#pragma once
// Sqrt of unsigned 16-bit quantized tensors in integer fixed point: one
// scale record per run folds both quantizations into k = sqrt(step_in) /
// step_out; each element's distance from the input offset is normalized by
// an even shift, a 64-entry table gives a first 1 / sqrt estimate, one Newton
// step refines it, and one multiply and shift land on the output code.
#include <cstdint>

#include "engine/graph/ops/executable.h"

namespace trisk::sqrt16 {

// The first estimates round(256 / sqrt(i + 0.5)) for i = 16..63 (0 below),
// laid out as the 32-entry byte lookup reads them: entry j of segment g
// (i = 32 g + j) at byte 64 (g & 1) + 2 j + (g >> 1).
extern const uint8_t sqrt_seed_table[128];
// T[i], read from that layout.
uint8_t seed(unsigned i);

// k ~ (m / 32768) 2^e, m in 16384..32767, e clamped to -8..16; sh = 32 - 2e.
struct ScaleRecord {
  int32_t m;
  int32_t e;
  int32_t sh;
};
ScaleRecord scale_record(float step_in, float inv_step_out);

// round(k sqrt((x - zi) mod 65536) + zo), halves up, clamped to 0..65535.
uint16_t sqrt_element(ScaleRecord const& s, int32_t zi, int32_t zo, uint16_t x);

}  // namespace trisk::sqrt16

template <class T>
int sqrt_flat_impl_16b(T& out, T const& in);
template <class T>
int sqrt_tile_impl_16b(T& out, T const& in);
