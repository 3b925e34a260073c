#pragma once
// Arg-min/max: for every position outside one axis, the index along it of
// the largest (Argmax) or smallest (Argmin) element. The reference forms
// compare real values of any tensor; the fast forms (argminmax_opt.cpp)
// compare the codes of unsigned quantized tensors.
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"

// The comparison policy: a strictly better element moves the index (so ties
// keep the first), and the running value is the IEEE maximum-number
// (minimum-number), which ignores a NaN operand.
template <class T>
struct Argmax_operation {
  static constexpr char const* word = "Argmax";
  static constexpr int32_t direction = 1;
  static bool better(T x, T running) { return x > running; }
  static T merge(T running, T x) { return std::fmax(running, x); }
};
template <class T>
struct Argmin_operation {
  static constexpr char const* word = "Argmin";
  static constexpr int32_t direction = 0;
  static bool better(T x, T running) { return x < running; }
  static T merge(T running, T x) { return std::fmin(running, x); }
};

namespace trisk::argminmax_detail {

inline constexpr char kLogFile[] = "argminmax";

// Truncated toward zero and saturated; a NaN is no axis at all.
inline int64_t truncated(float v) {
  if (std::isnan(v)) return INT64_MIN;
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// The keep-dims shape: the input's extents with 1 at the axis.
inline ops_int::dims4 keep_dims(ops_int::dims4 e, unsigned axis) {
  e[axis] = 1;
  return e;
}

// Every position of e with the axis coordinate 0, level 0 slowest.
template <class F>
void for_each_outside(ops_int::dims4 const& e, unsigned axis, F&& f) {
  ops_int::dims4 k = keep_dims(e, axis);
  ops_int::for_each_element(k, f);
}

}  // namespace trisk::argminmax_detail

template <class TIn, class Policy>
GraphStatus argminmax_impl(Tensor& out, TIn const& in, Tensor const& axis_t) {
  using namespace trisk::ops_int;
  using trisk::argminmax_detail::kLogFile;
  constexpr bool kGeneric = std::is_same_v<TIn, Tensor>;
  const dims4 e = dims_of(in);
  if (zeltodsp_log_level() > 10) {
    zeltodsp_log(11, "%s:74:%s execute... dims=%zdx%zdx%zdx%zd \n", kLogFile, Policy::word, zd(e[0]), zd(e[1]),
                 zd(e[2]), zd(e[3]));
    zeltodsp_log(11, "%s:76:ins=%p axis=%p out=%p\n", kLogFile, static_cast<void const*>(&in),
                 static_cast<void const*>(&axis_t), static_cast<void const*>(&out));
  }
  const unsigned rank = kGeneric ? in.rank() : 4;
  if (rank > 4) {
    OPLOG_ERROR("%s of a rank-%u tensor: at most 4 dimensions", Policy::word, rank);
    return -1;
  }
  trisk::InterfaceRef ar;
  void const* ap = element_at(axis_t, 0, 0, 0, 0, &ar);
  int64_t axis = trisk::argminmax_detail::truncated(ar.read_float(ap));
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= static_cast<int64_t>(rank)) {
    if constexpr (Policy::direction == 1) {
      zeltodsp_log(0, "%s:81::ERROR:Argmax axis is out of range\n", kLogFile);
    } else {
      zeltodsp_log(0, "%s:81::ERROR:Argmin axis is out of range\n", kLogFile);
    }
    return -1;
  }
  const unsigned ax = static_cast<unsigned>(axis);
  const dims4 k = trisk::argminmax_detail::keep_dims(e, ax);
  out.set_dims(k.data());
  // A layout tensor keeps its dims: they must be the keep-dims shape.
  if (dims_of(out) != k || out.rank() != rank) {
    const dims4 o = dims_of(out);
    OPLOG_ERROR("%s: output %ux%ux%ux%u is not the keep-dims shape %ux%ux%ux%u", Policy::word, o[0], o[1], o[2], o[3],
                k[0], k[1], k[2], k[3]);
    return -1;
  }
  if (!storage_covers_dims(out) || !storage_covers_dims(in)) {
    OPLOG_ERROR("%s: a tensor has no storage for its elements", Policy::word);
    return -1;
  }
  const unsigned n = e[ax];
  auto read = [&](unsigned const* c) -> float {
    if constexpr (kGeneric) {
      trisk::InterfaceRef r;
      void const* p = element_at(in, c[0], c[1], c[2], c[3], &r);
      return r.read_float(p);
    } else {
      float const* data = static_cast<float const*>(in.storage_word());
      return data[((c[0] * e[1] + c[1]) * e[2] + c[2]) * e[3] + c[3]];
    }
  };
  trisk::argminmax_detail::for_each_outside(e, ax, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    unsigned c[4] = {b, h, w, d};
    uint32_t index = 0;
    // An empty axis has nothing to compare: index 0.
    if (n != 0) {
      float running = read(c);
      for (unsigned i = 1; i < n; ++i) {
        c[ax] = i;
        const float v = read(c);
        if (Policy::better(v, running)) index = i;
        running = Policy::merge(running, v);
      }
    }
    trisk::InterfaceRef ro;
    void* po = element_at(out, b, h, w, d, &ro);
    ro.write_float(po, static_cast<float>(index));
  });
  return 0;
}
