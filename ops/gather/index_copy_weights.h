#pragma once
// index_copy_ on the matrix unit's shuffled and deep weight layouts. A slice
// is not contiguous there: axes 0 and 1 move whole tiles as one 2-D copy per
// run; axes 2 and 3 cut a run at 4-channel groups or 32-channel blocks and
// copy each piece tile by tile.
#include <algorithm>

#include "ops/gather/index_copy.h"

namespace trisk::ops_int::index_copy {

enum class weight_kind { shuffled, deep };

// The tile geometry of a weight tensor (dims h, w, input, output channels).
template <weight_kind K>
struct WeightTiles {
  explicit WeightTiles(dims4 const& d, uint64_t e)
      : d0(d[0]), d1(d[1]), d2(d[2]), d3(d[3]), e(e), nci((uint64_t{d[2]} + 31) / 32),
        nco((uint64_t{d[3]} + 31) / 32), nco64((uint64_t{d[3]} + 63) / 64), tile((K == weight_kind::deep ? 2048 : 1024) * e) {}
  uint64_t d0, d1, d2, d3, e, nci, nco, nco64, tile;

  // Bytes the tiles of the dims take.
  uint64_t span() const {
    return K == weight_kind::deep ? nco64 * d0 * d1 * nci * tile : nci * nco * d0 * d1 * tile;
  }
  // Byte offset of element (x0, x1, x2, x3).
  uint64_t at(uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3) const {
    const uint64_t in_group = ((x2 % 32) / 4) * 128 + (x3 % 32) * 4 + x2 % 4;
    if constexpr (K == weight_kind::deep) {
      const uint64_t t = (((x3 / 64) * d0 + x0) * d1 + x1) * nci + x2 / 32;
      return t * tile + (((x3 % 64) / 32) * 1024 + in_group) * e;
    } else {
      const uint64_t t = ((x2 / 32) * nco + x3 / 32) * d0 * d1 + x0 * d1 + x1;
      return t * tile + in_group * e;
    }
  }
};

template <weight_kind K, class TOut, class TSrc>
int index_copy_weights_impl(TOut& out, TSrc const& src, unsigned axis, int32_t const* idx, uint32_t n, Zunt::gH g) {
  const dims4 d = dims_of(out), s = dims_of(src);
  for (unsigned i = 0; i < 4; ++i) {
    if (i == axis ? s[i] < n : s[i] != d[i]) {
      zeltodsp_log(0, "%s:%d::ERROR:source %ux%ux%ux%u does not fit %u indices into %ux%ux%ux%u along axis %u\n",
                   kLogFile, __LINE__, s[0], s[1], s[2], s[3], n, d[0], d[1], d[2], d[3], axis);
      return -1;
    }
  }
  constexpr uint64_t e = TOut::element_size;
  const WeightTiles<K> o(d, e), w(s, e);
  // Tiles are whole even where the channels are not: a tensor without the
  // storage for its tiles would be written or read past its end.
  if (o.span() > uint64_t{out.total_storage_bytes()} || w.span() > uint64_t{src.total_storage_bytes()} ||
      o.span() > 0xFFFFFFFFu || w.span() > 0xFFFFFFFFu) {
    zeltodsp_log(0, "%s:%d::ERROR:weight tiles of %llu and %llu bytes exceed the storage of %u and %u bytes\n",
                 kLogFile, __LINE__, static_cast<unsigned long long>(o.span()), static_cast<unsigned long long>(w.span()),
                 out.total_storage_bytes(), src.total_storage_bytes());
    return -1;
  }
  if (n == 0) return 0;
  const uint64_t dst = dma_address(out, g), from = dma_address(src, g);
  if (dst == 0 || from == 0) {
    zeltodsp_log(0, "%s:%d::ERROR:no DMA address for the output or the source\n", kLogFile, __LINE__);
    return -1;
  }
  auto u32 = [](uint64_t v) { return static_cast<uint32_t>(v); };
  const uint64_t T = o.tile;
  const bool deep = K == weight_kind::deep;
  Transfers q;
  for_each_run(idx, n, d[axis], [&](uint32_t p, uint32_t v, uint32_t len) {
    if (axis == 0) {
      const uint64_t unit = deep ? o.d1 * o.nci * T : o.d1 * T;
      q.rows(dst + v * unit, from + p * unit, u32(len * unit), u32(deep ? o.nco64 : o.nci * o.nco), u32(o.d0 * unit),
             u32(uint64_t{s[0]} * unit));
    } else if (axis == 1) {
      const uint64_t unit = deep ? o.nci * T : T;
      q.rows(dst + v * unit, from + p * unit, u32(len * unit), u32(deep ? o.nco64 * o.d0 : o.nci * o.nco * o.d0),
             u32(o.d1 * unit), u32(uint64_t{s[1]} * unit));
    } else if (axis == 2) {
      const uint64_t blocks = deep ? 2 * o.nco64 : o.nco;
      for (uint32_t k = 0; k < len;) {
        const uint32_t piece = std::min<uint32_t>(4 - std::max((v + k) % 4, (p + k) % 4), len - k);
        for (uint64_t j = 0; j < blocks; ++j)
          for (uint64_t x0 = 0; x0 < o.d0; ++x0)
            for (uint64_t x1 = 0; x1 < o.d1; ++x1)
              q.rows(dst + o.at(x0, x1, v + k, 32 * j), from + w.at(x0, x1, p + k, 32 * j), u32(piece * e), 32,
                     u32(4 * e), u32(4 * e));
        k += piece;
      }
    } else {
      const uint64_t groups = (o.d2 + 3) / 4;
      for (uint32_t k = 0; k < len;) {
        const uint32_t piece = std::min<uint32_t>(32 - std::max((v + k) % 32, (p + k) % 32), len - k);
        for (uint64_t gi = 0; gi < groups; ++gi)
          for (uint64_t x0 = 0; x0 < o.d0; ++x0)
            for (uint64_t x1 = 0; x1 < o.d1; ++x1)
              q.rows(dst + o.at(x0, x1, 4 * gi, v + k), from + w.at(x0, x1, 4 * gi, p + k),
                     u32(std::min<uint64_t>(4, o.d2 - 4 * gi) * e), piece, u32(4 * e), u32(4 * e));
        k += piece;
      }
    }
  });
  return q.wait_all() != 0 ? -1 : 0;
}

template <class TOut, class TSrc>
int index_copy_shfl_impl(TOut& out, TSrc const& src, unsigned axis, int32_t const* idx, uint32_t n, Zunt::gH g) {
  return index_copy_weights_impl<weight_kind::shuffled>(out, src, axis, idx, n, g);
}

template <class TOut, class TSrc>
int index_copy_deep_impl(TOut& out, TSrc const& src, unsigned axis, int32_t const* idx, uint32_t n, Zunt::gH g) {
  return index_copy_weights_impl<weight_kind::deep>(out, src, axis, idx, n, g);
}

}  // namespace trisk::ops_int::index_copy
