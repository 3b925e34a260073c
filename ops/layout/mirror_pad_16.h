#pragma once
// MirrorPad on 16-bit croutons (height and width only): every output half
// row (one column pair of one row, 128 bytes) gathered from the half rows of
// its two mirror source columns, the even column from the first, the odd one
// from the second; no value is changed. Batch or depth padding is refused
// (7). Data away from the first element of its first block (input leading
// pads of a block or more, batch or depth pads, any output pad) is moved
// element by element.
#include <cstdint>
#include <cstring>

#include "engine/graph/ops/op_log.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/crouton_grid.h"
#include "ops/layout/mirror_pad_rules.h"
#include "ops/common/op_util.h"

namespace trisk::mirror_pad_16 {

inline constexpr char kLogFile[] = "mirror_pad_16";

// Halfwords of parity s0 mod 2 of the first source half row into the even
// positions, of parity s1 mod 2 of the second (or 0 without one) into the odd.
inline void build_half_row(uint16_t* dst, uint16_t const* h0, uint32_t s0, uint16_t const* h1, uint32_t s1) {
  uint16_t v[64];
  for (uint32_t j = 0; j < 32; ++j) {
    v[2 * j] = h0[2 * j + s0 % 2];
    v[2 * j + 1] = h1 ? h1[2 * j + s1 % 2] : 0;
  }
  std::memcpy(dst, v, sizeof v);
}

// The halfword of padded position (h, w, d) in its block: rows of 256 bytes,
// column pairs of 128, each channel's even and odd column side by side.
inline uint16_t* half_in_block(void* blk, uint32_t h, uint32_t w, uint32_t d) {
  return reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(blk) + (h % 8) * 256 + ((w / 2) % 2) * 128 +
                                     (d % 32) * 4 + (w % 2) * 2);
}

// Every output element from its mirror source, by padded positions of both
// sides: writes nothing but the output's elements, so pads of any size on
// either side keep their bytes.
template <class T, class Pads>
void copy_elements(trisk::ops_int::CroutonGrid<T> const& go, trisk::ops_int::CroutonGrid<T> const& gi,
                   Pads const& p, trisk::ops_int::dims4 const& e, trisk::ops_int::dims4 const& eo) {
  for (uint32_t b = 0; b < eo[0]; ++b)
    for (uint32_t y = 0; y < eo[1]; ++y) {
      const uint32_t Yo = go.pad[1] + y, Yi = gi.pad[1] + p.source(1, e[1], y);
      for (uint32_t x = 0; x < eo[2]; ++x) {
        const uint32_t Xo = go.pad[2] + x, Xi = gi.pad[2] + p.source(2, e[2], x);
        for (uint32_t d = 0; d < eo[3]; ++d) {
          const uint32_t Do = go.pad[3] + d, Di = gi.pad[3] + d;
          *half_in_block(*go.entry_padded(go.pad[0] + b, Yo, Xo, Do), Yo, Xo, Do) =
              *half_in_block(*gi.entry_padded(gi.pad[0] + b, Yi, Xi, Di), Yi, Xi, Di);
        }
      }
    }
}

}  // namespace trisk::mirror_pad_16

template <class T>
int mirror_pad_sarn_16b(T& out, T const& in, ConcreteTensor<Tdefs::Int32> const& table, Tensor const& mode) {
  using namespace trisk::mirror_pad_16;
  using trisk::ops_int::dims4;
  const trisk::ops_int::CroutonGrid<T> gi(in), go(out);
  trisk::ops_int::prefetch_entries(gi.table, gi.per_batch);
  trisk::ops_int::prefetch_entries(go.table, go.per_batch);
  trisk::ops_int::MirrorPads p;
  if (!p.read(kLogFile, table, mode, trisk::ops_int::dims_of(in))) return 2;
  if (p.before[0] || p.after[0] || p.before[3] || p.after[3]) {
    zeltodsp_log(0, "%s:304::ERROR:mirror_pad_sarn_16b batch/depth padding not supported\n", kLogFile);
    return 7;
  }
  const uint32_t oH = gi.pad[1], oW = gi.pad[2];
  if (!p.output_fits(kLogFile, out, in)) return -1;
  const dims4 e = trisk::ops_int::dims_of(in), eo = trisk::ops_int::dims_of(out);
  if (e[0] == 0) return 0;
  // The half-row loops below take an input starting in its first block and
  // an output starting at its first element.
  if (gi.pad[0] || gi.pad[3] || oH >= 8 || oW >= 4 || go.pad[0] || go.pad[1] || go.pad[2] || go.pad[3]) {
    copy_elements(go, gi, p, e, eo);
    return 0;
  }
  const uint32_t H = e[1], W = e[2], Ho = eo[1], Wo = eo[2], chunks = (eo[3] + 31) / 32;
  auto half = [](trisk::ops_int::CroutonGrid<T> const& g, unsigned b, uint32_t y, uint32_t x, uint32_t k) {
    return reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(*g.entry_padded(b, y, x, 32 * k)) + (y % 8) * 256 +
                                       ((x / 2) % 2) * 128);
  };
  auto col = [&](uint32_t x) { return p.source(2, W, x); };
  if (oH == 0 && oW == 0 && p.before[1] == 0 && p.after[1] == 0) {
    // Output rows are input rows: eight rows of a block per step.
    for (unsigned b = 0; b < e[0]; ++b)
      for (uint32_t Y = 0; 8 * Y < Ho; ++Y)
        for (uint32_t c0 = 0; c0 < Wo; c0 += 2) {
          const bool pair = c0 + 1 < Wo;
          const uint32_t s0 = col(c0), s1 = pair ? col(c0 + 1) : 0;
          for (uint32_t k = 0; k < chunks; ++k)
            for (uint32_t r = 0; r < 8; ++r) {
              const uint32_t y = 8 * Y + r;
              build_half_row(half(go, b, y, c0, k), half(gi, b, y, s0, k), s0,
                             pair ? half(gi, b, y, s1, k) : nullptr, s1);
            }
        }
    return 0;
  }
  for (unsigned b = 0; b < e[0]; ++b)
    for (uint32_t k = 0; k < chunks; ++k)
      for (uint32_t y = 0; y < Ho; ++y) {
        const uint32_t t = oH + p.source(1, H, y);
        for (uint32_t c0 = 0; c0 < Wo; c0 += 2) {
          const bool pair = c0 + 1 < Wo;
          const uint32_t s0 = oW + col(c0), s1 = pair ? oW + col(c0 + 1) : 0;
          build_half_row(half(go, b, y, c0, k), half(gi, b, t, s0, k), s0, pair ? half(gi, b, t, s1, k) : nullptr,
                         s1);
        }
      }
  return 0;
}
