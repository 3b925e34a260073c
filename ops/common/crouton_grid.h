#pragma once
// The block-table geometry of a crouton tensor as the block-moving op paths
// and the crouton kernels see it: depth chunks, entries per block row and per
// batch, leading pads, the region descriptors' words and the table entry of a
// position.
#include <cstdint>

#include "kernels/include/sarn_conventions.h"

namespace trisk::ops_int {

template <class T>
struct CroutonGrid {
  static constexpr unsigned rows = T::layout::block_rows, cols = T::layout::block_cols;
  uint32_t max_dims[4];
  uint32_t pad[4];
  uint32_t depth_blocks, row_blocks, per_batch;
  void** table;
  explicit CroutonGrid(T const& t) {
    auto const* s = t.shape_ptr();
    for (unsigned i = 0; i < 4; ++i) {
      max_dims[i] = s->max_dims[i];
      pad[i] = s->pad[i];
    }
    depth_blocks = max_dims[3] / 32;
    row_blocks = (max_dims[2] / cols) * depth_blocks;
    per_batch = (max_dims[1] / rows) * row_blocks;
    table = const_cast<void**>(t.blocktab_ptr());
  }
  // The entry of the block holding padded position (b, h, w, d).
  void** entry_padded(uint32_t b, uint32_t h, uint32_t w, uint32_t d) const {
    return table + b * per_batch + h / rows * row_blocks + w / cols * depth_blocks + d / 32;
  }
  // The entry of the block holding logical position (b, h, w, d).
  void** entry(unsigned b, unsigned h, unsigned w, unsigned d) const {
    return entry_padded(b + pad[0], h + pad[1], w + pad[2], d + pad[3]);
  }
  // Whether element (0, 0, 0, 0) sits at the origin of its block, so that the
  // kernels can start there.
  bool starts_at_block_origin() const { return pad[1] % rows == 0 && pad[2] % cols == 0 && pad[3] % 32 == 0; }
  bool block_aligned() const { return starts_at_block_origin(); }
  // The kernel record of batch b from the block of its first element.
  CroutonBatchDesc desc(unsigned b, uint32_t width, uint32_t height, uint32_t depth) const {
    return {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entry(b, 0, 0, 0))), depth_blocks, row_blocks, width,
            height, depth};
  }
};

inline uint32_t table_addr(void* const* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Touches n block-table entries in 64-byte lines.
inline void prefetch_entries(void** first, uint32_t n) {
  auto const* p = reinterpret_cast<char const*>(first);
  for (uint32_t i = 0; i < n * 4; i += 64) __builtin_prefetch(p + i);
}

}  // namespace trisk::ops_int
