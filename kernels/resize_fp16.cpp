// Float16 bilinear resize kernels at fixed ratios over crouton records. They
// work a vector at a time: 32 lanes of a column pair, lane l of column
// parity c at halfword 2 l + c.
#include <algorithm>
#include <bit>
#include <cstdint>

#include "common/include/float16.h"
#include "kernels/include/resize_fp16_kernels.h"

namespace {

constexpr uint32_t kLanes = 32, kVec = 64;

// The vector of row h holding column w (and its partner), chunk k.
inline uint16_t* vec_at(const CroutonBatchDesc* d, uint32_t h, uint32_t w, uint32_t k) {
  auto* const* table = reinterpret_cast<uint16_t* const*>(static_cast<uintptr_t>(d->blocks));
  return table[(h / 8) * d->row_blocks + (w / 4) * d->depth_blocks + k] + (h % 8) * 128 + ((w % 4) / 2) * 64;
}

inline float widen(uint16_t h) { return static_cast<float>(Float16::from_bits(h)); }
// Float16(f).bits() without branches, so that lane loops vectorize: nearest
// even; subnormals by adding 0.5 (whose ulp is the smallest subnormal); NaNs
// quiet with their sign and top nine payload bits.
inline uint16_t narrow(float f) {
  const uint32_t b = std::bit_cast<uint32_t>(f), u = b & 0x7FFFFFFFu, s = (b >> 16) & 0x8000u;
  const uint32_t c = u > 0x47800000u ? 0x47800000u : u;
  const uint32_t normal = ((c + 0xFFFu + ((c >> 13) & 1u)) >> 13) - 0x1C000u;
  const uint32_t sub = std::bit_cast<uint32_t>(std::bit_cast<float>(u) + 0.5f) - 0x3F000000u;
  const uint32_t nan = ((u >> 13) & 0x1FFu) + 0x7E00u;
  const uint32_t m = u > 0x7F800000u ? nan : u <= 0x387FFFFFu ? sub : normal;
  return static_cast<uint16_t>(s + m);
}

// Column w of row h, chunk k, widened.
inline void load_col(const CroutonBatchDesc* d, uint32_t h, uint32_t w, uint32_t k, float* c) {
  uint16_t const* p = vec_at(d, h, w, k) + (w % 2);
  for (uint32_t l = 0; l < kLanes; ++l) c[l] = widen(p[2 * l]);
}

inline void store(uint16_t* dst, float const* v) {
  for (uint32_t i = 0; i < kVec; ++i) dst[i] = narrow(v[i]);
}

inline uint32_t chunks(const CroutonBatchDesc* d) { return (d->depth + 31) / 32; }

// A position kept inside [0, n - 1]; the records may name one past it.
inline uint32_t inside(uint64_t p, uint32_t n) { return p >= n ? n - 1 : static_cast<uint32_t>(p); }

// Column pair of an output vector from columns 0..3 of a block's worth of
// single-column rows: cols[c][l] for output column 2 p + c.
inline void interleave(float const (*cols)[kLanes], uint32_t p, float* v) {
  for (uint32_t l = 0; l < kLanes; ++l) {
    v[2 * l] = cols[2 * p][l];
    v[2 * l + 1] = cols[2 * p + 1][l];
  }
}

}  // namespace

void resizebilin_hf_x2(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t start_row) {
  const uint32_t H = in->height, W = in->width;
  if (H == 0 || W == 0) return;
  const uint32_t row_blocks = (out->height + 7) / 8, pairs = (out->width + 1) / 2;
  for (uint32_t k = 0; k < chunks(out); ++k)
    for (uint32_t q = 0; q < row_blocks; ++q) {
      // The start row is clamped too, so a start past the input reads its
      // last row instead of a block outside it.
      const uint32_t r0 = inside(uint64_t{start_row} + 4 * q, H);
      for (uint32_t jj = 0; jj < pairs; ++jj) {
        const uint32_t j = inside(jj, W), j1 = std::min(j + 1, W - 1);
        float hz[5][kVec];
        for (uint32_t m = 0; m < 5; ++m) {
          float a[kLanes], b[kLanes];
          const uint32_t r = std::min(r0 + m, H - 1);
          load_col(in, r, j, k, a);
          load_col(in, r, j1, k, b);
          for (uint32_t l = 0; l < kLanes; ++l) {
            hz[m][2 * l] = a[l];
            hz[m][2 * l + 1] = a[l] + 0.5f * (b[l] - a[l]);
          }
        }
        for (uint32_t m = 0; m < 4; ++m) {
          float odd[kVec];
          for (uint32_t i = 0; i < kVec; ++i) odd[i] = 0.5f * (hz[m][i] + hz[m + 1][i]);
          store(vec_at(out, 8 * q + 2 * m, 2 * jj, k), hz[m]);
          store(vec_at(out, 8 * q + 2 * m + 1, 2 * jj, k), odd);
        }
      }
    }
}

void resizebilin_hf_x4(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t start_row) {
  const uint32_t H = in->height, W = in->width;
  if (H == 0 || W == 0) return;
  constexpr float kW[4] = {0.0f, 0.25f, 0.5f, 0.75f};
  const uint32_t row_blocks = (out->height + 7) / 8, col_blocks = (out->width + 3) / 4;
  for (uint32_t k = 0; k < chunks(out); ++k)
    for (uint32_t q = 0; q < row_blocks; ++q) {
      const uint32_t r0 = inside(uint64_t{start_row} + 2 * q, H);  // clamped like its neighbours
      const uint32_t rows[3] = {r0, std::min(r0 + 1, H - 1), std::min(r0 + 2, H - 1)};
      for (uint32_t jb = 0; jb < col_blocks; ++jb) {
        const uint32_t j = inside(jb, W), j1 = std::min(j + 1, W - 1);
        float hz[3][4][kLanes];
        for (uint32_t m = 0; m < 3; ++m) {
          float a[kLanes], b[kLanes];
          load_col(in, rows[m], j, k, a);
          load_col(in, rows[m], j1, k, b);
          for (uint32_t t = 0; t < 4; ++t)
            for (uint32_t l = 0; l < kLanes; ++l) hz[m][t][l] = a[l] + kW[t] * (b[l] - a[l]);
        }
        // Rows y0 .. y0 + 7 as weighted sums of H0, H1 (rows 0-3) and H1, H2.
        for (uint32_t t = 0; t < 8; ++t) {
          const uint32_t m = t / 4, ph = t % 4;
          float blk[4][kLanes];
          for (uint32_t c = 0; c < 4; ++c)
            for (uint32_t l = 0; l < kLanes; ++l) {
              const float u = hz[m][c][l], v = hz[m + 1][c][l];
              blk[c][l] = ph == 0 ? u : ph == 1 ? 0.75f * u + 0.25f * v : ph == 2 ? 0.5f * (u + v) : 0.25f * u + 0.75f * v;
            }
          for (uint32_t p = 0; p < 2; ++p) {
            float v[kVec];
            interleave(blk, p, v);
            store(vec_at(out, 8 * q + t, 4 * jb + 2 * p, k), v);
          }
        }
      }
    }
}

void resizebilin_hf_x8(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t start_row) {
  const uint32_t H = in->height, W = in->width;
  if (H == 0 || W == 0) return;
  const uint32_t row_blocks = (out->height + 7) / 8, col_blocks = (out->width + 3) / 4;
  for (uint32_t k = 0; k < chunks(out); ++k)
    for (uint32_t q = 0; q < row_blocks; ++q) {
      const uint32_t r0 = inside(uint64_t{start_row} + q, H), r1 = std::min(r0 + 1, H - 1);
      // Output blocks pair up on one input column: block jb holds phases
      // 4 (jb mod 2) .. 4 (jb mod 2) + 3 of column jb / 2.
      for (uint32_t jb = 0; jb < col_blocks; ++jb) {
        const uint32_t j = inside(jb / 2, W), j1 = std::min(j + 1, W - 1), t0 = 4 * (jb % 2);
        float h0[4][kLanes], delta[4][kLanes];
        float a[kLanes], b[kLanes], c[kLanes], d[kLanes];
        load_col(in, r0, j, k, a);
        load_col(in, r0, j1, k, b);
        load_col(in, r1, j, k, c);
        load_col(in, r1, j1, k, d);
        for (uint32_t t = 0; t < 4; ++t) {
          const float w = static_cast<float>(t0 + t) * 0.125f;
          for (uint32_t l = 0; l < kLanes; ++l) {
            h0[t][l] = a[l] + w * (b[l] - a[l]);
            const float h1 = c[l] + w * (d[l] - c[l]);
            delta[t][l] = 0.125f * (h1 - h0[t][l]);
          }
        }
        for (uint32_t t = 0; t < 8; ++t) {
          if (t > 0)
            for (uint32_t cc = 0; cc < 4; ++cc)
              for (uint32_t l = 0; l < kLanes; ++l) h0[cc][l] += delta[cc][l];
          for (uint32_t p = 0; p < 2; ++p) {
            float v[kVec];
            interleave(h0, p, v);
            store(vec_at(out, 8 * q + t, 4 * jb + 2 * p, k), v);
          }
        }
      }
    }
}

namespace {

// The first input row or column of a half-pixel code.
inline uint64_t hpc_first(uint32_t code) { return code == 0 ? 0 : uint64_t{code} + 1; }

// Horizontal pass of input row r for output columns 2 jj, 2 jj + 1, rounded:
// v[2 l] = v(w_prev) + 0.75 (v(w) - v(w_prev)), v[2 l + 1] = v(w) + 0.25 (v(w_next) - v(w)).
inline void hpc_row(const CroutonBatchDesc* in, uint32_t r, uint32_t w, uint32_t k, uint16_t* v) {
  const uint32_t wp = w == 0 ? 0 : w - 1, wn = std::min(w + 1, in->width - 1);
  float a[kLanes], b[kLanes], c[kLanes];
  load_col(in, r, wp, k, a);
  load_col(in, r, w, k, b);
  load_col(in, r, wn, k, c);
  for (uint32_t l = 0; l < kLanes; ++l) {
    v[2 * l] = narrow(a[l] + 0.75f * (b[l] - a[l]));
    v[2 * l + 1] = narrow(b[l] + 0.25f * (c[l] - b[l]));
  }
}

// Output rows 2i and 2i + 1 of one column pair from the horizontal rows of
// h - 1, h and h + 1 (at the edges the horizontal row of h itself).
inline void hpc_vertical(uint16_t const* up, uint16_t const* mid, uint16_t const* down, bool top, bool bottom,
                         uint16_t* even, uint16_t* odd) {
  for (uint32_t i = 0; i < kVec; ++i) {
    const float u = widen(up[i]), m = widen(mid[i]), d = widen(down[i]);
    even[i] = top ? mid[i] : narrow(u + 0.75f * (m - u));
    odd[i] = bottom ? mid[i] : narrow(m + 0.25f * (d - m));
  }
}

// One output row pair (2i, 2i + 1) of chunk k from input row h.
void hpc_pair(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t k, uint32_t i, uint32_t h,
              uint64_t first_col) {
  const uint32_t H = in->height, hp = h == 0 ? 0 : h - 1, hn = std::min(h + 1, H - 1);
  const uint32_t pairs = (out->width + 1) / 2;
  for (uint32_t jj = 0; jj < pairs; ++jj) {
    const uint32_t w = inside(first_col + jj, in->width);
    uint16_t hz[3][kVec];
    hpc_row(in, hp, w, k, hz[0]);
    hpc_row(in, h, w, k, hz[1]);
    hpc_row(in, hn, w, k, hz[2]);
    hpc_vertical(hz[0], hz[1], hz[2], h == 0, h == H - 1, vec_at(out, 2 * i, 2 * jj, k),
                 vec_at(out, 2 * i + 1, 2 * jj, k));
  }
}

}  // namespace

void resizebilin_hf_hpc_x2(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t row_code,
                           uint32_t col_code) {
  const uint32_t H = in->height;
  if (H == 0 || in->width == 0) return;
  const uint64_t first_row = hpc_first(row_code), first_col = hpc_first(col_code);
  for (uint32_t k = 0; k < chunks(out); ++k)
    for (uint32_t i = 0; 2 * i < out->height; ++i) hpc_pair(out, in, k, i, inside(first_row + i, H), first_col);
}

void resizebilin_hf_hpc_x2_8row(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t row_code,
                                uint32_t col_code) {
  const uint32_t H = in->height;
  if (H == 0 || in->width == 0) return;
  const uint64_t first_row = hpc_first(row_code), first_col = hpc_first(col_code);
  const uint32_t row_blocks = (out->height + 7) / 8, pairs = (out->width + 1) / 2;
  for (uint32_t k = 0; k < chunks(out); ++k)
    for (uint32_t q = 0; q < row_blocks; ++q) {
      const uint64_t h0 = first_row + 4 * q;
      if (h0 < 1 || h0 + 4 > uint64_t{H} - 1) {
        // Rows at or past an edge: the clamped row-pair path.
        for (uint32_t i = 4 * q; i < 4 * q + 4; ++i) hpc_pair(out, in, k, i, inside(first_row + i, H), first_col);
        continue;
      }
      // Rows h0 - 1 .. h0 + 4 all inside: each horizontal row once.
      const uint32_t h = static_cast<uint32_t>(h0);
      for (uint32_t jj = 0; jj < pairs; ++jj) {
        const uint32_t w = inside(first_col + jj, in->width);
        uint16_t hz[6][kVec];
        for (uint32_t m = 0; m < 6; ++m) hpc_row(in, h - 1 + m, w, k, hz[m]);
        for (uint32_t i = 0; i < 4; ++i)
          hpc_vertical(hz[i], hz[i + 1], hz[i + 2], false, false, vec_at(out, 8 * q + 2 * i, 2 * jj, k),
                       vec_at(out, 8 * q + 2 * i + 1, 2 * jj, k));
      }
    }
}

void resizebilin_hf_xhalf(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t start_row,
                          uint32_t start_col) {
  const uint32_t H = in->height, W = in->width;
  if (H == 0 || W == 0) return;
  const uint64_t sc = start_col & ~1u;
  const uint32_t Wo = out->width;
  for (uint32_t k = 0; k < chunks(out); ++k)
    for (uint32_t y = 0; y < out->height; ++y) {
      const uint32_t r = inside(uint64_t{start_row} + 2 * uint64_t{y}, H);
      for (uint32_t s = 0; 2 * s < Wo; ++s) {
        const uint32_t x = 2 * s;
        uint16_t const* a = vec_at(in, r, inside(sc + 2 * uint64_t{x}, W), k);
        const uint32_t ca = inside(sc + 2 * uint64_t{x}, W) % 2;
        const bool partner = x + 1 < Wo;
        const uint32_t wb = inside(sc + 2 * uint64_t{x + 1}, W);
        uint16_t const* b = vec_at(in, r, wb, k);
        uint16_t* dst = vec_at(out, y, x, k);
        for (uint32_t l = 0; l < kLanes; ++l) {
          dst[2 * l] = a[2 * l + ca];
          dst[2 * l + 1] = partner ? b[2 * l + wb % 2] : uint16_t{0};
        }
      }
    }
}
