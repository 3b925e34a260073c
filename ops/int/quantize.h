#pragma once
// The fixed-point parameters of the 16-bit tile quantizer, for the ops of
// other files that convert tiles the same way.
#include <cstdint>

#include "engine/graph/ops/op.h"

namespace trisk {

// Built on the stack by each tile op, never stored.
struct quant16_tile_params {
  int32_t p0;   // zero offset in unsigned 16-bit terms (z, or z + 32768 for signed outputs)
  float p1;     // saturation threshold: maxdist x s
  int32_t p2;   // fixed-point multiplier, between 2^21 and 2^23 for any positive s
  uint32_t p3;  // result mask: 0, or 0x80008000 for signed 16-bit outputs
};
static_assert(sizeof(quant16_tile_params) == 16);

// From the output's step s and zero offset z.
quant16_tile_params make_quant16_tile_params(float s, int32_t z, bool signed_out);
// One element: the float bits x to its 16-bit code (halves upward, fixed point).
uint16_t quant16_tile_element(uint32_t x, quant16_tile_params const& p);

// The tile worker: the output takes the input's extents where it can, and
// every element inside both is converted.
template <class TOut, class TIn>
GraphStatus quant_to_16_by_tile(TOut& out, TIn const& in, quant16_tile_params const& p);

}  // namespace trisk
