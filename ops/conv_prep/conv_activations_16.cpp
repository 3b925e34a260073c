// The 16-bit family of output-stage tables: pairs of words per channel (the
// pairs of even channels first in each block of 32), 16-bit PReLU also in a
// single-word form.
#include <cmath>

#include "engine/graph/ops/op_registration.h"
#include "ops/conv_prep/conv_activations.h"

namespace {

// Builds the 16-bit output-stage tables, reusing the checks, pre-shifts and converters of the
// 8-bit family with wider mantissas and a bound of 2^26. Each body validates its tensors, then
// computes the channel's multipliers and stores them as word pairs at pair_at, with the bias
// copied by plain channel index into the second table. The two-row activations place their second
// row one inner dimension after the first. PReLU can also pack each multiplier into a single word,
// and then has to move the output offset into the first row's bias.
constexpr char kLogFile[] = "conv_activations_16";

using namespace conv_activations;

// A channel's pair at w: the fields of n and field, with each word's own bits.
void put_pair(uint32_t* w, uint32_t n, int field, uint32_t lo_bits, uint32_t hi_bits) {
  uint32_t lo, hi;
  pair_16(n, field, &lo, &hi);
  // The caller's bits are ORed in, so they must stay off the mantissa and exponent positions: bits
  // 0 to 14 and 31 of the low word, bits 0 to 9 and 16 of the high word.
  w[0] = lo | lo_bits;
  w[1] = hi | hi_bits;
}

GraphStatus relu16(Int32Tensor& out0, Int32Tensor& out1, QuantInt32Tensor const& bias, Tensor const& scales,
                   Tensor const& step, Tensor const& offset, uint32_t g) {
  Common c;
  // The interleaved layout reaches further than two words per channel: channel 1 sits at word 32,
  // so a table of two channels already needs 34 words.
  if (!read_common(scales, step, offset, &c) || !tables_hold(out0, out1, bias, c.D, pair_row_words(c.D), 1))
    return refuse(kLogFile, "ReLU 16-bit", c.D);
  const int A = adjust_8(g);
  const float lp = real_of(c.step, c.z, 65535);
  const auto [o0, o1, b] = rows_of(out0, out1, bias);
  for (uint32_t ch = 0; ch < c.D; ++ch) {
    float s = scale_of(scales, ch);
    const int k = preshift_double_2p26(lp, &s);
    // The ratio is formed in double and rounded to float once, at the end.
    const float r = static_cast<float>((static_cast<double>(s) / static_cast<double>(c.step)) * 4096.0);
    const MantExp m = scale_to_mant_exp(r, 26, 7, 22);
    // With step 0.5, offset 0, scale 0.125 and no flags, r is 1024, which gives n = 2^21 and p =
    // 15, so the field is 22. The offset is split, its low byte in the first word and its next
    // byte in the second.
    put_pair(o0 + pair_at(ch), m.n, k + m.p + 7 - A, (1u << 18) | lo_z(c.z), hi_z(c.z));
    o1[ch] = static_cast<uint32_t>(b[ch]);
  }
  return GraphStatus(0);
}

GraphStatus hardswish16(Int32Tensor& out0, Int32Tensor& out1, QuantInt32Tensor const& bias, Tensor const& scales,
                        Tensor const& step, Tensor const& offset, uint32_t g) {
  Common c;
  if (!read_common(scales, step, offset, &c) || !tables_hold(out0, out1, bias, c.D, pair_row_words(c.D), 2))
    return refuse(kLogFile, "HardSwish 16-bit", c.D);
  const uint64_t d0 = inner(out0), d1 = inner(out1);
  const int A = adjust_16(g);
  const float lp = real_of(c.step, c.z, 65535);
  const auto [o0, o1, b] = rows_of(out0, out1, bias);
  for (uint32_t ch = 0; ch < c.D; ++ch) {
    float s = scale_of(scales, ch);
    int k = preshift_float_2p26(lp, &s);
    // Scaling down until 65536 * s / step is at most 1 raises k again, so k joins the counts of
    // both adjustments.
    k += halve_to_unit(65536.0f, c.step, &s);
    const float r = (s / c.step) * 65536.0f;
    const float q = static_cast<float>((static_cast<double>(s) / 6.0) * static_cast<double>(r));
    // q is a product of two small factors, so it is read with 54 fractional bits before being cut
    // to 22. For q = 2^-30 the mantissa starts at 2^24 and three shifts leave 2^21 with p = 3.
    const MantExp mq = scale_to_mant_exp(q, 54, 7, 22);
    const MantExp ml = scale_to_mant_exp(0.5f * r, 20, 7, 20);
    const MantExp m1 = scale_to_mant_exp(r, 22, 7, 22);
    const uint64_t at = pair_at(ch);
    // Same mantissa layout as pair_16, with the linear term's 20 bits threaded through the free
    // positions: the low twelve in bits 19 to 30 here, the upper eight in bits 23 to 30 of the
    // next word.
    o0[at] = ((mq.n >> 1) & 0x3FF) | ((static_cast<uint32_t>(k + mq.p - A + 7) & 31) << 10) |
             ((ml.n & 0xFFF) << 19) | ((mq.n & 1) << 31);
    o0[at + 1] = ((mq.n >> 11) & 0x3FF) | (((mq.n >> 21) & 1) == 0 ? 1u << 16 : 0) | (((ml.n >> 12) & 0xFF) << 23);
    // The first row's top fields are taken by the linear term, so both offset bytes travel in this
    // row.
    put_pair(o0 + d0 + at, m1.n, k - A + 7, lo_z(c.z), hi_z(c.z));
    o1[ch] = o1[d1 + ch] = static_cast<uint32_t>(b[ch]);
  }
  return GraphStatus(0);
}

GraphStatus prelu16(Int32Tensor& out0, Int32Tensor& out1, QuantInt32Tensor const& bias, Tensor const& scales,
                    Tensor const& step, Tensor const& offset, Tensor const& step_p, Tensor const& offset_q,
                    Tensor const& alpha, uint32_t g) {
  Common c;
  // Both scalars are read further down, so they are checked along with the common inputs.
  if (!read_common(scales, step, offset, &c) || !trisk::ops_int::holds_depth(step_p, 1) ||
      !trisk::ops_int::holds_depth(offset_q, 1))
    return refuse(kLogFile, "PReLU 16-bit", c.D);
  const Slopes slopes(alpha);
  const bool mode_b = (g & (1u << 18)) != 0;
  const uint64_t d0 = inner(out0), d1 = inner(out1);
  // The single-word form needs one word per channel in a row, the pair form the longer interleaved
  // reach.
  const uint64_t row = mode_b ? c.D : pair_row_words(c.D);
  if (!tables_hold(out0, out1, bias, c.D, row, 2) || !slopes.held(c.D))
    return refuse(kLogFile, "PReLU 16-bit", c.D);
  const int A = adjust_16(g);
  const float p = trisk::conv_opt::scalar_at(step_p, 0);
  const int32_t q = round_toward_zero_i32(trisk::conv_opt::scalar_at(offset_q, 0));
  // These limits come from step_p and offset_q, a separate quantization from the output's; lp
  // below uses the output's own step and offset.
  const float pp = std::fabs(real_of(p, q, 65535));
  const float pm = std::fabs(real_of(p, q, 0));
  const float lp = std::fabs(real_of(c.step, c.z, 65535));
  const auto [o0, o1, b] = rows_of(out0, out1, bias);
  for (uint32_t ch = 0; ch < c.D; ++ch) {
    const float al = slopes.at(ch);
    const bool neg = al < 0.0f;
    const float a = std::fabs(al);
    // The upper limit is used only for a negative slope steeper than 1; other slopes are bounded
    // by the magnitude at code 0.
    const float t = neg && a > 1.0f ? pp : pm;
    float s1 = scale_of(scales, ch), s2 = s1;
    const int k1 = preshift_double_2p26(t, &s1);
    const int k2 = preshift_double_2p26(lp, &s2);
    const double step_d = static_cast<double>(c.step);
    // a1 belongs to the sloped side and a2 to the unit-slope side. Each is relative to its own
    // pre-shift, so the true multipliers are a1 * 2^k1 and a2 * 2^k2.
    const double a1 = ((static_cast<double>(a) * static_cast<double>(s1)) / step_d) * 4096.0;
    const double a2 = (static_cast<double>(s2) / step_d) * 4096.0;
    if (!mode_b) {
      const MantExp m1 = scale_to_mant_exp(static_cast<float>(a1), 26, 7, 22);
      const MantExp m2 = scale_to_mant_exp(static_cast<float>(a2), 26, 7, 22);
      const uint64_t at = pair_at(ch);
      // The multiplier uses the slope's magnitude, so the sign is carried by bit 15 alone.
      put_pair(o0 + at, m1.n, k1 + m1.p - A + 7, (neg ? 1u << 15 : 0) | (1u << 17) | lo_z(c.z), hi_z(c.z));
      put_pair(o0 + d0 + at, m2.n, k2 + m2.p - A + 7, 0x7FFC0000u, 0x7F800000u);
      o1[ch] = static_cast<uint32_t>(b[ch]);
    } else {
      const double zz = 16.0 * static_cast<double>(c.z);
      uint32_t r0, r1;
      int32_t moved;
      // The first word takes the smaller multiplier and the second the difference to the larger
      // one. With slope 0.25, scale 0.125, step 0.5 and no pre-shift, a1 = 256 and a2 = 1024, so
      // the words encode 256 and 768.
      if (a2 >= a1) {
        const MantExp m = scale_to_mant_exp(static_cast<float>(a1), 24, 7, 20);
        r0 = word_20(m.n, k1 + m.p - A + 7);
        // word_20 leaves no room for the offset, so it is converted into bias units by dividing by
        // the first word's multiplier. An offset of 128 gives zz = 2048, and with a1 = 256 and k1
        // = 0 the bias moves by 8.
        moved = round_away_i32(zz / (a1 * std::ldexp(1.0, k1)));
        // The two values must share an exponent before they are subtracted. With k1 = 0 and k2 =
        // -2, a2 has been quadrupled by its pre-shift, so a1 is multiplied by 4 as well.
        const double a1s = k1 == k2 ? a1 : a1 * std::ldexp(1.0, k1 - k2);
        const MantExp n = scale_to_mant_exp(static_cast<float>(a2 - a1s), 24, 7, 20);
        r1 = word_20(n.n, k2 + n.p - A + 7) | (1u << 18);
      } else {
        const MantExp m = scale_to_mant_exp(static_cast<float>(a2), 24, 7, 20);
        // The mirrored case marks the swap in bit 22 of both words, and the second word uses bit
        // 17 where the other branch uses bit 18.
        r0 = word_20(m.n, k2 + m.p - A + 7) | (1u << 22);
        moved = round_away_i32(zz / (a2 * std::ldexp(1.0, k2)));
        const double a2s = k1 == k2 ? a2 : a2 * std::ldexp(1.0, k2 - k1);
        const MantExp n = scale_to_mant_exp(static_cast<float>(a1 - a2s), 24, 7, 20);
        r1 = word_20(n.n, k1 + n.p - A + 7) | (1u << 17) | (1u << 22);
      }
      o0[ch] = r0;
      o0[d0 + ch] = r1;
      // The 32-bit sum wraps as the accumulator does.
      o1[ch] = static_cast<uint32_t>(b[ch]) + static_cast<uint32_t>(moved);
    }
    // The second row keeps the unmoved bias in both forms.
    o1[d1 + ch] = static_cast<uint32_t>(b[ch]);
  }
  return GraphStatus(0);
}

}  // namespace

// The two unnamed tensors are accepted but not read.
GraphStatus genRelu16bParams(Int32Tensor& out0, Int32Tensor& out1, QuantInt32Tensor const& bias,
                             Tensor const& scales, Tensor const& step, Tensor const& offset, Tensor const&,
                             Tensor const&, Tensor const& flags) {
  return relu16(out0, out1, bias, scales, step, offset, flags_of(flags));
}
GraphStatus genPrelu16bParams(Int32Tensor& out0, Int32Tensor& out1, QuantInt32Tensor const& bias,
                              Tensor const& scales, Tensor const& step, Tensor const& offset, Tensor const& step_p,
                              Tensor const& offset_q, Tensor const& alpha) {
  // Flags of 0 select the pair form with no exponent adjustment; the single-word form can only be
  // reached through the op that takes flags.
  return prelu16(out0, out1, bias, scales, step, offset, step_p, offset_q, alpha, 0);
}
GraphStatus genPrelu16bParams_g(Int32Tensor& out0, Int32Tensor& out1, QuantInt32Tensor const& bias,
                                Tensor const& scales, Tensor const& step, Tensor const& offset, Tensor const& step_p,
                                Tensor const& offset_q, Tensor const& alpha, Tensor const& flags) {
  return prelu16(out0, out1, bias, scales, step, offset, step_p, offset_q, alpha, flags_of(flags));
}
GraphStatus genHardSwish16bParams(Int32Tensor& out0, Int32Tensor& out1, QuantInt32Tensor const& bias,
                                  Tensor const& scales, Tensor const& step, Tensor const& offset) {
  return hardswish16(out0, out1, bias, scales, step, offset, 0);
}
GraphStatus genHardSwish16bParams_g(Int32Tensor& out0, Int32Tensor& out1, QuantInt32Tensor const& bias,
                                    Tensor const& scales, Tensor const& step, Tensor const& offset,
                                    Tensor const& flags) {
  return hardswish16(out0, out1, bias, scales, step, offset, flags_of(flags));
}
GraphStatus genRelu16bControls(Int32Tensor& out) { return controls(kLogFile, out, {0x401, 0x20C}); }
GraphStatus genPrelu16bControls(Int32Tensor& out) {
  // This op has no flags input, so the output's inner dimension picks the set: four words when it
  // is 4, otherwise the same two words as 8-bit PReLU.
  if (inner(out) == 4) return controls(kLogFile, out, {0x401, 0x20D, 0x100405, 0x100204});
  return controls(kLogFile, out, {1, 4});
}
template <int Variant>
GraphStatus genHardSwish16bControls(Int32Tensor& out) {
  if constexpr (Variant == 0) {
    return controls(kLogFile, out, {0x401, 0x20D, 0x409, 0x208});
  } else {
    // Differs from variant 0 only in bit 20 of the last two words.
    return controls(kLogFile, out, {0x401, 0x20D, 0x100409, 0x100208});
  }
}
// The header only declares the template, so both variants are instantiated here for other source
// files to link against.
template GraphStatus genHardSwish16bControls<0>(Int32Tensor&);
template GraphStatus genHardSwish16bControls<1>(Int32Tensor&);

ZP_REGISTER_OPS(trisk::op<"q::genTOLMRelu16bParams", &genRelu16bParams>,
                trisk::op<"q::genTOLMRelu16bControls", &genRelu16bControls>,
                trisk::op<"q::genTOLMPrelu16bParams", &genPrelu16bParams>,
                trisk::op<"q::genTOLMPrelu16bParams", &genPrelu16bParams_g>,
                trisk::op<"q::genTOLMPrelu16bControls", &genPrelu16bControls>,
                trisk::op<"q::genTOLMHardSwish16bParams", &genHardSwish16bParams>,
                trisk::op<"q::genTOLMHardSwish16bParams", &genHardSwish16bParams_g>,
                trisk::op_twin<"q::genTOLMHardSwish16bControls", &genHardSwish16bControls<0>>,
                trisk::op<"q::genTOLMHardSwish16bControls^010", &genHardSwish16bControls<1>>);
