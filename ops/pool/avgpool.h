#pragma once
// Average pooling: the scale word of the crouton kernels and the padded
// reference that the crouton forms fall back to.
#include <cstdint>
#include <cstring>

#include "engine/tensor/shape_tensor.h"
#include "engine/tensor/tensor.h"
#include "kernels/include/multiplier_word.h"

namespace trisk::avgpool_detail {

// The kernels' scale word (see multiplier_word.h).
inline uint32_t encode_scale(float m, int l_limit, int base) { return encode_multiplier_word(m, l_limit, base); }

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

// The float16 op's region: the output sizes ceil((T - k + 1) / s) computed
// signed, so a window one beyond the region gives an empty output and a
// larger one is refused (an unsigned count would wrap). Batch and depth are
// not checked: positions outside the input add nothing. False after an error
// line of `file`.
bool fp16_pad_geometry(char const* file, TensorShape<4> const& window, TensorShape<4> const& stride,
                       TensorShape<4> const& total, PadGeometry& g);

}  // namespace trisk::avgpool_detail

// The padded reference pooling of every type (also the crouton forms'
// fallback). The generic form sets the output's dims first; every form
// requires the output's dims to hold the pooled extent. 0, or -1 after a line
// (7 for the float16 and bfloat16 croutons, whose region is
// fp16_pad_geometry's; a bfloat16 window with nothing inside gives 0x7FA0).
template <class T>
int avgpool_pad_ref_base(T& out, T const& in, TensorShape<4> const& window, TensorShape<4> const& stride,
                         TensorShape<4> const& before_pad, TensorShape<4> const& start, TensorShape<4> const& total);
