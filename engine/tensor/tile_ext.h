#pragma once
// Tile moves between rank-4 tensors and 2048-byte tile buffers: 8 rows of 256
// bytes, 8, 4 or 2 columns (1-, 2-, 4-byte elements) of 32 depth values. Row r
// starts at byte 256 r; in the plain order column c starts at byte 32 E c; in
// the 16-bit interleaved order (that of the 16-bit crouton block) column
// 2j + i, depth k lies at byte 128 j + 4 k + 2 i. A crouton tile is in its
// block's own arrangement.
//
// Tile flags: bits 0-4 the height (0 means 8, above 8 throws "tile height");
// 0x20 copy into the buffer, never hand out a pointer into the tensor; 0x40
// 16-bit tiles in the plain order; 0x80 broadcast dims of size 1 over the tile;
// 0x100 probe: nothing copied, a pointer into the tensor when the tile can be
// read (and written) in place, else the buffer.
//
// Tensors without tile support answer through the unsupported handlers, which
// report the tensor's type on the standard error stream and throw
// std::runtime_error "error".
#include <cstdint>
#include <type_traits>

class Tensor;
template <unsigned N>
struct Shape;

namespace trisk::tileExt_priv {

[[noreturn]] void unsupported_read(Tensor const* t, unsigned flags, unsigned char* buf);
[[noreturn]] void unsupported_write(Tensor* t);

// The rows a flags word asks for; std::runtime_error "tile height" above 8.
unsigned tile_height(unsigned flags);

// What the tile code needs of a flat rank-4 tensor: its data and current dims.
struct flat_view {
  uint8_t* data;
  unsigned dims[4];
  unsigned element_bytes;
};
void* flat_tile_read(flat_view const& v, unsigned flags, void* buf, unsigned b, int h, int w, int d);
void flat_tile_write(flat_view const& v, unsigned flags, void const* buf, unsigned b, int h, int w, int d);

// What the tile code needs of a crouton rank-4 tensor.
struct crouton_view {
  void* const* blocktab;
  unsigned dims[4];      // current
  unsigned max_dims[4];  // padded, whole blocks
  unsigned pad[4];
  unsigned element_bytes;
  unsigned block_cols;  // 8, 4 or 2
  // Element offset of (row, column, depth) inside a block.
  unsigned (*offset_in_block)(unsigned r, unsigned c, unsigned k);
  // g when the block holds row r in bytes 256 r to 256 r + 255, each row as
  // segments of 32 g E bytes: g columns whose depth values interleave, depth
  // k of column c at 32 g E (c / g) + g E k + E (c % g) (g = 1: a column's
  // depth values side by side); 0 when the block is not so arranged.
  unsigned group;
};
// The g of crouton_view::group for layout L's block arrangement, checked at
// every element; 0 when none fits.
template <class L>
constexpr unsigned segment_group() {
  constexpr unsigned e = L::element_bytes, bw = L::block_cols;
  if (bw * 32 * e != 256) return 0;
  for (unsigned g : {1u, 2u, 4u}) {
    const unsigned seg = 32 * g * e, step = g * e;
    if (g > bw || bw % g != 0 || (seg != 32 && seg != 128) || (step != 1 && step != 4)) continue;
    bool fits = true;
    for (unsigned r = 0; r < 8 && fits; ++r)
      for (unsigned c = 0; c < bw && fits; ++c)
        for (unsigned k = 0; k < 32 && fits; ++k)
          fits = L::offset_in_block(r, c, k) * e == r * 256 + (c / g) * seg + k * step + (c % g) * e;
    if (fits) return g;
  }
  return 0;
}
void* crouton_tile_read(crouton_view const& v, unsigned flags, void* buf, unsigned b, int h, int w, int d);
void crouton_tile_write(crouton_view const& v, unsigned flags, void const* buf, unsigned b, int h, int w, int d);
// The tile moves of the arrangements of E-byte elements in column groups of
// G (crouton_view::group) that need no general descriptor, the geometry
// fixed per layout: the tile read (a pointer into the block or buf), true
// for a write; null and false where the tile takes the general path, nothing
// moved then.
template <unsigned E, unsigned G>
void* crouton_group_tile_read(void* const* blocktab, Shape<4> const& s, unsigned flags, void* buf, unsigned b, int h,
                              int w, int d);
template <unsigned E, unsigned G>
bool crouton_group_tile_write(void* const* blocktab, Shape<4> const& s, unsigned flags, void const* buf, unsigned b,
                              int h, int w, int d);

// Layouts without tile moves: the unsupported handlers.
struct tile_methods_none {
  template <class T>
  static void* tile_read(T const& t, unsigned flags, void* buf, unsigned, int, int, int) {
    unsupported_read(&t, flags, static_cast<unsigned char*>(buf));
  }
  template <class T>
  static void tile_write(T& t, unsigned, void const*, unsigned, int, int, int) {
    unsupported_write(&t);
  }
};

// Tile read and write of the rank-4 flat layouts (L = Ldefs::Flat_8,
// Flat_16, Flat_32): addressed by the current dims, like the elements.
template <class L>
struct tile_methods_r4flat {
  template <class T>
  static flat_view view(T const& t) {
    auto const* dims = t.dims();
    return {static_cast<uint8_t*>(L::raw_data(t.storage_word())), {dims[0], dims[1], dims[2], dims[3]},
            L::element_bytes};
  }
  template <class T>
  static void* tile_read(T const& t, unsigned flags, void* buf, unsigned b, int h, int w, int d) {
    return flat_tile_read(view(t), flags, buf, b, h, w, d);
  }
  template <class T>
  static void tile_write(T& t, unsigned flags, void const* buf, unsigned b, int h, int w, int d) {
    flat_tile_write(view(t), flags, buf, b, h, w, d);
  }
};

// Tile read and write of the rank-4 crouton layouts with tile support
// (L = Ldefs::Crouton_8, Crouton4x1_8, Crouton_16, Crouton_32).
template <class L>
struct tile_methods_r4crouton {
  static constexpr unsigned group = segment_group<L>();
  static unsigned offset(unsigned r, unsigned c, unsigned k) { return L::offset_in_block(r, c, k); }
  template <class T>
  static crouton_view view(T const& t) {
    auto const* s = t.shape_ptr();
    crouton_view v{};
    v.blocktab = t.storage_word();
    for (unsigned i = 0; i < 4; ++i) {
      v.dims[i] = s->dims[i];
      v.max_dims[i] = s->max_dims[i];
      v.pad[i] = s->pad[i];
    }
    v.element_bytes = L::element_bytes;
    v.block_cols = L::block_cols;
    v.offset_in_block = &offset;
    v.group = group;
    return v;
  }
  // Most tiles by the layout's own segment code; the rest through the view.
  template <class T>
  static void* tile_read(T const& t, unsigned flags, void* buf, unsigned b, int h, int w, int d) {
    if constexpr (group != 0) {
      if (void* p = crouton_group_tile_read<L::element_bytes, group>(t.storage_word(), *t.shape_ptr(), flags, buf, b,
                                                                      h, w, d))
        return p;
    }
    return crouton_tile_read(view(t), flags, buf, b, h, w, d);
  }
  template <class T>
  static void tile_write(T& t, unsigned flags, void const* buf, unsigned b, int h, int w, int d) {
    if constexpr (group != 0) {
      if (crouton_group_tile_write<L::element_bytes, group>(t.storage_word(), *t.shape_ptr(), flags, buf, b, h, w, d))
        return;
    }
    crouton_tile_write(view(t), flags, buf, b, h, w, d);
  }
};

// The tile methods of layout tensor T: M of its layout when the layout
// supports tiles, else the unsupported handlers.
template <template <class> class M, class T>
using layout_tiles_of =
    std::conditional_t<(T::layout::tile_support_bits != 0), M<typename T::layout>, tile_methods_none>;

}  // namespace trisk::tileExt_priv

namespace tileExt {

template <unsigned E, unsigned N>
struct TileStoreWindow;

// A write-only rank-4 window of a flat destination that receives tile
// stores: the destination's and the window's extents, the window's start in
// the destination, byte strides of b, h, w and d. Stores land at the window
// base; the destination fields describe where the window lies.
template <unsigned E>
struct TileStoreWindow<E, 4> {
  static_assert(E == 1 || E == 2 || E == 4);
  void* dst_base;
  void* window_base;      // dst_base + window_offset
  uint32_t element_size;  // E
  uint32_t dst_dims[4];
  uint32_t window_dims[4];
  uint32_t window_start[4];
  uint32_t strides[4];  // bytes
  uint32_t window_offset;

  // The window at `start` of a dense destination of `dims` at `base`.
  static TileStoreWindow dense(void* base, uint32_t const (&dims)[4], uint32_t const (&window)[4],
                               uint32_t const (&start)[4]);

  // Stores the part of the tile that falls inside the window.
  void write_tile(unsigned flags, void const* buf, unsigned b, int h, int w, int d) const;
};

// Copies src into dst tile by tile over dst's extent (rank 4 both, else
// std::runtime_error "rank not 4"); reads into dst's blocks in place where
// dst allows it. flags go to the source's reads. Returns 0.
template <unsigned E>
int raw_copy_by_tiles(Tensor& dst, Tensor const& src, unsigned flags);

}  // namespace tileExt
