#pragma once
// The flat and single-value layouts.
//
// Flat: all elements in one contiguous block, row-major (last index fastest).
// Elements are addressed by the current dims; storage sizes come from the max
// dims, so a tensor whose dims are below its max dims packs its elements
// densely at the start of the storage.
// Single-value: one stored element that every index addresses.
//
// Both keep the element address in the storage word, which is also the
// layout's one-entry block table.
#include <cstdint>
#include <cstring>

#include "engine/tensor/layout_tensor.h"
#include "engine/tensor/tile_ext.h"

namespace trisk::layouts {

// The element checksum of count elements of element_bytes each: every element
// XOR the first is fed through checksum_bytes from state 0; the result is the
// final state XOR the first element.
uint64_t element_checksum(void const* data, uint64_t count, unsigned element_bytes);
// An S-byte element, zero-extended (little-endian).
template <unsigned S>
inline uint64_t load_element_bits(void const* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, S);
  return v;
}
// The checksum state after feeding the S bytes of x, low first.
template <unsigned S>
inline uint64_t checksum_element(uint64_t state, uint64_t x) {
  for (unsigned b = 0; b < S; ++b) state = checksum_step(state, static_cast<uint8_t>(x >> (8 * b)));
  return state;
}
// Byte-wise unsigned comparison: the difference of the first differing bytes.
int compare_storage_bytes(void const* a, void const* b, unsigned n);
// Two flat storages of lbytes and rbytes: the bytes both hold, then the
// shorter one first.
int compare_flat_storage(void const* l, unsigned lbytes, void const* r, unsigned rbytes);

// What a flat layout's block-table accessor and tile strides describe.
struct no_blocktable {};

// Direct storage: the storage word addresses one block of storage_bytes.
template <class P>
struct direct_storage {
  using storage_type = void*;
  static constexpr uint8_t is_indirect = 0;
  static constexpr uint8_t is_chunked = 0;
  static constexpr uint8_t is_variable_block = 0;

  template <class S>
  static void init_storage(Graph&, S const&, void*& st) {
    st = nullptr;
  }
  // The block must hold the whole tensor: its storage bytes, counted without
  // wrap-around, inside 4 GiB and inside the block's pool.
  template <class S>
  static void read_storage(Deserz& d, S const* s, void*& st) {
    uint64_t bytes = 0;
    if (s != nullptr) {
      bytes = P::storage_bytes_wide(*s);
      if (bytes > 0xFFFFFFFFu) throw deser_error("tensor storage beyond 4 GiB");
    }
    st = Tensor::deserialize_block_pointer(d, bytes);
  }
  template <class S>
  static void clone_storage(Allocator*, S const&, void* src, void*& dst) {
    dst = src;
  }

  static void* raw_data(void* st) { return st; }
  static void set_raw_data(void*& st, void* p) { st = p; }
  static void** blocktab(void*& st) { return &st; }
  static void** blocktab_at(void*& st, unsigned) { return &st; }
  template <class S>
  static unsigned blocktab_len(S const&) {
    return 1;
  }
  template <class S>
  static unsigned storage_bytes(S const& s) {
    return P::storage_elements(s) * P::element_bytes;
  }
  template <class S>
  static unsigned blocktab_blocksize(S const& s) {
    return P::storage_elements(s);
  }
  template <class S>
  static unsigned blocktab_blocksize_bytes(S const& s) {
    return storage_bytes(s);
  }
  template <class S>
  static unsigned block_align(S const&) {
    return P::element_bytes;
  }
  // build_hash(dims) * 0x223131 XOR content_hash_data(storage): with the
  // hooks of this system, seed * 0x223131 whatever the shape and data.
  template <class S>
  static unsigned long content_hash(S const& s, void const* st, unsigned long seed, bool is_float) {
    return Tensor::build_hash(s.dims, static_cast<int>(S::rank), seed) * 0x223131ul ^
           Tensor::content_hash_data(st, storage_bytes(s), is_float);
  }
  template <class S>
  static no_blocktable blocktable_accessor(S const&, void const*) {
    return {};
  }
  template <class S>
  static no_blocktable tile_strides(S const&) {
    return {};
  }

  template <class T>
  static void* tile_read(T const& t, unsigned flags, void* buf, unsigned b, int h, int w, int d) {
    return tileExt_priv::layout_tiles_of<tileExt_priv::tile_methods_r4flat, T>::tile_read(t, flags, buf, b, h, w, d);
  }
  template <class T>
  static void tile_write(T& t, unsigned flags, void const* buf, unsigned b, int h, int w, int d) {
    tileExt_priv::layout_tiles_of<tileExt_priv::tile_methods_r4flat, T>::tile_write(t, flags, buf, b, h, w, d);
  }
};

// Dims and max dims both the first N sizes of the definition; no pad.
template <unsigned N>
Shape<N> shape_of_sizes(OutputDef const& def) {
  Shape<N> s{};
  for (unsigned i = 0; i < N; ++i) s.dims[i] = s.max_dims[i] = def.max_sizes[i];
  return s;
}

// Rank N, S-byte elements. TileBits: 0x10 plus S for the layouts whose tiles
// the rank-4 flat tile methods move, else 0. Checksum: the element checksum
// (rank 4) or always 0.
template <unsigned N, unsigned S, unsigned TileBits, bool Checksum>
struct flat : direct_storage<flat<N, S, TileBits, Checksum>> {
  static_assert(!Checksum || N == 4);
  static constexpr unsigned rank = N;
  static constexpr unsigned element_bytes = S;
  static constexpr unsigned tile_support_bits = TileBits;
  static constexpr unsigned alloc_flags = 0;
  static constexpr unsigned format_class = 0;  // the layout field of format codes

  static Shape<N> odef_shape(OutputDef const& def) { return shape_of_sizes<N>(def); }
  static void check_output_def(OutputDef const&) {}

  static unsigned storage_elements(Shape<N> const& s) {
    unsigned p = 1;
    for (unsigned i = 0; i < N; ++i) p *= s.max_dims[i];
    return p;
  }
  // The storage bytes without wrap-around: any value above 2^32 - 1 stands
  // for "too large". The running product stays below 2^32 before each
  // factor, so no step wraps; the element size is the first factor, so a
  // large element count cannot wrap when it is scaled to bytes.
  // In 32-bit steps that stop at the first that overflows: the same answer
  // without a 64-bit multiply per dim (one per tensor record read).
  static uint64_t storage_bytes_wide(Shape<N> const& s) {
    uint32_t p = S;
    for (unsigned i = 0; i < N; ++i) {
      if (__builtin_mul_overflow(p, s.max_dims[i], &p)) return uint64_t{0xFFFFFFFFu} + 1;
    }
    return p;
  }
  // Row-major by the current dims, 32-bit wrap-around; d0 is not used and
  // nothing is checked.
  static uint32_t chunk_offset(Shape<N> const& s, long const* idx) {
    uint32_t x = static_cast<uint32_t>(idx[0]);
    for (unsigned i = 1; i < N; ++i) x = x * s.dims[i] + static_cast<uint32_t>(idx[i]);
    return x;
  }
  static void* element_addr(Shape<N> const& s, void* st, long const* idx) {
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(st) + S * chunk_offset(s, idx));
  }
  static uint64_t checksum(Shape<N> const& s, void const* st) {
    if constexpr (!Checksum) {
      return 0;
    } else {
      uint64_t n = 1;
      for (unsigned i = 0; i < N; ++i) {
        if (s.dims[i] == 0) return 0;
        n *= s.dims[i];
      }
      return element_checksum(st, n, S);
    }
  }
  static int compare_data(Shape<N> const& ls, void const* l, Shape<N> const& rs, void const* r) {
    return compare_flat_storage(l, flat::storage_bytes(ls), r, flat::storage_bytes(rs));
  }
};

// One S-byte element for a rank-4 tensor; every index addresses it. Its
// storage is that element whatever the shape's max dims say.
template <unsigned S>
struct singular : direct_storage<singular<S>> {
  static constexpr unsigned rank = 4;
  static constexpr unsigned element_bytes = S;
  static constexpr unsigned tile_support_bits = 0;
  static constexpr unsigned alloc_flags = 1;
  static constexpr unsigned format_class = 12;

  static Shape<4> odef_shape(OutputDef const& def) { return shape_of_sizes<4>(def); }
  static void check_output_def(OutputDef const& def) {
    if constexpr (S == 1) {
      for (unsigned i = 0; i < 4; ++i) {
        if (def.max_sizes[i] != 1) throw std::runtime_error("singular tensor with shape not 1's");
      }
    }
  }

  static unsigned storage_elements(Shape<4> const&) { return 1; }
  static uint64_t storage_bytes_wide(Shape<4> const&) { return S; }
  static uint32_t chunk_offset(Shape<4> const&, long const*) { return 0; }
  static void* element_addr(Shape<4> const&, void* st, long const*) { return st; }
  // The element checksum over every index position: all of them hold the one
  // element, so every fed byte is 0 and the state stays 0.
  static uint64_t checksum(Shape<4> const& s, void const* st) {
    for (unsigned i = 0; i < 4; ++i) {
      if (s.dims[i] == 0) return 0;
    }
    return element_checksum(st, 1, S);
  }
  static int compare_data(Shape<4> const&, void const* l, Shape<4> const&, void const* r) {
    return compare_storage_bytes(l, r, S);
  }
};

}  // namespace trisk::layouts

namespace Ldefs {

using trisk::layouts::flat;
using trisk::layouts::singular;

struct Flat_8 : flat<4, 1, 0x11, true> {
  static constexpr char const* type_name = "CODE_TO_TENSORTYPE:yfB LayoutTensor<Ldefs::Flat_8>";
};
struct Flat_16 : flat<4, 2, 0x12, true> {
  static constexpr char const* type_name = "CODE_TO_TENSORTYPE:yfH LayoutTensor<Ldefs::Flat_16>";
};
struct Flat_32 : flat<4, 4, 0x14, true> {
  static constexpr char const* type_name = "CODE_TO_TENSORTYPE:yfI LayoutTensor<Ldefs::Flat_32>";
};
struct Flat_64 : flat<4, 8, 0, true> {
  static constexpr char const* type_name = "CODE_TO_TENSORTYPE:yfL LayoutTensor<Ldefs::Flat_64>";
};
struct Flat5D_8 : flat<5, 1, 0, false> {
  static constexpr char const* type_name = "CODE_TO_TENSORTYPE:yf5B LayoutTensor<Ldefs::Flat5D_8>";
};
struct Flat5D_16 : flat<5, 2, 0, false> {
  static constexpr char const* type_name = "CODE_TO_TENSORTYPE:yf5H LayoutTensor<Ldefs::Flat5D_16>";
};
struct Flat5D_32 : flat<5, 4, 0, false> {
  static constexpr char const* type_name = "CODE_TO_TENSORTYPE:yf5I LayoutTensor<Ldefs::Flat5D_32>";
};
struct Flat6D_32 : flat<6, 4, 0, false> {
  static constexpr char const* type_name = "CODE_TO_TENSORTYPE:yf6I LayoutTensor<Ldefs::Flat6D_32>";
};
struct R4Singular_8 : singular<1> {};
struct R4Singular_16 : singular<2> {};

}  // namespace Ldefs

extern template class LayoutTensor<Ldefs::Flat_8>;
extern template class LayoutTensor<Ldefs::Flat_16>;
extern template class LayoutTensor<Ldefs::Flat_32>;
extern template class LayoutTensor<Ldefs::Flat_64>;
extern template class LayoutTensor<Ldefs::Flat5D_8>;
extern template class LayoutTensor<Ldefs::Flat5D_16>;
extern template class LayoutTensor<Ldefs::Flat5D_32>;
extern template class LayoutTensor<Ldefs::Flat6D_32>;
extern template class LayoutTensor<Ldefs::R4Singular_8>;
extern template class LayoutTensor<Ldefs::R4Singular_16>;

static_assert(trisk::has_layout_object_shape<LayoutTensor<Ldefs::Flat_8>>);
static_assert(trisk::has_layout_object_shape<LayoutTensor<Ldefs::Flat5D_16>>);
static_assert(trisk::has_layout_object_shape<LayoutTensor<Ldefs::Flat6D_32>>);
static_assert(trisk::has_layout_object_shape<LayoutTensor<Ldefs::R4Singular_16>>);
