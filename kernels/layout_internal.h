#pragma once
// The flat <-> crouton bodies the converters and their specializations share.
#include <type_traits>

#include "kernels/crouton_walk.h"

namespace sarn {

// What a flat-to-crouton body writes where the flat tensor has no data: the
// channels past the depth in the last chunk, and the missing columns of the
// last group of four.
enum class Pad {
  zero,          // channels 0, columns 0
  source,        // channels take the source bytes that follow the pixel, columns 0
  repeat_first,  // columns repeat the row's first position (depths of whole chunks)
};

constexpr uint32_t round_up(uint32_t n, uint32_t m) { return (n + m - 1) / m * m; }

// Calls f(slot, w, k) for the 32-channel slot of every column w < w_end and
// chunk k of row h, finding each block once per row.
template <typename F>
SARN_INLINE void for_row_slots(const CroutonRegion& r, uint32_t h, uint32_t w_end, F f) {
  const uint32_t cols = r.g.cols, chunks = r.chunks(), rr = h + r.r0;
  const uint32_t row_entry = r.d->blocks + 4 * ((rr / r.g.rows) * r.d->row_blocks);
  const uint32_t row_off = r.g.h1wide ? 0 : (rr % r.g.rows) * r.g.row_bytes;
  for (uint32_t w = 0; w < w_end;) {
    const uint32_t cc = w + r.c0, cb = cc / cols;
    const uint32_t n = (cb + 1) * cols - cc < w_end - w ? (cb + 1) * cols - cc : w_end - w;
    for (uint32_t k = 0; k < chunks; ++k) {
      uint8_t* blk = table_block(row_entry + 4 * (cb * r.d->depth_blocks + k)) + row_off;
      for (uint32_t i = 0; i < n; ++i) f(blk + r.g.offset(0, (cc + i) % cols, 0), w + i, k);
    }
    w += n;
  }
}

// Rows of width x depth elements of E bytes, dense.
template <uint32_t E>
void flat_to_crouton(const CroutonRegion& r, const uint8_t* src, Pad pad) {
  const uint32_t w_n = r.width(), h_n = r.height(), d_n = r.depth();
  const uint32_t pixel = d_n * E, row = w_n * pixel;
  const uint8_t* const src_end = src + size_t{h_n} * row;
  // The padding channels take the bytes after the pixel only while they lie
  // in the source: the last row's last pixels would read them past its end,
  // and there they are 0. Only the last row checks (kTail).
  const auto row_body = [&](uint32_t h, auto tail) {
    constexpr bool kTail = decltype(tail)::value;
    const uint8_t* srow = src + h * row;
    for_row_slots(r, h, round_up(w_n, 4), [&](uint8_t* d, uint32_t w, uint32_t k) {
      uint32_t take;
      const uint8_t* s;
      if (w >= w_n) {
        if (pad != Pad::repeat_first) {
          take = 0;
          s = nullptr;
        } else {
          take = kDepthChunk;
          s = srow + k * kDepthChunk * E;
        }
      } else {
        s = srow + w * pixel + k * kDepthChunk * E;
        const uint32_t n = d_n - k * kDepthChunk < kDepthChunk ? d_n - k * kDepthChunk : kDepthChunk;
        take = pad == Pad::source ? kDepthChunk : n;
        if constexpr (kTail) {
          const uint32_t left = uint32_t(src_end - s) / E;
          if (take > left) take = left;
        }
      }
      if constexpr (E == 2) {
        uint32_t c = 0;
        for (; c < take; ++c) move_elem<2>(d + 4 * c, s + 2 * c);
        for (; c < kDepthChunk; ++c) put<uint16_t>(d + 4 * c, 0);
      } else {
        if (take) copy_lanes(d, s, take * E);
        if (take < kDepthChunk) std::memset(d + take * E, 0, (kDepthChunk - take) * E);
      }
    });
  };
  for (uint32_t h = 0; h + 1 < h_n; ++h) row_body(h, std::false_type{});
  if (h_n != 0) row_body(h_n - 1, std::true_type{});
}

// Exactly width x depth elements per row, rows `pitch` bytes apart.
template <uint32_t E>
void crouton_to_flat(uint8_t* dst, const CroutonRegion& r, int32_t pitch) {
  const uint32_t w_n = r.width(), h_n = r.height(), d_n = r.depth();
  for (uint32_t h = 0; h < h_n; ++h) {
    uint8_t* drow = advance(dst, int32_t(h) * pitch);
    for_row_slots(r, h, w_n, [&](const uint8_t* s, uint32_t w, uint32_t k) {
      uint8_t* dp = drow + (w * d_n + k * kDepthChunk) * E;
      const uint32_t n = d_n - k * kDepthChunk < kDepthChunk ? d_n - k * kDepthChunk : kDepthChunk;
      if constexpr (E == 2) {
        for (uint32_t c = 0; c < n; ++c) move_elem<2>(dp + 2 * c, s + 4 * c);
      } else {
        copy_lanes(dp, s, n * E);
      }
    });
  }
}

}  // namespace sarn
