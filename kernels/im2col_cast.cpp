// im2col with narrowing: each input row a patch needs is narrowed once into
// a half row (eight lanes a step), and the patches are assembled from the
// half rows a 32-channel slot at a time, two columns' slots interleaved into
// one line with vector unpacks; the fixed shapes are the same loop with
// constant extents.
#include "include/im2col_cast.h"

#include <tmmintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/include/float16.h"
#include "kernels/sse_forms.h"

using namespace sarn;

namespace {

// Four single-precision patterns to float16 patterns in the low halves of
// the 32-bit lanes, as Float16::from_float_bits: nearest even, overflow to
// infinity, below 2^-14 by adding 0.5 (the sum's low mantissa bits are the
// subnormal, rounded by the addition), a NaN quiet with its top nine
// payload bits.
inline __m128i narrow4(__m128i f) {
  const __m128i u = _mm_and_si128(f, _mm_set1_epi32(0x7FFFFFFF));
  const __m128i sign = _mm_and_si128(_mm_srli_epi32(f, 16), _mm_set1_epi32(0x8000));
  const __m128i uc = sse::min_epi32(u, _mm_set1_epi32(0x47800000));
  const __m128i odd = _mm_and_si128(_mm_srli_epi32(uc, 13), _mm_set1_epi32(1));
  const __m128i normal = _mm_sub_epi32(
      _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(uc, _mm_set1_epi32(0xFFF)), odd), 13), _mm_set1_epi32(0x1C000));
  const __m128i tiny = _mm_sub_epi32(
      _mm_castps_si128(_mm_add_ps(_mm_castsi128_ps(u), _mm_set1_ps(0.5f))), _mm_set1_epi32(0x3F000000));
  const __m128i nan = _mm_add_epi32(_mm_and_si128(_mm_srli_epi32(u, 13), _mm_set1_epi32(0x1FF)), _mm_set1_epi32(0x7E00));
  __m128i r = sse::blendv_epi8(normal, tiny, _mm_cmplt_epi32(u, _mm_set1_epi32(0x38800000)));
  r = sse::blendv_epi8(r, nan, _mm_cmpgt_epi32(u, _mm_set1_epi32(0x7F800000)));
  return _mm_or_si128(r, sign);
}

// The lanes of one half row: single-precision patterns narrowed to float16.
void narrow_row(uint16_t* dst, const float* src, uint32_t n) {
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i a = narrow4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
    const __m128i b = narrow4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 4)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), sse::packus_epi32(a, b));
  }
  for (; i < n; ++i) {
    uint32_t b;
    std::memcpy(&b, src + i, 4);
    dst[i] = Float16::from_float_bits(b);
  }
}

// One run of a patch row inside one 8-lane part of a slot: lanes
// src + at.. of half row r, moved to their lanes of part q by a byte
// shuffle that zeroes the rest.
struct Piece {
  __m128i ctrl;
  uint32_t q, r, at;
};

// The pieces of a ph x (pw d) patch in its four parts, in part order.
uint32_t pieces_of(Piece* p, uint32_t ph, uint32_t seg) {
  uint32_t n = 0;
  for (uint32_t q = 0; q < 4; ++q)
    for (uint32_t r = 0; r < ph; ++r) {
      const uint32_t a = std::max(r * seg, 8 * q), b = std::min((r + 1) * seg, 8 * q + 8);
      if (a >= b) continue;
      const uint32_t at = 8 * q > r * seg ? 8 * q - r * seg : 0, shift = r * seg > 8 * q ? r * seg - 8 * q : 0;
      alignas(16) uint8_t c[16];
      for (uint32_t j = 0; j < 16; ++j) {
        const uint32_t lane = j / 2;
        c[j] = lane + 8 * q >= a && lane + 8 * q < b ? uint8_t(2 * (lane - shift) + j % 2) : uint8_t(0x80);
      }
      p[n++] = {_mm_load_si128(reinterpret_cast<const __m128i*>(c)), q, r, at};
    }
  return n;
}

// Two columns' slots into one 128-byte line, lane k of column x at
// halfword 2k + x % 2; with `both` false only the even halfwords are
// written (a last odd column).
inline void store_line(uint8_t* at, const __m128i* even, const __m128i* odd, bool both) {
  auto* dst = reinterpret_cast<__m128i*>(at);
  for (uint32_t q = 0; q < 4; ++q) {
    __m128i lo = _mm_unpacklo_epi16(even[q], odd[q]), hi = _mm_unpackhi_epi16(even[q], odd[q]);
    if (!both) {
      lo = sse::blend_epi16<0x55>(_mm_loadu_si128(dst + 2 * q), lo);
      hi = sse::blend_epi16<0x55>(_mm_loadu_si128(dst + 2 * q + 1), hi);
    }
    _mm_storeu_si128(dst + 2 * q, lo);
    _mm_storeu_si128(dst + 2 * q + 1, hi);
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
  // Zero lanes after each half row for the columns past the image's width,
  // and 8 more for the pieces' whole-part loads.
  const size_t stride = size_t(row_len) + size_t(pw) * d + size_t(sw) * d + 8;
  std::vector<uint16_t> rows(size_t(ph) * stride, 0);
  std::vector<uint64_t> held(ph, ~uint64_t{0});
  Piece pieces[4 + kDepthChunk];
  const uint32_t npieces = pieces_of(pieces, ph, pw * d);
  uint32_t first[5] = {npieces, npieces, npieces, npieces, npieces};
  for (uint32_t i = npieces; i-- > 0;) first[pieces[i].q] = i;
  for (uint32_t q = 4; q-- > 0;) first[q] = std::min(first[q], first[q + 1]);
  for (uint32_t y = 0; y < oh; ++y) {
    uint16_t const* hr[kDepthChunk];
    for (uint32_t r = 0; r < ph; ++r) {
      const uint64_t iy = uint64_t{y} * sh + r;
      uint16_t* half = rows.data() + size_t(iy % ph) * stride;
      if (held[iy % ph] != iy) {
        if (iy < h) narrow_row(half, in + iy * row_len, row_len);
        else std::fill(half, half + row_len, uint16_t{0});
        held[iy % ph] = iy;
      }
      hr[r] = half;
    }
    uint8_t* band = nullptr;
    for (uint32_t x = 0; x < ow; x += 2) {
      __m128i slot[2][4];
      for (uint32_t side = 0; side < 2; ++side) {
        // The half rows carry zero lanes past the image's width; a column
        // past it is zero.
        const uint64_t x0_wide = uint64_t{x + side} * sw;
        const bool inside = x + side < ow && x0_wide < w;
        const uint32_t x0 = uint32_t(x0_wide);
        for (uint32_t q = 0; q < 4; ++q) {
          // One part's pieces OR-ed in a register.
          __m128i acc = _mm_setzero_si128();
          for (uint32_t i = first[q]; inside && i < first[q + 1]; ++i) {
            Piece const& p = pieces[i];
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hr[p.r] + x0 * d + p.at));
            acc = _mm_or_si128(acc, _mm_shuffle_epi8(v, p.ctrl));
          }
          slot[side][q] = acc;
        }
      }
      if (x % 4 == 0) band = table[(y / kBlockRows) * out->row_blocks + (x / 4) * out->depth_blocks];
      store_line(band + kBlockRowBytes * (y % kBlockRows) + kVectorBytes * ((x % 4) / 2), slot[0], slot[1],
                 x + 1 < ow);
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
