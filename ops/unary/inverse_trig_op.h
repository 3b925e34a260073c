#pragma once
// What the arcsine and arctangent bodies share: the check of an output of
// the input's dims with both storages holding them, the four quantization
// values the kernels take, and the walk by tiles of up to 8 rows x 4 columns
// x 32 channels that serves flat and crouton layouts alike.
#include <cstdint>

#include "engine/graph/ops/op_log.h"
#include "ops/common/op_util.h"
#include "ops/common/tile16_walk.h"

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
  ops_int::one_input_tiles<uint16_t>(out, in, ops_int::dims_of(in), ops_int::TileRows::min_height,
                                     [&kernel](uint16_t* dst, uint16_t const* src, unsigned n) { kernel(dst, src, n / 64); });
}

}  // namespace trisk::inverse_trig
