#pragma once
// Float16 top-k in stages a graph chains, over a result buffer of six planes
// of M = H x W x D halfwords (its first dim holds the planes): plane 0 the
// result values, plane 2 the result positions (16-bit unsigned), plane 4 the
// working values, plane 5 the working positions, planes 1 and 3 the sort's.
// The result is the best kp = 2^ceil(log2 k) keys of the working area,
// greatest first; a key is greater by its half-precision value, and between
// bitwise-equal values by its position.
#include <cmath>
#include <cstdint>

#include "common/include/float16.h"
#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/memory_movers.h"
#include "ops/common/op_util.h"
#include "ops/reduce/fp16_order_code.h"

namespace trisk::topk_bitonic_detail {

using ops_int::dims4;
using topk_order::half_of_code;
using topk_order::order_code;
using ops_int::dims_of;

inline constexpr char kLogFile[] = "topk_bitonic";
inline constexpr GraphStatus kRefused = -1;
// The working fill: the most negative finite half at position 0.
inline constexpr uint16_t kFillValue = 0xFBFF;

// k: the parameter's first element read as a real number, truncated
// (saturated; a NaN is no k at all).
inline bool read_k(Tensor const& t, int64_t* k) {
  if (!ops_int::holds_elements(t) || ops_int::count_of(dims_of(t)) == 0) {
    OPLOG_ERROR("the k parameter holds no element");
    return false;
  }
  InterfaceRef r;
  void const* p = ops_int::element_at(t, 0, 0, 0, 0, &r);
  const float v = r.read_float(p);
  if (std::isnan(v)) {
    OPLOG_ERROR("the k parameter is not a number");
    return false;
  }
  *k = v >= 2147483648.0f ? INT32_MAX : v <= -2147483648.0f ? INT32_MIN : static_cast<int32_t>(v);
  return true;
}

// kp for k: k of 32 and less would leave the result planes unwritten.
inline bool block_of(int64_t k, unsigned* kp) {
  if (k <= 32 || k > 65536) {
    OPLOG_ERROR("k %lld outside 33 to 65,536: no block of 64 or more to sort", static_cast<long long>(k));
    return false;
  }
  unsigned p = 64;
  while (p < k) p <<= 1;
  *kp = p;
  return true;
}

// A result buffer: planes of M halfwords, `planes` of them at least, each
// with room for `room` entries.
struct Planes {
  uint16_t* base;
  uint64_t M;
  uint16_t* plane(unsigned i) const { return base + i * M; }
};
template <class T>
bool planes_of(T const& t, unsigned planes, uint64_t room, Planes* out, char const* what) {
  const dims4 d = dims_of(t);
  const uint64_t M = uint64_t{d[1]} * d[2] * d[3];
  if (d[0] < planes || M < room || !ops_int::storage_covers_dims(t)) {
    OPLOG_ERROR("%s %ux%ux%ux%u: %u planes of %llu entries needed", what, d[0], d[1], d[2], d[3], planes,
                static_cast<unsigned long long>(room));
    return false;
  }
  *out = Planes{static_cast<uint16_t*>(const_cast<void*>(static_cast<void const*>(t.storage_word()))), M};
  return true;
}

// The sort works in whole units of 256 entries.
inline uint64_t units_of(uint64_t n) { return (n + 255) / 256 * 256; }

// The bitonic network (topk_bitonic_net.cpp) over n keys of order codes and
// positions, n a multiple of kp, kp a power of two: the best kp sorted
// greatest first into lanes [0, kp).
void bitonic_best_kp(uint16_t* codes, uint16_t* positions, unsigned n, unsigned kp);

// The best kp keys of the n working keys (planes 4 and 5) into the first kp
// entries of planes 0 and 2, greatest first; the sort runs on planes 1 and 3.
// The working area is whole blocks of kp (n a multiple of kp), so every key
// takes part.
inline void top_kp(Planes const& o, unsigned n, unsigned kp) {
  uint16_t const* wv = o.plane(4);
  uint16_t* sv = o.plane(1);
  uint16_t* rv = o.plane(0);
  for (unsigned i = 0; i < n; ++i) sv[i] = order_code(wv[i]);
  vmemcpy_h(o.plane(3), o.plane(5), static_cast<int32_t>(n * 2));
  bitonic_best_kp(sv, o.plane(3), n, kp);
  for (unsigned j = 0; j < kp; ++j) rv[j] = half_of_code(sv[j]);
  vmemcpy_h(o.plane(2), o.plane(3), static_cast<int32_t>(kp * 2));
}

}  // namespace trisk::topk_bitonic_detail

// The best kp of one row: the values and positions inputs at the start of a
// working area of N (the output's last dim) filled with -65504 at position 0.
template <class TOut, class TV, class TP>
GraphStatus bitonic_topk_mk(TOut& out, TV const& values, TP const& positions, Tensor const& param) {
  using namespace trisk::topk_bitonic_detail;
  int64_t k = 0;
  unsigned kp = 0;
  if (!read_k(param, &k) || !block_of(k, &kp)) return kRefused;
  const unsigned N = dims_of(out)[3];
  const unsigned L = dims_of(values)[3];
  Planes o;
  if (!planes_of(out, 6, units_of(N), &o, "result buffer")) return kRefused;
  if (N % kp != 0 || N == 0) {
    OPLOG_ERROR("a working area of %u is not whole blocks of %u", N, kp);
    return kRefused;
  }
  if (L > N || dims_of(positions)[3] < L || !trisk::ops_int::storage_covers_dims(values) ||
      !trisk::ops_int::storage_covers_dims(positions)) {
    OPLOG_ERROR("inputs of %u values and %u positions for a working area of %u", L, dims_of(positions)[3], N);
    return kRefused;
  }
  vmemset_2d_h(o.plane(4), kFillValue, 0, static_cast<int32_t>(N), 1, 2);
  vmemset_2d_h(o.plane(5), 0, 0, static_cast<int32_t>(N), 1, 2);
  vmemcpy_h(o.plane(4), values.storage_word(), static_cast<int32_t>(L * 2));
  vmemcpy_h(o.plane(5), positions.storage_word(), static_cast<int32_t>(L * 2));
  top_kp(o, N, kp);
  return 0;
}

// The best kp of two result buffers: the first kp results of a, then b's,
// as the working area of 2 kp.
template <class TOut, class TIn>
GraphStatus bitonic_topk_2k_to_k(TOut& out, TIn const& a, TIn const& b, Tensor const& param) {
  using namespace trisk::topk_bitonic_detail;
  int64_t k = 0;
  unsigned kp = 0;
  if (!read_k(param, &k) || !block_of(k, &kp)) return kRefused;
  Planes o, pa, pb;
  if (!planes_of(out, 6, units_of(2 * kp), &o, "result buffer") || !planes_of(a, 3, kp, &pa, "input a") ||
      !planes_of(b, 3, kp, &pb, "input b"))
    return kRefused;
  vmemcpy_h(o.plane(4), pa.plane(0), static_cast<int32_t>(kp * 2));
  vmemcpy_h(o.plane(5), pa.plane(2), static_cast<int32_t>(kp * 2));
  vmemcpy_h(o.plane(4) + kp, pb.plane(0), static_cast<int32_t>(kp * 2));
  vmemcpy_h(o.plane(5) + kp, pb.plane(2), static_cast<int32_t>(kp * 2));
  top_kp(o, 2 * kp, kp);
  return 0;
}

// The first k results of a buffer: values as they are, positions widened.
template <class TV, class TP, class TIn>
GraphStatus bitonic_topk_mk_slice_int32(TV& values, TP& positions, TIn const& in, Tensor const& param) {
  using namespace trisk::topk_bitonic_detail;
  int64_t k = 0;
  if (!read_k(param, &k)) return kRefused;
  Planes p;
  if (k < 1 || k > 65536 || !planes_of(in, 3, static_cast<uint64_t>(k), &p, "result buffer") ||
      trisk::ops_int::count_of(dims_of(values)) < static_cast<uint64_t>(k) ||
      trisk::ops_int::count_of(dims_of(positions)) < static_cast<uint64_t>(k) ||
      !trisk::ops_int::storage_covers_dims(values) || !trisk::ops_int::storage_covers_dims(positions)) {
    OPLOG_ERROR("slice of %lld results: outside the buffer or the outputs", static_cast<long long>(k));
    return kRefused;
  }
  vmemcpy_h(values.raw_data(), p.plane(0), static_cast<int32_t>(k * 2));
  auto* dst = static_cast<int32_t*>(positions.raw_data());
  for (int64_t i = 0; i < k; ++i) dst[i] = p.plane(2)[i];
  return 0;
}

// Copies the first k elements, then reverses the first 64 x floor(k / 64).
template <class T>
GraphStatus copy_and_reverse_oddkval_test(T& out, T const& in, Int32Tensor const& k_t) {
  using namespace trisk::topk_bitonic_detail;
  if (!trisk::ops_int::holds_depth(k_t, 1)) {
    OPLOG_ERROR("the k input holds no element");
    return kRefused;
  }
  const int32_t k = *static_cast<int32_t const*>(k_t.storage_word());
  if (k < 0 || trisk::ops_int::count_of(dims_of(in)) < static_cast<uint64_t>(k) ||
      trisk::ops_int::count_of(dims_of(out)) < static_cast<uint64_t>(k) || !trisk::ops_int::storage_covers_dims(in) ||
      !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("k %d outside the tensors", static_cast<int>(k));
    return kRefused;
  }
  auto* o = static_cast<uint16_t*>(out.raw_data());
  vmemcpy_h(o, in.storage_word(), k * 2);
  const unsigned n = static_cast<unsigned>(k) / 64 * 64;
  for (unsigned i = 0; i < n / 2; ++i) {
    const uint16_t t = o[i];
    o[i] = o[n - 1 - i];
    o[n - 1 - i] = t;
  }
  return 0;
}
