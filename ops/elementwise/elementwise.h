#pragma once
// The reference body of the two-operand elementwise ops: every output element
// in single precision, the operands read through their value interfaces and
// broadcast dimension by dimension (an input extent unlike the output's reads
// index 0), the result stored as the output type prescribes.
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <typeinfo>

#include "engine/graph/ops/op.h"
#include "engine/tensor/flat_layouts.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/conversion_kernels.h"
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

namespace elementwise_detail {

// Flat tensors of rank 4 with a concrete element type (single precision, or
// integers read through their scale and offset): row-major by their dims,
// so a tensor's elements are one contiguous run.
template <unsigned S, unsigned T, bool C>
std::true_type flat4_probe(layouts::flat<4, S, T, C> const*);
std::false_type flat4_probe(...);
template <class T>
constexpr bool is_flat_typed() {
  if constexpr (std::is_same_v<T, Tensor>) {
    return false;
  } else {
    using E = typename T::element_type;
    constexpr bool element_ok = T::is_quantized ? std::is_integral_v<E> : std::is_same_v<E, float>;
    return element_ok && decltype(flat4_probe(static_cast<typename T::layout const*>(nullptr)))::value;
  }
}

// An element's value as the tensor's value interface reads it, and a value
// stored as its interface writes it: the same conversions, called directly.
template <class T>
struct FlatValues {
  using E = typename T::element_type;
  explicit FlatValues(T const& t) : ifc(t.interface_typed()) {}
  float read(E v) const {
    if constexpr (T::is_quantized) {
      return ifc->convert_to_float(v);
    } else {
      return v;
    }
  }
  E write(float x) const {
    if constexpr (T::is_quantized) {
      return ifc->convert_from_float(x);
    } else {
      return x;
    }
  }
  // 8- and 16-bit codes are written a run at a time by the lane form of the
  // same rule.
  static constexpr bool block_write =
      T::is_quantized && (std::is_same_v<E, uint8_t> || std::is_same_v<E, uint16_t>);
  void write_run(E* y, float const* v, unsigned n) const {
    if constexpr (std::is_same_v<E, uint8_t>) {
      scale_offset_codes_u8(y, v, static_cast<int32_t>(n), ifc->scale_recip, ifc->offset);
    } else if constexpr (std::is_same_v<E, uint16_t>) {
      scale_offset_codes_u16(y, v, static_cast<int32_t>(n), ifc->scale_recip, ifc->offset);
    }
  }
  typename T::interface_type const* ifc;
};

// One output row of n elements; each input steps by 1 along it, or is one
// element broadcast over it (stride 0). Fixed strides let the compiler
// vectorize the plain case.
template <bool SA, bool SB, class VO, class VA, class VB, class EO, class EA, class EB, class Op>
inline void typed_row(EO* y, EA const* x, EB const* z, unsigned n, Op const& op, VO const& vo, VA const& va,
                      VB const& vb) {
  if constexpr (VO::block_write) {
    // The values a run at a time, then their codes.
    constexpr unsigned kRun = 256;
    float v[kRun];
    for (unsigned i0 = 0; i0 < n; i0 += kRun) {
      const unsigned m = n - i0 < kRun ? n - i0 : kRun;
      for (unsigned i = 0; i < m; ++i) v[i] = op(va.read(x[SA ? i0 + i : 0]), vb.read(z[SB ? i0 + i : 0]));
      vo.write_run(y + i0, v, m);
    }
  } else {
    for (unsigned i = 0; i < n; ++i) y[i] = vo.write(op(va.read(x[SA ? i : 0]), vb.read(z[SB ? i : 0])));
  }
}

// The same elements and arithmetic as the interface walk, on whole rows.
template <class Op, class TOut, class TA, class TB>
void flat_typed_rows(TOut& out, TA const& a, TB const& b, Op const& op, ops_int::dims4 const& e,
                     ops_int::dims4 const& ea, ops_int::dims4 const& eb) {
  using EO = typename TOut::element_type;
  using EA = typename TA::element_type;
  using EB = typename TB::element_type;
  auto* y = static_cast<EO*>(out.raw_data());
  auto const* x = static_cast<EA const*>(const_cast<TA&>(a).raw_data());
  auto const* z = static_cast<EB const*>(const_cast<TB&>(b).raw_data());
  const FlatValues<TOut> vo(out);
  const FlatValues<TA> va(a);
  const FlatValues<TB> vb(b);
  auto row = [](ops_int::dims4 const& in, ops_int::dims4 const& o, unsigned n, unsigned h, unsigned w) {
    const uint64_t rn = in[0] == o[0] ? n : 0, rh = in[1] == o[1] ? h : 0, rw = in[2] == o[2] ? w : 0;
    return ((rn * in[1] + rh) * in[2] + rw) * in[3];
  };
  const bool sa = ea[3] == e[3], sb = eb[3] == e[3];
  const unsigned d = e[3];
  for (unsigned n = 0; n < e[0]; ++n)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w) {
        EO* yr = y + ((uint64_t{n} * e[1] + h) * e[2] + w) * d;
        EA const* xr = x + row(ea, e, n, h, w);
        EB const* zr = z + row(eb, e, n, h, w);
        if (sa && sb) {
          typed_row<true, true>(yr, xr, zr, d, op, vo, va, vb);
        } else if (sa) {
          typed_row<true, false>(yr, xr, zr, d, op, vo, va, vb);
        } else if (sb) {
          typed_row<false, true>(yr, xr, zr, d, op, vo, va, vb);
        } else {
          typed_row<false, false>(yr, xr, zr, d, op, vo, va, vb);
        }
      }
}

// The value interface walk: element addresses and interface calls per element.
template <class TOut, class Op, class TA, class TB>
void interface_walk(TOut& out, TA const& a, TB const& b, Op const& op, ops_int::dims4 const& e,
                    ops_int::dims4 const& ea, ops_int::dims4 const& eb) {
  using namespace ops_int;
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
}

// Generic tensors that are all three of one flat class at run time take that
// class's typed rows: the same elements and conversions as the interface walk.
template <class T, class Op>
bool flat_rows_as(Tensor& out, Tensor const& a, Tensor const& b, Op const& op, ops_int::dims4 const& e,
                  ops_int::dims4 const& ea, ops_int::dims4 const& eb) {
  if (typeid(out) != typeid(T) || typeid(a) != typeid(T) || typeid(b) != typeid(T)) return false;
  flat_typed_rows(static_cast<T&>(out), static_cast<T const&>(a), static_cast<T const&>(b), op, e, ea, eb);
  return true;
}

template <class Op>
bool generic_as_flat_rows(Tensor& out, Tensor const& a, Tensor const& b, Op const& op, ops_int::dims4 const& e,
                          ops_int::dims4 const& ea, ops_int::dims4 const& eb) {
  return flat_rows_as<QuantUint16Tensor>(out, a, b, op, e, ea, eb) ||
         flat_rows_as<QuantUint8Tensor>(out, a, b, op, e, ea, eb) ||
         flat_rows_as<PlainFloatTensor>(out, a, b, op, e, ea, eb);
}

}  // namespace elementwise_detail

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
  if (zeltodsp_log_level() > 10) {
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
  if constexpr (elementwise_detail::is_flat_typed<TOut>() && elementwise_detail::is_flat_typed<TA>() &&
                elementwise_detail::is_flat_typed<TB>()) {
    elementwise_detail::flat_typed_rows(out, a, b, op, e, ea, eb);
    return 0;
  }
  if constexpr (std::is_same_v<TOut, Tensor> && std::is_same_v<TA, Tensor> && std::is_same_v<TB, Tensor>) {
    if (elementwise_detail::generic_as_flat_rows(out, a, b, op, e, ea, eb)) return 0;
  }
  elementwise_detail::interface_walk(out, a, b, op, e, ea, eb);
  return 0;
}

}  // namespace trisk
