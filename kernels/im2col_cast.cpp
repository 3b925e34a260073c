// im2col with narrowing: each input row a patch needs is narrowed once into
// a half row, and the patches are assembled from the half rows a 32-channel
// slot at a time; the fixed shapes are the same loop with constant extents.
#include "include/im2col_cast.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/include/float16.h"

using namespace sarn;

namespace {

// The lanes of one half row: single-precision patterns narrowed to float16.
void narrow_row(uint16_t* dst, const float* src, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t b;
    std::memcpy(&b, src + i, 4);
    dst[i] = Float16::from_float_bits(b);
  }
}

// The fixed shapes pass constant extents (the call is inlined).
inline void im2col_cast_rows(const CroutonBatchDesc* out, const float* in, uint32_t h, uint32_t w, uint32_t d,
                             uint32_t ph, uint32_t pw, uint32_t sh, uint32_t sw) {
  const uint32_t ow = out->width, oh = out->height;
  const uint32_t patch = ph * pw * d;
  if (ow == 0 || oh == 0 || patch == 0 || patch > kDepthChunk) return;
  auto* const* table = reinterpret_cast<uint8_t* const*>(static_cast<uintptr_t>(out->blocks));
  const uint32_t row_len = w * d;
  // One half row per patch row, with pw d zero lanes after it for the
  // columns past the image's width.
  std::vector<uint16_t> rows(size_t(ph) * (row_len + pw * d + uint64_t{sw} * d), 0);
  const size_t stride = row_len + pw * d + size_t(sw) * d;
  for (uint32_t y = 0; y < oh; ++y) {
    for (uint32_t r = 0; r < ph; ++r) {
      uint16_t* hr = rows.data() + r * stride;
      const uint64_t iy = uint64_t{y} * sh + r;
      if (iy < h) narrow_row(hr, in + iy * row_len, row_len);
      else std::fill(hr, hr + row_len, uint16_t{0});
    }
    for (uint32_t x = 0; x < ow; ++x) {
      uint16_t slot[kDepthChunk] = {};
      const uint64_t x0 = uint64_t{x} * sw;
      for (uint32_t r = 0; r < ph; ++r) {
        uint16_t const* hr = rows.data() + r * stride;
        for (uint32_t c = 0; c < pw; ++c) {
          if (x0 + c >= w) break;
          std::memcpy(slot + (r * pw + c) * d, hr + (x0 + c) * d, 2 * d);
        }
      }
      uint8_t* blk = table[(y / kBlockRows) * out->row_blocks + (x / 4) * out->depth_blocks];
      uint16_t* line = reinterpret_cast<uint16_t*>(blk + kBlockRowBytes * (y % kBlockRows) + kVectorBytes * ((x % 4) / 2));
      for (uint32_t k = 0; k < kDepthChunk; ++k) line[2 * k + (x % 2)] = slot[k];
    }
  }
}

}  // namespace

ZP_API void im2col_cast_general(const CroutonBatchDesc* out, const float* in, int32_t H, int32_t W, int32_t D,
                                int32_t ph, int32_t pw, int32_t sh, int32_t sw) {
  if (H <= 0 || W <= 0 || D <= 0 || ph <= 0 || pw <= 0 || sh <= 0 || sw <= 0) return;
  im2col_cast_rows(out, in, uint32_t(H), uint32_t(W), uint32_t(D), uint32_t(ph), uint32_t(pw), uint32_t(sh),
                   uint32_t(sw));
}

ZP_API void im2col_cast_3x3x3_stride2(const CroutonBatchDesc* out, const float* in, int32_t pitch, int32_t H) {
  if (pitch <= 0 || H <= 0) return;
  im2col_cast_rows(out, in, uint32_t(H), uint32_t(pitch) / 3, 3, 3, 3, 2, 2);
}
ZP_API void im2col_cast_3x3x3_stride1(const CroutonBatchDesc* out, const float* in, int32_t pitch, int32_t H) {
  if (pitch <= 0 || H <= 0) return;
  im2col_cast_rows(out, in, uint32_t(H), uint32_t(pitch) / 3, 3, 3, 3, 1, 1);
}
ZP_API void im2col_cast_3x3x1_stride1(const CroutonBatchDesc* out, const float* in, int32_t pitch, int32_t H) {
  if (pitch <= 0 || H <= 0) return;
  im2col_cast_rows(out, in, uint32_t(H), uint32_t(pitch), 1, 3, 3, 1, 1);
}
