#pragma once
// Point-cloud convolution data: coordinate keys, open-addressing key hash
// tables with Fibonacci hashing and odd probe steps, and two-hash Bloom
// filters over a table.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/scalar_tensor.h"
#include "engine/tensor/tensor.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::sparse {

// Bit length of an extent (width(8) = 4, width(0) = 0) and its mask.
inline uint32_t width(uint32_t e) { return e == 0 ? 0 : 32u - static_cast<uint32_t>(__builtin_clz(e)); }
inline uint32_t mask(uint32_t w) { return w >= 32 ? 0xFFFFFFFFu : (1u << w) - 1u; }
// A shift of a 32-bit value by 32 or more gives 0.
inline uint32_t shl(uint32_t v, uint32_t s) { return s >= 32 ? 0u : v << s; }
inline uint32_t shr(uint32_t v, uint32_t s) { return s >= 32 ? 0u : v >> s; }

struct Widths {
  uint32_t z, y, x;
};
inline uint32_t key3(Widths w, uint32_t z, uint32_t y, uint32_t x) {
  return shl(z & mask(w.z), w.y + w.x) | shl(y & mask(w.y), w.x) | (x & mask(w.x));
}
inline void unpack3(Widths w, uint32_t k, uint32_t& z, uint32_t& y, uint32_t& x) {
  x = k & mask(w.x);
  y = shr(k, w.x) & mask(w.y);
  z = shr(k, w.x + w.y) & mask(w.z);
}

// log2 of a power of two (its trailing zero bits).
inline uint32_t log2_of(uint32_t s) { return static_cast<uint32_t>(__builtin_ctz(s)); }
// Home slot of key k in a table of S = 2^l slots (a table of one slot: 0).
inline uint32_t home(uint32_t k, uint32_t l) { return shr(k * 0x9E3779B1u, 32 - l); }
// The two Bloom bit indices of k in M = 2^l bits.
inline uint32_t bloom1(uint32_t k, uint32_t l) { return shr(k * 0x9E3779B1u, 32 - l); }
inline uint32_t bloom2(uint32_t k, uint32_t l) {
  const uint32_t a = k * 0xCC9E2D51u;
  return shr(((a << 15) | (a >> 17)) * 0x1B873593u, 32 - l);
}

}  // namespace trisk::sparse

GraphStatus squash_coords_sarn(Int32Tensor& keys, Int32Tensor const& records, TensorSclrDT<DType::Int32> const& unused,
                               Tensor const& shape);
GraphStatus squash_coords_sarn_2d(Int32Tensor& keys, Int32Tensor const& records,
                                  TensorSclrDT<DType::Int32> const& unused, Tensor const& shape,
                                  TensorSclrDT<DType::Int32> const& layout);
// Records and keys lie in different memories (either way round).
template <class TRecords, class TKeys>
GraphStatus restore_coords(TRecords& records, TKeys const& keys, Tensor const& shape);
GraphStatus gen_cloud_hash_table_sarn(Int32Tensor_TCM& table, Int32Tensor& max_probe, Int32Tensor_TCM& scratch,
                                      Int32Tensor const& keys, TensorSclrDT<DType::Int32> const& count);
// The input keys lie in VTCM, as the unused third output does.
template <class T>
GraphStatus gen_hash_table(Int32Tensor_TCM& table, T& max_probe, Int32Tensor_TCM& unused, Int32Tensor_TCM const& keys,
                           Tensor const& in_shape, Tensor const& kernel, Tensor const& stride, Tensor const& padding,
                           Tensor const& dilation, Tensor const& out_shape);
template <class T>
GraphStatus gen_hash_table_2d(Int32Tensor_TCM& table, T& max_probe, Int32Tensor_TCM& unused,
                              Int32Tensor_TCM const& keys, Tensor const& in_shape, Tensor const& kernel,
                              Tensor const& stride, Tensor const& padding, Tensor const& dilation,
                              Tensor const& out_shape);
template <class T>
GraphStatus gen_bloom_filter(Int32Tensor_TCM& bloom, T const& table);

template <class T>
GraphStatus gen_conv_offsets(Int32Tensor_TCM& offsets, Int32Tensor_TCM& unused, Tensor const& in_shape,
                             T const& out_keys, T const& bloom, Int32Tensor_TCM const& table, T const& max_probe,
                             Tensor const& kernel, Tensor const& stride, Tensor const& padding,
                             Tensor const& dilation, Tensor const& out_shape, T const& subm);
// The split forms' offset column and unused second output lie in different
// memories (either way round).
template <class T, class TOffsets, class TUnused>
GraphStatus gen_conv_offsets_split_channels(TOffsets& offsets, TUnused& unused, Tensor const& in_shape,
                                            T const& out_keys, T const& bloom, Int32Tensor_TCM const& table,
                                            T const& max_probe, Tensor const& kernel, Tensor const& stride,
                                            Tensor const& padding, Tensor const& dilation, Tensor const& out_shape,
                                            T const& subm, TensorSclrDT<DType::Int32> const& tz,
                                            TensorSclrDT<DType::Int32> const& ty, TensorSclrDT<DType::Int32> const& tx);
template <class T, class TOffsets, class TUnused>
GraphStatus gen_conv_offsets_split_channels_2d(TOffsets& offsets, TUnused& unused, Tensor const& in_shape,
                                               T const& out_keys, T const& bloom, Int32Tensor_TCM const& table,
                                               T const& max_probe, Tensor const& kernel, Tensor const& stride,
                                               Tensor const& padding, Tensor const& dilation, Tensor const& out_shape,
                                               T const& subm,
                                               TensorSclrDT<DType::Int32> const& ty,
                                               TensorSclrDT<DType::Int32> const& tx);

// Data movement and compute.
GraphStatus import_cloud_data_sarn(QuantUint8Tensor_TCM& out, Int32Tensor_TCM& scratch, Int32Tensor const& keys,
                                   QuantUint8Tensor_TCM const& rows, TensorSclrDT<DType::Int32> const& count,
                                   Int32Tensor_TCM const& table, Int32Tensor const& max_probe);
template <class TOut, class TF, class TOff, class TW, class TS>
GraphStatus do_conv(TOut& out, TF const& features, TOff const& offsets, TW const& weights, TS const& start);
template <class TOut, class TIn>
GraphStatus spconv_pack_impl(TOut& out, TIn const& in);
template <bool Align128, class TOut, class TIn, class TIdx>
GraphStatus sparse_conv_data_align(TOut& out, TIn const& src, TIdx const& idx);
template <class TOut, class TKeys>
GraphStatus sparse_to_dense(TOut& out, TKeys const& keys, TOut const& rows);
template <class TOut, class TKeys>
GraphStatus sparse_to_dense_2d(TOut& out, TKeys const& keys, TOut const& rows);
