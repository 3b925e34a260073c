// Axis gather: O slabs of E entries of S bytes; output slice (o, k) is input
// entry idx[k] of slab o. The counts come from a parameter block prepared
// with the graph; the op moves bytes only. Bad indices switch the whole call
// to a copy that zero-fills their slices; otherwise a row copy, a
// whole-vector copy or, for VTCM inputs, the vector gather unit.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/memory_movers.h"
#include "kernels/include/sarn_conventions.h"
#include "kernels/include/vector_gather.h"
#include "ops/gather/gather.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "gather";

using trisk::ops_int::count_of;
using trisk::ops_int::dims_of;

template <class T>
uint8_t* bytes_of(T const& t) {
  return static_cast<uint8_t*>(const_cast<T&>(t).raw_data());
}
template <class T>
uint64_t storage_bytes(T const& t) {
  return uint64_t{t.total_storage_elements()} * T::element_size;
}

// The block, and its agreement with the tensors it is applied to: the
// indices it names exist, slices are at least a byte, and the slabs it walks
// lie inside the input and the output.
template <class TOut, class TIn, class TIdx>
bool read_params(GatherParams& p, TOut const& out, TIn const& in, TIdx const& idx, Int32Tensor const& params) {
  if (params.total_storage_elements() < 7 || bytes_of(params) == nullptr) {
    OPLOG_ERROR("gather parameters hold fewer than 7 words");
    return false;
  }
  std::memcpy(&p, bytes_of(params), sizeof p);
  const uint64_t N = p.num_indices, S = p.slice_bytes, O = p.outer_count, ES = p.outer_stride;
  const uint64_t E = S != 0 ? ES / S : 0;
  const bool empty = N == 0 || O == 0;
  if (S == 0 || N > idx.total_storage_elements() || (!empty && (O * ES > storage_bytes(in) || O * N * S > storage_bytes(out))) ||
      (!empty && E == 0) || (!empty && (bytes_of(in) == nullptr || bytes_of(out) == nullptr || bytes_of(idx) == nullptr))) {
    OPLOG_ERROR("gather parameters N=%u S=%u O=%u E*S=%u do not fit the tensors (indices %u, input %llu, output %llu bytes)",
                p.num_indices, p.slice_bytes, p.outer_count, p.outer_stride, idx.total_storage_elements(),
                static_cast<unsigned long long>(storage_bytes(in)), static_cast<unsigned long long>(storage_bytes(out)));
    return false;
  }
  return true;
}

}  // namespace

// True if some index is outside [0, E); logs the first vector (64 at a time)
// or the first single index that fails, at most one line.
bool gather_check_indices(int32_t const* idx, GatherParams const& p) {
  const int32_t E = static_cast<int32_t>(p.outer_stride / p.slice_bytes);
  const uint32_t N = p.num_indices;
  for (uint32_t step = 0; step < N / 64; ++step) {
    bool pass = true;
    for (uint32_t i = 0; i < 64; ++i) {
      const int32_t v = idx[64 * step + i];
      pass &= v > -1 && v < E;
    }
    if (!pass) {
      if (zeltodsp_log_level() > 0)
        zeltodsp_log(1, "%s:538:WARNING:Indice in iter %d is out of range (0, %d). Saving this index to overwrite with 0 later\n",
                     kLogFile, static_cast<int>(step), static_cast<int>(E - 1));
      return true;
    }
  }
  for (uint32_t i = N / 64 * 64; i < N; ++i) {
    if (!(idx[i] > -1 && idx[i] < E)) {
      if (zeltodsp_log_level() > 0)
        zeltodsp_log(1, "%s:548:WARNING:Index %d is out of range (0, %d). Saving this index to overwrite with 0 later\n",
                     kLogFile, static_cast<int>(idx[i]), static_cast<int>(E - 1));
      return true;
    }
  }
  return false;
}

void gather_out_of_bounds(uint8_t const* in, uint8_t* out, int32_t const* idx, GatherParams const& p) {
  if (zeltodsp_log_level() > 0)
    zeltodsp_log(1,
                 "%s:340:WARNING:\n\n\nWARNING!!! In gather_out_of_bounds - model has index values out of bounds - "
                 "gathering 0's for all bad indices!!!\n\n\n\n",
                 kLogFile);
  const uint32_t S = p.slice_bytes, E = p.outer_stride / S;
  for (uint32_t o = 0; o < p.outer_count; ++o)
    for (uint32_t k = 0; k < p.num_indices; ++k, out += S) {
      if (idx[k] >= 0 && uint32_t(idx[k]) < E) {
        vmemcpy_h(out, in + uint64_t{o} * p.outer_stride + uint64_t(idx[k]) * S, int32_t(S));
      } else {
        vmemset_h(out, 0, int32_t(S));
      }
    }
}

void gather_in_bounds(uint8_t const* in, uint8_t* out, int32_t const* idx, GatherParams const& p) {
  const uint32_t S = p.slice_bytes;
  for (uint32_t o = 0; o < p.outer_count; ++o)
    for (uint32_t k = 0; k < p.num_indices; ++k, out += S)
      vmemcpy_h(out, in + uint64_t{o} * p.outer_stride + uint64_t(idx[k]) * S, int32_t(S));
}

// Whole 128-byte vectors per slice (S >= 128): aligned when everything is,
// else a first vector from the slice start and the rest ending at its end.
void gather_in_bounds_vec(uint8_t const* in, uint8_t* out, int32_t const* idx, GatherParams const& p) {
  const uint32_t S = p.slice_bytes;
  const bool aligned = S % 128 == 0 && p.outer_stride % 128 == 0 && (reinterpret_cast<uintptr_t>(in) & 127) == 0 &&
                       (reinterpret_cast<uintptr_t>(out) & 127) == 0;
  const uint32_t r = (S - 1) % 128 + 1, m = (S - 1) / 128;
  for (uint32_t o = 0; o < p.outer_count; ++o)
    for (uint32_t k = 0; k < p.num_indices; ++k, out += S) {
      uint8_t const* src = in + uint64_t{o} * p.outer_stride + uint64_t(idx[k]) * S;
      if (aligned) {
        for (uint32_t v = 0; v < S / 128; ++v) std::memcpy(out + 128 * v, src + 128 * v, 128);
        continue;
      }
      std::memcpy(out, src, 128);
      for (uint32_t v = 0; v < m; ++v) std::memcpy(out + r + 128 * v, src + r + 128 * v, 128);
    }
}

// Slices of 8, 16 or 32 bytes by the gather unit, 32 indices a step. The
// slab's first and last entries come from default vectors written before a
// masked gather, so the unit never fetches them.
template <uint32_t S>
void gather_vgather(uint8_t const* in, uint8_t* out, int32_t const* idx, GatherParams const& p) {
  constexpr uint32_t per_vec = 128 / S, words = S / 4;
  const uint32_t N = p.num_indices, E = p.outer_stride / S;
  const uint32_t last = (E - 1) * S;
  for (uint32_t o = 0; o < p.outer_count; ++o) {
    uint8_t const* slab = in + uint64_t{o} * p.outer_stride;
    uint8_t* dst = out + uint64_t{o} * N * S;
    alignas(128) uint8_t F[128], L[128];
    for (uint32_t i = 0; i < per_vec; ++i) {
      std::memcpy(F + S * i, slab, S);
      std::memcpy(L + S * i, slab + last, S);
    }
    for (uint32_t step = 0; step < N / 32; ++step) {
      int32_t const* ix = idx + 32 * step;
      for (uint32_t v = 0; v < 32 / per_vec; ++v) {
        uint8_t* vec = dst + step * 32 * S + v * 128;
        uint32_t offsets[32];
        uint32_t mask = 0;
        for (uint32_t lane = 0; lane < 32; ++lane) {
          const uint32_t off = uint32_t(ix[v * per_vec + lane / words]) * S;
          offsets[lane] = off + 4 * (lane % words);
          std::memcpy(vec + 4 * lane, (off == last ? L : F) + 4 * lane, 4);
          if (off > 0 && off != last) mask |= 1u << lane;
        }
        vgather_w32(vec, slab, E * S - 1, offsets, mask);
      }
    }
    for (uint32_t k = N / 32 * 32; k < N; ++k) vmemcpy_h(dst + k * S, slab + uint64_t(idx[k]) * S, int32_t(S));
  }
}

// Single 8- or 16-bit elements, 128 (64) indices a block, gathered as 16-bit
// units into a landing area, the output's first 128 bytes, and read back.
// The op's first block waits in a register until the end, because later
// gathers land over it; the last block of the last slab stores only its
// results.
template <uint32_t ES>
void gather_vgather_elem(uint8_t const* in, uint8_t* out, int32_t const* idx, GatherParams const& p) {
  constexpr uint32_t block = 128 / ES;
  const uint32_t N = p.num_indices, E = p.outer_stride / ES, O = p.outer_count;
  const uint64_t total = uint64_t{O} * N * ES;
  const bool direct = ES == 2 && N % block == 0;  // every block lands at its aligned place
  uint8_t held[128];
  uint64_t cursor = 0;
  const uint32_t blocks = (N + block - 1) / block;
  for (uint32_t o = 0; o < O; ++o) {
    uint8_t const* slab = in + uint64_t{o} * p.outer_stride;
    for (uint32_t b = 0; b < blocks; ++b) {
      const uint32_t c = b + 1 == blocks ? N - block * b : block;
      uint8_t res[128] = {};
      uint8_t* landing = direct ? out + cursor : out;
      for (uint32_t half = 0; half < (ES == 1 ? 2u : 1u); ++half) {
        uint32_t offsets[64];
        uint64_t mask = 0;
        for (uint32_t lane = 0; lane < 64; ++lane) {
          const uint32_t j = 64 * half + lane;
          offsets[lane] = j < c ? uint32_t(idx[block * b + j]) * ES : 0;
          if (j < c) mask |= uint64_t{1} << lane;
        }
        vgather_h16(landing, slab, E * ES - 1, offsets, mask);
        for (uint32_t lane = 0; lane < 64; ++lane) {
          if (ES == 1) {
            res[64 * half + lane] = landing[2 * lane];
          } else {
            res[2 * lane] = landing[2 * lane];
            res[2 * lane + 1] = landing[2 * lane + 1];
          }
        }
      }
      const uint32_t n = c * ES;
      if (direct) {
        // Landed in place; nothing to move.
      } else if (o == 0 && b == 0) {
        std::memcpy(held, res, 128);
      } else {
        const uint64_t room = total - cursor;
        const bool final_block = o + 1 == O && b + 1 == blocks;
        std::memcpy(out + cursor, res, final_block ? n : std::min<uint64_t>(128, room));
      }
      cursor += n;
    }
  }
  if (!direct) std::memcpy(out, held, 128);
}

namespace {

template <class T>
constexpr bool is_tcm() {
  return T::memclass == MemoryClass::TCM;
}

template <class TOut, class TIn, class TIdx, bool NonTcm>
GraphStatus gather_body(TOut& out, TIn const& in, Int32Tensor const&, TIdx const& indices, Int32Tensor const& params) {
  GatherParams p;
  if (!read_params(p, out, in, indices, params)) return -1;
  if (p.num_indices == 0 || p.outer_count == 0) return 0;
  auto const* idx = reinterpret_cast<int32_t const*>(bytes_of(indices));
  uint8_t const* src = bytes_of(in);
  uint8_t* dst = bytes_of(out);
  if (gather_check_indices(idx, p)) {
    gather_out_of_bounds(src, dst, idx, p);
    return 0;
  }
  const uint32_t S = p.slice_bytes;
  // Whole vectors read 128 bytes of every slice: only slices of 128 or more.
  const bool vec = p.use_vector_copy != 0 && S >= 128;
  if constexpr (!NonTcm && is_tcm<TIn>() && is_tcm<TOut>()) {
    const uint64_t N = p.num_indices, O = p.outer_count, total = O * N * S;
    const bool out_aligned = (reinterpret_cast<uintptr_t>(dst) & 127) == 0;
    if (p.single_element != 0 && TIn::element_size < 4) {
      constexpr uint32_t es = TIn::element_size, block = 128 / es;
      // The landing area and the held block need an output of a vector and
      // a first block of the first slab alone.
      if (S == es && out_aligned && total >= 128 && !(O > 1 && N < block)) {
        gather_vgather_elem<es>(src, dst, idx, p);
        return 0;
      }
    } else if (p.single_element == 0 && p.use_vector_copy == 0 && (S == 8 || S == 16 || S == 32) && out_aligned &&
               (O == 1 || (N * S) % 128 == 0)) {
      if (S == 32) gather_vgather<32>(src, dst, idx, p);
      if (S == 16) gather_vgather<16>(src, dst, idx, p);
      if (S == 8) gather_vgather<8>(src, dst, idx, p);
      return 0;
    }
  }
  if (vec) {
    gather_in_bounds_vec(src, dst, idx, p);
  } else {
    gather_in_bounds(src, dst, idx, p);
  }
  return 0;
}

}  // namespace

template <class TOut, class TIn, class TIdx>
GraphStatus gather_impl(TOut& out, TIn const& in, Int32Tensor const& axis, TIdx const& idx, Int32Tensor const& params) {
  return gather_body<TOut, TIn, TIdx, false>(out, in, axis, idx, params);
}

template <class TOut, class TIn, class TIdx, bool NonTcm>
GraphStatus gather_exec(TOut& out, TIn const& in, Int32Tensor const& axis, TIdx const& idx, Int32Tensor const& params) {
  return gather_body<TOut, TIn, TIdx, NonTcm>(out, in, axis, idx, params);
}


// Depth gather: per pixel, the input's depth row (up to 256 bytes, entries
// from Q on read as 0) is a table the index bytes look up.
template <class TOut, class TIn>
GraphStatus gather_flatDepth_impl(TOut& out, TIn const& in, Int32Tensor const&, Int32Tensor const& indices) {
  const auto eo = dims_of(out), ei = dims_of(in), ex = dims_of(indices);
  const uint32_t D = ex[3], Q = ei[3];
  if (D > 256 || Q > 256) {
    OPLOG_ERROR("Gather_FlatDepth wants at most 256 indices and 256 input channels, got %u and %u", D, Q);
    return -1;
  }
  if (eo[0] > ei[0] || eo[1] > ei[1] || eo[2] > ei[2] || eo[3] != D || D > indices.total_storage_elements() ||
      !trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("Gather_FlatDepth output %ux%ux%ux%u does not fit input %ux%ux%ux%u with %u indices", eo[0], eo[1],
                eo[2], eo[3], ei[0], ei[1], ei[2], ei[3], D);
    return -1;
  }
  if (D == 0 || count_of(eo) == 0) return 0;
  // The index bytes, saturated 32 -> 16 -> 8 bits.
  uint8_t T[384] = {};
  auto const* idx = reinterpret_cast<int32_t const*>(bytes_of(indices));
  for (uint32_t i = 0; i < D; ++i) {
    const int32_t h = sarn::saturate<int16_t, int32_t>(idx[i]);
    T[i] = sarn::saturate<uint8_t>(h);
  }
  uint8_t const* src = bytes_of(in);
  uint8_t* dst = bytes_of(out);
  for (uint32_t b = 0; b < eo[0]; ++b)
    for (uint32_t h = 0; h < eo[1]; ++h)
      for (uint32_t w = 0; w < eo[2]; ++w) {
        uint8_t table[256] = {};
        std::memcpy(table, src + ((uint64_t{b} * ei[1] + h) * ei[2] + w) * Q, Q);
        uint8_t* o = dst + ((uint64_t{b} * eo[1] + h) * eo[2] + w) * D;
        for (uint32_t i = 0; i < D; ++i) o[i] = table[T[i]];
      }
  return 0;
}

// 5-D gather along the first dimension, whole slices.
template <class T>
GraphStatus gather_5d_impl(T& out, T const& in, Int32Tensor const& axis, Int32Tensor const& indices) {
  if (axis.total_storage_elements() != 0 && bytes_of(axis) != nullptr) {
    const int32_t a = *reinterpret_cast<int32_t const*>(bytes_of(axis));
    if (a != 0) zeltodsp_log(0, "%s:730::ERROR:Axis is %d, should be 0\n", kLogFile, static_cast<int>(a));
  }
  auto [d, rank] = in.get_dims();
  const uint32_t N = dims_of(indices)[3];
  uint64_t S = 1;
  for (unsigned i = 1; i < rank; ++i) S *= d[i];
  const uint32_t d0 = rank > 0 ? d[0] : 1;
  auto const* idx = reinterpret_cast<int32_t const*>(bytes_of(indices));
  if (N > indices.total_storage_elements() || uint64_t{N} * S > storage_bytes(out) ||
      uint64_t{d0} * S > storage_bytes(in)) {
    OPLOG_ERROR("Gather_5D_ref %u slices of %llu bytes do not fit the tensors", N, static_cast<unsigned long long>(S));
    return -1;
  }
  // Every index is checked before the first copy.
  for (uint32_t k = 0; k < N; ++k) {
    if (idx[k] < 0 || uint32_t(idx[k]) >= d0) {
      OPLOG_ERROR("Gather_5D_ref index %d is outside [0, %u)", static_cast<int>(idx[k]), d0);
      return -1;
    }
  }
  uint8_t const* src = bytes_of(in);
  uint8_t* dst = bytes_of(out);
  for (uint32_t k = 0; k < N; ++k) vmemcpy_h(dst + k * S, src + uint64_t(idx[k]) * S, int32_t(S));
  return 0;
}

template GraphStatus gather_5d_impl(QuantUint8Tensor_5D&, QuantUint8Tensor_5D const&, Int32Tensor const&, Int32Tensor const&);
template void gather_vgather<8>(uint8_t const*, uint8_t*, int32_t const*, GatherParams const&);
template void gather_vgather<16>(uint8_t const*, uint8_t*, int32_t const*, GatherParams const&);
template void gather_vgather<32>(uint8_t const*, uint8_t*, int32_t const*, GatherParams const&);
template void gather_vgather_elem<1>(uint8_t const*, uint8_t*, int32_t const*, GatherParams const&);
template void gather_vgather_elem<2>(uint8_t const*, uint8_t*, int32_t const*, GatherParams const&);

namespace {

using B = QuantUint8Tensor;
using BT = QuantUint8Tensor_TCM;
using H = QuantUint16Tensor;
using HT = QuantUint16Tensor_TCM;
using I = Int32Tensor;
using IT = Int32Tensor_TCM;

template <class TOut, class TIn, class TIdx>
using g = trisk::op<"q::Gather", &gather_impl<TOut, TIn, TIdx>>;
template <class TOut, class TIn, class TIdx>
using gn = trisk::op<"q::Gather.non.tcm", &gather_exec<TOut, TIn, TIdx, true>>;

}  // namespace

ZP_REGISTER_OPS(g<B, B, I>, g<BT, BT, I>, g<BT, B, IT>, g<BT, BT, IT>,
                trisk::op<"q::Gather.no_tcmIn", &gather_impl<BT, B, I>>, g<H, H, I>, g<HT, HT, I>, g<HT, H, IT>,
                g<HT, HT, IT>, g<I, I, I>, g<IT, IT, I>, g<IT, I, IT>, g<IT, IT, IT>, g<I, I, IT>, gn<B, B, I>,
                gn<BT, BT, I>, gn<BT, B, IT>, gn<BT, BT, IT>, gn<H, H, I>, gn<HT, HT, I>, gn<HT, H, IT>,
                gn<HT, HT, IT>, gn<I, I, I>, gn<I, I, IT>, gn<IT, IT, I>, gn<IT, IT, IT>, gn<IT, I, IT>,
                trisk::op<"q::Gather_FlatDepth", &gather_flatDepth_impl<BT, BT>>,
                trisk::op<"q::Gather_FlatDepth", &gather_flatDepth_impl<B, B>>,
                trisk::op<"q::Gather_5D_ref", &gather_5d_impl<QuantUint8Tensor_5D>>);
