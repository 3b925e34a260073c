#pragma once
// The crouton layouts: a rank-4 tensor (b, h, w, d) kept as equal blocks
// ("croutons") of a few rows, a few columns and 32 depth values, each block a
// separate piece of memory aligned to its size and reached through a block
// table of 32-bit pointers. The deep layouts put the whole padded depth into
// one block of one row.
//
// The shape's max dims are the padded extents B, H, W, D: H, W and D are whole
// multiples of the block rows, block columns and 32. Element (b, h, w, d) is
// stored at the padded coordinates (b + pb, h + ph, w + pw, d + pd). Its block
// is, batch-major with the depth chunk fastest,
//   ((b' * (H/bh) + h'/bh) * (W/bw) + w'/bw) * (D/32) + d'/32
// (deep layouts: (b' * H + h') * (W/bw) + w'/bw), and its place in the block
// is given by the layout's arrangement:
//   depth    (h' mod bh) * bw*32 + (w' mod bw) * 32 + d' mod 32
//   columns  groups of g columns, the g columns of one depth value adjacent:
//            (h' mod bh) * bw*32 + ((w' div g) mod (bw/g)) * g*32 + (d' mod 32) * g + w' mod g
//            (deep: plus (d' div 32) * bw*32, one such row per depth chunk)
//   patch    2 x 2 spatial patches, the 4 values of one depth value adjacent:
//            ((h' div 2) mod (bh/2)) * bw*64 + ((w' div 2) mod (bw/2)) * 128
//            + (d' mod 32) * 4 + (h' mod 2) * 2 + w' mod 2
// counted in elements. The kernels address the blocks with the same numbers.
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "engine/serial/crate.h"
#include "engine/serial/graph_link.h"
#include "engine/tensor/flat_layouts.h"
#include "engine/tensor/layout_tensor.h"
#include "engine/tensor/tile_ext.h"

namespace trisk::layouts {

enum class Arrangement { depth, columns, patch };

// The block table as block-walking code reads it: the table, the block
// counts of batch, block row, block column and depth chunk, the table entries
// spanned by one step of each of those (a whole batch's count for the first),
// counted in 32-deep chunks, and the four pads.
struct crouton_blocktable_accessor {
  void** blocktab;
  uint32_t extent[4];
  uint32_t stride[4];
  uint32_t pad[4];
};
static_assert(sizeof(crouton_blocktable_accessor) == 13 * 4);
// The deep layouts add the padded depth, the depth of every block.
struct deep_crouton_blocktable_accessor : crouton_blocktable_accessor {
  uint32_t depth;
};
static_assert(sizeof(deep_crouton_blocktable_accessor) == 14 * 4);

// A shape read from the stream that no crouton of the layout can hold.
[[noreturn]] void throw_bad_crouton_shape(char const* what, Shape<4> const& s);
// A new table of n null entries in the crate (null for n = 0).
void** new_null_blocktab(Crate* crate, unsigned n);
// A new table in the crate holding a copy of src's n entries (null for n = 0).
void** copy_blocktab(Crate* crate, void* const* src, unsigned n);
// Extent x raised to a multiple of m; std::length_error when that passes 32 bits.
uint32_t round_up_extent(uint32_t x, uint32_t m);

// S-byte elements in blocks of BH rows, BW columns and 32 depth values
// (Deep: the whole padded depth), arranged by A with column groups of G.
// TileBits: 0x30 plus S for the layouts whose tiles the crouton tile methods
// move, else 0. HashBlocks: the content hash walks the shape and the blocks.
template <unsigned S, unsigned BH, unsigned BW, bool Deep, Arrangement A, unsigned G, unsigned TileBits,
          bool HashBlocks>
struct crouton {
  static_assert((BH & (BH - 1)) == 0 && (BW & (BW - 1)) == 0 && (G & (G - 1)) == 0, "blocks are powers of two");
  static_assert(!Deep || (BH == 1 && A == Arrangement::columns));
  static_assert(A != Arrangement::patch || (G == 2 && BH % 2 == 0));

  static constexpr unsigned rank = 4;
  static constexpr unsigned element_bytes = S;
  static constexpr unsigned tile_support_bits = TileBits;
  static constexpr unsigned alloc_flags = 0;
  static constexpr unsigned format_class = 7;  // the layout field of format codes, for every crouton
  static constexpr unsigned block_rows = BH;
  static constexpr unsigned block_cols = BW;
  static constexpr unsigned depth_chunk = 32;
  static constexpr bool deep = Deep;
  // Elements of one block row of one 32-deep chunk.
  static constexpr unsigned row_elements = BW * 32;

  using storage_type = void**;
  using accessor_type = std::conditional_t<Deep, deep_crouton_blocktable_accessor, crouton_blocktable_accessor>;
  static constexpr uint8_t is_indirect = 1;
  static constexpr uint8_t is_chunked = 1;
  static constexpr uint8_t is_variable_block = Deep ? 1 : 0;

  // Dims the definition's sizes, max dims raised to the block extents, no pad.
  static Shape<4> odef_shape(OutputDef const& def) {
    Shape<4> s{};
    for (unsigned i = 0; i < 4; ++i) s.dims[i] = def.max_sizes[i];
    s.max_dims[0] = s.dims[0];
    s.max_dims[1] = round_up_extent(s.dims[1], BH);
    s.max_dims[2] = round_up_extent(s.dims[2], BW);
    s.max_dims[3] = round_up_extent(s.dims[3], 32);
    return s;
  }
  static void check_output_def(OutputDef const&) {}

  // Block counts per dimension: batch, block rows, block columns, depth chunks.
  static std::array<uint32_t, 4> block_extents(Shape<4> const& s) {
    return {s.max_dims[0], s.max_dims[1] / BH, s.max_dims[2] / BW, s.max_dims[3] / 32};
  }
  // The block count in 64 bits; a zero dimension gives no blocks.
  static uint64_t block_count(Shape<4> const& s) {
    auto e = block_extents(s);
    uint64_t n = uint64_t{e[0]} * e[1] * e[2];
    return Deep ? (e[3] != 0 ? n : 0) : n * e[3];
  }

  static unsigned blocktab_len(Shape<4> const& s) { return static_cast<unsigned>(block_count(s)); }
  static unsigned blocktab_blocksize(Shape<4> const& s) { return Deep ? BW * s.max_dims[3] : BH * BW * 32; }
  static unsigned blocktab_blocksize_bytes(Shape<4> const& s) { return S * blocktab_blocksize(s); }
  // Blocks are aligned to their size. A deep block of a depth that is not a
  // power of two (8 * 96 bytes, say) is aligned to the largest power of two
  // dividing its size, as equal blocks packed one after another are.
  static unsigned block_align(Shape<4> const& s) {
    unsigned n = blocktab_blocksize_bytes(s);
    return n != 0 ? n & (0u - n) : 1u;
  }
  static unsigned storage_elements(Shape<4> const& s) {
    return s.max_dims[0] * s.max_dims[1] * s.max_dims[2] * s.max_dims[3];
  }
  static unsigned storage_bytes(Shape<4> const& s) { return S * storage_elements(s); }

  // Storage: the block table.
  static void init_storage(Graph& g, Shape<4> const& s, void**& st) {
    uint64_t n = block_count(s);
    if (n > 0x3FFFFFFFu) throw std::length_error("crouton block table too large");
    st = new_null_blocktab(graph_crate(g), static_cast<unsigned>(n));
  }
  // s is null while the shape is a placeholder for a shape of an earlier
  // segment: the table's own count is then all there is to go by, and only
  // the blocks' starts can be checked. A shape without blocks may have a
  // block size beyond 32 bits: none of its blocks is addressed.
  static void read_storage(Deserz& d, Shape<4> const* s, void**& st) {
    unsigned n = 0, block_bytes = 0;
    if (s != nullptr) {
      check_stream_shape(*s);
      n = blocktab_len(*s);
      if (n != 0) block_bytes = blocktab_blocksize_bytes(*s);
    } else if (d.class_index_flag == 0) {
      throw deser_error("crouton block table of an unresolved shape");
    }
    Tensor::deserialize_blocktable_generic(d, &st, n, block_bytes);
  }
  static void clone_storage(Allocator* a, Shape<4> const& s, void** src, void**& dst) {
    unsigned n = blocktab_len(s);
    if (n == 0) {
      dst = nullptr;
      return;
    }
    Graph* g = a != nullptr ? a->graph() : nullptr;
    if (g == nullptr) throw std::runtime_error("crouton copy without a graph to place its block table in");
    dst = copy_blocktab(graph_crate(*g), src, n);
  }

  static void** blocktab(void**& st) { return st; }
  static void** blocktab_at(void**& st, unsigned i) { return st + i; }
  static void* raw_data(void** st) { return st != nullptr ? st[0] : nullptr; }
  static void set_raw_data(void**&, void*) {}

  // The padded coordinates of idx.
  static std::array<uint32_t, 4> padded(Shape<4> const& s, long const* idx) {
    return {static_cast<uint32_t>(idx[0]) + s.pad[0], static_cast<uint32_t>(idx[1]) + s.pad[1],
            static_cast<uint32_t>(idx[2]) + s.pad[2], static_cast<uint32_t>(idx[3]) + s.pad[3]};
  }
  static uint32_t block_index(Shape<4> const& s, std::array<uint32_t, 4> const& p) {
    auto e = block_extents(s);
    if constexpr (Deep) {
      return (p[0] * s.max_dims[1] + p[1]) * e[2] + p[2] / BW;
    } else {
      return ((p[0] * e[1] + p[1] / BH) * e[2] + p[2] / BW) * e[3] + p[3] / 32;
    }
  }
  static constexpr uint32_t offset_in_block(uint32_t h, uint32_t w, uint32_t d) {
    uint32_t id = d % 32;
    if constexpr (A == Arrangement::depth) {
      return (h % BH) * row_elements + (w % BW) * 32 + id;
    } else if constexpr (A == Arrangement::columns) {
      uint32_t x = (h % BH) * row_elements + ((w / G) % (BW / G)) * (G * 32) + id * G + w % G;
      if constexpr (Deep) x += (d / 32) * row_elements;
      return x;
    } else {
      return ((h / 2) % (BH / 2)) * (BW * 64) + ((w / 2) % (BW / 2)) * 128 + id * 4 + (h % 2) * 2 + w % 2;
    }
  }
  // Elements between the depth values d and d + 1 of one chunk.
  static constexpr uint32_t depth_step = A == Arrangement::depth ? 1 : A == Arrangement::columns ? G : 4;

  static uint32_t chunk_offset(Shape<4> const& s, long const* idx) {
    auto p = padded(s, idx);
    return offset_in_block(p[1], p[2], p[3]);
  }
  static void* element_addr(Shape<4> const& s, void** st, long const* idx) {
    auto p = padded(s, idx);
    return static_cast<char*>(st[block_index(s, p)]) + S * offset_in_block(p[1], p[2], p[3]);
  }

  // The element checksum over the logical elements, b outermost and d
  // innermost, each read through the block table.
  static uint64_t checksum(Shape<4> const& s, void** st) {
    for (unsigned i = 0; i < 4; ++i) {
      if (s.dims[i] == 0) return 0;
    }
    long origin[4] = {0, 0, 0, 0};
    uint64_t first = load_element_bits<S>(element_addr(s, st, origin));
    uint64_t state = 0;
    for (uint32_t b = 0; b < s.dims[0]; ++b) {
      for (uint32_t h = 0; h < s.dims[1]; ++h) {
        for (uint32_t w = 0; w < s.dims[2]; ++w) {
          uint8_t const* e = nullptr;
          for (uint32_t d = 0; d < s.dims[3]; ++d) {
            if (d == 0 || (d + s.pad[3]) % 32 == 0) {
              long idx[4] = {static_cast<long>(b), static_cast<long>(h), static_cast<long>(w), static_cast<long>(d)};
              e = static_cast<uint8_t const*>(element_addr(s, st, idx));
            } else {
              e += S * depth_step;
            }
            state = checksum_element<S>(state, load_element_bits<S>(e) ^ first);
          }
        }
      }
    }
    return state ^ first;
  }

  // Padded extents (unsigned, b first), then the blocks in table order,
  // whole blocks by bytes; the dims were compared before.
  static int compare_data(Shape<4> const& ls, void** l, Shape<4> const& rs, void** r) {
    for (unsigned i = 0; i < 4; ++i) {
      if (ls.max_dims[i] != rs.max_dims[i]) return ls.max_dims[i] < rs.max_dims[i] ? -1 : 1;
    }
    unsigned n = blocktab_len(ls), bytes = blocktab_blocksize_bytes(ls);
    for (unsigned i = 0; i < n; ++i) {
      if (l[i] == r[i]) continue;
      if (int c = compare_storage_bytes(l[i], r[i], bytes)) return c;
    }
    return 0;
  }

  // The wide layouts fold the dims, the padded extents and the blocks through
  // the hash hooks (which, as this system has them, leave the seed); the
  // others answer the seed.
  static unsigned long content_hash(Shape<4> const& s, void** st, unsigned long seed, bool is_float) {
    if constexpr (HashBlocks) {
      unsigned long h = Tensor::build_hash(s.dims, 4, seed);
      h = Tensor::build_hash(s.max_dims, 4, h);
      return Tensor::content_hash_data_indirect(h, st, blocktab_len(s), blocktab_blocksize_bytes(s), is_float);
    } else {
      (void)s, (void)st, (void)is_float;
      return seed;
    }
  }

  static accessor_type blocktable_accessor(Shape<4> const& s, void** st) {
    accessor_type a{};
    auto e = block_extents(s);
    a.blocktab = st;
    uint32_t span = 1;
    for (unsigned i = 4; i-- > 0;) {
      a.extent[i] = e[i];
      span *= e[i];
      a.stride[i] = span;
      a.pad[i] = s.pad[i];
    }
    if constexpr (Deep) a.depth = s.max_dims[3];
    return a;
  }
  // Table strides of batch, block row, block column and depth chunk, counted
  // in 32-deep chunks (also in the deep layouts, whose table has no depth index).
  static std::array<uint32_t, 4> tile_strides(Shape<4> const& s) {
    auto e = block_extents(s);
    return {e[1] * e[2] * e[3], e[2] * e[3], e[3], 1};
  }

  template <class T>
  static void* tile_read(T const& t, unsigned flags, void* buf, unsigned b, int h, int w, int d) {
    return tileExt_priv::layout_tiles_of<tileExt_priv::tile_methods_r4crouton, T>::tile_read(t, flags, buf, b, h, w, d);
  }
  template <class T>
  static void tile_write(T& t, unsigned flags, void const* buf, unsigned b, int h, int w, int d) {
    tileExt_priv::layout_tiles_of<tileExt_priv::tile_methods_r4crouton, T>::tile_write(t, flags, buf, b, h, w, d);
  }

  // A shape of the stream must be whole blocks, and its storage must be
  // addressable: block indices and offsets of its elements then stay inside
  // the table and the blocks.
  static void check_stream_shape(Shape<4> const& s) {
    if (s.max_dims[1] % BH != 0 || s.max_dims[2] % BW != 0 || s.max_dims[3] % 32 != 0) {
      throw_bad_crouton_shape("not whole blocks", s);
    }
    uint64_t bytes = uint64_t{S} * s.max_dims[0];
    for (unsigned i = 1; i < 4 && bytes <= 0xFFFFFFFFu; ++i) bytes *= s.max_dims[i];
    if (bytes > 0xFFFFFFFFu) throw_bad_crouton_shape("too large", s);
  }
};

}  // namespace trisk::layouts

namespace Ldefs {

using trisk::layouts::Arrangement;
using trisk::layouts::crouton;

// 8-bit: blocks of 2048 bytes.
struct Crouton_8 : crouton<1, 8, 8, false, Arrangement::depth, 1, 0x31, false> {
  static constexpr char const* type_name = "CODE_TO_TENSORTYPE:ycB LayoutTensor<Ldefs::Crouton_8>";
};
struct Crouton4x1_8 : crouton<1, 8, 8, false, Arrangement::columns, 4, 0x31, false> {};
struct Crouton2x2_8 : crouton<1, 8, 8, false, Arrangement::patch, 2, 0, false> {};
struct WideCrouton_8 : crouton<1, 2, 32, false, Arrangement::depth, 1, 0, true> {};
struct WideCrouton2x2_8 : crouton<1, 2, 32, false, Arrangement::patch, 2, 0, true> {};

// 16-bit: blocks of 1024 elements, neighbouring column pairs interleaved.
struct Crouton_16 : crouton<2, 8, 4, false, Arrangement::columns, 2, 0x32, false> {
  static constexpr char const* type_name = "CODE_TO_TENSORTYPE:ycH LayoutTensor<Ldefs::Crouton_16>";
};
struct H1WideCrouton_16 : crouton<2, 1, 32, false, Arrangement::columns, 2, 0, false> {
  static constexpr char const* type_name = "CODE_TO_TENSORTYPE:yw1H LayoutTensor<Ldefs::H1WideCrouton_16>";
};

// Deep 16-bit: one row of 4 or 8 columns and the whole padded depth per block.
struct Crouton_16_DeepAR4 : crouton<2, 1, 4, true, Arrangement::columns, 2, 0, false> {
  static constexpr char const* type_name = "CODE_TO_TENSORTYPE:ya;4H LayoutTensor<Ldefs::Crouton_16_DeepAR4>";
};
struct Crouton_16_DeepAR8 : crouton<2, 1, 8, true, Arrangement::columns, 2, 0, false> {
  static constexpr char const* type_name = "CODE_TO_TENSORTYPE:ya;8H LayoutTensor<Ldefs::Crouton_16_DeepAR8>";
};

// 32-bit: blocks of 512 elements.
struct Crouton_32 : crouton<4, 8, 2, false, Arrangement::depth, 1, 0x34, false> {
  static constexpr char const* type_name = "CODE_TO_TENSORTYPE:ycI LayoutTensor<Ldefs::Crouton_32>";
};
struct WideCrouton_32 : crouton<4, 2, 8, false, Arrangement::depth, 1, 0, true> {};

}  // namespace Ldefs

extern template class LayoutTensor<Ldefs::Crouton_8>;
extern template class LayoutTensor<Ldefs::Crouton4x1_8>;
extern template class LayoutTensor<Ldefs::Crouton2x2_8>;
extern template class LayoutTensor<Ldefs::WideCrouton_8>;
extern template class LayoutTensor<Ldefs::WideCrouton2x2_8>;
extern template class LayoutTensor<Ldefs::Crouton_16>;
extern template class LayoutTensor<Ldefs::H1WideCrouton_16>;
extern template class LayoutTensor<Ldefs::Crouton_16_DeepAR4>;
extern template class LayoutTensor<Ldefs::Crouton_16_DeepAR8>;
extern template class LayoutTensor<Ldefs::Crouton_32>;
extern template class LayoutTensor<Ldefs::WideCrouton_32>;

static_assert(trisk::has_layout_object_shape<LayoutTensor<Ldefs::Crouton_8>>);
static_assert(trisk::has_layout_object_shape<LayoutTensor<Ldefs::Crouton_16_DeepAR8>>);
static_assert(trisk::has_layout_object_shape<LayoutTensor<Ldefs::WideCrouton_32>>);
