#pragma once
// The depthwise weight type of the Sarn depthwise ops ("xdB"): 8-bit taps in
// 128-byte blocks, one block per (group of 32 channels, filter row, group of
// four byte columns), the four bytes of a channel adjacent:
//   offset = ((((d (D2 / 32) + c / 32) D0 + a) (D1 / 4) + b / 4) 128) + (c % 32) 4 + b % 4
// for padded coordinates (a, b, c, d). The strides are the dims; D1 is a
// multiple of 4 and D2 of 32. One block of the product of the max dims.
#include <cstdint>

#include "engine/tensor/flat_layouts.h"
#include "engine/tensor/layout_tensor.h"
#include "engine/tensor/tensor_types.h"
#include "engine/tensor/tile_ext.h"

namespace Ldefs {

struct dwconvWeights_8 : trisk::layouts::direct_storage<dwconvWeights_8> {
  static constexpr unsigned rank = 4;
  static constexpr unsigned element_bytes = 1;
  static constexpr unsigned tile_support_bits = 0;
  static constexpr unsigned alloc_flags = 0;
  static constexpr unsigned format_class = 6;
  static constexpr uint8_t is_chunked = 1;
  static constexpr bool clone_answers_storage_word = true;
  static constexpr bool stream_interface_float16 = false;

  static Shape<4> odef_shape(OutputDef const& def) { return trisk::layouts::shape_of_sizes<4>(def); }
  static void check_output_def(OutputDef const&) {}

  static unsigned storage_elements(Shape<4> const& s) {
    return s.max_dims[0] * s.max_dims[1] * s.max_dims[2] * s.max_dims[3];
  }
  static uint64_t storage_bytes_wide(Shape<4> const& s) {
    uint64_t p = 1;
    for (unsigned i = 0; i < 4 && p <= 0xFFFFFFFFu; ++i) p *= s.max_dims[i];
    return p;
  }
  // 64-bit, so that a caller can bound it against the storage.
  static uint64_t element_index_wide(Shape<4> const& s, uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3) {
    const uint64_t a = x0 + s.pad[0], b = x1 + s.pad[1], c = x2 + s.pad[2], d = x3 + s.pad[3];
    return ((((d * (s.dims[2] / 32) + c / 32) * s.dims[0] + a) * (s.dims[1] / 4) + b / 4) * 128) + (c % 32) * 4 +
           b % 4;
  }
  static uint32_t element_index(Shape<4> const& s, long const* idx) {
    return static_cast<uint32_t>(element_index_wide(s, static_cast<uint32_t>(idx[0]), static_cast<uint32_t>(idx[1]),
                                                    static_cast<uint32_t>(idx[2]), static_cast<uint32_t>(idx[3])));
  }
  static uint32_t chunk_offset(Shape<4> const& s, long const* idx) { return element_index(s, idx); }
  static void* element_addr(Shape<4> const& s, void* st, long const* idx) {
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(st) + element_index(s, idx));
  }

  // Every element in index order (x3 fastest), XOR the element at the origin,
  // through the byte checksum from 0; the final state XOR that element.
  static uint64_t checksum(Shape<4> const& s, void const* st) {
    for (unsigned i = 0; i < 4; ++i) {
      if (s.dims[i] == 0) return 0;
    }
    void* base = const_cast<void*>(st);
    long idx[4] = {0, 0, 0, 0};
    uint64_t const e0 = trisk::layouts::load_element_bits<1>(element_addr(s, base, idx));
    uint64_t state = 0;
    for (idx[0] = 0; idx[0] < static_cast<long>(s.dims[0]); ++idx[0])
      for (idx[1] = 0; idx[1] < static_cast<long>(s.dims[1]); ++idx[1])
        for (idx[2] = 0; idx[2] < static_cast<long>(s.dims[2]); ++idx[2])
          for (idx[3] = 0; idx[3] < static_cast<long>(s.dims[3]); ++idx[3])
            state = trisk::layouts::checksum_element<1>(
                state, trisk::layouts::load_element_bits<1>(element_addr(s, base, idx)) ^ e0);
    return state ^ e0;
  }
  static int compare_data(Shape<4> const& ls, void const* l, Shape<4> const& rs, void const* r) {
    for (unsigned i = 0; i < 4; ++i) {
      if (ls.max_dims[i] != rs.max_dims[i]) return ls.max_dims[i] < rs.max_dims[i] ? -1 : 1;
    }
    return trisk::layouts::compare_storage_bytes(l, r, storage_bytes(ls));
  }
  static unsigned long content_hash(Shape<4> const& s, void const* st, unsigned long seed, bool is_float) {
    unsigned long h = Tensor::build_hash(s.dims, 4, seed);
    h = Tensor::build_hash(s.max_dims, 4, h);
    return h * 0x223131ul ^ Tensor::content_hash_data(st, storage_bytes(s), is_float);
  }

  template <class T>
  static void* tile_read(T const& t, unsigned flags, void* buf, unsigned b, int h, int w, int d) {
    return trisk::tileExt_priv::tile_methods_none::tile_read(t, flags, buf, b, h, w, d);
  }
  template <class T>
  static void tile_write(T& t, unsigned flags, void const* buf, unsigned b, int h, int w, int d) {
    trisk::tileExt_priv::tile_methods_none::tile_write(t, flags, buf, b, h, w, d);
  }
};

}  // namespace Ldefs

extern template class LayoutTensor<Ldefs::dwconvWeights_8>;

ZP_DECLARE_TENSOR_TYPE(dwUWeights, DwUWeightsTensor, dwconvWeights_8, QU8, DDR, "xdB", op_file)
using dwUWeightsTensor = DwUWeightsTensor;
