// Quantize ops: real-valued tensors to 8-bit and 16-bit codes (a reference
// loop, whole-tensor vector kernels and a fixed-point tile converter) and the
// 8-bit to 8-bit requantizing form.
#include <algorithm>
#include <bit>
#include <cmath>
#include <type_traits>

#include "conversion_kernels.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/int/op_util.h"
#include "ops/int/quantize.h"

namespace trisk {

namespace {

constexpr char kLogFile[] = "quantize";
using namespace ops_int;

// Nearest integer, ties to even, clamped to [lo, hi]; a NaN gives lo.
int32_t round_clamp(float t, int32_t lo, int32_t hi) {
  if (t != t) return lo;
  const float r = std::nearbyint(t);
  if (r <= static_cast<float>(lo)) return lo;
  if (r >= static_cast<float>(hi)) return hi;
  return static_cast<int32_t>(r);
}

template <class T>
dims4 dims_of_typed(T const& t) {
  return {t.dim(0), t.dim(1), t.dim(2), t.dim(3)};
}

template <class TOut, class TIn>
void log_quantize(int line_a, int line_b, TOut const& out, TIn const& in) {
  if (GetLogPriorityLevel() > 10) {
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

// A1 and A2: element by element over the input's extents, each tensor indexed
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

// A3: the whole input through the flat vector kernels.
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

// A4: the fixed-point tile converter.
template <class TOut, class TIn>
GraphStatus quantize_f_to_x16_tile(TOut& out, TIn const& in) {
  constexpr bool is_signed = std::is_signed_v<typename TOut::element_type>;
  const quant16_tile_params p = make_quant16_tile_params(out.interface_scale(), out.interface_offset(), is_signed);
  return quant_to_16_by_tile(out, in, p);
}

}  // namespace

quant16_tile_params make_quant16_tile_params(float s, int32_t z, bool signed_out) {
  quant16_tile_params p;
  p.p0 = signed_out ? z + 32768 : z;
  const int32_t maxdist = signed_out ? std::max(z + 32768, 32767 - z) : std::max(p.p0, 65535 - p.p0);
  p.p1 = static_cast<float>(maxdist) * s;
  const uint32_t sb = std::bit_cast<uint32_t>(s);
  const float m = std::bit_cast<float>((sb & 0x807FFFFFu) | (126u << 23));
  const uint32_t scale_bits =
      (std::bit_cast<uint32_t>(p.p1) + std::bit_cast<uint32_t>(64.0f) - (sb & 0x7F800000u)) & 0x7F800000u;
  const float f = (1.0f / m) * std::bit_cast<float>(scale_bits);
  p.p2 = static_cast<int32_t>(std::nearbyint(f));
  p.p3 = signed_out ? 0x80008000u : 0u;
  return p;
}

uint16_t quant16_tile_element(uint32_t x, quant16_tile_params const& p) {
  const int32_t a_bits = static_cast<int32_t>(x & 0x7FFFFFFFu);
  const int32_t sgn = (x >> 31) != 0 ? -1 : 0;
  const int32_t p1_bits = static_cast<int32_t>(std::bit_cast<uint32_t>(p.p1));
  const int32_t mm = a_bits < p1_bits ? a_bits : p1_bits;
  const int32_t e = mm >> 23;
  const int32_t sig = (1 << 30) + ((mm & 0x7FFFFF) << 7);
  const int32_t e_p1 = p1_bits >> 23;
  int32_t shift = e == 0 ? 31 : e_p1 - e;
  if (shift > 31) shift = 31;
  const int32_t a = ((sig + sgn) ^ sgn) >> shift;
  int64_t prod = (int64_t{a} * p.p2 + (int64_t{1} << 30)) >> 31;
  prod = prod > INT32_MAX ? INT32_MAX : prod < INT32_MIN ? INT32_MIN : prod;
  int64_t q = (prod + int64_t{p.p0} * 64 + 32) >> 6;
  q = q < 0 ? 0 : q > 65535 ? 65535 : q;
  return static_cast<uint16_t>(q ^ (p.p3 & 0xFFFFu));
}

template <class TOut, class TIn>
GraphStatus quant_to_16_by_tile(TOut& out, TIn const& in, quant16_tile_params const& p) {
  const dims4 ei = dims_of(in);
  if (GetLogPriorityLevel() > 10) {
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

}  // namespace trisk

namespace {

using trisk::quantize_f_to_x16_tile;
using trisk::quantize_impl;
using trisk::quantize_sarn_impl;

}  // namespace

ZP_REGISTER_OPS(
    trisk::op<"q::Quantize_uint8", &quantize_impl<QuantUint8Tensor, PlainFloatTensor>>,
    trisk::op<"q::Quantize", &quantize_sarn_impl<QuantUint8Tensor, PlainFloatTensor>>,
    trisk::op<"q::Quantize", &quantize_sarn_impl<QuantUint8Tensor_TCM, PlainFloatTensor_TCM>>,
    trisk::op<"q::Quantize", &quantize_impl<QuantUint8Tensor, QuantUint8Tensor>>,
    // The VTCM form of the 8-bit requantization computes the same requantization.
    trisk::op<"q::Quantize", &quantize_impl<QuantUint8Tensor_TCM, QuantUint8Tensor_TCM>>,
    trisk::op<"q::Quantize", &quantize_sarn_impl<QuantUint16Tensor, PlainFloatTensor>>,
    trisk::op<"q::Quantize", &quantize_sarn_impl<QuantUint16Tensor_TCM, PlainFloatTensor_TCM>>,
    trisk::op_as<"q::Quantize", "Quantize_tile", &quantize_f_to_x16_tile<QuantUint16Tensor, PlainFloatTensor>>,
    trisk::op_as<"q::Quantize", "Quantize_tile",
                 &quantize_f_to_x16_tile<QuantUint16Tensor_TCM, PlainFloatTensor_TCM>>,
    trisk::op<"q::Quantize", &quantize_f_to_x16_tile<QUint16CroutonTensor, PlainFloatTensor>>,
    trisk::op<"q::Quantize", &quantize_f_to_x16_tile<QUint16CroutonTensor_TCM, PlainFloatTensor_TCM>>,
    trisk::op<"q::Quantize.crt", &quantize_f_to_x16_tile<QUint16CroutonTensor, PlainFloatTensor>>,
    trisk::op<"q::Quantize.crt", &quantize_f_to_x16_tile<QUint16CroutonTensor_TCM, PlainFloatTensor_TCM>>,
    trisk::op<"q::Quantize", &quantize_f_to_x16_tile<QuantInt16Tensor, PlainFloatTensor>>,
    trisk::op<"q::Quantize", &quantize_f_to_x16_tile<QuantInt16Tensor_TCM, PlainFloatTensor_TCM>>);
