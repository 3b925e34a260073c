#pragma once
// The Quantize bodies: the reference loop (also requantizing 8-bit inputs), the
// whole-tensor vector path and the fixed-point 16-bit tile converter, whose
// parameters other files' tile ops share.
#include <cstdint>

#include <algorithm>
#include <bit>
#include <cmath>
#include <type_traits>

#include "conversion_kernels.h"
#include "engine/graph/ops/op.h"
#include "ops/common/op_util.h"

namespace trisk {

// Built on the stack by each tile op, never stored.
struct quant16_tile_params {
  int32_t p0;   // zero offset in unsigned 16-bit terms (z, or z + 32768 for signed outputs)
  float p1;     // saturation threshold: maxdist x s
  int32_t p2;   // fixed-point multiplier, between 2^21 and 2^23 for any positive s
  uint32_t p3;  // result mask: 0, or 0x80008000 for signed 16-bit outputs
};
static_assert(sizeof(quant16_tile_params) == 16);

// From the output's step s and zero offset z.
quant16_tile_params make_quant16_tile_params(float s, int32_t z, bool signed_out);
// One element: the float bits x to its 16-bit code (halves upward, fixed point).
uint16_t quant16_tile_element(uint32_t x, quant16_tile_params const& p);


namespace quantize_detail {
inline constexpr char kLogFile[] = "quantize";
using namespace ops_int;


// Nearest integer, ties to even, clamped to [lo, hi]; a NaN gives lo.
inline int32_t round_clamp(float t, int32_t lo, int32_t hi) {
  if (t != t) return lo;
  const float r = std::nearbyint(t);
  if (r <= static_cast<float>(lo)) return lo;
  if (r >= static_cast<float>(hi)) return hi;
  return static_cast<int32_t>(r);
}

template <class T>
ops_int::dims4 dims_of_typed(T const& t) {
  return {t.dim(0), t.dim(1), t.dim(2), t.dim(3)};
}

template <class TOut, class TIn>
void log_quantize(int line_a, int line_b, TOut const& out, TIn const& in) {
  if (zeltodsp_log_level() > 10) {
    const dims4 e = dims_of_typed(in);
    if (line_a == 27) {
      zeltodsp_log(11, "%s:27:quantize execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, zd(e[0]), zd(e[1]), zd(e[2]),
                   zd(e[3]));
    } else {
      zeltodsp_log(11, "%s:48:quantize execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, zd(e[0]), zd(e[1]), zd(e[2]),
                   zd(e[3]));
    }
    if (line_b == 28) {
      zeltodsp_log(11, "%s:28:in=%p out=%p\n", kLogFile, static_cast<void const*>(&in), static_cast<void const*>(&out));
    } else {
      zeltodsp_log(11, "%s:49:in=%p out=%p\n", kLogFile, static_cast<void const*>(&in), static_cast<void const*>(&out));
    }
  }
}

// The reference loop: element by element over the input's extents, each tensor indexed
// by its own extents.
template <class TOut, class TIn>
GraphStatus quantize_impl(TOut& out, TIn const& in) {
  log_quantize(27, 28, out, in);
  const dims4 ei = dims_of_typed(in), eo = dims_of_typed(out);
  if (!covers(eo, ei)) {
    ZP_OPINT_SMALL_OUTPUT(eo, ei);
    return -1;
  }
  const float r = out.interface_scale_recip();
  const float z = static_cast<float>(out.interface_offset());
  for_each_element(ei, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    long idx[4] = {static_cast<long>(b), static_cast<long>(h), static_cast<long>(w), static_cast<long>(d)};
    float x;
    if constexpr (TIn::is_quantized) {
      // The input code's real value, one single-precision product.
      const int32_t q = *in.element_ptr(4, idx);
      x = in.interface_scale() * static_cast<float>(q - in.interface_offset());
    } else {
      x = *in.element_ptr(4, idx);
    }
    *out.element_ptr(4, idx) = static_cast<uint8_t>(round_clamp(std::fmaf(x, r, z), 0, 255));
  });
  return 0;
}

// The vector path: the whole input through the flat kernels.
template <class TOut, class TIn>
GraphStatus quantize_sarn_impl(TOut& out, TIn const& in) {
  log_quantize(48, 49, out, in);
  const uint64_t n = count_of(dims_of_typed(in));
  if (n > out.total_storage_elements()) {
    ZP_OPINT_SMALL_STORAGE(out.total_storage_elements(), n);
    return -1;
  }
  auto const* x = static_cast<float const*>(const_cast<TIn&>(in).raw_data());
  if constexpr (sizeof(typename TOut::element_type) == 1) {
    quantize_sf_to_u8(static_cast<uint8_t*>(out.raw_data()), out.interface_scale_recip(), out.interface_offset(), x,
                      static_cast<int32_t>(n));
  } else {
    quantize_sf_to_u16(static_cast<uint16_t*>(out.raw_data()), out.interface_scale_recip(), out.interface_offset(), x,
                       static_cast<int32_t>(n));
  }
  return 0;
}

// The tile worker: the output takes the input's extents where it can, and
// every element inside both is converted.
template <class TOut, class TIn>
GraphStatus quant_to_16_by_tile(TOut& out, TIn const& in, quant16_tile_params const& p) {
  const dims4 ei = dims_of(in);
  if (zeltodsp_log_level() > 10) {
    zeltodsp_log(11, "%s:182:quant_to_16_by_tile execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, zd(in.dim(0)),
                 zd(in.dim(1)), zd(in.dim(2)), zd(in.dim(3)));
  }
  out.set_dims(in);
  // Two input columns make half an output tile; a tile write keeps to the
  // output's extents.
  for_each_tile(clipped(dims_of(out), ei), 2,
                [&](unsigned b, unsigned h0, unsigned w0, unsigned d0, unsigned rows, unsigned nc, unsigned nd) {
                  for_tile_elements(b, h0, w0, d0, rows, nc, nd, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
                    long idx[4] = {static_cast<long>(n), static_cast<long>(h), static_cast<long>(w),
                                   static_cast<long>(d)};
                    const uint32_t x = std::bit_cast<uint32_t>(*in.element_ptr(4, idx));
                    *out.element_ptr(4, idx) = static_cast<typename TOut::element_type>(quant16_tile_element(x, p));
                  });
                });
  return 0;
}

// The fixed-point tile converter.
template <class TOut, class TIn>
GraphStatus quantize_f_to_x16_tile(TOut& out, TIn const& in) {
  constexpr bool is_signed = std::is_signed_v<typename TOut::element_type>;
  const quant16_tile_params p = make_quant16_tile_params(out.interface_scale(), out.interface_offset(), is_signed);
  return quant_to_16_by_tile(out, in, p);
}

}  // namespace quantize_detail

using quantize_detail::quantize_f_to_x16_tile;
using quantize_detail::quantize_impl;
using quantize_detail::quantize_sarn_impl;

}  // namespace trisk
