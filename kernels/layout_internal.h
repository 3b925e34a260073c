#pragma once
// The flat <-> crouton bodies the converters and their specializations share.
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

// Rows of width x depth elements of E bytes, dense.
template <uint32_t E>
void flat_to_crouton(const CroutonRegion& r, const uint8_t* src, Pad pad) {
  const uint32_t w_n = r.width(), h_n = r.height(), d_n = r.depth(), chunks = r.chunks();
  const uint32_t pixel = d_n * E, row = w_n * pixel;
  const uint32_t w_end = round_up(w_n, 4);
  for (uint32_t h = 0; h < h_n; ++h) {
    const uint8_t* srow = src + h * row;
    for (uint32_t w = 0; w < w_end; ++w) {
      for (uint32_t k = 0; k < chunks; ++k) {
        uint8_t* d = r.at(h, w, k * kDepthChunk);
        if (w >= w_n) {
          if (pad == Pad::repeat_first) {
            move_slot<E>(r, h, w, r, h, 0, k, k);
          } else {
            zero_slot<E>(r, h, w, k);
          }
          continue;
        }
        const uint8_t* s = srow + w * pixel + k * kDepthChunk * E;
        const uint32_t n = d_n - k * kDepthChunk < kDepthChunk ? d_n - k * kDepthChunk : kDepthChunk;
        const uint32_t take = pad == Pad::source ? kDepthChunk : n;
        if constexpr (E == 2) {
          uint32_t c = 0;
          for (; c < take; ++c) move_elem<2>(d + 4 * c, s + 2 * c);
          for (; c < kDepthChunk; ++c) put<uint16_t>(d + 4 * c, 0);
        } else {
          copy_lanes(d, s, take * E);
          if (take < kDepthChunk) std::memset(d + take * E, 0, (kDepthChunk - take) * E);
        }
      }
    }
  }
}

// Exactly width x depth elements per row, rows `pitch` bytes apart.
template <uint32_t E>
void crouton_to_flat(uint8_t* dst, const CroutonRegion& r, int32_t pitch) {
  const uint32_t w_n = r.width(), h_n = r.height(), d_n = r.depth(), chunks = r.chunks();
  for (uint32_t h = 0; h < h_n; ++h) {
    uint8_t* drow = advance(dst, int32_t(h) * pitch);
    for (uint32_t w = 0; w < w_n; ++w) {
      uint8_t* dp = drow + w * d_n * E;
      for (uint32_t k = 0; k < chunks; ++k) {
        const uint8_t* s = r.at(h, w, k * kDepthChunk);
        const uint32_t n = d_n - k * kDepthChunk < kDepthChunk ? d_n - k * kDepthChunk : kDepthChunk;
        if constexpr (E == 2) {
          for (uint32_t c = 0; c < n; ++c) move_elem<2>(dp + 2 * (k * kDepthChunk + c), s + 4 * c);
        } else {
          copy_lanes(dp + k * kDepthChunk * E, s, n * E);
        }
      }
    }
  }
}

}  // namespace sarn
