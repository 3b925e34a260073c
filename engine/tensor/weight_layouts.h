#pragma once
// The weight layouts of the matrix unit: 32 input by 32 output channels per
// tile, each 128-byte line one group of input channels (4 bytes, or 2 16-bit
// elements) for 32 consecutive output channels.
//
//   tiled     output-channel tile, input-channel tile, row, column, then in
//             the tile: channel group, output channel, channel in group
//   shuffled  as tiled with the two tile orders swapped
//   packed    no input-channel tile: output-channel tile, row, column,
//             channel group, output channel, channel in group
//   deep      pairs of output-channel tiles (64 channels, 2,048 bytes): pair,
//             row, column, input-channel tile, tile of the pair, then as tiled
//
// Dims are (filter height, filter width, input depth, output depth). The
// dims are the strides and the pads are added to the coordinates; the layouts
// expect pads 0, max dims equal to the dims, depths in whole tiles or groups.
// Nothing of that is checked: every weight tensor is one block of
// m0*m1*m2*m3 elements.
#include <cstdint>

#include "engine/tensor/flat_layouts.h"
#include "engine/tensor/layout_tensor.h"
#include "engine/tensor/tile_ext.h"

namespace trisk::layouts {

enum class weight_order { tiled, shuffled, packed, deep };

template <weight_order O, unsigned S>
struct weights : direct_storage<weights<O, S>> {
  static_assert(S == 1 || S == 2);
  static constexpr unsigned rank = 4;
  static constexpr unsigned element_bytes = S;
  static constexpr unsigned tile_support_bits = 0;
  static constexpr unsigned alloc_flags = 0;
  static constexpr unsigned format_class = 6;
  // The middle flag byte of the block description.
  static constexpr uint8_t is_chunked = 1;
  // A clone's owner gets the clone's storage word with or without a block description.
  static constexpr bool clone_answers_storage_word = true;
  // The 16-bit layouts read no interface: the word is the plain Float16 record.
  static constexpr bool stream_interface_float16 = S == 2;

  static constexpr uint32_t group = 4 / S;           // input channels of one line
  static constexpr uint32_t line = 32 * group;       // elements of one line
  static constexpr uint32_t tile = 1024;             // elements of one tile
  static constexpr uint32_t groups_per_tile = 32 / group;

  static Shape<4> odef_shape(OutputDef const& def) { return shape_of_sizes<4>(def); }
  static void check_output_def(OutputDef const&) {}

  static unsigned storage_elements(Shape<4> const& s) {
    return s.max_dims[0] * s.max_dims[1] * s.max_dims[2] * s.max_dims[3];
  }
  static uint64_t storage_bytes_wide(Shape<4> const& s) {
    uint64_t p = S;
    for (unsigned i = 0; i < 4 && p <= 0xFFFFFFFFu; ++i) p *= s.max_dims[i];
    return p;
  }

  // The element index of (h, w, c, k) after the pads, 32-bit arithmetic.
  static uint32_t element_index(Shape<4> const& s, long const* idx) {
    uint32_t const h = static_cast<uint32_t>(idx[0]) + s.pad[0];
    uint32_t const w = static_cast<uint32_t>(idx[1]) + s.pad[1];
    uint32_t const c = static_cast<uint32_t>(idx[2]) + s.pad[2];
    uint32_t const k = static_cast<uint32_t>(idx[3]) + s.pad[3];
    uint32_t const d0 = s.dims[0], d1 = s.dims[1], d2 = s.dims[2], d3 = s.dims[3];
    if constexpr (O == weight_order::packed) {
      // An odd 16-bit depth still takes whole pairs a tap (its last pair
      // half empty), so that no two elements share an address.
      uint32_t const pairs = S == 2 ? (d2 + 1) / 2 : d2 / group;
      uint32_t const unit = (((k / 32) * d0 + h) * d1 + w) * pairs + c / group;
      return unit * line + (k % 32) * group + c % group;
    } else if constexpr (O == weight_order::deep) {
      uint32_t const unit = (((k / 64) * d0 + h) * d1 + w) * (d2 / 32) + c / 32;
      return unit * 2 * tile + ((k / 32) % 2) * tile + ((c / group) % groups_per_tile) * line + (k % 32) * group +
             c % group;
    } else {
      // 16-bit tiles count the input depth padded to whole tiles.
      uint32_t const in_tiles = S == 2 ? (d2 + 31) / 32 : d2 / 32;
      uint32_t const b =
          O == weight_order::tiled ? (k / 32) * in_tiles + c / 32 : (c / 32) * (d3 / 32) + k / 32;
      uint32_t const unit = (b * d0 + h) * d1 + w;
      return unit * tile + ((c / group) % groups_per_tile) * line + (k % 32) * group + c % group;
    }
  }
  static uint32_t chunk_offset(Shape<4> const& s, long const* idx) { return element_index(s, idx); }
  static void* element_addr(Shape<4> const& s, void* st, long const* idx) {
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(st) + S * element_index(s, idx));
  }

  // Every element in index order (i3 fastest), XOR the element at the origin,
  // through the byte checksum from 0; the final state XOR that element.
  static uint64_t checksum(Shape<4> const& s, void const* st) {
    for (unsigned i = 0; i < 4; ++i) {
      if (s.dims[i] == 0) return 0;
    }
    void* base = const_cast<void*>(st);
    long idx[4] = {0, 0, 0, 0};
    uint64_t const e0 = load_element_bits<S>(element_addr(s, base, idx));
    uint64_t state = 0;
    for (idx[0] = 0; idx[0] < static_cast<long>(s.dims[0]); ++idx[0]) {
      for (idx[1] = 0; idx[1] < static_cast<long>(s.dims[1]); ++idx[1]) {
        for (idx[2] = 0; idx[2] < static_cast<long>(s.dims[2]); ++idx[2]) {
          for (idx[3] = 0; idx[3] < static_cast<long>(s.dims[3]); ++idx[3]) {
            state = checksum_element<S>(state, load_element_bits<S>(element_addr(s, base, idx)) ^ e0);
          }
        }
      }
    }
    return state ^ e0;
  }
  // After the dims (the layout tensor's part): the max dims, then the bytes.
  static int compare_data(Shape<4> const& ls, void const* l, Shape<4> const& rs, void const* r) {
    for (unsigned i = 0; i < 4; ++i) {
      if (ls.max_dims[i] != rs.max_dims[i]) return ls.max_dims[i] < rs.max_dims[i] ? -1 : 1;
    }
    return compare_storage_bytes(l, r, weights::storage_bytes(ls));
  }
  static unsigned long content_hash(Shape<4> const& s, void const* st, unsigned long seed, bool is_float) {
    unsigned long h = Tensor::build_hash(s.dims, 4, seed);
    h = Tensor::build_hash(s.max_dims, 4, h);
    return h * 0x223131ul ^ Tensor::content_hash_data(st, weights::storage_bytes(s), is_float);
  }

  template <class T>
  static void* tile_read(T const& t, unsigned flags, void* buf, unsigned b, int h, int w, int d) {
    return tileExt_priv::tile_methods_none::tile_read(t, flags, buf, b, h, w, d);
  }
  template <class T>
  static void tile_write(T& t, unsigned flags, void const* buf, unsigned b, int h, int w, int d) {
    tileExt_priv::tile_methods_none::tile_write(t, flags, buf, b, h, w, d);
  }
};

}  // namespace trisk::layouts

namespace Ldefs {

using trisk::layouts::weight_order;

struct Weights_8 : trisk::layouts::weights<weight_order::tiled, 1> {};
struct shuffledWeights_8 : trisk::layouts::weights<weight_order::shuffled, 1> {};
struct packedWeights_8 : trisk::layouts::weights<weight_order::packed, 1> {};
struct deepWeights_8 : trisk::layouts::weights<weight_order::deep, 1> {};
struct Weights_F16 : trisk::layouts::weights<weight_order::tiled, 2> {};
struct packedWeights_F16 : trisk::layouts::weights<weight_order::packed, 2> {};

}  // namespace Ldefs

extern template class LayoutTensor<Ldefs::Weights_8>;
extern template class LayoutTensor<Ldefs::shuffledWeights_8>;
extern template class LayoutTensor<Ldefs::packedWeights_8>;
extern template class LayoutTensor<Ldefs::deepWeights_8>;
extern template class LayoutTensor<Ldefs::Weights_F16>;
extern template class LayoutTensor<Ldefs::packedWeights_F16>;

static_assert(trisk::has_layout_object_shape<LayoutTensor<Ldefs::Weights_8>>);
static_assert(trisk::has_layout_object_shape<LayoutTensor<Ldefs::packedWeights_F16>>);
