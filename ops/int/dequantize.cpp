// Dequantize: quantized codes to float32 or float16 real values, (q - z) x s.
// The float32 bodies assemble correctly rounded products with integer
// arithmetic; the half-precision bodies round the exact product once.
#include "ops/int/dequantize.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "float16.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/int/op_util.h"

namespace trisk {

namespace {

// Converts quantized 8- and 16-bit codes to float32 or half precision, with a separate body for
// each kind of tensor pair. The float32 tile ops read the input's step and offset, test whether
// integer arithmetic can handle them, and then either pack them into DequantExactParams for a
// per-element worker or go element by element through the tensor interfaces. The half-precision
// ops form a product that is exact in double and leave its single rounding to
// half_from_exact_double. Where an op checks the output's size, it does so before writing elements
// and returns -1 on a shortfall. No state survives a call.
constexpr char kLogFile[] = "dequantize";
using namespace ops_int;

constexpr uint32_t exponent_field(float s) { return (std::bit_cast<uint32_t>(s) >> 23) & 0xFF; }
constexpr uint32_t mantissa_field(float s) { return std::bit_cast<uint32_t>(s) & 0x7FFFFF; }

// The exact paths rely on a positive normal step (its hidden bit) and on an
// offset of the element width; anything else takes the element-wise path.
bool exact_path_applies(float s, int32_t z, int32_t z_max) {
  const uint32_t e = exponent_field(s);
  // A field of 0 means zero or a subnormal, which has no hidden bit, and 255 means infinity or
  // NaN; the workers would assemble a wrong number from either. The offset bound matters because
  // the workers mask the offset to the element width: 300 would become 44 in the 8-bit one.
  return !std::signbit(s) && e != 0 && e != 255 && z >= 0 && z <= z_max;
}

// Reads every element of any input through its interface and writes it
// through the output's, after giving the output the input's extents.
GraphStatus dequantize_slow_path(Tensor& out, Tensor const& in) {
  out.set_dims(in);
  const dims4 ei = dims_of(in), eo = dims_of(out);
  // The extents are read back after set_dims, so this compares what the output really took on with
  // what the loop is about to write.
  if (!covers(eo, ei)) {
    ZP_OPINT_SMALL_OUTPUT(eo, ei);
    return -1;
  }
  for_each_element(ei, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    InterfaceRef ri, ro;
    void const* pi = element_at(in, b, h, w, d, &ri);
    void* po = element_at(out, b, h, w, d, &ro);
    // Both conversions belong to the interfaces, so this path works for steps and offsets the
    // integer workers cannot take, at the cost of two interface lookups per element.
    ro.write_float(po, ri.read_float(pi));
  });
  return 0;
}

// Applies f to one element at a time, addressing both tensors by the same logical index, so their
// layouts may differ. The value f returns is converted to the output's element type by the
// assignment.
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

void log_worker_dims(int which, Tensor const& in) {
  // The messages go out at level 11, so at 10 or below the extents are not even read.
  if (GetLogPriorityLevel() <= 10) return;
  const dims4 e = dims_of(in);
  // The number selects one of three fixed messages; 262, like any value other than 584 and 151,
  // ends in the last branch.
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
  // The worker returns float32 bits, not a number; a plain conversion instead of bit_cast would
  // turn 0x3F800000 into about 1.07e9 instead of 1.0.
  convert_tiles(out, in, 2, [&](uint16_t q) { return std::bit_cast<float>(dequant_exact_16(q, p)); });
  return 0;
}

template <class TOut, class TIn>
GraphStatus dequant_from_8_by_tile(TOut& out, TIn const& in, DequantExactParams const& p) {
  log_worker_dims(151, in);
  out.set_dims(in);
  convert_tiles(out, in, 8, [&](auto q) {
    // The cast to uint8_t keeps the bit pattern of a signed code, which the worker then biases
    // with xor_mask.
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
  // Code and offset are both shifted by 128 for signed inputs, so the shift cancels in the
  // difference: q = -3 and z = -5 give 125 - 123 = 2.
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
  // There is no upper limit on the step here, unlike in the 8-bit op, because dequant_exact_16
  // turns an overflowing exponent into infinity itself.
  if (!exact_path_applies(s, z, 65535)) return dequantize_slow_path(out, in);
  return dequant_from_16_by_tile(out, in, dequant_exact_params_16(s, z));
}

template <class TOut, class TIn>
GraphStatus dequantize_f_from_x8_tile(TOut& out, TIn const& in) {
  constexpr bool is_signed = std::is_signed_v<typename TIn::element_type>;
  const float s = in.interface_scale();
  const int32_t z = in.interface_offset();
  // dequant_exact_8 has no overflow branch. Its largest result exponent is the step's field plus
  // 8, so 246 gives 254, the last finite one, while 247 could reach 255 and read as infinity or
  // NaN. Infinite and NaN steps are caught here too.
  if (exponent_field(s) > 246) {
    if (GetLogPriorityLevel() > 0)
      zeltodsp_log(1, "%s:61:WARNING:warning, very large scale on dequantize, will use slow path\n", kLogFile);
    return dequantize_slow_path(out, in);
  }
  const int32_t zb = is_signed ? z + 128 : z;
  // The test uses the biased offset, so a signed input may have z from -128 to 127.
  if (!exact_path_applies(s, zb, 255)) return dequantize_slow_path(out, in);
  const DequantExactParams p = dequant_exact_params_8(s, z, is_signed);
  // Flat unsigned inputs use the exact worker for any step that got this far; the other layouts
  // and signed codes choose by step size below.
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
    // The constant is the largest float below 1. Steps from there up keep their full 24-bit
    // mantissa; smaller ones are first rounded to half precision, and the results carry that
    // rounding. A step of 0.1 becomes 0.0999755859375, so a code 100 above the offset gives
    // 9.99755859375.
    if (!(s < 0.99999994f)) return dequant_from_8_by_tile(out, in, p);
    return dequant_from_8_by_tile_hf(out, in, half_from_float_rne(std::bit_cast<uint32_t>(s)), z);
  }
}

// Any input, element by element, to the flat float output at its own extents.
template <class TIn>
GraphStatus dequantize_impl(PlainFloatTensor& out, TIn const& in) {
  const dims4 ei = dims_of(in), eo = dims_of(out);
  // An empty batch succeeds before the size check, whatever the output's extents, and writes
  // nothing.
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
  // This counts stored elements, padding included, so the two tensors must lay out their storage
  // alike for element i to mean the same position in both.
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
    // With a 16-bit offset the difference needs at most 16 bits plus sign and the step 24, so the
    // product fits a double's 53 bits and the only rounding is the one to half.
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
    // Only the number of blocks is compared. Blocks the output has beyond the input's count are
    // left untouched.
    if (out.blocktab_len() < n) {
      OPLOG_ERROR("output has %u blocks, the input %u", out.blocktab_len(), n);
      return -1;
    }
    for (unsigned i = 0; i < n; ++i) {
      auto const* x = static_cast<uint16_t const*>(*in.blocktab_at(i));
      auto* y = static_cast<Float16*>(*out.blocktab_at(i));
      // Whole blocks are converted, padding included, which avoids any index arithmetic but relies
      // on both layouts ordering the elements inside a block identically.
      for (unsigned j = 0; j < sarn::kBlockBytes / 2; ++j) y[j] = f(x[j]);
    }
    return 0;
  }
}

// Gives the same values as dequant_uint16_fp16_op, but finds each element by its logical index, so
// the two block tables need not correspond.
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
    // The difference passes through half precision before the multiplication. It is unchanged up
    // to a magnitude of 2048, which covers offsets from 0 to 255; larger odd differences are
    // rounded. The product of two 11-bit values is then exact in double.
    const double d = static_cast<float>(Float16(static_cast<float>(int32_t{q} - z)));
    return Float16::from_bits(half_from_exact_double(d * s_h));
  }
};

template <class TIn>
u8_to_half make_u8_to_half(TIn const& in) {
  const uint16_t sh = half_from_float_rne(std::bit_cast<uint32_t>(in.interface_scale()));
  // The narrowing to int16_t makes offsets wrap: 65535 acts as -1.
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
  // Counted apart from cbs because the last 8-bit block may fill only one 16-bit block. A width of
  // 12 gives cbs = 2 but out_cols = 3, so the second half of the last input block is skipped.
  const unsigned out_cols = (e[2] + 3) / 4;  // 16-bit column blocks written
  // Capacity is compared in whole blocks of the allocated extents, since the loops write full
  // blocks even where the logical extents end inside one.
  if (so.max_dims[0] < e[0] || so.max_dims[1] / 8 < rbs || so.max_dims[2] / 4 < out_cols ||
      so.max_dims[3] / 32 < chs) {
    const dims4 eo = {so.max_dims[0], so.max_dims[1], so.max_dims[2], so.max_dims[3]};
    ZP_OPINT_SMALL_OUTPUT(eo, e);
    return -1;
  }
  // The table is indexed in batch, row, column, chunk order with strides from the allocated
  // extents; logical extents would pick wrong blocks as soon as the allocation is larger.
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
                  // The input column is 4 * half + c, so output column 1 of the second half comes
                  // from input column 5.
                  const uint16_t v = f(x[sarn::crouton_byte_offset(1, r, 4 * half + c, k)]).bits();
                  std::memcpy(y + sarn::crouton_byte_offset(2, r, c, k), &v, 2);
                }
          }
        }
  return 0;
}

// Needs no check of the step, since the double product is exact for 16-bit offsets and the cast to
// float rounds it once. That cast takes ties to even, whereas dequant_exact_16 takes them away
// from zero, so the two can differ in the last bit.
template <class TOut, class TIn>
GraphStatus dequant_uint16_fp32_flat_op(TOut& out, TIn const& in) {
  const int32_t z = in.interface_offset();
  const double s = in.interface_scale();
  return convert_flat_storage(out, in, [&](uint16_t q) { return static_cast<float>(static_cast<double>(q - z) * s); });
}

}  // namespace

DequantExactParams dequant_exact_params_16(float s, int32_t z) {
  // The 23-bit mantissa moves up 7 places to sit under a leading one at bit 30. For s = 0.5 the
  // fields are E = 126 and m = 0, giving 0x40000000 and a base of 142.
  return {z, 0x40000000u | (mantissa_field(s) << 7), static_cast<int32_t>(exponent_field(s)) + 16, 0};
}

DequantExactParams dequant_exact_params_8(float s, int32_t z, bool signed_in) {
  return {signed_in ? z + 128 : z, 0x800000u | mantissa_field(s), static_cast<int32_t>(exponent_field(s)) + 8,
          signed_in ? 0x80808080u : 0u};
}

// Multiplies the normalized distance by the step's mantissa, rounds to 24 bits and packs sign,
// exponent and mantissa. With s = 1 and z = 0, q = 3 gives n = 14, nn = 0xC000, pp = 0x30000000,
// mant = 0xC00000 and exp = 143 - 14 - 1 = 128, which is 1.5 x 2 = 3.
uint32_t dequant_exact_16(uint16_t q, DequantExactParams const& p) {
  const uint32_t x = (q ^ p.xor_mask) & 0xFFFFu;
  const uint32_t z = static_cast<uint32_t>(p.zero_offset) & 0xFFFFu;
  const bool neg = z > x;
  const uint32_t ad = neg ? z - x : x - z;
  // Zero has no leading bit, so it must leave before __builtin_clz, which is undefined for 0.
  if (ad == 0) return 0;
  const int n = __builtin_clz(ad) - 16;
  const uint32_t nn = (ad << n) & 0xFFFFu;
  // Dropping the low 16 bits does not disturb the rounding: half away from zero depends only on
  // the bits from the half position up.
  const uint32_t pp = static_cast<uint32_t>((uint64_t{p.mantissa} * nn) >> 16);
  uint32_t mant;
  int32_t exp;
  // The limit lies 32 below 2^30, so adding 32 in the first branch cannot carry into a 25th bit.
  // Values from 0x3FFFFFE0 would round up to the next power of two and take the second branch,
  // where 0x3FFFFFE0 gives exactly 0x800000.
  if (pp < 0x3FFFFFE0u) {
    mant = (pp + 32) >> 6;
    exp = p.exponent_base - n - 1;
  } else {
    mant = (pp + 64) >> 7;
    exp = p.exponent_base - n;
  }
  const uint32_t sign = neg ? 0x80000000u : 0u;
  // No matching test for underflow is needed: n is at most 15, so exp never drops below the step's
  // own field, which is at least 1.
  if (exp >= 255) return sign | 0x7F800000u;
  return sign | static_cast<uint32_t>(exp) << 23 | (mant & 0x7FFFFFu);
}

// Expects a normal positive step with an exponent field of at most 246, which
// dequantize_f_from_x8_tile ensures. With s = 1 and a difference of 3, pr = 0x1800000, c = 7 and
// exp = 135 - 7 = 128, with 0x400000 as the stored mantissa: 3.0.
uint32_t dequant_exact_8(uint8_t q, DequantExactParams const& p) {
  const int32_t x = (q ^ p.xor_mask) & 0xFF;
  const int32_t d = x - (p.zero_offset & 0xFF);
  if (d == 0) return 0;
  // A 24-bit mantissa times at most 255 stays below 2^32, so the product is exact in 32 bits.
  const uint32_t pr = p.mantissa * static_cast<uint32_t>(d < 0 ? -d : d);
  const int c = __builtin_clz(pr);
  // After the shift the leading one is at bit 31 and the low 8 bits are to be rounded off; 0x80 is
  // half of their unit. The sum is 64 bits wide so that a carry out of bit 31 stays visible.
  const uint64_t r = (uint64_t{pr} << c) + 0x80;
  uint32_t mant;
  int32_t exp = p.exponent_base - c;
  if (r >> 32) {
    // The carry means the mantissa rounded up to the next power of two, so the fraction is zero
    // and the exponent one higher.
    mant = 0;
    exp += 1;
  } else {
    mant = static_cast<uint32_t>(r >> 8) & 0x7FFFFFu;
  }
  return (d < 0 ? 0x80000000u : 0u) | static_cast<uint32_t>(exp) << 23 | mant;
}

uint16_t half_from_float_rne(uint32_t s) { return Float16::from_float_bits(s); }

// Works on the bits of v: splits off the sign, shifts the 53-bit significand down to half
// precision's unit and rounds by comparing the dropped bits with half a unit.
uint16_t half_from_exact_double(double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  const uint16_t sign = static_cast<uint16_t>((bits >> 48) & 0x8000);
  const uint64_t u = bits & 0x7FFFFFFFFFFFFFFFull;
  if (u > 0x7FF0000000000000ull) return sign | 0x7E00;  // NaN
  if (u >= 0x7FF0000000000000ull) return sign | 0x7C00;
  if (u == 0) return sign;
  const int e = static_cast<int>(u >> 52) - 1023;  // the products here are normal doubles
  const uint64_t m = (u & 0xFFFFFFFFFFFFFull) | (1ull << 52);
  // Units of the half result: 2^(e - 10) for normal halves, 2^-24 below 2^-14.
  const int shift = e >= -14 ? 42 : 28 - e;
  // Shifting a 64-bit value by 64 or more is undefined, and magnitudes this small are far below
  // half of 2^-24, so they become a signed zero.
  if (shift >= 64) return sign;
  uint64_t q = m >> shift;
  const uint64_t rest = m & ((1ull << shift) - 1), half = 1ull << (shift - 1);
  // A tie goes up only from an odd q. Exactly 2^-25 has q = 0 and stays zero, while anything
  // slightly larger becomes 0x0001.
  if (rest > half || (rest == half && (q & 1))) ++q;
  uint32_t out;
  if (e >= -14) {
    int ex = e + 15;
    // Rounding can carry 0x7FF to 0x800, one bit too wide. For 65520 this raises ex from 30 to 31
    // and gives infinity, while 65519 rounds down to 65504.
    if (q == 0x800) {
      q = 0x400;
      ++ex;
    }
    if (ex >= 31) return sign | 0x7C00;
    out = static_cast<uint32_t>(ex) << 10 | (q & 0x3FF);
  } else {
    out = static_cast<uint32_t>(q);  // a carry into bit 10 is the smallest normal
  }
  return static_cast<uint16_t>(sign | out);
}

}  // namespace trisk

namespace {

using namespace trisk;
using F = PlainFloatTensor;
using FT = PlainFloatTensor_TCM;

}  // namespace

// Some type pairs appear twice: uint16 to half croutons as Dequantize_good and
// Dequantize_fallback, and flat uint16 to float32 under the default name and as Dequantize_better.
// The variants of one pair must stay interchangeable in their results, apart from the treatment of
// ties in the float32 pair.
ZP_REGISTER_OPS(
    trisk::op<"q::Dequantize", &dequantize_f_from_x16_tile<F, QuantUint16Tensor>>,
    trisk::op<"q::Dequantize", &dequantize_f_from_x16_tile<FT, QuantUint16Tensor_TCM>>,
    trisk::op<"q::Dequantize", &dequantize_f_from_x16_tile<F, QUint16CroutonTensor>>,
    trisk::op<"q::Dequantize", &dequantize_f_from_x16_tile<FT, QUint16CroutonTensor_TCM>>,
    trisk::op<"q::Dequantize", &dequantize_f_from_x8_tile<F, QuantUint8Tensor>>,
    trisk::op<"q::Dequantize", &dequantize_f_from_x8_tile<FT, QuantUint8Tensor_TCM>>,
    trisk::op<"q::Dequantize", &dequantize_f_from_x8_tile<F, QUint8CroutonTensor>>,
    trisk::op<"q::Dequantize", &dequantize_f_from_x8_tile<FT, QUint8CroutonTensor_TCM>>,
    trisk::op<"q::Dequantize", &dequantize_f_from_x8_tile<F, QuantInt8Tensor>>,
    trisk::op<"q::Dequantize", &dequantize_f_from_x8_tile<FT, QuantInt8Tensor_TCM>>,
    trisk::op<"q::Dequantize", &dequantize_f_from_x8_tile<F, QInt8CroutonTensor>>,
    trisk::op<"q::Dequantize", &dequantize_f_from_x8_tile<FT, QInt8CroutonTensor_TCM>>,
    trisk::op<"q::Dequantize", &dequantize_impl<Tensor>>,
    trisk::op<"q::Dequantize", &dequant_uint16_fp16_op<PlainFloat16Tensor, QuantUint16Tensor>>,
    trisk::op<"q::Dequantize", &dequant_uint16_fp16_op<PlainFloat16Tensor_TCM, QuantUint16Tensor_TCM>>,
    trisk::op_as<"q::Dequantize", "Dequantize_good", &dequant_uint16_fp16_op<F16CroutonTensor, QUint16CroutonTensor>>,
    trisk::op_as<"q::Dequantize", "Dequantize_good",
                 &dequant_uint16_fp16_op<F16CroutonTensor_TCM, QUint16CroutonTensor_TCM>>,
    trisk::op_as<"q::Dequantize", "Dequantize_fallback",
                 &dequant_uint16_fp16_op_fallback<F16CroutonTensor, QUint16CroutonTensor>>,
    trisk::op_as<"q::Dequantize", "Dequantize_fallback",
                 &dequant_uint16_fp16_op_fallback<F16CroutonTensor_TCM, QUint16CroutonTensor_TCM>>,
    trisk::op<"q::Dequantize", &dequantize_u8_to_hf_flat<PlainFloat16Tensor, QuantUint8Tensor>>,
    trisk::op<"q::Dequantize", &dequantize_u8_to_hf_flat<PlainFloat16Tensor_TCM, QuantUint8Tensor_TCM>>,
    trisk::op<"q::Dequantize", &dequantize_u8_to_hf_crouton<F16CroutonTensor, QUint8CroutonTensor>>,
    trisk::op<"q::Dequantize", &dequantize_u8_to_hf_crouton<F16CroutonTensor_TCM, QUint8CroutonTensor_TCM>>,
    trisk::op_as<"q::Dequantize", "Dequantize_better", &dequant_uint16_fp32_flat_op<FT, QuantUint16Tensor_TCM>>,
    trisk::op_as<"q::Dequantize", "Dequantize_better", &dequant_uint16_fp32_flat_op<F, QuantUint16Tensor>>,
    trisk::op_as<"q::Dequantize", "Dequantize_better", &dequant_uint16_fp32_flat_op<F, QuantUint16Tensor_TCM>>);
