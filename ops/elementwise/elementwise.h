#pragma once
// The reference body of the two-operand elementwise ops: every output element
// in single precision, the operands read through their value interfaces and
// broadcast dimension by dimension (an input extent unlike the output's reads
// index 0), the result stored as the output type prescribes.
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"

namespace trisk {

namespace elementwise_detail {
inline constexpr char kLogFile[] = "elementwise";

// Truncation toward zero, saturated to the 32-bit range (a NaN gives 0).
inline float trunc_i32(float v) {
  if (v != v) return 0.0f;
  if (v >= 2147483648.0f) return 2147483647.0f;
  if (v <= -2147483648.0f) return -2147483648.0f;
  return static_cast<float>(static_cast<int32_t>(v));
}
}  // namespace elementwise_detail

template <class T>
struct add_operation {
  static constexpr char const* name = "add";
  T operator()(T x, T y) const { return x + y; }
};
template <class T>
struct sub_operation {
  static constexpr char const* name = "sub";
  T operator()(T x, T y) const { return x - y; }
};
template <class T>
struct mul_operation {
  static constexpr char const* name = "mul";
  T operator()(T x, T y) const { return x * y; }
};
template <class T>
struct div_operation {
  static constexpr char const* name = "div";
  T operator()(T x, T y) const {
    if (y == 0.0f) {
      zeltodsp_log(0, "%s:195::ERROR:You shouldn't be dividing by 0... returning 255\n", elementwise_detail::kLogFile);
      return 255.0f;
    }
    return x / y;
  }
};
template <class T>
struct floordiv_operation {
  static constexpr char const* name = "floordiv";
  T operator()(T x, T y) const {
    if (y == 0.0f) {
      zeltodsp_log(0, "%s:208::ERROR:You shouldn't be dividing by 0... returning 255\n", elementwise_detail::kLogFile);
      return 255.0f;
    }
    return std::floor(x / y);
  }
};
template <class T>
struct minimum_operation {
  static constexpr char const* name = "minimum";
  T operator()(T x, T y) const { return y < x ? y : x; }
};
template <class T>
struct maximum_operation {
  static constexpr char const* name = "maximum";
  T operator()(T x, T y) const { return y > x ? y : x; }
};
template <class T>
struct modulo_operation {
  static constexpr char const* name = "modulo";
  T operator()(T x, T y) const {
    if (y == 0.0f) {
      zeltodsp_log(0, "%s:59::ERROR:You shouldn't be dividing by 0... returning 255\n", elementwise_detail::kLogFile);
      return 255.0f;
    }
    const T q = std::floor(x / y);
    const T p = elementwise_detail::trunc_i32(y * q);
    return elementwise_detail::trunc_i32(x - p);
  }
};
template <class T>
struct squared_difference_operation {
  static constexpr char const* name = "squared_difference";
  T operator()(T x, T y) const { return (x - y) * (x - y); }
};

// The body with a given functor (one that carries parameters of its own).
template <class TOut, class Op, class TA, class TB>
GraphStatus elementwise_apply(TOut& out, TA const& a, TB const& b, Op const& op);

template <class TOut, class Op, class TA, class TB>
GraphStatus elementwise_impl(TOut& out, TA const& a, TB const& b) {
  return elementwise_apply(out, a, b, Op{});
}

template <class TOut, class Op, class TA, class TB>
GraphStatus elementwise_apply(TOut& out, TA const& a, TB const& b, Op const& op) {
  using namespace ops_int;
  using elementwise_detail::kLogFile;
  const dims4 e = dims_of(out), ea = dims_of(a), eb = dims_of(b);
  if (GetLogPriorityLevel() > 10) {
    zeltodsp_log(11, "%s:131:%s execute... dims=%zdx%zdx%zdx%zd, %zdx%zdx%zdx%zd \n", elementwise_detail::kLogFile,
                 Op::name, zd(ea[0]), zd(ea[1]), zd(ea[2]), zd(ea[3]), zd(eb[0]), zd(eb[1]), zd(eb[2]), zd(eb[3]));
    zeltodsp_log(11, "%s:133:ins=%p,%p out=%p\n", elementwise_detail::kLogFile, static_cast<void const*>(&a),
                 static_cast<void const*>(&b), static_cast<void const*>(&out));
  }
  if (count_of(e) == 0) return 0;
  // A broadcast input reads its index 0, which an empty input does not have.
  if (count_of(ea) == 0 || count_of(eb) == 0) {
    OPLOG_ERROR("an input without elements cannot fill a %ux%ux%ux%u output", e[0], e[1], e[2], e[3]);
    return -1;
  }
  for (Tensor const* t : {static_cast<Tensor const*>(&out), static_cast<Tensor const*>(&a), static_cast<Tensor const*>(&b)}) {
    if (!storage_covers_dims(*t)) {
      OPLOG_ERROR("a tensor of %ux%ux%ux%u has no storage for its elements", dims_of(*t)[0], dims_of(*t)[1],
                  dims_of(*t)[2], dims_of(*t)[3]);
      return -1;
    }
  }
  auto coord = [&](dims4 const& in, unsigned i, unsigned v) { return in[i] == e[i] ? v : 0u; };
  for_each_element(e, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
    InterfaceRef ra, rb;
    void const* pa = element_at(a, coord(ea, 0, n), coord(ea, 1, h), coord(ea, 2, w), coord(ea, 3, d), &ra);
    void const* pb = element_at(b, coord(eb, 0, n), coord(eb, 1, h), coord(eb, 2, w), coord(eb, 3, d), &rb);
    const float r = op(ra.read_float(pa), rb.read_float(pb));
    if constexpr (std::is_same_v<TOut, Tensor>) {
      InterfaceRef ro;
      void* po = element_at(out, n, h, w, d, &ro);
      ro.write_float(po, r);
    } else if constexpr (TOut::is_quantized) {
      // What the output interface's write stores, written in place.
      long idx[4] = {static_cast<long>(n), static_cast<long>(h), static_cast<long>(w), static_cast<long>(d)};
      *out.element_ptr(4, idx) = out.interface_typed()->convert_from_float(r);
    } else {
      long idx[4] = {static_cast<long>(n), static_cast<long>(h), static_cast<long>(w), static_cast<long>(d)};
      *out.element_ptr(4, idx) = r;
    }
  });
  return 0;
}

}  // namespace trisk
