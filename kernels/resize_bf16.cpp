// Bfloat16 bilinear resize kernels over crouton records.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "common/include/float16.h"
#include "kernels/include/resize_bf16_kernels.h"

namespace {

// Halfword of element (h, w, lane 0 of chunk k): the lanes follow two apart.
inline uint16_t* at(const CroutonBatchDesc* d, uint32_t h, uint32_t w, uint32_t k) {
  void* const* table = reinterpret_cast<void* const*>(static_cast<uintptr_t>(d->blocks));
  auto* blk = static_cast<uint16_t*>(table[(h / 8) * d->row_blocks + (w / 4) * d->depth_blocks + k]);
  return blk + (h % 8) * 128 + ((w % 4) / 2) * 64 + (w % 2);
}

inline float widen(uint16_t h) { return std::bit_cast<float>(uint32_t{h} << 16); }
// float_to_bf16_rne in a branch-free form of the same value for every
// pattern (ties to even added to the whole pattern; NaNs 0x7FA0).
inline uint16_t narrow(float x) {
  const uint32_t f = std::bit_cast<uint32_t>(x);
  const uint32_t r = (f + 0x7FFFu + ((f >> 16) & 1u)) >> 16;
  return (f & 0x7FFFFFFFu) > 0x7F800000u ? uint16_t{0x7FA0} : static_cast<uint16_t>(r);
}
inline uint32_t chunks(const CroutonBatchDesc* d) { return (d->depth + 31) / 32; }
inline uint32_t lanes(const CroutonBatchDesc* d, uint32_t k) { return std::min(32u, d->depth - 32 * k); }

// Integer part and 23-bit fraction of a 32.32 coordinate, kept to [0, n - 1].
struct Axis {
  uint32_t i0, i1;
  float f;
};
inline Axis axis(int64_t c, uint32_t n) {
  if (c < 0) return {0, std::min(1u, n - 1), 0.0f};
  const uint64_t ip = static_cast<uint64_t>(c) >> 32;
  const float f = std::bit_cast<float>(0x3F800000u | (static_cast<uint32_t>(c) >> 9)) - 1.0f;
  // The grid is the graph's: an integer part past the input reads the last
  // row or column, as its neighbour does at the edge.
  const uint32_t i0 = ip >= n ? n - 1 : static_cast<uint32_t>(ip);
  return {i0, std::min(i0 + 1, n - 1), f};
}

inline float lerp(float a, float b, float w) { return a + w * (b - a); }

}  // namespace

void resizebilin_bf_general(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int64_t h_scale, int64_t w_scale,
                            int64_t h_off, int64_t w_off) {
  if (in->height == 0 || in->width == 0) return;
  constexpr uint64_t bias = 0x400;  // 2^-22
  // Columns once for every row and chunk. Unsigned steps: a grid that wraps
  // stays defined and is clamped.
  std::vector<Axis> cols(out->width);
  uint64_t xc = static_cast<uint64_t>(w_off) + bias;
  for (uint32_t x = 0; x < out->width; ++x, xc += static_cast<uint64_t>(w_scale))
    cols[x] = axis(static_cast<int64_t>(xc), in->width);
  for (uint32_t k = 0; k < chunks(out); ++k) {
    const uint32_t n = std::min(lanes(out, k), lanes(in, k));
    uint64_t yc = static_cast<uint64_t>(h_off) + bias;
    for (uint32_t y = 0; y < out->height; ++y, yc += static_cast<uint64_t>(h_scale)) {
      const Axis ay = axis(static_cast<int64_t>(yc), in->height);
      for (uint32_t x = 0; x < out->width; ++x) {
        const Axis ax = cols[x];
        uint16_t const* s00 = at(in, ay.i0, ax.i0, k);
        uint16_t const* s01 = at(in, ay.i0, ax.i1, k);
        uint16_t const* s10 = at(in, ay.i1, ax.i0, k);
        uint16_t const* s11 = at(in, ay.i1, ax.i1, k);
        uint16_t* q = at(out, y, x, k);
        float v[32];
        for (uint32_t l = 0; l < 32; ++l) {
          const float top = lerp(widen(s00[2 * l]), widen(s01[2 * l]), ax.f);
          const float bottom = lerp(widen(s10[2 * l]), widen(s11[2 * l]), ax.f);
          v[l] = lerp(top, bottom, ay.f);
        }
        for (uint32_t l = 0; l < n; ++l) q[2 * l] = narrow(v[l]);
      }
    }
  }
}

void resizebilin_bf_hpc_x2(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t start_row,
                           uint32_t start_col) {
  const uint32_t H = in->height, W = in->width;
  if (H == 0 || W == 0) return;
  for (uint32_t k = 0; k < chunks(out); ++k) {
    const uint32_t n = std::min(lanes(out, k), lanes(in, k));
    for (uint32_t i = 0; 2 * i < out->height; ++i) {
      const uint32_t h = std::min<uint64_t>(uint64_t{start_row} + i, H - 1);
      const uint32_t rows[3] = {h == 0 ? 0 : h - 1, h, std::min(h + 1, H - 1)};
      for (uint32_t j = 0; 2 * j < out->width; ++j) {
        const uint32_t w = std::min<uint64_t>(uint64_t{start_col} + j, W - 1);
        const uint32_t wp = w == 0 ? 0 : w - 1, wn = std::min(w + 1, W - 1);
        // Horizontal pass for the three rows, narrowed: [row][even, odd][lane].
        uint16_t hz[3][2][32];
        for (int r = 0; r < 3; ++r) {
          uint16_t const* pa = at(in, rows[r], wp, k);
          uint16_t const* pb = at(in, rows[r], w, k);
          uint16_t const* pc = at(in, rows[r], wn, k);
          for (uint32_t l = 0; l < 32; ++l) {
            const float a = widen(pa[2 * l]), b = widen(pb[2 * l]), c = widen(pc[2 * l]);
            hz[r][0][l] = narrow(lerp(a, b, 0.75f));
            hz[r][1][l] = narrow(lerp(b, c, 0.25f));
          }
        }
        for (uint32_t dx = 0; dx < 2 && 2 * j + dx < out->width; ++dx) {
          uint16_t* qe = at(out, 2 * i, 2 * j + dx, k);
          for (uint32_t l = 0; l < n; ++l)
            qe[2 * l] = h == 0 ? hz[1][dx][l] : narrow(lerp(widen(hz[0][dx][l]), widen(hz[1][dx][l]), 0.75f));
          if (2 * i + 1 >= out->height) continue;
          uint16_t* qo = at(out, 2 * i + 1, 2 * j + dx, k);
          for (uint32_t l = 0; l < n; ++l)
            qo[2 * l] = h == H - 1 ? hz[1][dx][l] : narrow(lerp(widen(hz[1][dx][l]), widen(hz[2][dx][l]), 0.25f));
        }
      }
    }
  }
}
