// Per-channel scale preparation: range factors from unsigned weights, Q16
// multipliers, combined scales and the output stage's scale words.
#include "ops/conv_prep/conv_opt_scales.h"

#include <algorithm>
#include <cstring>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "kernels/include/memory_movers.h"
#include "kernels/include/weight_layout.h"
#include "ops/common/conv_opt_helpers.h"
#include "ops/common/op_util.h"

namespace {

// Turns per-channel float tensors into the integers and bit-packed words of a convolution's output
// stage. Weight ranges become factors of at least 1.0, padded to 32 channels. Combining multiplies
// those factors by per-channel scales and one common scalar, and the word builders then re-encode
// float bit patterns into one or two 32-bit words per channel. The factor step and the combine
// step share a marker in element 0, so both must agree on its pattern. The ops check storage
// before their first write, then work on raw pointers from the tensor's origin.
constexpr char kLogFile[] = "conv_opt";

using conv_opt_scales::bits_of;
using conv_opt_scales::kAllOnesMarker;
using trisk::conv_opt::bytes_from_origin;
using trisk::conv_opt::origin;

// Works in 64 bits so that a count near 2^32 cannot wrap; 0 stays 0, 32 stays 32 and 33 becomes
// 64.
uint64_t up32(uint64_t n) { return (n + 31) / 32 * 32; }

float float_of(uint32_t b) { return std::bit_cast<float>(b); }

// Element (0,0,0,0) as a real value, when the tensor has one.
bool scalar0(Tensor const& t, float* v) {
  if (!trisk::ops_int::holds_depth(t, 1)) return false;
  *v = trisk::conv_opt::scalar_at(t, 0);
  return true;
}

// Whether `t` holds `words` 32-bit values from its first element.
bool holds_words(Tensor const& t, uint64_t words) { return words == 0 || bytes_from_origin(t) >= 4 * words; }

uint32_t dim3(Tensor const& t) { return trisk::ops_int::dims_of(t)[3]; }

float const* floats(Tensor const& t) { return reinterpret_cast<float const*>(origin(t)); }
uint32_t* words(Tensor& t) { return reinterpret_cast<uint32_t*>(origin(t)); }

}  // namespace

namespace conv_opt_scales {

// Keeps 10 mantissa bits and 5 exponent bits. Adding 0x1000, half of the last kept bit, rounds
// half up, and a mantissa carry runs into the exponent by itself. For 1.0 (exponent 127) the field
// is 152 & 31 = 24, giving 0x406000. The sign bit is dropped.
uint32_t s1_word(uint32_t x) {
  const uint32_t b = x + 0x1000u;
  const uint32_t e = (b >> 23) & 0xFF, m = b & 0x7FFFFF;
  return ((m >> 13) & 0x3FF) | (((e + 25) & 31) << 10) | (1u << 22);
}

// Rounds to 21 mantissa bits: the lowest goes to bit 31 of the first word, the next ten to its low
// bits, the top ten to the second word. With g the exponent field rises by 8, so 1.0 gives field
// 160 & 31 = 0 instead of 24.
void s2_words(uint32_t x, bool g, uint32_t* w0, uint32_t* w1) {
  const uint32_t b = x + 2u;
  const uint32_t e = (b >> 23) & 0xFF, m = b & 0x7FFFFF;
  *w0 = ((m >> 3) & 0x3FF) | (((e + 25 + (g ? 8 : 0)) & 31) << 10) | (1u << 22) | (((m >> 2) & 1) << 31);
  *w1 = (m >> 13) & 0x3FF;
}

// Same 21-bit split as s2_words, but with the leading one kept in q so that it can be shifted.
void v2_words(uint32_t x, int k_offset, uint32_t u, uint32_t* w0, uint32_t* w1) {
  const uint32_t b = x + 2u;
  const int k = static_cast<int>((b >> 23) & 0xFF) + k_offset;
  // An exponent above 31 does not fit its field, so the field stays at 31 and the mantissa moves
  // right by the excess. For 1.0 with offset -95, k is 32: shift 1, field 31, and the leading one
  // lands in bit 9 of the second word. Without a shift the 10-bit mask removes the leading one;
  // bit 16 of the second word tells the two cases apart.
  const int shift = std::min(std::max(k - 31, 0), 22);
  const uint32_t q = ((1u << 21) | ((b & 0x7FFFFF) >> 2)) >> shift;
  const uint32_t field = static_cast<uint32_t>(std::min(k, 31)) & 31;
  *w0 = ((q >> 1) & 0x3FF) | (field << 10) | (1u << 22) | ((u & 0xFF) << 23) | ((q & 1) << 31);
  *w1 = ((q >> 11) & 0x3FF) | (shift != 0 ? 1u << 16 : 0) | (((u >> 8) & 0xFF) << 23);
}

// Rounds to 19 mantissa bits, the low nine stored from bit 23 up and the next ten at the bottom.
// No room is left for an offset byte in this form.
uint32_t v1a_word(uint32_t x, int k_offset) {
  const uint32_t b = x + 8u;
  const int k = static_cast<int>((b >> 23) & 0xFF) + k_offset;
  // Here the limit is at the low end, the reverse of v2_words: a negative k stores field 0 and
  // shifts the mantissa right by -k. With k = -3 the shift is 3 and bit 16 is set, which marks the
  // leading one as explicit.
  const int shift = std::min(std::max(-k, 0), 31);
  const uint32_t q = ((1u << 19) | ((b & 0x7FFFFF) >> 4)) >> shift;
  const uint32_t field = static_cast<uint32_t>(std::max(k, 0)) & 31;
  return ((q >> 9) & 0x3FF) | (field << 10) | (shift != 0 ? 1u << 16 : 0) | (1u << 22) | ((q & 0x1FF) << 23);
}

// Rounds to 11 mantissa bits, the lowest in bit 31 and the other ten at the bottom, with the same
// handling of a negative k as v1a_word. That frees bits 23 to 30 for the low byte of u; no_u
// clears this byte and bit 22 together. For 1.0 with k_offset -109 and u = 0, k is 18 and the word
// is 0x404800.
uint32_t v1b_word(uint32_t x, int k_offset, uint32_t u, bool no_u) {
  const uint32_t b = x + 0x800u;
  const int k = static_cast<int>((b >> 23) & 0xFF) + k_offset;
  const int shift = std::min(std::max(-k, 0), 31);
  const uint32_t q = ((1u << 11) | ((b & 0x7FFFFF) >> 12)) >> shift;
  const uint32_t field = static_cast<uint32_t>(std::max(k, 0)) & 31;
  const uint32_t top = no_u ? 0 : (1u << 22) | ((u & 0xFF) << 23);
  return ((q >> 1) & 0x3FF) | (field << 10) | (shift != 0 ? 1u << 16 : 0) | top | ((q & 1) << 31);
}

// Picks word format and exponent offset together, since the packers take both. Two words are used
// only when the channel counts differ and s is nonzero; there bit 6 of f wins over the 0x8010
// pattern.
V73Choice v73_choice(uint32_t n_in, uint32_t n_out, uint32_t f, int32_t s) {
  if (n_in != n_out && s != 0) {
    const int off = (f & 0x40) != 0 ? -95 : (f & 0x1C010) == 0x8010 ? -105 : -103;
    return {V73Path::A, off};
  }
  int off;
  // Tested from the most general case down. With equal counts, f = 0x30 and s = 1 pass this test,
  // miss the 0x8000 pattern and get -107 in format B1. With f = 0x8010 and s = 0 the result is
  // -109 in B2, and setting 0x100000 as well makes it -108.
  if ((f & 0x10) == 0 || (s != 0 && (f & 0x20) == 0)) {
    off = -103;
  } else if ((f & 0x1C000) != 0x8000) {
    off = -107;
  } else {
    off = (f & 0x300000) == 0x100000 ? -108 : -109;
  }
  // B1 needs s to be exactly 1, not just nonzero, and bit 5 or bit 18 of f.
  return {s == 1 && (f & 0x40020) != 0 ? V73Path::B1 : V73Path::B2, off};
}

// A zero x divides to infinity, which saturates to the 32-bit limit of its sign; a NaN gives 0.
// For x = 3 the quotient 21845.33 gives 21845.
int32_t inverse_q16(float x) {
  // The single-precision quotient, rounded half away from zero.
  const float q = 65536.0f / x;
  return saturate_i32(std::round(static_cast<double>(q)));
}

}  // namespace conv_opt_scales

// Finds each output channel's smallest and largest weight over all rows, then the factor by which
// the channel must shrink to fit a signed range around the zero offset. Channels that already fit
// get 1.0; none gets less.
template <class In>
GraphStatus conv_scale_from_weight_conversion(PlainFloatTensor& out, In const& weights) {
  constexpr bool wide = sizeof(typename In::element_type) == 2;
  const auto d = trisk::ops_int::dims_of(weights);
  const uint32_t dout = d[3];
  const uint64_t rows = uint64_t{d[0]} * d[1] * d[2];
  // With no channels one word is still needed, because the empty loop leaves all_one true and the
  // marker is written to element 0.
  const uint64_t n_out = dout == 0 ? 1 : up32(dout);
  if (!trisk::ops_int::storage_covers_dims(weights)) {
    OPLOG_ERROR("weights %ux%ux%ux%u have no storage for their elements", d[0], d[1], d[2], d[3]);
    return GraphStatus(255);
  }
  if (dout == 0 && bytes_from_origin(out) < 4) return GraphStatus(0);  // nothing to mark
  if (!holds_words(out, n_out)) {
    OPLOG_ERROR("factor output holds %llu bytes, %llu factors are written",
                static_cast<unsigned long long>(bytes_from_origin(out)), static_cast<unsigned long long>(n_out));
    return GraphStatus(255);
  }
  auto* dst = reinterpret_cast<float*>(words(out));
  using E = typename In::element_type;
  auto const* src = reinterpret_cast<E const*>(origin(weights));
  const int64_t zp = weights.interface_offset();
  constexpr uint32_t lanes = wide ? 64 : 128;
  bool all_one = true;
  // Minimums fill the first half and maximums the second, whichever of the two paths below
  // computes them.
  E mm[2 * lanes];
  for (uint32_t o0 = 0; o0 < dout; o0 += lanes) {
    const uint32_t n = std::min(lanes, dout - o0);
    // The kernel reads whole rows of lanes: the last group goes lane by lane
    // unless its last row has them.
    if (rows != 0 && (rows - 1) * dout + o0 + lanes <= rows * dout) {
      if constexpr (wide) {
        w2h_scale_from_weights_u16(mm, src + o0, 0, static_cast<int32_t>(rows), static_cast<int32_t>(dout));
      } else {
        w2h_scale_from_weights_u8(mm, src + o0, 0, static_cast<int32_t>(rows), static_cast<int32_t>(dout));
      }
    } else {
      for (uint32_t i = 0; i < n; ++i) {
        // Opposite extremes, so the first row replaces both. The cast is needed because ~ promotes
        // E to int.
        E lo = static_cast<E>(~E{0}), hi = 0;
        for (uint64_t r = 0; r < rows; ++r) {
          const E v = src[r * dout + o0 + i];
          lo = std::min(lo, v);
          hi = std::max(hi, v);
        }
        mm[i] = lo;
        mm[lanes + i] = hi;
      }
    }
    for (uint32_t i = 0; i < n; ++i) {
      // Without rows the range is empty.
      const int64_t mn = rows == 0 ? zp : mm[i], mx = rows == 0 ? zp : mm[lanes + i];
      // Compares (zp - mn) / 128 with (mx - zp) / 127 in integers by scaling both to the common
      // denominator 127 x 128 = 16256; the wide case uses 32639 x 32768 = 1069514752. With zp 100
      // and weights 0 to 255 the values are 12700 and 19840, so the factor is 19840 / 16256, about
      // 1.22.
      const int64_t a = (wide ? 32639 : 127) * (zp - mn), b = (wide ? 32768 : 128) * (mx - zp);
      const int32_t r = static_cast<int32_t>(static_cast<uint32_t>(std::max(a, b)));
      const int32_t limit = wide ? 1069514752 : 16256;
      float f = 1.0f;
      if (r > limit) {
        f = static_cast<float>(static_cast<uint32_t>(r)) / (wide ? 1069514752.0f : 16256.0f);
        // Rounds the factor half up to 21 mantissa bits for 16-bit weights and 11 for 8-bit ones,
        // the precisions that v2_words and v1b_word keep.
        const uint32_t fb = wide ? (bits_of(f) + 2u) & ~3u : (bits_of(f) + 0x800u) & ~0xFFFu;
        f = float_of(fb);
      }
      all_one &= f == 1.0f;
      dst[o0 + i] = f;
    }
  }
  // Pads the last group of 32 with 1.0, since combine may read the factors up to the padded count.
  const uint64_t tail = up32(dout) - dout;
  if (tail != 0) vmemset_32_2d_asm(dst + dout, bits_of(1.0f), static_cast<int32_t>(4 * tail), 1, 0);
  // Must come after the factors are stored, as it replaces element 0. The other elements still
  // hold 1.0.
  if (all_one) std::memcpy(dst, &kAllOnesMarker, 4);
  return GraphStatus(0);
}

namespace {

// The factor at i under the positivity rule of the bit pattern.
float positive_or_one(float v) { return static_cast<int32_t>(bits_of(v)) > 0 ? v : 1.0f; }

// Matches the pattern just below 1.0. Factors from the weight conversion are 1.0 or more, so a
// real one cannot be mistaken for it.
bool is_marker(float const* a) {
  static const float one = 1.0f;
  uint32_t b;
  std::memcpy(&b, a, 4);
  return b == bits_of(one) - 1;
}

// The channel count comes from b and the output is padded to 32. For 40 channels, b must hold 40
// values, the output 64, and a either 64 or just the marker.
GraphStatus combine(Tensor& out, PlainFloatTensor const& a, PlainFloatTensor const& b, float s) {
  const uint32_t n = dim3(b);
  const uint64_t total = up32(n);
  if (total == 0) return GraphStatus(0);
  // One value of a is enough at this point, so that the marker can be read; the full count is
  // checked once the marker is ruled out.
  if (!holds_words(out, total) || !holds_words(a, 1) || !holds_words(b, n)) {
    OPLOG_ERROR("combined scales of %u channels: output, factors or scales hold too few values", n);
    return GraphStatus(255);
  }
  float const* pa = floats(a);
  const bool ones = is_marker(pa);
  if (!ones && !holds_words(a, total)) {
    OPLOG_ERROR("factors hold %llu bytes, %llu factors are read", static_cast<unsigned long long>(bytes_from_origin(a)),
                static_cast<unsigned long long>(total));
    return GraphStatus(255);
  }
  float const* pb = floats(b);
  auto* dst = reinterpret_cast<float*>(words(out));
  for (uint64_t i = 0; i < total; ++i) {
    // Zero, negative zero and negative values count as 1.0 on both sides. Padding channels take
    // 1.0 for b but still use a's own padding.
    const float A = ones ? 1.0f : positive_or_one(pa[i]);
    const float B = i < n ? positive_or_one(pb[i]) : 1.0f;
    dst[i] = (A * B) * s;  // each product rounded to single precision
  }
  return GraphStatus(0);
}

}  // namespace

GraphStatus conv_combine_scales(PlainFloatTensor& out, PlainFloatTensor const& a, PlainFloatTensor const& b,
                                Tensor const& s) {
  float v;
  if (!scalar0(s, &v)) {
    OPLOG_ERROR("the scale operand holds no value");
    return GraphStatus(255);
  }
  return combine(out, a, b, v);
}

// The scale travels as a bit pattern in the last dimension: 1065353216 (0x3F800000) means 1.0.
GraphStatus conv_combine_scales_shape(PlainFloatTensor& out, PlainFloatTensor const& a, PlainFloatTensor const& b,
                                      TensorShape<4> const& s) {
  return combine(out, a, b, float_of(s.dim(3)));
}

// Takes the scale from the output's own quantization parameters; the fourth operand is not read.
GraphStatus conv_combine_scales_updateable(QuantInt32Tensor& out, PlainFloatTensor const& a,
                                           PlainFloatTensor const& b, Tensor const&) {
  return combine(out, a, b, out.interface_scale());
}

template <class Out, class In>
GraphStatus inverse_wtscale_to_qint32(Out& out, In const& in) {
  const uint32_t n = dim3(in);
  const uint64_t total = up32(n);
  if (!holds_words(out, total) || !holds_words(in, n)) {
    OPLOG_ERROR("multipliers of %u channels: output or factors hold too few values", n);
    return GraphStatus(255);
  }
  if (total == 0) return GraphStatus(0);
  float const* src = floats(in);
  auto* dst = reinterpret_cast<int32_t*>(words(out));
  // The marker needs no special case here: 65536 divided by it still rounds to 65536, the same as
  // for 1.0. A factor of 1.5 gives 43691.
  for (uint32_t i = 0; i < n; ++i) dst[i] = conv_opt_scales::inverse_q16(src[i]);
  for (uint64_t i = n; i < total; ++i) dst[i] = 0;
  return GraphStatus(0);
}

namespace {

GraphStatus single_words(Tensor& out, PlainFloatTensor const& in) {
  const uint32_t n_out = dim3(out), n_in = dim3(in);
  const uint32_t n_read = std::min(n_in, n_out);
  if (!holds_words(out, n_out) || !holds_words(in, n_read)) {
    OPLOG_ERROR("scale words of %u channels: output or scales hold too few values", n_out);
    return GraphStatus(255);
  }
  if (n_out == 0) return GraphStatus(0);
  float const* src = floats(in);
  uint32_t* dst = words(out);
  // The output decides the count. Channels past the input are encoded from bit pattern 0, which
  // gives 0x406400, not a zero word.
  for (uint32_t i = 0; i < n_out; ++i) dst[i] = conv_opt_scales::s1_word(i < n_in ? bits_of(src[i]) : 0);
  return GraphStatus(0);
}

// Words a two-word table of n channels reaches: the last group decides.
uint64_t pair_words_needed(uint32_t n) {
  uint64_t need = 0;
  // Even channels sit in the first 32 words of a 64-word group and odd ones in the second, so the
  // last channel need not reach furthest. Three channels start at words 0, 32 and 2, so 34 words
  // are needed.
  for (uint32_t i = n - std::min<uint32_t>(n, 32); i < n; ++i)
    need = std::max<uint64_t>(need, conv_opt_scales::pair_index(i) + 2);
  return need;
}

// Shared by the three v73 ops, which differ only in where u comes from. The input decides how many
// groups are written; the output's depth only takes part in the choice of format.
GraphStatus v73_body(Tensor& out, PlainFloatTensor const& scales, uint32_t u, Tensor const& options, int32_t s) {
  float fv;
  if (!scalar0(options, &fv)) {
    OPLOG_ERROR("the option operand holds no value");
    return GraphStatus(255);
  }
  const uint32_t f = conv_opt_scales::option_word(fv);
  const uint32_t n_in = dim3(scales), n_out = dim3(out);
  const auto c = conv_opt_scales::v73_choice(n_in, n_out, f, s);
  const uint64_t groups = up32(n_in) / 32;
  const uint64_t per_group = c.path == conv_opt_scales::V73Path::A ? 64 : 32;
  if (groups == 0) return GraphStatus(0);
  if (!holds_words(out, groups * per_group) || !holds_words(scales, groups * 32)) {
    OPLOG_ERROR("v73 scale words of %u channels: output or scales hold too few values", n_in);
    return GraphStatus(255);
  }
  float const* src = floats(scales);
  uint32_t* dst = words(out);
  // Encodes whole groups of 32, padding included, so the scales must hold the padded count, as
  // combine writes it.
  for (uint64_t i = 0; i < groups * 32; ++i) {
    const uint32_t x = bits_of(src[i]);
    switch (c.path) {
      case conv_opt_scales::V73Path::A: {
        const uint64_t at = conv_opt_scales::pair_index(static_cast<uint32_t>(i));
        conv_opt_scales::v2_words(x, c.offset, u, &dst[at], &dst[at + 1]);
        break;
      }
      case conv_opt_scales::V73Path::B1:
        dst[i] = conv_opt_scales::v1a_word(x, c.offset);
        break;
      case conv_opt_scales::V73Path::B2:
        // Bit 19 of the option word leaves out the offset byte and bit 22. Format B1 ignores u, B2
        // uses its low byte and A its low 16 bits.
        dst[i] = conv_opt_scales::v1b_word(x, c.offset, u, (f & (1u << 19)) != 0);
        break;
    }
  }
  return GraphStatus(0);
}

}  // namespace

GraphStatus conv_scale_precompute(Int32Tensor& out, PlainFloatTensor const& in, Tensor const&) {
  return single_words(out, in);
}

GraphStatus conv_scale_precompute_updateable(QuantInt32Tensor& out, PlainFloatTensor const& in, Tensor const&) {
  return single_words(out, in);
}

GraphStatus conv_scale_precompute_v73(Int32Tensor& out, PlainFloatTensor const& in, Tensor const& options) {
  float fv;
  if (!scalar0(options, &fv)) {
    OPLOG_ERROR("the option operand holds no value");
    return GraphStatus(255);
  }
  const bool g = (conv_opt_scales::option_word(fv) & 0x40) != 0;
  const uint32_t n_out = dim3(out), n_in = dim3(in);
  if (!holds_words(out, pair_words_needed(n_out)) || !holds_words(in, std::min(n_in, n_out))) {
    OPLOG_ERROR("two-word scales of %u channels: output or scales hold too few values", n_out);
    return GraphStatus(255);
  }
  float const* src = floats(in);
  uint32_t* dst = words(out);
  // Words between the written pairs of an incomplete group keep their old contents: three channels
  // write words 0 to 3, 32 and 33.
  for (uint32_t i = 0; i < n_out; ++i) {
    const uint64_t at = conv_opt_scales::pair_index(i);
    conv_opt_scales::s2_words(i < n_in ? bits_of(src[i]) : 0, g, &dst[at], &dst[at + 1]);
  }
  return GraphStatus(0);
}

GraphStatus conv_v73_scale_precompute(Int32Tensor& out, PlainFloatTensor const& scales, Tensor const& u,
                                      Tensor const& options, TensorSclrDT<DType::Int32> const& s) {
  float uv;
  if (!scalar0(u, &uv)) {
    OPLOG_ERROR("the offset operand holds no value");
    return GraphStatus(255);
  }
  return v73_body(out, scales, conv_opt_scales::option_word(uv), options, s.value());
}

GraphStatus conv_v73_scale_precompute_shape(Int32Tensor& out, PlainFloatTensor const& scales,
                                            TensorShape<4> const& u, Tensor const& options,
                                            TensorSclrDT<DType::Int32> const& s) {
  return v73_body(out, scales, u.dim(3), options, s.value());
}

// Takes u from the output's quantization offset. The cast keeps the two's complement bits of a
// negative offset, and the packers use only the low 8 or 16 of them.
GraphStatus conv_v73_scale_precompute_updateable(QuantInt32Tensor& out, PlainFloatTensor const& scales,
                                                 Tensor const&, Tensor const& options,
                                                 TensorSclrDT<DType::Int32> const& s) {
  return v73_body(out, scales, static_cast<uint32_t>(out.interface_offset()), options, s.value());
}

// The template bodies live in this source file, so users of the header can link only against the
// types instantiated here.
template GraphStatus conv_scale_from_weight_conversion<QuantUint8Tensor>(PlainFloatTensor&, QuantUint8Tensor const&);
template GraphStatus conv_scale_from_weight_conversion<QuantUint8Tensor_TCM>(PlainFloatTensor&,
                                                                             QuantUint8Tensor_TCM const&);
template GraphStatus conv_scale_from_weight_conversion<QuantUint16Tensor>(PlainFloatTensor&, QuantUint16Tensor const&);
template GraphStatus conv_scale_from_weight_conversion<QuantUint16Tensor_TCM>(PlainFloatTensor&,
                                                                              QuantUint16Tensor_TCM const&);
template GraphStatus inverse_wtscale_to_qint32<QuantInt32Tensor, PlainFloatTensor>(QuantInt32Tensor&,
                                                                                   PlainFloatTensor const&);

namespace {
using from_weights_b = trisk::op<"q::ConvLayer.opt.conv_scale_from_weights",
                                 &conv_scale_from_weight_conversion<QuantUint8Tensor>>;
using from_weights_B = trisk::op<"q::ConvLayer.opt.conv_scale_from_weights",
                                 &conv_scale_from_weight_conversion<QuantUint8Tensor_TCM>>;
using from_weights_h = trisk::op<"q::ConvLayer.opt.conv_scale_from_weights",
                                 &conv_scale_from_weight_conversion<QuantUint16Tensor>>;
using from_weights_H = trisk::op<"q::ConvLayer.opt.conv_scale_from_weights",
                                 &conv_scale_from_weight_conversion<QuantUint16Tensor_TCM>>;
// Stops the build if the argument types no longer yield this signature; the four registrations
// share one name and differ only in weight type.
static_assert(from_weights_B::signature.view() == "ConvLayer.opt.conv_scale_from_weights@ff.FB");
static_assert(from_weights_H::signature.view() == "ConvLayer.opt.conv_scale_from_weights@ff.FH");
}  // namespace

ZP_REGISTER_OPS(from_weights_b, from_weights_B, from_weights_h, from_weights_H,
                trisk::op<"q::ConvLayer.opt.combine_scales", &conv_combine_scales>,
                trisk::op<"q::ConvLayer.opt.combine_scales_shape", &conv_combine_scales_shape>,
                trisk::op<"q::ConvLayer.opt.combine_scales_updateable", &conv_combine_scales_updateable>,
                trisk::op<"q::invscale_to_qi32", &inverse_wtscale_to_qint32<QuantInt32Tensor, PlainFloatTensor>>,
                trisk::op<"q::ConvLayer.opt.scale_convert", &conv_scale_precompute>,
                trisk::op<"q::ConvLayer.opt.scale_convert", &conv_v73_scale_precompute>,
                trisk::op<"q::ConvLayer.opt.scale_convert_shape", &conv_v73_scale_precompute_shape>,
                trisk::op<"q::ConvLayer.opt.scale_convert_updateable", &conv_scale_precompute_updateable>,
                trisk::op<"q::ConvLayer.opt.scale_convert_updateable", &conv_v73_scale_precompute_updateable>,
                trisk::op<"q::ConvLayer.opt.scale_convert_v73", &conv_scale_precompute_v73>);
