#pragma once
// One element moved between two tensors of the reference bodies: requantized
// for quantized types (requant_code.h), copied bit for bit for the others,
// and through real values where either tensor is generic.
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "engine/tensor/tensor.h"
#include "ops/common/op_util.h"
#include "ops/common/requant_code.h"

namespace trisk::ops_int {

// One element of `in`, converted to `out`'s element.
template <class TOut, class TIn>
struct ElementMove {
  static constexpr bool generic = std::is_same_v<TOut, Tensor> || std::is_same_v<TIn, Tensor>;
  float s_in = 0, r_out = 0, z_out = 0;
  int32_t z_in = 0;
  ElementMove(TOut const& out, TIn const& in) {
    if constexpr (!generic) {
      if constexpr (TOut::is_quantized) {
        s_in = in.interface_scale();
        z_in = in.interface_offset();
        r_out = out.interface_scale_recip();
        z_out = static_cast<float>(out.interface_offset());
      }
    }
  }
  void operator()(TOut& out, unsigned b, unsigned h, unsigned w, unsigned d, TIn const& in, unsigned ib,
                  unsigned ih, unsigned iw, unsigned id) const {
    if constexpr (generic) {
      trisk::InterfaceRef ri, ro;
      void const* pi = trisk::ops_int::element_at(in, ib, ih, iw, id, &ri);
      void* po = trisk::ops_int::element_at(out, b, h, w, d, &ro);
      ro.write_float(po, ri.read_float(pi));
    } else {
      long io[4] = {long(b), long(h), long(w), long(d)}, ii[4] = {long(ib), long(ih), long(iw), long(id)};
      using E = typename TOut::element_type;
      if constexpr (TOut::is_quantized) {
        *out.element_ptr(4, io) = requantize_code<E>(*in.element_ptr(4, ii), s_in, z_in, r_out, z_out);
      } else {
        static_assert(sizeof(E) == sizeof(typename TIn::element_type));
        *out.element_ptr(4, io) = *in.element_ptr(4, ii);
      }
    }
  }
};

// A real value stored into element (b, h, w, d): quantized (ties to even,
// saturated) for quantized types, converted for the float ones, through the
// interface for a generic tensor.
template <class T>
void store_real(T& out, unsigned b, unsigned h, unsigned w, unsigned d, float v) {
  if constexpr (std::is_same_v<T, Tensor>) {
    InterfaceRef r;
    void* p = element_at(out, b, h, w, d, &r);
    r.write_float(p, v);
  } else {
    long io[4] = {long(b), long(h), long(w), long(d)};
    using E = typename T::element_type;
    if constexpr (T::is_quantized) {
      *out.element_ptr(4, io) = quantize_code<E>(v, out.interface_scale_recip(), float(out.interface_offset()));
    } else {
      *out.element_ptr(4, io) = E(v);
    }
  }
}

}  // namespace trisk::ops_int
