#pragma once
// The Dequantize bodies and their workers; the exact float32 conversions of
// quantized codes, for the ops of other files that need the same numbers.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"
#include "float16.h"
#include "kernels/include/sarn_conventions.h"
#include "kernels/sse_forms.h"
#include "ops/common/op_util.h"

namespace trisk {

// What the exact workers receive, four words in this order.
struct DequantExactParams {
  int32_t zero_offset;    // z, or z + 128 for signed 8-bit inputs
  uint32_t mantissa;      // 16-bit inputs: 0x40000000 | m << 7 (Q30); 8-bit: 0x800000 | m
  int32_t exponent_base;  // E + 16 (16-bit inputs) or E + 8 (8-bit inputs)
  uint32_t xor_mask;      // 0, or 0x80 in every byte for signed 8-bit inputs
};
static_assert(sizeof(DequantExactParams) == 16);

// The parameters for a step s and offset z.
DequantExactParams dequant_exact_params_16(float s, int32_t z);
DequantExactParams dequant_exact_params_8(float s, int32_t z, bool signed_in);

// (q - z) x s rounded to nearest with ties away from zero, as float32 bits.
// The product of a 17-bit difference and the 24-bit step is exact in double;
// half a float unit added to its magnitude and the bits below a float's cut
// off round it, and the result converts to float exactly (or overflows to
// infinity). No subnormal results: |q - z| >= 1 and the step is normal.
inline uint32_t dequant_exact_16(uint16_t q, DequantExactParams const& p) {
  const int32_t x = static_cast<int32_t>((q ^ p.xor_mask) & 0xFFFFu);
  const int32_t z = static_cast<int32_t>(static_cast<uint32_t>(p.zero_offset) & 0xFFFFu);
  // The step from its words: mantissa bits 29..7 and the biased exponent.
  const uint64_t step_bits = uint64_t(uint32_t(p.exponent_base - 16 + 896)) << 52 |
                             uint64_t((p.mantissa >> 7) & 0x7FFFFFu) << 29;
  const double v = static_cast<double>(x - z) * std::bit_cast<double>(step_bits);
  const uint64_t r = (std::bit_cast<uint64_t>(v) + (uint64_t{1} << 28)) & ~((uint64_t{1} << 29) - 1);
  return std::bit_cast<uint32_t>(static_cast<float>(std::bit_cast<double>(r)));
}
uint32_t dequant_exact_8(uint8_t q, DequantExactParams const& p);

// Float32 bits to half precision, nearest even (the step of the 8-bit half paths).
uint16_t half_from_float_rne(uint32_t s);
// An exact double (a product of a 16-bit integer and a float) to half
// precision with one rounding, nearest even.
uint16_t half_from_exact_double(double v);

// dequant_exact_16 over a run, four codes a step: the same double products,
// the same rounding on their bits.
inline void dequant_exact_16_run(uint32_t* y, uint16_t const* x, uint64_t n, DequantExactParams const& p) {
  uint64_t i = 0;
  if (p.xor_mask == 0) {
    const uint64_t step_bits = uint64_t(uint32_t(p.exponent_base - 16 + 896)) << 52 |
                               uint64_t((p.mantissa >> 7) & 0x7FFFFFu) << 29;
    const __m128d s = _mm_set1_pd(std::bit_cast<double>(step_bits));
    const __m128i z = _mm_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(p.zero_offset) & 0xFFFFu));
    const __m128i half = _mm_set1_epi64x(int64_t{1} << 28);
    const __m128i keep = _mm_set1_epi64x(~((int64_t{1} << 29) - 1));
    auto round = [&](__m128d v) {
      return _mm_cvtpd_ps(_mm_castsi128_pd(_mm_and_si128(_mm_add_epi64(_mm_castpd_si128(v), half), keep)));
    };
    for (; i + 4 <= n; i += 4) {
      const __m128i q = _mm_loadl_epi64(reinterpret_cast<__m128i const*>(x + i));
      const __m128i d = _mm_sub_epi32(sarn::sse::cvtepu16_epi32(q), z);
      const __m128 lo = round(_mm_mul_pd(_mm_cvtepi32_pd(d), s));
      const __m128 hi = round(_mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(d, 0x0E)), s));
      _mm_storeu_ps(reinterpret_cast<float*>(y + i), _mm_movelh_ps(lo, hi));
    }
  }
  for (; i < n; ++i) y[i] = dequant_exact_16(x[i], p);
}

namespace dequantize_detail {

inline constexpr char kLogFile[] = "dequantize";
using namespace ops_int;

constexpr uint32_t exponent_field(float s) { return (std::bit_cast<uint32_t>(s) >> 23) & 0xFF; }
constexpr uint32_t mantissa_field(float s) { return std::bit_cast<uint32_t>(s) & 0x7FFFFF; }

// The exact paths rely on a positive normal step (its hidden bit) and on an
// offset of the element width; anything else takes the element-wise path.
inline bool exact_path_applies(float s, int32_t z, int32_t z_max) {
  const uint32_t e = exponent_field(s);
  return !std::signbit(s) && e != 0 && e != 255 && z >= 0 && z <= z_max;
}

// Reads every element of any input through its interface and writes it
// through the output's, after giving the output the input's extents.
inline GraphStatus dequantize_slow_path(Tensor& out, Tensor const& in) {
  out.set_dims(in);
  const dims4 ei = dims_of(in), eo = dims_of(out);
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
  return 0;
}

template <class TOut, class TIn, class F>
void convert_tiles(TOut& out, TIn const& in, unsigned cols, F f) {
  for_each_tile(clipped(dims_of(out), dims_of(in)), cols,
                [&](unsigned b, unsigned h0, unsigned w0, unsigned d0, unsigned rows, unsigned nc, unsigned nd) {
                  for_tile_elements(b, h0, w0, d0, rows, nc, nd, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
                    long idx[4] = {static_cast<long>(n), static_cast<long>(h), static_cast<long>(w),
                                   static_cast<long>(d)};
                    *out.element_ptr(4, idx) = f(*in.element_ptr(4, idx));
                  });
                });
}

inline void log_worker_dims(int which, Tensor const& in) {
  if (zeltodsp_log_level() <= 10) return;
  const dims4 e = dims_of(in);
  if (which == 584) {
    zeltodsp_log(11, "%s:584:dequant_from_16_by_tile execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, zd(e[0]),
                 zd(e[1]), zd(e[2]), zd(e[3]));
  } else if (which == 151) {
    zeltodsp_log(11, "%s:151:dequant_from_8_by_tile execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, zd(e[0]), zd(e[1]),
                 zd(e[2]), zd(e[3]));
  } else {
    zeltodsp_log(11, "%s:262:dequant_from_8_by_tile execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, zd(e[0]), zd(e[1]),
                 zd(e[2]), zd(e[3]));
  }
}

template <class TOut, class TIn>
GraphStatus dequant_from_16_by_tile(TOut& out, TIn const& in, DequantExactParams const& p) {
  log_worker_dims(584, in);
  out.set_dims(in);
  if constexpr (std::is_same_v<typename TIn::layout, Ldefs::Flat_16> &&
                std::is_same_v<typename TOut::layout, Ldefs::Flat_32>) {
    // Both dense and of one extent: element i to element i in one pass.
    const dims4 e = dims_of(in);
    const uint64_t n = count_of(e);
    if (dims_of(out) == e && n <= in.total_storage_elements() && n <= out.total_storage_elements()) {
      auto const* x = static_cast<uint16_t const*>(const_cast<TIn&>(in).raw_data());
      auto* y = static_cast<uint32_t*>(out.raw_data());
      dequant_exact_16_run(y, x, n, p);
      return 0;
    }
  }
  convert_tiles(out, in, 2, [&](uint16_t q) { return std::bit_cast<float>(dequant_exact_16(q, p)); });
  return 0;
}

template <class TOut, class TIn>
GraphStatus dequant_from_8_by_tile(TOut& out, TIn const& in, DequantExactParams const& p) {
  log_worker_dims(151, in);
  out.set_dims(in);
  convert_tiles(out, in, 8, [&](auto q) {
    return std::bit_cast<float>(dequant_exact_8(static_cast<uint8_t>(q), p));
  });
  return 0;
}

// (q - z) x s_h exactly: the biased byte and offset differ by at most 255,
// and the product with an 11-bit step is exact in single precision.
template <class TOut, class TIn>
GraphStatus dequant_from_8_by_tile_hf(TOut& out, TIn const& in, uint16_t step_h, int32_t z) {
  log_worker_dims(262, in);
  out.set_dims(in);
  constexpr bool is_signed = std::is_signed_v<typename TIn::element_type>;
  const float sh = static_cast<float>(Float16::from_bits(step_h));
  const int32_t zb = is_signed ? z + 128 : z;
  convert_tiles(out, in, 8, [&](auto q) {
    const int32_t x = is_signed ? static_cast<int32_t>(q) + 128 : static_cast<int32_t>(q);
    return static_cast<float>(x - zb) * sh;
  });
  return 0;
}

template <class TOut, class TIn>
GraphStatus dequantize_f_from_x16_tile(TOut& out, TIn const& in) {
  const float s = in.interface_scale();
  const int32_t z = in.interface_offset();
  if (!exact_path_applies(s, z, 65535)) return dequantize_slow_path(out, in);
  return dequant_from_16_by_tile(out, in, dequant_exact_params_16(s, z));
}

template <class TOut, class TIn>
GraphStatus dequantize_f_from_x8_tile(TOut& out, TIn const& in) {
  constexpr bool is_signed = std::is_signed_v<typename TIn::element_type>;
  const float s = in.interface_scale();
  const int32_t z = in.interface_offset();
  if (exponent_field(s) > 246) {
    if (zeltodsp_log_level() > 0)
      zeltodsp_log(1, "%s:61:WARNING:warning, very large scale on dequantize, will use slow path\n", kLogFile);
    return dequantize_slow_path(out, in);
  }
  const int32_t zb = is_signed ? z + 128 : z;
  if (!exact_path_applies(s, zb, 255)) return dequantize_slow_path(out, in);
  const DequantExactParams p = dequant_exact_params_8(s, z, is_signed);
  if constexpr (!is_signed && std::is_same_v<typename TIn::layout, Ldefs::Flat_8>) {
    // One pass over the input's elements, stored densely in both tensors.
    const uint64_t n = count_of(dims_of(in));
    if (n > out.total_storage_elements()) {
      ZP_OPINT_SMALL_STORAGE(out.total_storage_elements(), n);
      return -1;
    }
    auto const* x = static_cast<uint8_t const*>(const_cast<TIn&>(in).raw_data());
    auto* y = static_cast<float*>(out.raw_data());
    for (uint64_t i = 0; i < n; ++i) y[i] = std::bit_cast<float>(dequant_exact_8(x[i], p));
    return 0;
  } else {
    if (!(s < 0.99999994f)) return dequant_from_8_by_tile(out, in, p);
    return dequant_from_8_by_tile_hf(out, in, half_from_float_rne(std::bit_cast<uint32_t>(s)), z);
  }
}

// Any input, element by element, to the flat float output at its own extents.
template <class TIn>
GraphStatus dequantize_impl(PlainFloatTensor& out, TIn const& in) {
  const dims4 ei = dims_of(in), eo = dims_of(out);
  if (ei[0] == 0) return 0;
  if (!covers(eo, ei)) {
    ZP_OPINT_SMALL_OUTPUT(eo, ei);
    return -1;
  }
  for_each_element(ei, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    InterfaceRef ri;
    void const* pi = element_at(in, b, h, w, d, &ri);
    long idx[4] = {static_cast<long>(b), static_cast<long>(h), static_cast<long>(w), static_cast<long>(d)};
    *out.element_ptr(4, idx) = ri.read_float(pi);
  });
  return 0;
}

// The flat bodies convert the input's whole stored extent into the output's
// storage, element i to element i.
template <class TOut, class TIn, class F>
GraphStatus convert_flat_storage(TOut& out, TIn const& in, F f) {
  const unsigned n = in.total_storage_elements();
  if (n > out.total_storage_elements()) {
    ZP_OPINT_SMALL_STORAGE(out.total_storage_elements(), n);
    return -1;
  }
  auto const* x = static_cast<typename TIn::element_type const*>(const_cast<TIn&>(in).raw_data());
  auto* y = static_cast<typename TOut::element_type*>(out.raw_data());
  for (unsigned i = 0; i < n; ++i) y[i] = f(x[i]);
  return 0;
}

// The 16-bit code's exact product with s, rounded once to half precision.
struct u16_to_half {
  int32_t z;
  double s;
  Float16 operator()(uint16_t q) const {
    return Float16::from_bits(half_from_exact_double(static_cast<double>(int32_t{q} - z) * s));
  }
};

template <class TOut, class TIn>
GraphStatus dequant_uint16_fp16_op(TOut& out, TIn const& in) {
  const u16_to_half f{in.interface_offset(), static_cast<double>(in.interface_scale())};
  if constexpr (std::is_same_v<typename TIn::layout, Ldefs::Flat_16>) {
    return convert_flat_storage(out, in, f);
  } else {
    // Block i of the input to block i of the output: both of one block structure.
    const unsigned n = in.blocktab_len();
    if (out.blocktab_len() < n) {
      OPLOG_ERROR("output has %u blocks, the input %u", out.blocktab_len(), n);
      return -1;
    }
    for (unsigned i = 0; i < n; ++i) {
      auto const* x = static_cast<uint16_t const*>(*in.blocktab_at(i));
      auto* y = static_cast<Float16*>(*out.blocktab_at(i));
      for (unsigned j = 0; j < sarn::kBlockBytes / 2; ++j) y[j] = f(x[j]);
    }
    return 0;
  }
}

template <class TOut, class TIn>
GraphStatus dequant_uint16_fp16_op_fallback(TOut& out, TIn const& in) {
  const u16_to_half f{in.interface_offset(), static_cast<double>(in.interface_scale())};
  convert_tiles(out, in, 4, f);
  return 0;
}

struct u8_to_half {
  int32_t z;     // the low 16 bits of the offset
  double s_h;    // the step in half precision
  Float16 operator()(uint8_t q) const {
    const double d = static_cast<float>(Float16(static_cast<float>(int32_t{q} - z)));
    return Float16::from_bits(half_from_exact_double(d * s_h));
  }
};

template <class TIn>
u8_to_half make_u8_to_half(TIn const& in) {
  const uint16_t sh = half_from_float_rne(std::bit_cast<uint32_t>(in.interface_scale()));
  return {static_cast<int16_t>(in.interface_offset()), static_cast<float>(Float16::from_bits(sh))};
}

template <class TOut, class TIn>
GraphStatus dequantize_u8_to_hf_flat(TOut& out, TIn const& in) {
  return convert_flat_storage(out, in, make_u8_to_half(in));
}

// Each 8-bit block (b, row block, column block, chunk) becomes the 16-bit
// blocks of its columns 0-3 and 4-7; both tensors start at their block origin.
template <class TOut, class TIn>
GraphStatus dequantize_u8_to_hf_crouton(TOut& out, TIn const& in) {
  const u8_to_half f = make_u8_to_half(in);
  const dims4 e = dims_of(in);
  auto const& si = *in.shape_ptr();
  auto const& so = *out.shape_ptr();
  const unsigned rbs = (e[1] + 7) / 8, cbs = (e[2] + 7) / 8, chs = (e[3] + 31) / 32;
  const unsigned out_cols = (e[2] + 3) / 4;  // 16-bit column blocks written
  if (so.max_dims[0] < e[0] || so.max_dims[1] / 8 < rbs || so.max_dims[2] / 4 < out_cols ||
      so.max_dims[3] / 32 < chs) {
    const dims4 eo = {so.max_dims[0], so.max_dims[1], so.max_dims[2], so.max_dims[3]};
    ZP_OPINT_SMALL_OUTPUT(eo, e);
    return -1;
  }
  auto in_block = [&](unsigned b, unsigned rb, unsigned cb, unsigned ch) {
    return static_cast<uint8_t const*>(
        *in.blocktab_at(((b * (si.max_dims[1] / 8) + rb) * (si.max_dims[2] / 8) + cb) * (si.max_dims[3] / 32) + ch));
  };
  auto out_block = [&](unsigned b, unsigned rb, unsigned cb, unsigned ch) {
    return static_cast<uint8_t*>(
        *out.blocktab_at(((b * (so.max_dims[1] / 8) + rb) * (so.max_dims[2] / 4) + cb) * (so.max_dims[3] / 32) + ch));
  };
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned rb = 0; rb < rbs; ++rb)
      for (unsigned cb = 0; cb < cbs; ++cb)
        for (unsigned ch = 0; ch < chs; ++ch) {
          uint8_t const* x = in_block(b, rb, cb, ch);
          for (unsigned half = 0; half < 2 && 2 * cb + half < out_cols; ++half) {
            uint8_t* y = out_block(b, rb, 2 * cb + half, ch);
            for (unsigned r = 0; r < 8; ++r)
              for (unsigned c = 0; c < 4; ++c)
                for (unsigned k = 0; k < 32; ++k) {
                  const uint16_t v = f(x[sarn::crouton_byte_offset(1, r, 4 * half + c, k)]).bits();
                  std::memcpy(y + sarn::crouton_byte_offset(2, r, c, k), &v, 2);
                }
          }
        }
  return 0;
}

template <class TOut, class TIn>
GraphStatus dequant_uint16_fp32_flat_op(TOut& out, TIn const& in) {
  const int32_t z = in.interface_offset();
  const double s = in.interface_scale();
  return convert_flat_storage(out, in, [&](uint16_t q) { return static_cast<float>(static_cast<double>(q - z) * s); });
}

}  // namespace dequantize_detail

using dequantize_detail::dequant_uint16_fp16_op;
using dequantize_detail::dequant_uint16_fp16_op_fallback;
using dequantize_detail::dequant_uint16_fp32_flat_op;
using dequantize_detail::dequantize_f_from_x16_tile;
using dequantize_detail::dequantize_f_from_x8_tile;
using dequantize_detail::dequantize_impl;
using dequantize_detail::dequantize_slow_path;
using dequantize_detail::dequantize_u8_to_hf_crouton;
using dequantize_detail::dequantize_u8_to_hf_flat;

}  // namespace trisk
