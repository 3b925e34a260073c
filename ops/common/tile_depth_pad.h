#pragma once
// Depth pads for tile moves on tensors known only as Tensor (the untyped
// tile paths of the resize slices). The tile interface adds a crouton's
// height and width pads to a tile's place but takes its depth as stored, so
// a walk adds the depth pad itself; typed walks read it from the shape
// (tile16_walk.h, fp16_tile_walk.h).
#include <cstdint>
#include <cstring>

#include "engine/tensor/crouton_layouts.h"
#include "engine/tensor/layout_tensor.h"
#include "ops/common/op_util.h"

namespace trisk::ops_int {

// The leading depth pad of the crouton layouts with tile moves; 0 for every
// other tensor (flat tiles are addressed by the current dims).
inline unsigned tile_depth_pad(Tensor const& t) {
  if (auto const* c = dynamic_cast<LayoutTensor<Ldefs::Crouton_8> const*>(&t)) return c->shape_ptr()->pad[3];
  if (auto const* c = dynamic_cast<LayoutTensor<Ldefs::Crouton4x1_8> const*>(&t)) return c->shape_ptr()->pad[3];
  if (auto const* c = dynamic_cast<LayoutTensor<Ldefs::Crouton_16> const*>(&t)) return c->shape_ptr()->pad[3];
  if (auto const* c = dynamic_cast<LayoutTensor<Ldefs::Crouton_32> const*>(&t)) return c->shape_ptr()->pad[3];
  return 0;
}

// The part of a plain-order tile (row r at 256 r bytes, column c at 32 es c,
// depth k at es k) at logical (b, h, w, d) that lies inside extent e (at
// most out's dims), stored element by element: an output whose depth starts
// inside a 32-channel chunk would get a whole-chunk write shifted, over the
// channels next to its own, and one larger than what a body writes keeps its
// elements past e. Out of line: the rare case must not weigh on the loops.
[[gnu::noinline, gnu::cold]] inline void store_plain_tile_masked(Tensor& out, void const* tile, unsigned es,
                                                                 unsigned b, unsigned h, unsigned w, unsigned d,
                                                                 unsigned rows, dims4 const& e) {
  if (b >= e[0] || h >= e[1] || w >= e[2] || d >= e[3]) return;
  const unsigned cols = 8 / es;
  const unsigned nr = rows < e[1] - h ? rows : e[1] - h, nc = cols < e[2] - w ? cols : e[2] - w,
                 nk = 32 < e[3] - d ? 32 : e[3] - d;
  auto const* src = static_cast<uint8_t const*>(tile);
  for (unsigned r = 0; r < nr; ++r)
    for (unsigned c = 0; c < nc; ++c)
      for (unsigned k = 0; k < nk; ++k) {
        const long idx[4] = {long(b), long(h + r), long(w + c), long(d + k)};
        std::memcpy(out.element_addr(4, idx, nullptr), src + 256 * r + 32 * es * c + es * k, es);
      }
}
// The same inside out's own dims.
inline void store_plain_tile_masked(Tensor& out, void const* tile, unsigned es, unsigned b, unsigned h, unsigned w,
                                    unsigned d, unsigned rows) {
  store_plain_tile_masked(out, tile, es, b, h, w, d, rows, dims_of(out));
}

}  // namespace trisk::ops_int
