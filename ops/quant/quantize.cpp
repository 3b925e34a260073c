// Quantize ops: real-valued tensors to 8-bit and 16-bit codes (a reference
// loop, whole-tensor vector kernels and a fixed-point tile converter) and the
// 8-bit to 8-bit requantizing form.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "conversion_kernels.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "ops/quant/quantize.h"
#include "ops/quant/quantize_fp16.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/tile16_walk.h"

namespace trisk {

// Derives the constants quant16_tile_element needs to divide by s without a float division per
// element. p1 is the clamp magnitude, p2 an integer reciprocal of s scaled to suit p1's exponent,
// p0 the zero point counted from the bottom code, and p3 a sign-bit flip. p1 and p2 belong
// together: the element shifts by its exponent distance from p1, and p2 makes up for that shift,
// so changing one alone changes every result.
quant16_tile_params make_quant16_tile_params(float s, int32_t z, bool signed_out) {
  quant16_tile_params p;
  // Signed output is computed in unsigned codes and converted at the end, so z = -100 becomes
  // 32668.
  p.p0 = signed_out ? z + 32768 : z;
  // The distance from the zero point to the farther end of the code range, so that clamping at p1
  // cuts off no value that still has a code. Signed z = -100 gives max(32668, 32867) = 32867.
  const int32_t maxdist = signed_out ? std::max(z + 32768, 32767 - z) : std::max(p.p0, 65535 - p.p0);
  p.p1 = static_cast<float>(maxdist) * s;
  const uint32_t sb = std::bit_cast<uint32_t>(s);
  // The mantissa of s with its exponent replaced, which puts a positive s in [0.5, 1) and its
  // reciprocal in (1, 2].
  const float m = std::bit_cast<float>((sb & 0x807FFFFFu) | (126u << 23));
  // Exponent arithmetic on raw float bits: the mask drops p1's mantissa and leaves 2^(6 + exponent
  // of p1 - exponent of s). The 64 supplies six fraction bits for the final rounding. With s =
  // 0.5, z = 0, unsigned, p1 is 32767.5, the fields give 141 + 133 - 126 = 148, or 2^21, and p2
  // becomes 2 * 2^21 = 4194304.
  const uint32_t scale_bits =
      (std::bit_cast<uint32_t>(p.p1) + std::bit_cast<uint32_t>(64.0f) - (sb & 0x7F800000u)) & 0x7F800000u;
  const float f = (1.0f / m) * std::bit_cast<float>(scale_bits);
  p.p2 = static_cast<int32_t>(std::nearbyint(f));
  // The same flip in both 16-bit halves of the word; the element function uses only the low half.
  p.p3 = signed_out ? 0x80008000u : 0u;
  return p;
}

// Quantizes one single-precision bit pattern in integer arithmetic: clamp the magnitude, align it
// to p1's exponent, multiply by p2 to get 64 x / s, then add the zero point and round. With s =
// 0.5, z = 0 and x = 1.0, the shift is 14, a is 65536, prod is 128 and q is (128 + 32) >> 6 = 2.
uint16_t quant16_tile_element(uint32_t x, quant16_tile_params const& p) {
  const int32_t a_bits = static_cast<int32_t>(x & 0x7FFFFFFFu);
  const int32_t sgn = (x >> 31) != 0 ? -1 : 0;
  const int32_t p1_bits = static_cast<int32_t>(std::bit_cast<uint32_t>(p.p1));
  // Non-negative floats order like their bit patterns, so an integer minimum is enough. Infinity
  // and NaN have larger patterns than a finite p1 and saturate to it, keeping their sign.
  const int32_t mm = a_bits < p1_bits ? a_bits : p1_bits;
  const int32_t e = mm >> 23;
  // The mantissa with its implicit one at bit 30, so the value stays below 2^31 and can be negated
  // in 32 bits.
  const int32_t sig = (1 << 30) + ((mm & 0x7FFFFF) << 7);
  const int32_t e_p1 = p1_bits >> 23;
  // Zero and subnormals have no implicit one, so the full shift reduces them to 0 or -1, and the
  // rounded product is then 0. The clamp to p1 keeps the other shifts from being negative.
  int32_t shift = e == 0 ? 31 : e_p1 - e;
  // A shift of 32 or more on a 32-bit integer is undefined, so tiny inputs stop at 31.
  if (shift > 31) shift = 31;
  // Adding sgn and then XORing with it negates sig when sgn is -1 and leaves it alone when sgn is
  // 0.
  const int32_t a = ((sig + sgn) ^ sgn) >> shift;
  int64_t prod = (int64_t{a} * p.p2 + (int64_t{1} << 30)) >> 31;
  prod = prod > INT32_MAX ? INT32_MAX : prod < INT32_MIN ? INT32_MIN : prod;
  // The zero point joins before rounding, so ties go towards the higher code: with s = 0.5 and z =
  // 10, x = 0.25 gives 704 >> 6 = 11 and x = -0.25 gives 640 >> 6 = 10.
  int64_t q = (prod + int64_t{p.p0} * 64 + 32) >> 6;
  // p1 bounds both signs by the farther distance, so the nearer end of the range can still be
  // overshot and is cut here.
  q = q < 0 ? 0 : q > 65535 ? 65535 : q;
  // For signed output, XOR with 0x8000 turns the offset code into two's complement: 32768 becomes
  // 0.
  return static_cast<uint16_t>(q ^ (p.p3 & 0xFFFFu));
}

}  // namespace trisk

namespace {

using trisk::quantize_f_to_x16_tile;
using trisk::quantize_impl;
using trisk::quantize_sarn_impl;

}  // namespace

// Flat unsigned 16-bit output from flat float is registered with two kernels under q::Quantize;
// the tile one carries the second name Quantize_tile.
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

// Half-precision inputs. The 16-bit forms take x r + (z + 0.5) with one
// rounding and truncate; the 8-bit forms widen each half exactly and round as
// the 8-bit float kernel does.
namespace trisk::quantize_fp16 {

// c already holds the zero point plus one half, so truncation rounds to nearest with ties upwards:
// x = 0.25, r = 2, z = 10 gives 0.5 + 10.5 = 11.
uint16_t to_u16(float x, float r, float c) {
  const float v = std::fmaf(x, r, c);
  // Written as a negated comparison because NaN fails every ordering test; converting NaN or an
  // out-of-range float to an integer would be undefined.
  if (!(v > 0.0f)) return 0;  // negative, and NaN
  return v >= 65535.0f ? 65535 : static_cast<uint16_t>(v);
}

// Takes the plain integer zero point, unlike to_u16, whose constant has the half folded in.
uint8_t to_u8(float x, float r, int32_t z) { return sarn::quantize_u8_element(x, r, z); }

}  // namespace trisk::quantize_fp16

namespace {

constexpr char kFp16LogFile[] = "quantize";
// Both block tables have storage for every block the walk visits.
template <class TOut, class TIn>
bool blocks_present(TOut const& out, TIn const& in, unsigned n_in, unsigned n_out) {
  constexpr char const* kLogFile = kFp16LogFile;
  // The lengths are checked first so that the scans below stay inside both tables.
  if (in.blocktab_len() < n_in || out.blocktab_len() < n_out) {
    ZP_OPINT_SMALL_STORAGE(out.blocktab_len(), n_out);
    return false;
  }
  void** ti = in.blocktab_ptr();
  void** to = out.blocktab_ptr();
  // The block kernels dereference entries without a test of their own, so a single null entry
  // refuses the whole op before anything is written.
  for (unsigned i = 0; i < n_in; ++i)
    if (ti[i] == nullptr) return false;
  for (unsigned i = 0; i < n_out; ++i)
    if (to[i] == nullptr) return false;
  return true;
}

// Counts elements rather than bytes, so one check serves both 8-bit and 16-bit outputs.
template <class TOut, class TIn>
bool flat_holds(TOut const& out, TIn const& in, uint32_t n) {
  constexpr char const* kLogFile = kFp16LogFile;
  if (out.total_storage_elements() < n || in.total_storage_elements() < n) {
    ZP_OPINT_SMALL_STORAGE(out.total_storage_elements(), n);
    return false;
  }
  return true;
}

// Compares logical dims, since the coordinate walks that rely on it run over the input's dims.
template <class TOut, class TIn>
bool dims_fit(TOut const& out, TIn const& in) {
  constexpr char const* kLogFile = kFp16LogFile;
  const trisk::ops_int::dims4 e = trisk::ops_int::dims_of(in), o = trisk::ops_int::dims_of(out);
  if (!trisk::ops_int::covers(o, e)) {
    ZP_OPINT_SMALL_OUTPUT(o, e);
    return false;
  }
  return true;
}

// i counts halves, not bytes. The copy avoids an aliased or misaligned read, and widening to
// single is exact for every finite half.
float half_at(void const* p, unsigned i) {
  uint16_t b;
  std::memcpy(&b, static_cast<uint8_t const*>(p) + 2 * i, 2);
  return static_cast<float>(Float16::from_bits(b));
}

}  // namespace

// Declared early because the block converters hand over to these coordinate-based forms when
// block-to-block conversion does not apply.
template <class TOut, class TIn>
GraphStatus quant_uint16_fp16_op_fallback(TOut& out, TIn const& in);
template <class TOut, class TIn>
GraphStatus quant_uint8_fp16_op_fallback(TOut& out, TIn const& in);

namespace {

// Block j of the input lands in block j of the output: only sound when both
// tensors share one block geometry (padded extents and leading pads).
template <class TOut, class TIn>
bool hf_same_block_geometry(TOut const& out, TIn const& in) {
  auto const* so = out.shape_ptr();
  auto const* si = in.shape_ptr();
  for (unsigned i = 0; i < 4; ++i)
    if (so->max_dims[i] != si->max_dims[i] || so->pad[i] != si->pad[i]) return false;
  return true;
}

}  // namespace

// Converts block j to block j with no coordinate arithmetic, which works because input and output
// elements are both 16 bits wide and so share one order inside a block.
template <class TOut, class TIn>
GraphStatus quantize_hf_to_u16_crouton(TOut& out, TIn const& in) {
  // Pads or padded extents that differ would shift every element: the tiles
  // place each one by its own coordinates.
  if (!hf_same_block_geometry(out, in)) return quant_uint16_fp16_op_fallback(out, in);
  const unsigned nb = in.blocktab_len();
  if (!blocks_present(out, in, nb, nb)) return -1;
  const float r = out.interface_scale_recip(), c = trisk::quantize_fp16::u16_constant(out.interface_offset());
  void** ti = in.blocktab_ptr();
  void** to = out.blocktab_ptr();
  for (unsigned j = 0; j < nb; ++j) {
    auto* dst = static_cast<uint16_t*>(to[j]);
    // 1024 is 8 rows by 4 columns by 32 channels, the whole block, so padding positions are
    // converted as well.
    for (unsigned i = 0; i < 1024; ++i) dst[i] = trisk::quantize_fp16::to_u16(half_at(ti[j], i), r, c);
  }
  return 0;
}

// Converts in storage order; n comes from the input, and output elements beyond it are left
// untouched.
template <class TOut, class TIn>
GraphStatus quantize_hf_to_u16_flat(TOut& out, TIn const& in) {
  const uint32_t n = in.total_storage_elements();
  if (!flat_holds(out, in, n)) return -1;
  const float r = out.interface_scale_recip(), c = trisk::quantize_fp16::u16_constant(out.interface_offset());
  void const* src = in.storage_word();
  auto* dst = static_cast<uint16_t*>(out.raw_data());
  for (uint32_t i = 0; i < n; ++i) dst[i] = trisk::quantize_fp16::to_u16(half_at(src, i), r, c);
  return 0;
}

// Places elements by coordinate, so pads and padded extents may differ between the tensors. It
// runs under its own registration and as the fallback of quantize_hf_to_u16_crouton.
template <class TOut, class TIn>
GraphStatus quant_uint16_fp16_op_fallback(TOut& out, TIn const& in) {
  if (!dims_fit(out, in)) return -1;
  const trisk::ops_int::dims4 e = trisk::ops_int::dims_of(in);
  const float r = out.interface_scale_recip(), c = trisk::quantize_fp16::u16_constant(out.interface_offset());
  trisk::ops_int::one_input_tiles<uint16_t>(out, in, e, trisk::ops_int::TileRows::eight,
                                            [&](uint16_t* dst, uint16_t const* src, unsigned n) {
                                              for (unsigned i = 0; i < n; ++i)
                                                dst[i] = trisk::quantize_fp16::to_u16(half_at(src, i), r, c);
                                            });
  return 0;
}

// An 8-bit block is 8 columns wide and a half-precision block 4, so two neighbouring input blocks
// fill one output block. Dims, block tables and origins are checked in that order before any
// write.
template <class TOut, class TIn>
GraphStatus quantize_hf_to_u8_crouton(TOut& out, TIn const& in) {
  using trisk::ops_int::CroutonGrid;
  if (!dims_fit(out, in)) return -1;
  if (!blocks_present(out, in, in.blocktab_len(), out.blocktab_len())) return -1;
  const CroutonGrid<TIn> gi(in);
  const CroutonGrid<TOut> go(out);
  // The block walk takes element (0, 0, 0, 0) at the origin of its block in
  // both tensors; pads off the block grid go to the tiles.
  if (!gi.starts_at_block_origin() || !go.starts_at_block_origin()) return quant_uint8_fp16_op_fallback(out, in);
  const trisk::ops_int::dims4 e = trisk::ops_int::dims_of(in);
  const float r = out.interface_scale_recip();
  const int32_t z = out.interface_offset();
  // The steps follow the input's extents, rounded up to whole blocks. A width of 10 visits ic = 0,
  // 1, 2: the first two fill output block column 0, the third the left half of column 1, whose
  // right half is not written.
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h0 = 0; h0 < e[1]; h0 += 8)
      for (unsigned ic = 0; 4 * ic < e[2]; ++ic)
        for (unsigned d0 = 0; d0 < e[3]; d0 += 32) {
          // Input block column ic fills half ic & 1 of the output block.
          void const* src = *gi.entry(b, h0, 4 * ic, d0);
          auto* dst = static_cast<uint8_t*>(*go.entry(b, h0, 4 * ic, d0));
          const unsigned half = ic & 1;
          for (unsigned row = 0; row < 8; ++row)
            for (unsigned col = 0; col < 4; ++col)
              for (unsigned k = 0; k < 32; ++k) {
                // The offset helper returns bytes for 2-byte elements, while half_at wants an
                // index in halves, hence the division.
                const float x = half_at(src, sarn::crouton_byte_offset(2, row, col, k) / 2);
                // Input column 14 is ic = 3, col = 2; it lands at 4 * 1 + 2 = 6 in the output
                // block that starts at column 8.
                dst[sarn::crouton_byte_offset(1, row, 4 * half + col, k)] = trisk::quantize_fp16::to_u8(x, r, z);
              }
        }
  return 0;
}

template <class TOut, class TIn>
GraphStatus quantize_hf_to_u8_flat(TOut& out, TIn const& in) {
  const uint32_t n = in.total_storage_elements();
  if (!flat_holds(out, in, n)) return -1;
  const float r = out.interface_scale_recip();
  const int32_t z = out.interface_offset();
  void const* src = in.storage_word();
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  for (uint32_t i = 0; i < n; ++i) dst[i] = trisk::quantize_fp16::to_u8(half_at(src, i), r, z);
  return 0;
}

// Does the same two-to-one column merge as quantize_hf_to_u8_crouton, but on tiles supplied by the
// walker, so neither tensor has to start at a block origin.
template <class TOut, class TIn>
GraphStatus quant_uint8_fp16_op_fallback(TOut& out, TIn const& in) {
  if (!dims_fit(out, in)) return -1;
  const trisk::ops_int::dims4 e = trisk::ops_int::dims_of(in);
  const float r = out.interface_scale_recip();
  const int32_t z = out.interface_offset();
  // An 8-bit tile's columns 0-3 and 4-7 from two half-precision tiles;
  // columns past the input's width read nothing.
  trisk::ops_int::one_input_tiles<uint8_t, uint16_t>(
      out, in, e, trisk::ops_int::TileRows::eight,
      [&](uint8_t* dst, std::array<uint16_t const*, 2> const& src, unsigned) {
        // A null second source ends the loop, leaving columns 4-7 of the tile unwritten by this
        // callback.
        for (unsigned half = 0; half < 2 && src[half] != nullptr; ++half)
          for (unsigned row = 0; row < 8; ++row)
            for (unsigned col = 0; col < 4; ++col)
              for (unsigned k = 0; k < 32; ++k) {
                const float x = half_at(src[half], sarn::crouton_byte_offset(2, row, col, k) / 2);
                dst[sarn::crouton_byte_offset(1, row, 4 * half + col, k)] = trisk::quantize_fp16::to_u8(x, r, z);
              }
      });
  return 0;
}

// The coordinate-based forms are also registered in their own right, under the second name
// Quantize_fallback.
ZP_REGISTER_OPS(
    trisk::op<"q::Quantize", &quantize_hf_to_u16_crouton<QUint16CroutonTensor, F16CroutonTensor>>,
    trisk::op<"q::Quantize", &quantize_hf_to_u16_crouton<QUint16CroutonTensor_TCM, F16CroutonTensor_TCM>>,
    trisk::op<"q::Quantize", &quantize_hf_to_u16_flat<QuantUint16Tensor, PlainFloat16Tensor>>,
    trisk::op<"q::Quantize", &quantize_hf_to_u16_flat<QuantUint16Tensor_TCM, PlainFloat16Tensor_TCM>>,
    trisk::op_as<"q::Quantize", "Quantize_fallback",
                 &quant_uint16_fp16_op_fallback<QUint16CroutonTensor, F16CroutonTensor>>,
    trisk::op_as<"q::Quantize", "Quantize_fallback",
                 &quant_uint16_fp16_op_fallback<QUint16CroutonTensor_TCM, F16CroutonTensor_TCM>>,
    trisk::op<"q::Quantize", &quantize_hf_to_u8_crouton<QUint8CroutonTensor, F16CroutonTensor>>,
    trisk::op<"q::Quantize", &quantize_hf_to_u8_crouton<QUint8CroutonTensor_TCM, F16CroutonTensor_TCM>>,
    trisk::op<"q::Quantize", &quantize_hf_to_u8_flat<QuantUint8Tensor, PlainFloat16Tensor>>,
    trisk::op<"q::Quantize", &quantize_hf_to_u8_flat<QuantUint8Tensor_TCM, PlainFloat16Tensor_TCM>>,
    trisk::op_as<"q::Quantize", "Quantize_fallback",
                 &quant_uint8_fp16_op_fallback<QUint8CroutonTensor, F16CroutonTensor>>,
    trisk::op_as<"q::Quantize", "Quantize_fallback",
                 &quant_uint8_fp16_op_fallback<QUint8CroutonTensor_TCM, F16CroutonTensor_TCM>>);

// Explicit instantiations let other translation units link against these forms; the _TCM variants
// are instantiated only through the registration above.
template GraphStatus quantize_hf_to_u16_crouton(QUint16CroutonTensor&, F16CroutonTensor const&);
template GraphStatus quantize_hf_to_u16_flat(QuantUint16Tensor&, PlainFloat16Tensor const&);
template GraphStatus quant_uint16_fp16_op_fallback(QUint16CroutonTensor&, F16CroutonTensor const&);
template GraphStatus quantize_hf_to_u8_crouton(QUint8CroutonTensor&, F16CroutonTensor const&);
template GraphStatus quantize_hf_to_u8_flat(QuantUint8Tensor&, PlainFloat16Tensor const&);
template GraphStatus quant_uint8_fp16_op_fallback(QUint8CroutonTensor&, F16CroutonTensor const&);
