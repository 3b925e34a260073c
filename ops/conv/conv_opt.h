#pragma once
// Model weights into the signed matrix-unit weight layouts. The source is a
// flat unsigned tensor (filter height, filter width, input depth, output
// depth); every output channel is rescaled by its Q16 multiplier (65,536 is
// 1.0) so that the values fit signed bytes, and 16-bit sources become two
// byte planes (low byte at plane 2o, high byte at 2o + 1). The output type
// picks the layout and the tap order; the stride and the chunk flag pick the
// path inside a layout.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

// Operands: the weights written (whole layout extents), the source weights,
// the stride (dims 1 and 2), the per-channel multipliers (at least the output
// depth rounded up to 32 of them) and the chunk flag (element 0 as a real
// value). An output or multiplier tensor too small for what the path writes
// is refused with a line and 255 before anything is written. Only the 1x1
// shuffled 8-bit path divides its work among slices; every other path runs in
// slice 0.
template <class Out, class In>
GraphStatus weights_rearrange_convert2signed(Out& out, In const& in, Tensor const& stride,
                                             QuantInt32Tensor const& multipliers, Tensor const& chunk,
                                             trisk::OsS oss);

// The same conversion, for the one instance registered under this name.
template <class Out, class In>
GraphStatus weights_rearrange_convert2signed_disabled(Out& out, In const& in, Tensor const& stride,
                                                      QuantInt32Tensor const& multipliers, Tensor const& chunk,
                                                      trisk::OsS oss);

namespace conv_opt_weights {

// The 16-bit value rule shared by every path: v clamped to at most 32,639,
// +256 when bit 7 is set, then at least -32,768; low and high byte.
inline void split_16(int64_t v, int8_t* lo, int8_t* hi) {
  if (v > 32639) v = 32639;
  int64_t a = v + 2 * (v & 0x80);
  if (a < -32768) a = -32768;
  *lo = static_cast<int8_t>(static_cast<uint8_t>(a & 0xFF));
  *hi = static_cast<int8_t>(static_cast<uint8_t>((a >> 8) & 0xFF));
}

// The 8-bit rule: (x m + 32768) >> 16, saturated.
inline int8_t convert_8(int64_t x, int32_t m) {
  const int64_t s = (x * m + 32768) >> 16;
  return static_cast<int8_t>(s < -128 ? -128 : s > 127 ? 127 : s);
}

}  // namespace conv_opt_weights
