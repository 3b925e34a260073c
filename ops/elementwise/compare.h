#pragma once
// The reference bodies of the six comparison ops: a OP b per element over the
// broadcast shape of two rank-4 tensors, 1.0 where the comparison holds and
// 0.0 where it does not, stored as the output type prescribes. Three forms:
// any tensors through their value interfaces, flat float inputs read
// directly, and half-precision croutons into an 8-bit crouton that the op
// quantizes itself.
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"

template <class T>
struct equal_to_operation {
  static constexpr char const* name = "equal_to";
  bool operator()(T a, T b) const { return a == b; }
};
template <class T>
struct not_equal_to_operation {
  static constexpr char const* name = "not_equal_to";
  bool operator()(T a, T b) const { return !(a == b); }
};
template <class T>
struct less_operation {
  static constexpr char const* name = "less";
  bool operator()(T a, T b) const { return a < b; }
};
template <class T>
struct less_equal_operation {
  static constexpr char const* name = "less_equal";
  bool operator()(T a, T b) const { return a <= b; }
};
template <class T>
struct greater_operation {
  static constexpr char const* name = "greater";
  bool operator()(T a, T b) const { return a > b; }
};
template <class T>
struct greater_equal_operation {
  static constexpr char const* name = "greater_equal";
  bool operator()(T a, T b) const { return a >= b; }
};

namespace trisk::compare_detail {

inline constexpr char kLogFile[] = "compare";

// The broadcast of two shapes: each input's coordinate multipliers (0 for a
// broadcast extent of 1) and the output extents. A 0 extent against 1 gives 0:
// nothing of either input is read. False after the line for the first
// dimension where neither extent is 1.
struct Broadcast {
  ops_int::dims4 out{};
  unsigned ma[4] = {1, 1, 1, 1}, mb[4] = {1, 1, 1, 1};
};

inline bool broadcast_of(ops_int::dims4 const& a, ops_int::dims4 const& b, Broadcast& r) {
  for (unsigned i = 0; i < 4; ++i) {
    const unsigned da = a[i], db = b[i];
    if (da != db) {
      if (da == 1) {
        r.ma[i] = 0;
      } else if (db == 1) {
        r.mb[i] = 0;
      } else {
        zeltodsp_log(0, "%s:46::ERROR:incompatible on dim %d\n", kLogFile, static_cast<int>(i));
        return false;
      }
    }
    r.out[i] = da == 0 || db == 0 ? 0 : (da > db ? da : db);
  }
  return true;
}

}  // namespace trisk::compare_detail

template <class TOut, class TIn, class Op>
GraphStatus compare_impl(TOut& out, TIn const& a, TIn const& b) {
  using namespace trisk::ops_int;
  using trisk::compare_detail::kLogFile;
  const dims4 ea = dims_of(a), eb = dims_of(b);
  if (zeltodsp_log_level() > 10) {
    zeltodsp_log(11, "%s:29:%s execute... dims=%zdx%zdx%zdx%zd, %zdx%zdx%zdx%zd \n", kLogFile, Op::name, zd(ea[0]),
                 zd(ea[1]), zd(ea[2]), zd(ea[3]), zd(eb[0]), zd(eb[1]), zd(eb[2]), zd(eb[3]));
    zeltodsp_log(11, "%s:31:ins=%p,%p out=%p\n", kLogFile, static_cast<void const*>(&a), static_cast<void const*>(&b),
                 static_cast<void const*>(&out));
  }
  trisk::compare_detail::Broadcast bc;
  if (!trisk::compare_detail::broadcast_of(ea, eb, bc)) return 2;
  const dims4 e = bc.out;
  constexpr bool kHalfCrouton = !std::is_same_v<TOut, Tensor>;
  if constexpr (!kHalfCrouton) out.set_dims(e.data());
  // A layout tensor keeps its dims: they must be the broadcast shape.
  if (dims_of(out) != e) {
    const dims4 o = dims_of(out);
    OPLOG_ERROR("output %ux%ux%ux%u is not the broadcast shape %ux%ux%ux%u", o[0], o[1], o[2], o[3], e[0], e[1], e[2],
                e[3]);
    return 2;
  }
  if (e[0] == 0 || count_of(e) == 0) return 0;
  for (Tensor const* t : {static_cast<Tensor const*>(&out), static_cast<Tensor const*>(&a), static_cast<Tensor const*>(&b)}) {
    if (!storage_covers_dims(*t)) {
      const dims4 d = dims_of(*t);
      OPLOG_ERROR("a tensor of %ux%ux%ux%u has no storage for its elements", d[0], d[1], d[2], d[3]);
      return 2;
    }
  }
  const Op op;
  for_each_element(e, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
    const unsigned ca[4] = {n * bc.ma[0], h * bc.ma[1], w * bc.ma[2], d * bc.ma[3]};
    const unsigned cb[4] = {n * bc.mb[0], h * bc.mb[1], w * bc.mb[2], d * bc.mb[3]};
    float va, vb;
    if constexpr (std::is_same_v<TIn, Tensor>) {
      trisk::InterfaceRef ra, rb;
      void const* pa = element_at(a, ca[0], ca[1], ca[2], ca[3], &ra);
      void const* pb = element_at(b, cb[0], cb[1], cb[2], cb[3], &rb);
      va = ra.read_float(pa);
      vb = rb.read_float(pb);
    } else if constexpr (std::is_same_v<TIn, PlainFloatTensor> || std::is_same_v<TIn, PlainFloatTensor_TCM>) {
      float const* da = static_cast<float const*>(a.storage_word());
      float const* db = static_cast<float const*>(b.storage_word());
      va = da[((ca[0] * ea[1] + ca[1]) * ea[2] + ca[2]) * ea[3] + ca[3]];
      vb = db[((cb[0] * eb[1] + cb[1]) * eb[2] + cb[2]) * eb[3] + cb[3]];
    } else {
      long ia[4] = {long(ca[0]), long(ca[1]), long(ca[2]), long(ca[3])};
      long ib[4] = {long(cb[0]), long(cb[1]), long(cb[2]), long(cb[3])};
      va = static_cast<float>(*a.element_ptr(4, ia));
      vb = static_cast<float>(*b.element_ptr(4, ib));
    }
    const float r = op(va, vb) ? 1.0f : 0.0f;
    if constexpr (kHalfCrouton) {
      long io[4] = {long(n), long(h), long(w), long(d)};
      *out.element_ptr(4, io) = out.interface_typed()->convert_from_float(r);
    } else {
      trisk::InterfaceRef ro;
      void* po = element_at(out, n, h, w, d, &ro);
      ro.write_float(po, r);
    }
  });
  return 0;
}
