#pragma once
// The tile walk of the 16-bit unary ops: tiles of 8 rows x 4 columns x 32
// channels (1,024 elements) over the input's dims, each computed whole into
// the output's own tile memory where it offers it, else into a buffer that
// is written back (only the valid part lands).
#include <array>
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "ops/common/op_util.h"

namespace trisk::unary {

// fn(dst, src) computes the 1,024 elements of a tile. -1 (with the error line
// of the op's file) when the output is smaller than the input.
template <class T, class F>
GraphStatus tile16_walk(T& out, T const& in, char const* kLogFile, F&& fn) {
  using E = typename T::element_type;
  constexpr unsigned kProbe = 0x100, kInPlace = 0x20;
  const std::array<unsigned, 4> e = in.get_dims_4d();
  const trisk::ops_int::dims4 ed{e[0], e[1], e[2], e[3]};
  if (!trisk::ops_int::covers(trisk::ops_int::dims_of(out), ed)) {
    ZP_OPINT_SMALL_OUTPUT(trisk::ops_int::dims_of(out), ed);
    return -1;
  }
  struct alignas(128) Tile {
    uint8_t bytes[2048];
  };
  const bool in_place = (out.tile_support_bits() & kInPlace) != 0;
  Tile si, so;
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; h += 8)
      for (unsigned w = 0; w < e[2]; w += 4)
        for (unsigned d = 0; d < e[3]; d += 32) {
          auto const* src = static_cast<E const*>(in.read_tile(0, si.bytes, b, int(h), int(w), int(d)));
          void* dv = in_place ? out.read_tile(kProbe, so.bytes, b, int(h), int(w), int(d)) : so.bytes;
          fn(static_cast<E*>(dv), src);
          if (dv == so.bytes) out.write_tile(0, so.bytes, b, int(h), int(w), int(d));
        }
  return 0;
}

}  // namespace trisk::unary
