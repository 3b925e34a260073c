// GatherNd: the last axis of the index tensor holds tuples of `depth`
// coordinates; each tuple, inside the batch of its own leading position,
// selects the input slice over the remaining axes. The reference works
// element by element through the interfaces (any type, requantizing); the
// row copies move one contiguous run of bytes per tuple on flat tensors.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/memory_movers.h"
#include "ops/common/op_util.h"
#include "ops/common/value_tensor.h"

namespace {

constexpr char kLogFile[] = "gather_nd";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

int32_t trunc_to_int(float v) {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

int32_t scalar_of(Int32Tensor const& t) {
  if (t.total_storage_elements() == 0) return 0;
  long i0[4] = {0, 0, 0, 0};
  return trunc_to_int(static_cast<float>(*t.element_ptr(4, i0)));
}

template <class T>
uint8_t* bytes_of(T const& t) {
  return static_cast<uint8_t*>(const_cast<T&>(t).raw_data());
}

// Tuple value k of the index storage: Int32 through single precision;
// QuantUint8 through its own quantization (reference) or as its byte.
template <class TIdx>
int32_t tuple_value(TIdx const& idx, uint64_t k, bool quantized) {
  auto const* p = static_cast<typename TIdx::element_type const*>(const_cast<TIdx&>(idx).raw_data());
  if constexpr (std::is_same_v<typename TIdx::element_type, uint8_t>) {
    if (!quantized) return p[k];
    return trunc_to_int(idx.interface_scale() * static_cast<float>(int32_t{p[k]} - idx.interface_offset()));
  } else {
    return trunc_to_int(static_cast<float>(p[k]));
  }
}

}  // namespace

template <class TIdx>
GraphStatus gather_nd_impl_v(Tensor& out, Tensor const& in, TIdx const& idx, Int32Tensor const& batch_dims) {
  const int32_t bd = scalar_of(batch_dims);
  const unsigned R = in.rank();
  if (R != 4 && R != 5) {
    OPLOG_ERROR("GatherNd wants an input of rank 4 or 5, got %u", R);
    return 10;
  }
  auto [id, ir] = in.get_dims();
  (void)ir;
  const dims4 ix = dims_of(idx);
  const int32_t depth = int32_t(ix[3]);
  // In 64 bits: a batch_dims word near either end of int32 overflows the
  // difference in 32.
  const int64_t r = int64_t{R} - bd - depth;
  if (r < 0 || r > 4 || bd < 0) return 2;
  unsigned p = 0;
  while (p < 3 && ix[p] == 1 && id[p] != 1) ++p;
  if (p + unsigned(bd) > 3 || uint64_t{ix[0]} * ix[1] * ix[2] * ix[3] > idx.total_storage_elements() ||
      !trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("GatherNd index tensor %ux%ux%ux%u does not fit batch_dims %d", ix[0], ix[1], ix[2], ix[3], bd);
    return 10;
  }
  auto [od, orank] = out.get_dims();
  // Every coordinate is checked before the first element moves.
  auto coords = [&](unsigned i0, unsigned i1, unsigned i2, long* c, bool& ok) {
    const unsigned P[3] = {i0, i1, i2};
    unsigned n = 0;
    for (int32_t j = 0; j < bd; ++j) c[n++] = P[p + unsigned(j)];
    const uint64_t base = ((uint64_t{i0} * ix[1] + i1) * ix[2] + i2) * ix[3];
    for (int32_t m = 0; m < depth; ++m) c[n++] = tuple_value(idx, base + uint64_t(m), true);
    while (n < R) c[n++] = 0;
    for (unsigned a = 0; a < R; ++a) ok &= c[a] >= 0 && uint64_t(c[a]) < id[a];
  };
  const uint32_t n_out_lead = R - uint32_t(r);
  for (unsigned pass = 0; pass < 2; ++pass)
    for (unsigned i0 = 0; i0 < ix[0]; ++i0)
      for (unsigned i1 = 0; i1 < ix[1]; ++i1)
        for (unsigned i2 = 0; i2 < ix[2]; ++i2) {
          long c[5] = {};
          bool ok = true;
          coords(i0, i1, i2, c, ok);
          const long lead[5] = {0, 0, long(i0), long(i1), long(i2)};
          long o[5] = {};
          for (unsigned a = 0; a < n_out_lead; ++a) o[a] = lead[5 - n_out_lead + a];
          // The slice: the input's last r axes, last innermost.
          uint64_t count = 1;
          for (unsigned a = R - unsigned(r); a < R; ++a) count *= id[a];
          if (pass == 0) {
            bool out_ok = orank == R;
            for (unsigned a = 0; a < n_out_lead && out_ok; ++a) out_ok = uint64_t(o[a]) < od[a];
            for (unsigned a = n_out_lead; a < R && out_ok; ++a) out_ok = od[a] >= id[a];
            if (!ok || !out_ok) {
              OPLOG_ERROR("GatherNd tuple at (%u, %u, %u) reaches outside the input or the output", i0, i1, i2);
              return 10;
            }
            continue;
          }
          for (uint64_t s = 0; s < count; ++s) {
            uint64_t rest = s;
            for (unsigned a = R; a-- > R - unsigned(r);) {
              c[a] = long(rest % id[a]);
              o[a] = c[a];
              rest /= id[a];
            }
            trisk::InterfaceRef ri, ro;
            void const* pi = in.element_addr(R, c, &ri);
            void* po = out.element_addr(R, o, &ro);
            ro.write_float(po, ri.read_float(pi));
          }
        }
  return 0;
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class TIdx>
[[gnu::used]] GraphStatus gather_nd_impl(Tensor& out, Tensor const& in, TIdx const& idx, Int32Tensor const& batch_dims) {
  return gather_nd_impl_v<trisk::value_tensor_t<TIdx>>(out, in, idx, batch_dims);
}

template <class TIdx>
GraphStatus gather_nd_impl_wrapper(Tensor& out, Tensor const& in, TIdx const& idx, Int32Tensor const& bd,
                                   Int32Tensor const&, Int32Tensor const&) {
  return gather_nd_impl(out, in, idx, bd);
}

template <class TIdx>
GraphStatus gather_nd_impl_old(Tensor& out, Tensor const& in, TIdx const& idx, Int32Tensor const& bd) {
  return gather_nd_impl(out, in, idx, bd);
}

// Row copies on flat 4-D tensors, ranks given: negative tuple values wrap
// once; a tuple outside the input ends the op with 10.
template <class T, class TIdx>
GraphStatus gather_nd_opt_v(T& out, T const& in, TIdx const& idx, Int32Tensor const& batch_dims, Int32Tensor const& in_rank,
                          Int32Tensor const& idx_rank) {
  const int32_t bd = scalar_of(batch_dims), R = scalar_of(in_rank), Q = scalar_of(idx_rank);
  const dims4 d = dims_of(in), ix = dims_of(idx);
  const uint32_t depth = ix[3];
  const uint32_t r = uint32_t(R) - (depth + uint32_t(bd));
  // Positions right-aligned to the ranks: both within 1..4 and the batch
  // axes inside them.
  if (r > 3) {
    zeltodsp_log(0, "%s:434::ERROR:invalid combination of indices and input rank! Exiting...\n", kLogFile);
    return 2;
  }
  const uint64_t E = T::element_size;
  const uint64_t n = r == 0 ? 1 : r == 1 ? d[3] : r == 2 ? uint64_t{d[2]} * d[3] : uint64_t{d[1]} * d[2] * d[3];
  const uint64_t L = E * n;
  if (depth < 1 || depth > 4) return 0;
  // Coordinates are placed right-aligned to the ranks: both must be 4-D at
  // most and the batch axes among the index tensor's positions.
  if (R < 1 || R > 4 || Q < 1 || Q > 4 || bd < 0 || bd > Q - 1) {
    zeltodsp_log(0, "%s:434::ERROR:invalid combination of indices and input rank! Exiting...\n", kLogFile);
    return 2;
  }
  const uint64_t total = uint64_t{d[0]} * d[1] * d[2] * d[3];
  const uint64_t tuples = uint64_t{ix[0]} * ix[1] * ix[2];
  if (tuples * depth > idx.total_storage_elements() || tuples * L > uint64_t{out.total_storage_elements()} * E ||
      !trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("GatherNd %llu slices of %llu bytes do not fit the output", static_cast<unsigned long long>(tuples),
                static_cast<unsigned long long>(L));
    return -1;
  }
  uint8_t const* src = bytes_of(in);
  uint8_t* cursor = bytes_of(out);
  int64_t c[4] = {0, 0, 0, 0};
  uint64_t k = 0;
  for (uint32_t i0 = 0; i0 < ix[0]; ++i0)
    for (uint32_t i1 = 0; i1 < ix[1]; ++i1)
      for (uint32_t i2 = 0; i2 < ix[2]; ++i2) {
        const uint32_t P[4] = {i0, i1, i2, 0};  // the index tensor's axes 0..2 are its positions
        for (int32_t j = 0; j < bd; ++j) c[4 - R + j] = P[4 - Q + j];
        for (int32_t t = 4 - R + bd; t <= 3 - int32_t(r); ++t) {
          int64_t v = tuple_value(idx, k++, false);
          if constexpr (!std::is_same_v<typename TIdx::element_type, uint8_t>) {
            if (v < 0) v += d[t];
          }
          c[t] = v;
        }
        // In 64 bits, so a wrapped product cannot pass the bound.
        const int64_t offset = ((c[0] * int64_t{d[1]} + c[1]) * int64_t{d[2]} + c[2]) * int64_t{d[3]} + c[3];
        if (offset < 0 || uint64_t(offset) + n > total) {
          zeltodsp_log(0,
                       "%s:258::ERROR:Index set at b: %zu, h: %zu, w: %zu access data out-of-bound of input! Try to "
                       "access [%d, %d, %d, %d] with in_shape: [%d, %d, %d, %d]\n",
                       kLogFile, size_t(i0), size_t(i1), size_t(i2), int(c[0]), int(c[1]), int(c[2]), int(c[3]),
                       int(d[0]), int(d[1]), int(d[2]), int(d[3]));
          return 10;
        }
        vmemcpy_h(cursor, src + uint64_t(offset) * E, int32_t(L));
        cursor += L;
      }
  return 0;
}
template <class T, class TIdx>
[[gnu::used]] GraphStatus gather_nd_opt(T& out, T const& in, TIdx const& idx, Int32Tensor const& batch_dims,
                          Int32Tensor const& in_rank, Int32Tensor const& idx_rank) {
  return gather_nd_opt_v<trisk::value_tensor_t<T>, trisk::value_tensor_t<TIdx>>(out, in, idx, batch_dims, in_rank,
                                                                                idx_rank);
}

// Row copies without rank operands: the input's leading padding axes k found
// from the sizes; a tuple outside the input gives a zero-filled slice.
template <class T, class TIdx>
GraphStatus gather_nd_opt_old_v(T& out, T const& in, TIdx const& idx, Int32Tensor const& batch_dims) {
  const int32_t bd = scalar_of(batch_dims);
  const dims4 d = dims_of(in), ix = dims_of(idx);
  const uint32_t depth = ix[3];
  const int64_t dd = int64_t(depth) + bd;
  auto const* so = out.shape_ptr();
  const uint64_t out_max = uint64_t{so->max_dims[0]} * so->max_dims[1] * so->max_dims[2] * so->max_dims[3];
  const uint64_t tuples = uint64_t{ix[0]} * ix[1] * ix[2];
  int64_t k = 0;
  if (dd <= 3) {
    k = 4 - dd;
    for (int64_t t = 0; t <= 3 - dd; ++t) {
      uint64_t prod = tuples;
      for (int64_t a = dd + t; a < 4; ++a) prod *= d[a];
      if (prod == out_max) {
        k = t;
        break;
      }
    }
  }
  if (bd < 0 || dd + k < 1 || dd + k > 4) {
    zeltodsp_log(0, "%s:384::ERROR:invalid combination of indices and input rank! Exiting...\n", kLogFile);
    return 2;
  }
  const int64_t first = dd + k;
  const uint64_t E = T::element_size;
  const uint64_t n = first == 4 ? 1 : first == 3 ? d[3] : first == 2 ? uint64_t{d[2]} * d[3] : uint64_t{d[1]} * d[2] * d[3];
  const uint64_t L = E * n;
  if (depth < 1 || depth > 4) return 0;
  const uint64_t total = uint64_t{d[0]} * d[1] * d[2] * d[3];
  if (tuples * depth > idx.total_storage_elements() || tuples * L > uint64_t{out.total_storage_elements()} * E ||
      !trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("GatherNd %llu slices of %llu bytes do not fit the output", static_cast<unsigned long long>(tuples),
                static_cast<unsigned long long>(L));
    return -1;
  }
  uint8_t const* src = bytes_of(in);
  uint8_t* cursor = bytes_of(out);
  uint64_t kk = 0;
  for (uint32_t i0 = 0; i0 < ix[0]; ++i0)
    for (uint32_t i1 = 0; i1 < ix[1]; ++i1)
      for (uint32_t i2 = 0; i2 < ix[2]; ++i2) {
        int64_t c[4] = {i0, i1, i2, 0};
        for (uint32_t m = 0; m < depth; ++m) {
          const int64_t a = bd + k + m;
          const int64_t v = tuple_value(idx, kk++, false);
          if (a >= 0 && a < 4) c[a] = v;
        }
        for (int64_t a = 0; a < k; ++a) c[a] = 0;
        const int64_t offset = ((c[0] * int64_t{d[1]} + c[1]) * int64_t{d[2]} + c[2]) * int64_t{d[3]} + c[3];
        if (offset < 0 || uint64_t(offset) + n > total) {
          if (zeltodsp_log_level() > 0)
            zeltodsp_log(1,
                         "%s:200:WARNING:Index set at b: %zu, h: %zu, w: %zu access data out-of-bound of input. "
                         "gathering 0's for this bad index set !\n",
                         kLogFile, size_t(i0), size_t(i1), size_t(i2));
          vmemset_h(cursor, 0, int32_t(L));
        } else {
          vmemcpy_h(cursor, src + uint64_t(offset) * E, int32_t(L));
        }
        cursor += L;
      }
  return 0;
}
template <class T, class TIdx>
[[gnu::used]] GraphStatus gather_nd_opt_old(T& out, T const& in, TIdx const& idx, Int32Tensor const& batch_dims) {
  return gather_nd_opt_old_v<trisk::value_tensor_t<T>, trisk::value_tensor_t<TIdx>>(out, in, idx, batch_dims);
}

// Transposed indices [I0, I1, depth, K]: the offsets of 64 tuples a block,
// then one copy per tuple, first-vector lane j before second-vector lane j.
template <class T, class TIdx>
GraphStatus gather_nd_idxT_sarn_v(T& out, T const& in, TIdx const& idx, Int32Tensor const& batch_dims,
                                Int32Tensor const& in_rank, Int32Tensor const& idx_rank) {
  const int32_t bd = scalar_of(batch_dims), R = scalar_of(in_rank), Q = scalar_of(idx_rank);
  const dims4 d = dims_of(in), ix = dims_of(idx);
  const uint32_t depth = ix[2], K = ix[3];
  const uint32_t r = uint32_t(R) - (depth + uint32_t(bd));
  if (r > 3 || R < 1 || R > 4 || Q < 1 || Q > 4 || bd < 0 || 4 - Q + bd > 3) {
    zeltodsp_log(0, "%s:485::ERROR:invalid combination of indices and input rank! Exiting...\n", kLogFile);
    return 2;
  }
  const uint64_t E = T::element_size;
  const uint64_t n = r == 0 ? 1 : r == 1 ? d[3] : r == 2 ? uint64_t{d[2]} * d[3] : uint64_t{d[1]} * d[2] * d[3];
  const uint64_t L = E * n;
  if (ix[0] == 0) return 0;
  const uint64_t total = uint64_t{d[0]} * d[1] * d[2] * d[3];
  const uint64_t tuples = uint64_t{ix[0]} * ix[1] * K;
  if (uint64_t{ix[0]} * ix[1] * depth * K > idx.total_storage_elements() ||
      tuples * L > uint64_t{out.total_storage_elements()} * E || !trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("GatherNd.idxT %llu slices of %llu bytes do not fit the output", static_cast<unsigned long long>(tuples),
                static_cast<unsigned long long>(L));
    return -1;
  }
  const int64_t stride[4] = {int64_t{d[1]} * d[2] * d[3], int64_t{d[2]} * d[3], int64_t{d[3]}, 1};
  // Position axis a (0: i0, 1: i1, 2: k) of the untransposed tensor is a
  // batch axis in [4 - Q, 4 - Q + bd); its input axis is a + Q - R.
  auto batch_term = [&](uint32_t a, int64_t v) -> int64_t {
    if (int32_t(a) < 4 - Q || int32_t(a) >= 4 - Q + bd) return 0;
    const int32_t axis = int32_t(a) + Q - R;
    return axis >= 0 && axis < 4 ? v * stride[axis] : 0;
  };
  auto const* words = reinterpret_cast<int32_t const*>(bytes_of(idx));
  uint8_t const* src = bytes_of(in);
  uint8_t* dst = bytes_of(out);
  // In 64 bits: negative coordinates and large products end above the bound.
  const int64_t B = int64_t(total) - int64_t(n);
  for (uint32_t i0 = 0; i0 < ix[0]; ++i0)
    for (uint32_t i1 = 0; i1 < ix[1]; ++i1) {
      const int64_t base = batch_term(0, i0) + batch_term(1, i1);
      auto offset_of = [&](uint32_t k) {
        int64_t off = base + batch_term(2, k);
        for (uint32_t m = 0; m < depth; ++m) {
          const int32_t t = 4 - R + bd + int32_t(m);
          int64_t v = words[((uint64_t{i0} * ix[1] + i1) * depth + m) * K + k];
          if (v < 0) v += d[t];
          off += v * stride[t];
        }
        return off;
      };
      auto copy = [&](uint32_t k, int line) {
        const int64_t off = offset_of(k);
        if (off < 0 || off > B) {
          zeltodsp_log(0,
                       line == 613   ? "%s:613::ERROR:Index set at b: %zu, h: %zu, w: %zu access data out-of-bound of input! Try to access data with (offset, length) = (%zu, %zu), max access bound: %zu\n"
                       : line == 620 ? "%s:620::ERROR:Index set at b: %zu, h: %zu, w: %zu access data out-of-bound of input! Try to access data with (offset, length) = (%zu, %zu), max access bound: %zu\n"
                       : line == 710 ? "%s:710::ERROR:Index set at b: %zu, h: %zu, w: %zu access data out-of-bound of input! Try to access data with (offset, length) = (%zu, %zu), max access bound: %zu\n"
                                     : "%s:719::ERROR:Index set at b: %zu, h: %zu, w: %zu access data out-of-bound of input! Try to access data with (offset, length) = (%zu, %zu), max access bound: %zu\n",
                       kLogFile, size_t(i0), size_t(i1), size_t(k), size_t(off), size_t(n), size_t(total));
          return false;
        }
        vmemcpy_h(dst + ((uint64_t{i0} * ix[1] + i1) * K + k) * L, src + uint64_t(off) * E, int32_t(L));
        return true;
      };
      uint32_t k0 = 0;
      for (; k0 + 64 <= K; k0 += 64)
        for (uint32_t j = 0; j < 32; ++j) {
          if (!copy(k0 + j, 613) || !copy(k0 + 32 + j, 620)) return 10;
        }
      for (uint32_t k = k0; k < K; ++k)
        if (!copy(k, k - k0 < 32 ? 710 : 719)) return 10;
    }
  return 0;
}
template <class T, class TIdx>
[[gnu::used]] GraphStatus gather_nd_idxT_sarn(T& out, T const& in, TIdx const& idx, Int32Tensor const& batch_dims,
                                Int32Tensor const& in_rank, Int32Tensor const& idx_rank) {
  return gather_nd_idxT_sarn_v<trisk::value_tensor_t<T>, trisk::value_tensor_t<TIdx>>(out, in, idx, batch_dims, in_rank,
                                                                                      idx_rank);
}

// Offsets prepared with the graph: one slice of `len` elements per offset.
template <class T, class TIdx>
GraphStatus gather_nd_opt_const_idx_v(T& out, T const& in, TIdx const& offsets, Int32Tensor const& length) {
  auto const* s = offsets.shape_ptr();
  const uint64_t count = uint64_t{s->max_dims[0]} * s->max_dims[1] * s->max_dims[2] * s->max_dims[3];
  const int32_t len = scalar_of(length);
  if (count == 0) return 0;
  const uint64_t E = T::element_size, have = in.total_storage_elements();
  auto const* off = reinterpret_cast<int32_t const*>(bytes_of(offsets));
  // The prepared offsets and length are checked before the first copy.
  bool ok = len >= 0 && count * uint64_t(len) <= out.total_storage_elements() && bytes_of(in) && bytes_of(out);
  for (uint64_t i = 0; ok && i < count; ++i) ok = off[i] >= 0 && uint64_t(off[i]) + uint64_t(len) <= have;
  if (!ok) {
    OPLOG_ERROR("GatherNd.constIdx offsets or length %d reach outside the input or the output", static_cast<int>(len));
    return -1;
  }
  uint8_t* cursor = bytes_of(out);
  for (uint64_t i = 0; i < count; ++i, cursor += uint64_t(len) * E)
    vmemcpy_h(cursor, bytes_of(in) + uint64_t(off[i]) * E, int32_t(uint64_t(len) * E));
  return 0;
}
template <class T, class TIdx>
[[gnu::used]] GraphStatus gather_nd_opt_const_idx(T& out, T const& in, TIdx const& offsets, Int32Tensor const& length) {
  return gather_nd_opt_const_idx_v<trisk::value_tensor_t<T>, trisk::value_tensor_t<TIdx>>(out, in, offsets, length);
}

// Int32 crouton positions to flat rows: each (b, h, w) record gives the
// input's whole depth vector, read from the blocks as the table lays them.
template <class TOut, class TIdx, class TIn, bool Aligned>
GraphStatus gathernd_const_idx_crt2flat_v(TOut& out, TIn const& in, TIdx const& positions, Int32Tensor const& depth_t) {
  const dims4 ei = dims_of(in);
  const uint32_t D = ei[3];
  long i0[4] = {0, 0, 0, 0};
  const float dv = depth_t.total_storage_elements() ? static_cast<float>(*depth_t.element_ptr(4, i0)) : -1.0f;
  if (!(dv >= 0.0f) || static_cast<uint32_t>(dv) != D) {
    zeltodsp_log(0, "%s:349::ERROR:Unsupported configuration for crouton2flat gatherND\n", kLogFile);
    return 7;
  }
  const dims4 ep = dims_of(positions);
  const uint64_t count = uint64_t{ep[0]} * ep[1] * ep[2];
  if (count == 0) return 0;
  auto const* sh = in.shape_ptr();
  const uint32_t MB = sh->max_dims[0], MH = sh->max_dims[1], MW = sh->max_dims[2], MD = sh->max_dims[3];
  auto const* rec = reinterpret_cast<int32_t const*>(bytes_of(positions));
  bool ok = ep[3] >= 4 && count * 4 <= positions.total_storage_elements() &&
            count * D <= out.total_storage_elements() && (!Aligned || (D % 32 == 0 && ((reinterpret_cast<uintptr_t>(bytes_of(out)) & 127) == 0)));
  for (uint64_t i = 0; ok && i < count; ++i) {
    int32_t const* r = rec + 4 * i;
    ok = r[0] >= 0 && uint32_t(r[0]) < MB && r[1] >= 0 && uint32_t(r[1]) < MH && r[2] >= 0 && uint32_t(r[2]) < MW;
  }
  if (!ok) {
    OPLOG_ERROR("GatherNd.constIdx_crt2flat positions reach outside the input or the output");
    return -1;
  }
  void* const* table = in.blocktab_ptr();
  auto* o = reinterpret_cast<uint8_t*>(bytes_of(out));
  for (uint64_t i = 0; i < count; ++i, o += 4 * uint64_t{D}) {
    const uint32_t b = uint32_t(rec[4 * i]), h = uint32_t(rec[4 * i + 1]), w = uint32_t(rec[4 * i + 2]);
    const uint64_t first = ((uint64_t{b} * (MH / 8) + h / 8) * (MW / 2) + w / 2) * (MD / 32);
    const uint32_t row = ((h % 8) * 2 + (w % 2)) * 128;
    for (uint32_t c = 0; c < D / 32; ++c) std::memcpy(o + 128 * c, static_cast<uint8_t const*>(table[first + c]) + row, 128);
    if (D % 32 != 0) std::memcpy(o + 128 * (D / 32), static_cast<uint8_t const*>(table[first + D / 32]) + row, (D % 32) * 4);
  }
  return 0;
}
template <class TOut, class TIdx, class TIn, bool Aligned>
[[gnu::used]] GraphStatus gathernd_const_idx_crt2flat(TOut& out, TIn const& in, TIdx const& positions, Int32Tensor const& depth_t) {
  return gathernd_const_idx_crt2flat_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TIdx>,
                                       trisk::value_tensor_t<TIn>, Aligned>(out, in, positions, depth_t);
}

namespace {

using B = QuantUint8Tensor;
using BT = QuantUint8Tensor_TCM;
using I = Int32Tensor;
using IT = Int32Tensor_TCM;

template <class T, class TIdx>
using opt = trisk::op<"q::GatherNd", &gather_nd_opt<T, TIdx>>;
template <class T, class TIdx>
using opt_tcm = trisk::op<"q::GatherNd.tcm", &gather_nd_opt<T, TIdx>>;
template <class T, class TIdx>
using old = trisk::op<"q::GatherNd", &gather_nd_opt_old<T, TIdx>>;
template <class T, class TIdx>
using old_tcm = trisk::op<"q::GatherNd.tcm", &gather_nd_opt_old<T, TIdx>>;
template <class T, class TIdx>
using idxT = trisk::op<"q::GatherNd.idxT", &gather_nd_idxT_sarn<T, TIdx>>;
template <class T>
using cidx = trisk::op<"q::GatherNd.constIdx", &gather_nd_opt_const_idx<T, Int32Tensor>>;
template <class T>
using cidx_tcm = trisk::op<"q::GatherNd.constIdx.tcm", &gather_nd_opt_const_idx<T, Int32Tensor>>;

}  // namespace

ZP_REGISTER_OPS(trisk::op<"q::GatherNd", &gather_nd_impl_wrapper<B>>, trisk::op<"q::GatherNd", &gather_nd_impl_wrapper<I>>,
                trisk::op<"q::GatherNd", &gather_nd_impl_old<B>>, trisk::op<"q::GatherNd", &gather_nd_impl_old<BT>>,
                trisk::op<"q::GatherNd", &gather_nd_impl_old<I>>, trisk::op<"q::GatherNd", &gather_nd_impl_old<IT>>,
                opt<B, B>, opt_tcm<BT, B>, opt<B, I>, opt_tcm<BT, I>, opt<QuantUint16Tensor, I>,
                opt_tcm<QuantUint16Tensor_TCM, I>, opt<PlainFloat16Tensor, I>, opt_tcm<PlainFloat16Tensor_TCM, I>,
                opt<PlainFloatTensor, I>, opt_tcm<PlainFloatTensor_TCM, I>, opt<I, I>, opt_tcm<IT, I>,
                old<B, B>, old<BT, B>, old_tcm<BT, B>, old<B, I>, old<B, IT>, old<BT, I>, old<BT, IT>, old_tcm<BT, I>,
                old_tcm<BT, IT>, old<QuantUint16Tensor, I>, old<QuantUint16Tensor, IT>, old<QuantUint16Tensor_TCM, I>,
                old<QuantUint16Tensor_TCM, IT>, old_tcm<QuantUint16Tensor_TCM, I>, old_tcm<QuantUint16Tensor_TCM, IT>,
                old<PlainFloat16Tensor, I>, old_tcm<PlainFloat16Tensor_TCM, I>, old<PlainFloat16Tensor, IT>,
                old_tcm<PlainFloat16Tensor_TCM, IT>, old<PlainFloatTensor, I>, old_tcm<PlainFloatTensor_TCM, I>,
                old<PlainFloatTensor, IT>, old_tcm<PlainFloatTensor_TCM, IT>, old<I, I>, old<I, IT>, old<IT, I>,
                old<IT, IT>, old_tcm<IT, I>, old_tcm<IT, IT>, idxT<B, I>, idxT<BT, IT>, idxT<QuantUint16Tensor, I>,
                idxT<QuantUint16Tensor_TCM, IT>, idxT<PlainFloat16Tensor, I>, idxT<PlainFloat16Tensor_TCM, IT>,
                idxT<PlainFloatTensor, I>, idxT<PlainFloatTensor_TCM, IT>, idxT<I, I>, idxT<IT, IT>, cidx<B>,
                cidx_tcm<BT>, cidx<QuantUint16Tensor>, cidx_tcm<QuantUint16Tensor_TCM>, cidx<I>, cidx_tcm<IT>,
                cidx<PlainFloat16Tensor>, cidx_tcm<PlainFloat16Tensor_TCM>, cidx<PlainFloatTensor>,
                cidx_tcm<PlainFloatTensor_TCM>,
                trisk::op<"q::GatherNd.constIdx_crt2flat", &gathernd_const_idx_crt2flat<I, I, Int32CroutonTensor, false>>,
                trisk::op<"q::GatherNd.constIdx_crt2flat.tcm", &gathernd_const_idx_crt2flat<IT, I, Int32CroutonTensor_TCM, false>>,
                trisk::op<"q::GatherNd.constIdx_crt2flat.tcm", &gathernd_const_idx_crt2flat<I, I, Int32CroutonTensor_TCM, false>>,
                trisk::op<"q::GatherNd.constIdx_crt2flat.aligned", &gathernd_const_idx_crt2flat<I, I, Int32CroutonTensor, true>>,
                trisk::op<"q::GatherNd.constIdx_crt2flat.aligned.tcm", &gathernd_const_idx_crt2flat<IT, I, Int32CroutonTensor_TCM, true>>,
                trisk::op<"q::GatherNd.constIdx_crt2flat.aligned.tcm", &gathernd_const_idx_crt2flat<I, I, Int32CroutonTensor_TCM, true>>);
