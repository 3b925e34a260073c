#pragma once
// Max pooling 2-D: the kernel words and the kernel choice of the crouton op.
#include <cstdint>

#include "kernels/include/multiplier_word.h"

namespace trisk::maxpool_detail {

// (output offset & 0xFFFF) << 16 | (input offset & 0xFFFF).
inline uint32_t offsets_word(int32_t out_offset, int32_t in_offset) {
  return (static_cast<uint32_t>(out_offset) & 0xFFFFu) << 16 | (static_cast<uint32_t>(in_offset) & 0xFFFFu);
}

// The requantizing kernels' multiplier word for in step / out step.
inline uint32_t multiplier_word(float ratio) { return encode_multiplier_word(ratio, 6, 119); }

// Whether the kernels can requantize this ratio (a NaN cannot).
inline bool ratio_in_range(float ratio) { return ratio >= 1.0f / 256 && ratio < 64.0f; }

enum class MaxKernel {
  reference,
  special,      // maxpool_b_special / maxpool_h_special
  stride4n,     // maxpoolb2x2t_slice_stride4n_00
  nxm_stride1,  // maxpoolNxM_b_stride1 / maxpoolNxM_h_stride1
  b3x3_s1x2,    // maxpoolb3x3t_stride1x2_11
  b1x2,         // maxpoolb1x2t_slice_stride1x2_00
  b2x1,         // maxpoolb2x1t_slice_stride2x1_00
  h2x1,         // maxpoolh2x1t_slice_stride2x1_00
  general,      // maxpool_b_general / maxpool_h_general
};

struct PadIndex {
  bool aligned;
  uint32_t k;
};

// Where element 0 sits inside its block, from the height and width pads.
inline PadIndex pad_index(bool b8, uint32_t h_pad, uint32_t w_pad) {
  const uint32_t cols = b8 ? 8 : 4;
  return {h_pad % 8 == 0 && w_pad % cols == 0, (h_pad % 8) * cols + w_pad % cols};
}

// The kernel for a window (wh x ww) and stride (sh x sw); same_scale: the
// input and output steps are equal (exactly) and so are their offsets, as the
// kernels that keep the input's codes need.
MaxKernel choose_kernel(bool b8, uint32_t wh, uint32_t ww, uint32_t sh, uint32_t sw, PadIndex p, bool same_scale);

}  // namespace trisk::maxpool_detail
