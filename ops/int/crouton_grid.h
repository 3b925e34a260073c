#pragma once
// Block-table geometry of a crouton tensor, as the crouton kernels take it:
// depth chunks, entries per block row and per batch, leading pads and the
// table itself.
#include <cstdint>

#include "kernels/include/sarn_conventions.h"

namespace trisk::ops_int {

template <class T>
struct CroutonGrid {
  static constexpr unsigned rows = T::layout::block_rows, cols = T::layout::block_cols;
  uint32_t depth_blocks, row_blocks, per_batch;
  uint32_t pad[4];
  void** table;
  explicit CroutonGrid(T const& t) {
    auto const* s = t.shape_ptr();
    depth_blocks = s->max_dims[3] / 32;
    row_blocks = (s->max_dims[2] / cols) * depth_blocks;
    per_batch = (s->max_dims[1] / rows) * row_blocks;
    for (unsigned i = 0; i < 4; ++i) pad[i] = s->pad[i];
    table = const_cast<void**>(t.blocktab_ptr());
  }
  // Leading pads the kernels can address: whole blocks.
  bool block_aligned() const { return pad[1] % rows == 0 && pad[2] % cols == 0 && pad[3] % 32 == 0; }
  void** entry(unsigned b, unsigned row, unsigned col, unsigned depth) const {
    return table + (b + pad[0]) * per_batch + (row + pad[1]) / rows * row_blocks + (col + pad[2]) / cols * depth_blocks +
           (depth + pad[3]) / 32;
  }
  // The kernel record of batch b from its first block, with valid extents.
  CroutonBatchDesc desc(unsigned b, uint32_t width, uint32_t height, uint32_t depth) const {
    return {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entry(b, 0, 0, 0))), depth_blocks, row_blocks, width,
            height, depth};
  }
};

}  // namespace trisk::ops_int
