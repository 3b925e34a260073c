#pragma once
// Average pooling: the scale word of the crouton kernels and the padded
// reference that the crouton forms fall back to.
#include <cstdint>
#include <cstring>

#include "engine/tensor/shape_tensor.h"
#include "engine/tensor/tensor.h"

namespace trisk::avgpool_detail {

// The scale word for multiplier m: M (bits 0-14, leading one included), right
// shift R (bits 16-23), pre-shift L (bits 24-31); it stands for
// M * 2^(L - R - 15). The mantissa is rounded to 14 fraction bits first.
inline uint32_t encode_scale(float m, int l_limit, int base) {
  uint32_t bits;
  std::memcpy(&bits, &m, 4);
  bits += 0x100;
  const int e = static_cast<int>((bits >> 23) & 0xFF);
  const uint32_t mant = ((bits >> 9) & 0x3FFF) | 0x4000;
  int l = 0, r = 0;
  if (e > 126) {
    l = e - 126;
  } else if (e < 126) {
    l = e - base;
    if (l < 0) l = 0;
    if (l > l_limit) l = l_limit;
    r = l + 126 - e;
  }
  return mant | (static_cast<uint32_t>(r) & 0xFF) << 16 | static_cast<uint32_t>(l) << 24;
}

// (output offset & 0xFFFF) << 16 | (input offset & 0xFFFF).
inline uint32_t zero_point_word(int32_t out_offset, int32_t in_offset) {
  return (static_cast<uint32_t>(out_offset) & 0xFFFFu) << 16 | (static_cast<uint32_t>(in_offset) & 0xFFFFu);
}

// The pooled region of the padded ops: out_b, out_h, out_w, out_d.
struct PadGeometry {
  unsigned out[4];
};

// Checks the padded ops' parameters against the tensors (zero strides,
// windows beyond the region, batch and depth reads outside the input): false
// after an error line of `file`.
bool pad_geometry(char const* file, Tensor const& in, TensorShape<4> const& window, TensorShape<4> const& stride,
                  TensorShape<4> const& before_pad, TensorShape<4> const& start, TensorShape<4> const& total,
                  PadGeometry& g);

}  // namespace trisk::avgpool_detail

// The padded reference pooling of every type (also the crouton forms'
// fallback). The generic form sets the output's dims first; every form
// requires the output's dims to hold the pooled extent. 0, or -1 after a line.
template <class T>
int avgpool_pad_ref_base(T& out, T const& in, TensorShape<4> const& window, TensorShape<4> const& stride,
                         TensorShape<4> const& before_pad, TensorShape<4> const& start, TensorShape<4> const& total);
