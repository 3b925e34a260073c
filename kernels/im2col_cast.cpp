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

// The fixed shapes pass constant extents (the call is inlined). Half rows
// sit in a ring of ph rows (row iy at iy mod ph), so that rows shared by
// successive output rows are narrowed once; two columns' slots make one
// interleaved 128-byte line store.
inline void im2col_cast_rows(const CroutonBatchDesc* out, const float* in, uint32_t h, uint32_t w, uint32_t d,
                             uint32_t ph, uint32_t pw, uint32_t sh, uint32_t sw) {
  const uint32_t ow = out->width, oh = out->height;
  const uint32_t patch = ph * pw * d;
  if (ow == 0 || oh == 0 || patch == 0 || patch > kDepthChunk) return;
  auto* const* table = reinterpret_cast<uint8_t* const*>(static_cast<uintptr_t>(out->blocks));
  const uint32_t row_len = w * d;
  // Zero lanes after each half row for the columns past the image's width.
  const size_t stride = size_t(row_len) + size_t(pw) * d + size_t(sw) * d;
  std::vector<uint16_t> rows(size_t(ph) * stride, 0);
  std::vector<uint64_t> held(ph, ~uint64_t{0});
  for (uint32_t y = 0; y < oh; ++y) {
    uint16_t const* hr[kDepthChunk];
    for (uint32_t r = 0; r < ph; ++r) {
      const uint64_t iy = uint64_t{y} * sh + r;
      uint16_t* slot = rows.data() + size_t(iy % ph) * stride;
      if (held[iy % ph] != iy) {
        if (iy < h) narrow_row(slot, in + iy * row_len, row_len);
        else std::fill(slot, slot + row_len, uint16_t{0});
        held[iy % ph] = iy;
      }
      hr[r] = slot;
    }
    uint8_t* band = nullptr;
    for (uint32_t x = 0; x < ow; x += 2) {
      uint16_t line[2 * kDepthChunk] = {};
      for (uint32_t side = 0; side < 2 && x + side < ow; ++side) {
        uint16_t slot[kDepthChunk] = {};
        const uint64_t x0 = uint64_t{x + side} * sw;
        const uint32_t cols = x0 >= w ? 0 : uint32_t(std::min<uint64_t>(pw, w - x0));
        for (uint32_t r = 0; r < ph; ++r)
          std::memcpy(slot + r * pw * d, hr[r] + x0 * d, 2 * size_t(cols) * d);
        for (uint32_t k = 0; k < kDepthChunk; ++k) line[2 * k + side] = slot[k];
      }
      if (x % 4 == 0) band = table[(y / kBlockRows) * out->row_blocks + (x / 4) * out->depth_blocks];
      uint8_t* at = band + kBlockRowBytes * (y % kBlockRows) + kVectorBytes * ((x % 4) / 2);
      if (x + 1 < ow) {
        std::memcpy(at, line, kVectorBytes);
      } else {
        // A last odd column: its lanes alone (the odd lanes stay as they are).
        auto* l = reinterpret_cast<uint16_t*>(at);
        for (uint32_t k = 0; k < kDepthChunk; ++k) l[2 * k] = line[2 * k];
      }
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
