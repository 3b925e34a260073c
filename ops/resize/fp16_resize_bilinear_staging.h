#pragma once
// Staging for the 16-bit crouton bilinear resizes (float16 and bfloat16):
// their kernels address whole records from the block of a plane's first
// element, so a tensor whose data starts inside a block (leading pads in
// height, width or depth that are not whole blocks) is moved through one
// batch's plane at block origins. Every kernel reads only the logical
// elements of its input (positions clamped to the image, lanes independent)
// and writes each logical element of its output from them, so the staged
// run gives those elements exactly; only the logical elements are taken back,
// the output's other bytes keep theirs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "kernels/include/sarn_conventions.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"

namespace trisk::resize_bilinear16 {

// Halfword of padded position (h, w, d) inside its block: rows 256 bytes
// apart, column pairs 128, the pair's two columns in one 32-bit word.
inline uint32_t lane_offset(uint32_t h, uint32_t w, uint32_t d) {
  return 128 * (h % 8) + 64 * ((w % 4) / 2) + 2 * (d % 32) + (w % 2);
}

// One h x w x d plane of 16-bit elements at block origins, with its own
// block table (chunks fastest, then block columns, then block rows).
class StagedPlane {
 public:
  struct alignas(128) Block {
    uint16_t h[1024];
  };

  // Room for the plane, zeroed; false without memory. `limit` bounds the
  // blocks (the tensor's own blocks of one batch): a plane larger than that
  // is refused too.
  bool make(uint32_t height, uint32_t width, uint32_t depth, uint64_t limit) {
    chunks_ = static_cast<uint32_t>(std::max<uint64_t>((uint64_t{depth} + 31) / 32, 1));
    cols_ = static_cast<uint32_t>(std::max<uint64_t>((uint64_t{width} + 3) / 4, 1));
    const uint64_t rows = std::max<uint64_t>((uint64_t{height} + 7) / 8, 1);
    // Within the limit step by step (no product wraps), and within what an
    // array new can be asked for.
    const uint64_t most = std::min<uint64_t>(std::max<uint64_t>(limit, 1), PTRDIFF_MAX / sizeof(Block));
    if (rows * cols_ > most || rows * cols_ * chunks_ > most) return false;
    const uint64_t n = rows * cols_ * chunks_;
    blocks_.reset(new (std::nothrow) Block[static_cast<size_t>(n)]);
    table_.reset(new (std::nothrow) void*[static_cast<size_t>(n)]);
    if (blocks_ == nullptr || table_ == nullptr) return false;
    std::memset(static_cast<void*>(blocks_.get()), 0, static_cast<size_t>(n) * sizeof(Block));
    for (uint64_t i = 0; i < n; ++i) table_[i] = blocks_[i].h;
    return true;
  }
  CroutonBatchDesc desc(uint32_t width, uint32_t height, uint32_t depth) const {
    return {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table_.get())), chunks_, cols_ * chunks_, width, height,
            depth};
  }
  uint16_t* at(uint32_t h, uint32_t w, uint32_t d) const {
    return blocks_[(h / 8) * cols_ * chunks_ + (w / 4) * chunks_ + d / 32].h + lane_offset(h, w, d);
  }

 private:
  uint32_t chunks_ = 1, cols_ = 1;
  std::unique_ptr<Block[]> blocks_;
  std::unique_ptr<void*[]> table_;
};

// Element (b, h, w, d) of a 16-bit crouton at its own addressing.
template <class T>
uint16_t* element(ops_int::CroutonGrid<T> const& g, uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
  const uint32_t ph = h + g.pad[1], pw = w + g.pad[2], pd = d + g.pad[3];
  return static_cast<uint16_t*>(*g.entry_padded(b + g.pad[0], ph, pw, pd)) + lane_offset(ph, pw, pd);
}

// Whether every element of the dims lies inside the tensor's padded extents
// (so the staging copies stay in its blocks).
template <class T>
bool pads_fit(ops_int::CroutonGrid<T> const& g, ops_int::dims4 const& e) {
  for (unsigned i = 0; i < 4; ++i)
    if (uint64_t{e[i]} + g.pad[i] > g.max_dims[i]) return false;
  return true;
}

// Batch b of the tensor (h x w x d of it) into the plane.
template <class T>
void stage_in(StagedPlane const& s, ops_int::CroutonGrid<T> const& g, uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < d; ++c) *s.at(y, x, c) = *element(g, b, y, x, c);
}

// The plane's h x w x d elements into batch b of the tensor.
template <class T>
void stage_out(StagedPlane const& s, ops_int::CroutonGrid<T> const& g, uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < d; ++c) *element(g, b, y, x, c) = *s.at(y, x, c);
}

// kernel(out record, in record) for each batch of the input. A tensor whose
// data starts inside a block runs through a staged plane: the input copied in
// before, the output's logical elements (the input's depth) taken back after.
// A staged output thus gets its elements alone: what the kernels write past
// its extent (whole blocks, the partner column) stays in the plane, and the
// pads around a padded output's elements keep what the next op reads there.
// False, nothing written, when there is no memory for a plane.
template <class T, class K>
bool for_each_batch(ops_int::CroutonGrid<T> const& gi, ops_int::CroutonGrid<T> const& go, ops_int::dims4 const& e,
                    ops_int::dims4 const& o, K&& kernel) {
  const bool si = !gi.starts_at_block_origin(), so = !go.starts_at_block_origin();
  StagedPlane pi, po;
  if ((si && !pi.make(e[1], e[2], e[3], gi.per_batch)) || (so && !po.make(o[1], o[2], e[3], go.per_batch)))
    return false;
  for (uint32_t b = 0; b < e[0]; ++b) {
    if (si) stage_in(pi, gi, b, e[1], e[2], e[3]);
    const CroutonBatchDesc di = si ? pi.desc(e[2], e[1], e[3]) : gi.desc(b, e[2], e[1], e[3]);
    const CroutonBatchDesc dout = so ? po.desc(o[2], o[1], e[3]) : go.desc(b, o[2], o[1], e[3]);
    kernel(dout, di);
    if (so) stage_out(po, go, b, o[1], o[2], e[3]);
  }
  return true;
}

}  // namespace trisk::resize_bilinear16
