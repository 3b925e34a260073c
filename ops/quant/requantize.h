#pragma once
// The Requantize and Cast body: codes from one step and zero offset to
// another element by element, each tensor addressed by its own extents; on
// tensors of any types it copies real values through both interfaces.
#include <cmath>
#include <type_traits>

#include "engine/graph/ops/op.h"
#include "ops/common/op_util.h"
#include "ops/common/requant_code.h"

namespace trisk {

namespace requantize_detail {

inline constexpr char kLogFile[] = "requantize";
using namespace ops_int;

inline void log_requantize(Tensor const& out, Tensor const& in) {
  if (zeltodsp_log_level() > 10) {
    const dims4 e = dims_of(in);
    zeltodsp_log(11, "%s:25:requantize execute... dims=(%zdx%zdx%zdx%zd)\n", kLogFile, zd(e[0]), zd(e[1]), zd(e[2]),
                 zd(e[3]));
    zeltodsp_log(11, "%s:26:in=%p out=%p\n", kLogFile, static_cast<void const*>(&in), static_cast<void const*>(&out));
  }
}

template <class TOut, class TIn>
GraphStatus requantize_impl(TOut& out, TIn const& in) {
  log_requantize(out, in);
  const dims4 ei = dims_of(in);
  if constexpr (std::is_same_v<TOut, Tensor>) {
    // Any types: the output takes the input's extents, then real values are
    // copied through both interfaces.
    out.set_dims(in);
    const dims4 eo = dims_of(out);
    if (!covers(eo, ei)) {
      ZP_OPINT_SMALL_OUTPUT(eo, ei);
      return -1;
    }
    for_each_element(ei, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
      InterfaceRef ri, ro;
      void const* pi = element_at(in, b, h, w, d, &ri);
      void* po = element_at(out, b, h, w, d, &ro);
      ro.write_float(po, ri.read_float(pi));
    });
  } else {
    const dims4 eo = dims_of(out);
    if (!covers(eo, ei)) {
      ZP_OPINT_SMALL_OUTPUT(eo, ei);
      return -1;
    }
    const float s_in = in.interface_scale();
    const int32_t z_in = in.interface_offset();
    const float r_out = out.interface_scale_recip();
    const float z_out = static_cast<float>(out.interface_offset());
    for_each_element(ei, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
      long idx[4] = {static_cast<long>(b), static_cast<long>(h), static_cast<long>(w), static_cast<long>(d)};
      *out.element_ptr(4, idx) =
          requantize_code<typename TOut::element_type>(*in.element_ptr(4, idx), s_in, z_in, r_out, z_out);
    });
  }
  return 0;
}

}  // namespace requantize_detail

using requantize_detail::requantize_impl;

}  // namespace trisk
