#pragma once
// What the arcsine and arctangent bodies share: the check of an output of
// the input's dims with both storages holding them, the four quantization
// values the kernels take, and the walk by tiles of up to 8 rows x 4 columns
// x 32 channels that serves flat and crouton layouts alike.
#include <cstdint>

#include "engine/graph/ops/op_log.h"
#include "ops/common/op_util.h"

namespace trisk::inverse_trig {

struct Quant {
  float s_in, inv_s_out;
  int32_t zp_in, zp_out;
};

// False, with the error line of the op's file, when the output cannot take
// the input's elements.
inline bool fits(Tensor const& out, Tensor const& in, char const* kLogFile) {
  using namespace trisk::ops_int;
  const dims4 e = dims_of(in);
  if (dims_of(out) != e || !storage_covers_dims(out) || !storage_covers_dims(in)) {
    ZP_OPINT_SMALL_OUTPUT(dims_of(out), e);
    return false;
  }
  return true;
}

template <class T>
Quant quant_of(T const& out, T const& in) {
  return {in.interface_scale(), out.interface_scale_recip(), in.interface_offset(), out.interface_offset()};
}

// kernel(dst, src, nvec) over every tile of in, in place when the output
// hands out its tiles (bit 0x20), else through a local tile stored after.
template <class T, class Kernel>
void by_tiles(T& out, T const& in, Kernel kernel) {
  constexpr unsigned kProbe = 0x100, kInPlace = 0x20;
  struct alignas(128) Tile {
    uint8_t bytes[2048] = {};
  };
  const ops_int::dims4 e = ops_int::dims_of(in);
  const unsigned r = e[1] < 8 ? e[1] : 8;
  const bool in_place = (out.tile_support_bits() & kInPlace) != 0;
  Tile si, so;
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; h += r)
      for (unsigned w = 0; w < e[2]; w += 4)
        for (unsigned d = 0; d < e[3]; d += 32) {
          auto const* src = static_cast<uint16_t const*>(in.read_tile(r, si.bytes, b, int(h), int(w), int(d)));
          void* dst = in_place ? out.read_tile(r | kProbe, so.bytes, b, int(h), int(w), int(d)) : so.bytes;
          kernel(static_cast<uint16_t*>(dst), src, 2 * r);
          if (dst == so.bytes) out.write_tile(r, so.bytes, b, int(h), int(w), int(d));
        }
}

}  // namespace trisk::inverse_trig
