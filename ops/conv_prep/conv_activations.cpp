// The 8-bit family of output-stage tables, and what both families share: the
// mantissa/exponent converter, the pre-shift loops, the refusal and the
// control words.
#include "ops/conv_prep/conv_activations.h"

#include <cmath>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"

namespace {
// Builds the 8-bit output-stage tables channel by channel and holds the number helpers that the
// 16-bit tables use too. Each table body checks its tensors first and refuses with status 255
// before writing anything. It then pre-shifts the scale, relates it to the output step, converts
// the result with scale_to_mant_exp and packs it into words beside the activation's own bits. The
// shift count k goes into the exponent field, because the scale times 2^k is what still equals the
// input scale. The plain and flag-taking ops differ only in the flags word they pass down.
constexpr char kLogFile[] = "conv_activations";
}  // namespace

namespace conv_activations {

namespace {

// Truncation of a double to 64 bits, saturated (NaN 0).
int64_t sat_i64(double v) {
  // Casting NaN or an out-of-range double to an integer is undefined in C++, so those inputs are
  // settled before the cast. The upper literal itself rounds to 2^63, the first value that does
  // not fit.
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// The same kept as its unsigned pattern.
uint64_t trunc_u64_pattern(double v) { return static_cast<uint64_t>(sat_i64(v)); }

// The loop with a bound on nothing but the scale: doubling ends at infinity,
// where every quotient is 0 or NaN.
template <class Above>
int preshift(float limit, float* s, Above above) {
  int k = 0;
  // A quotient over 0 is infinite and doubling leaves 0 at 0, so a positive limit would keep the
  // loop running forever.
  if (*s == 0.0f) return 0;
  // The product of s and 2^k stays constant through the loop. With limit 10, scale 0.0001 and the
  // bound 16384, the quotients run 100000, 50000, 25000, 12500, so k ends at -3 and the scale at
  // 0.0008. A NaN quotient compares false and stops the loop.
  while (above(limit, *s)) {
    *s *= 2.0f;
    --k;
  }
  return k;
}

}  // namespace

MantExp scale_to_mant_exp(float x, int m, int e, unsigned M) {
  if (x == 0.0f) return {0, 0};
  uint64_t n;
  int p;
  if (x > 1.0f) {
    int E = 0;
    // With m = 12, x = 3 splits into 0.75 times 2^2, giving n = 3072 and p = 2. Infinity has no
    // usable split, so it is taken as 1 times 2^128, just past the float range.
    const float f = std::isinf(x) ? 1.0f : std::frexp(x, &E);
    p = std::isinf(x) ? 128 : E;
    n = trunc_u64_pattern(std::ldexp(static_cast<double>(f), m));
  } else if (static_cast<double>(x) >= std::ldexp(1.0, -m)) {
    // The exponent stays 0 in this range, so smaller values simply get smaller mantissas: with m =
    // 12, 0.25 gives n = 1024.
    p = 0;
    n = trunc_u64_pattern(std::ldexp(static_cast<double>(x), m) + 0.5);
  } else {
    const double y = std::ldexp(static_cast<double>(x), m + e);
    if (y >= 1.0) {
      p = -e;
      n = trunc_u64_pattern(y + 0.5);
    } else {
      // Two more fractional bits are kept for a value that is still below 1 after scaling by m +
      // e. NaN lands here as well, since it fails each comparison above, and comes out with n = 0.
      p = -e - 2;
      n = trunc_u64_pattern(std::ldexp(static_cast<double>(x), m + e + 2) + 0.5);
      ZLOG_WARN(kLogFile, "%s:54:WARNING:extreme value: %e, used tolerance: %d, might not be integral!\n",
                static_cast<double>(x), p);
    }
  }
  // Raising p for each halving keeps the value, apart from the low bits dropped. This lets callers
  // pass an m larger than M: with m = 24 and M = 12, x = 0.25 starts at 2^22 and ends after eleven
  // shifts at n = 2^11, p = 11.
  while (n >= (uint64_t{1} << M)) {
    n >>= 1;
    ++p;
  }
  return {static_cast<uint32_t>(n), static_cast<int16_t>(p)};
}

int preshift_trunc_16384(float limit, float* s) {
  return preshift(limit, s, [](float l, float v) {
    const float q = std::floor(l / v + 0.5f);
    // The floor has already made q whole, so the conversion matters only for its saturation: a
    // quotient beyond 32 bits becomes INT32_MAX and still counts as above the bound.
    return round_toward_zero_i32(q) > 16384;
  });
}
int preshift_float_16384(float limit, float* s) {
  return preshift(limit, s, [](float l, float v) { return std::floor(l / v + 0.5f) > 16384.0f; });
}
int preshift_double_2p26(float limit, float* s) {
  return preshift(limit, s, [](float l, float v) {
    const double q = std::floor(static_cast<double>(l) / static_cast<double>(v) + 0.5);
    // The quotient is floored in double and only then narrowed to float, whose spacing just above
    // 2^26 is 8. A quotient of 2^26 + 3 therefore rounds back to 2^26 and does not trigger another
    // doubling.
    return sat_i64(static_cast<double>(static_cast<float>(q))) > (int64_t{1} << 26);
  });
}
int preshift_float_2p26(float limit, float* s) {
  return preshift(limit, s, [](float l, float v) { return std::floor(l / v + 0.5f) > 67108864.0f; });
}

int adjust_8(uint32_t g) {
  // Bit 4 takes precedence over the three-bit value in bits 14 to 16. Without it, g = 0x8000 gives
  // v = 2 and an adjustment of 6, while a flags word of 0 gives 0.
  if ((g & 0x10) != 0) return 4;
  const int v = static_cast<int>((g >> 14) & 7);
  return v != 0 ? 8 - v : 0;
}
int adjust_16(uint32_t g) {
  const int v = static_cast<int>((g >> 14) & 7);
  // Here 2 counts as no adjustment, like 0, so g = 0x8000 gives 0 where adjust_8 gives 6.
  return v == 0 || v == 2 ? 0 : 8 - v;
}

uint32_t word_8(uint32_t n, int field) {
  // Bit 11 of n is stored inverted in bit 16, and the lowest bit goes to bit 31. For n = 3072 and
  // field 5 the word is 0x1600. The field is kept modulo 32. Bits 15 and 17 to 30 stay clear, and
  // callers OR their own bits in there.
  return ((n >> 1) & 0x3FF) | ((static_cast<uint32_t>(field) & 31) << 10) | (((n >> 11) & 1) == 0 ? 1u << 16 : 0) |
         ((n & 1) << 31);
}
void pair_16(uint32_t n, int field, uint32_t* lo, uint32_t* hi) {
  *lo = ((n >> 1) & 0x3FF) | ((static_cast<uint32_t>(field) & 31) << 10) | ((n & 1) << 31);
  *hi = ((n >> 11) & 0x3FF) | (((n >> 21) & 1) == 0 ? 1u << 16 : 0);
}
uint32_t word_20(uint32_t n, int field) {
  // The nine low bits of n take up bits 23 to 31, which leaves no room for the offset byte that
  // lo_z places there.
  return ((n >> 9) & 0x3FF) | ((static_cast<uint32_t>(field) & 31) << 10) | (((n >> 19) & 1) == 0 ? 1u << 16 : 0) |
         ((n & 0x1FF) << 23);
}

int halve_to_unit(float gain, float step, float* s) {
  int k = 0;
  // Each halving is matched by a rise in k, so s times 2^k holds. With gain 16, step 0.5 and scale
  // 0.25 the ratio goes from 8 to 1 in three passes.
  while (std::isfinite(*s) && (gain * *s) / step > 1.0f) {
    *s *= 0.5f;
    ++k;
  }
  return k;
}

GraphStatus refuse(char const* log_file, char const* what, uint32_t d) {
  ZLOG_ERROR(log_file,
             ZP_OPLOG_AT ":ERROR:%s tables of %u channels: an output, the bias or an input holds too few values\n",
             what, d);
  return GraphStatus(255);
}

GraphStatus controls(char const* log_file, Int32Tensor& out, std::initializer_list<uint32_t> w) {
  // Checked before the first store, so a refused output is left untouched.
  if (!holds_words(out, w.size())) {
    ZLOG_ERROR(log_file, ZP_OPLOG_AT ":ERROR:control words: the output holds %u bytes, %u words are written\n",
               out.total_storage_bytes(), static_cast<unsigned>(w.size()));
    return GraphStatus(255);
  }
  uint32_t* o = words_of(out);
  for (uint32_t v : w) *o++ = v;
  return GraphStatus(0);
}

int32_t round_away_i32(double v) {
  if (std::isnan(v)) return 0;
  // Negative values are mirrored around the floor so that ties move away from zero: 2.5 gives 3
  // and -2.5 gives -3.
  const double r = v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5);
  if (r >= 2147483647.0) return INT32_MAX;
  if (r <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(r);
}
int32_t round_toward_zero_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace conv_activations

namespace {

using namespace conv_activations;

GraphStatus relu8(Int32Tensor& out0, Int32Tensor& out1, QuantInt32Tensor const& bias, Tensor const& scales,
                  Tensor const& step, Tensor const& offset, uint32_t g) {
  Common c;
  // read_common has to run first, because it sets c.D, which tables_hold and the refusal message
  // then use.
  if (!read_common(scales, step, offset, &c) || !tables_hold(out0, out1, bias, c.D, c.D, 1))
    return refuse(kLogFile, "ReLU", c.D);
  const int A = adjust_8(g);
  // The real value of the top output code 255, which bounds how small the scale may stay relative
  // to it.
  const float lp = real_of(c.step, c.z, 255);
  const auto [o0, o1, b] = rows_of(out0, out1, bias);
  for (uint32_t ch = 0; ch < c.D; ++ch) {
    float s = scale_of(scales, ch);
    const int k = preshift_trunc_16384(lp, &s);
    const MantExp r = scale_to_mant_exp((16.0f * s) / c.step, 12, 7, 12);
    // With step 0.5, offset 0, scale 0.125 and no flags, k is 0 and the ratio 4 gives n = 2048, p
    // = 3, so the field is 22 and the word 0x445800.
    o0[ch] = word_8(r.n, k + r.p + 19 - A) | (1u << 18) | (1u << 22) | lo_z(c.z);
    o1[ch] = static_cast<uint32_t>(b[ch]);
  }
  return GraphStatus(0);
}

GraphStatus hardswish8(Int32Tensor& out0, Int32Tensor& out1, QuantInt32Tensor const& bias, Tensor const& scales,
                       Tensor const& step, Tensor const& offset, uint32_t g) {
  Common c;
  if (!read_common(scales, step, offset, &c) || !tables_hold(out0, out1, bias, c.D, c.D, 2))
    return refuse(kLogFile, "HardSwish", c.D);
  const uint64_t d0 = inner(out0), d1 = inner(out1);
  const int A = adjust_8(g);
  const float lp = real_of(c.step, c.z, 255);
  const float inv16 = (1.0f / c.step) * 16.0f;
  const auto [o0, o1, b] = rows_of(out0, out1, bias);
  for (uint32_t ch = 0; ch < c.D; ++ch) {
    float s = scale_of(scales, ch);
    int k = preshift_float_16384(lp, &s);
    k += halve_to_unit(16.0f, c.step, &s);
    const float r = s * inv16;
    const MantExp m1 = scale_to_mant_exp(r, 12, 7, 12);
    // m2 holds the x*x/6 coefficient and m3 the x/2 one, the two terms of HardSwish's middle
    // section. The quadratic one is usually much smaller, hence the 24 fractional bits.
    const MantExp m2 = scale_to_mant_exp((inv16 * (s * s)) * 0.16666667f, 24, 7, 12);
    const MantExp m3 = scale_to_mant_exp(0.5f * r, 12, 7, 12);
    // The twelve bits of m3 fill bits 19 to 30, so the offset byte cannot go in this row and is
    // placed in the second row's word instead.
    o0[ch] = word_8(m2.n, k + m2.p + 19 - A) | ((m3.n & 0xFFF) << 19);
    o0[d0 + ch] = word_8(m1.n, k + 19 - A) | (1u << 22) | lo_z(c.z);
    o1[ch] = o1[d1 + ch] = static_cast<uint32_t>(b[ch]);
  }
  return GraphStatus(0);
}

GraphStatus prelu8(Int32Tensor& out0, Int32Tensor& out1, QuantInt32Tensor const& bias, Tensor const& scales,
                   Tensor const& step, Tensor const& offset, Tensor const& alpha, uint32_t g) {
  Common c;
  const Slopes slopes(alpha);
  if (!read_common(scales, step, offset, &c) || !tables_hold(out0, out1, bias, c.D, c.D, 2) || !slopes.held(c.D))
    return refuse(kLogFile, "PReLU", c.D);
  const uint64_t d0 = inner(out0), d1 = inner(out1);
  const int A = adjust_8(g);
  const float lp = real_of(c.step, c.z, 255);
  const float lm = real_of(c.step, c.z, 0);
  const auto [o0, o1, b] = rows_of(out0, out1, bias);
  for (uint32_t ch = 0; ch < c.D; ++ch) {
    const float al = slopes.at(ch);
    const bool neg = al < 0.0f;
    // The input magnitude at which the sloped side reaches an end of the output range: the top for
    // a negative slope, code 0 otherwise. Its sign is dropped below.
    const float t = neg ? lp / -al : lm / al;
    float s1 = scale_of(scales, ch), s2 = s1;
    const int k1 = preshift_float_16384(std::fabs(t), &s1);
    const int k2 = preshift_float_16384(std::fabs(lp), &s2);
    const float r1 = ((16.0f * std::fabs(al)) * s1) / c.step, r2 = (16.0f * s2) / c.step;
    MantExp m1 = scale_to_mant_exp(r1, 12, 7, 12), m2 = scale_to_mant_exp(r2, 12, 7, 12);
    auto settle = [](float r, MantExp* m, int k) {
      int16_t f = static_cast<int16_t>(k + m->p + 19);
      if (f < 0) {
        // A negative exponent cannot be stored, so the ratio itself is scaled down and the field
        // held at 0. For r = 0.75 and k = -21, f is -2, and 0.1875 gives n = 768.
        m->n = scale_to_mant_exp(static_cast<float>(static_cast<double>(r) / std::ldexp(1.0, -f)), 12, 7, 12).n;
        f = 0;
      }
      return static_cast<int>(f);
    };
    const int f1 = settle(r1, &m1, k1), f2 = settle(r2, &m2, k2);
    // r1 was built from the slope's magnitude, so bit 15 is the only place where a negative slope
    // is recorded.
    o0[ch] = word_8(m1.n, f1 - A) | (neg ? 1u << 15 : 0) | (1u << 17) | (1u << 22) | lo_z(c.z);
    // The mask sets bits 18 to 30, which word_8 leaves clear; this row carries no offset.
    o0[d0 + ch] = word_8(m2.n, f2 - A) | 0x7FFC0000u;
    o1[ch] = o1[d1 + ch] = static_cast<uint32_t>(b[ch]);
  }
  return GraphStatus(0);
}

}  // namespace

GraphStatus genReluParams(Int32Tensor& out0, Int32Tensor& out1, QuantInt32Tensor const& bias, Tensor const& scales,
                          Tensor const& step, Tensor const& offset) {
  return relu8(out0, out1, bias, scales, step, offset, 0);
}
GraphStatus genReluParams_g(Int32Tensor& out0, Int32Tensor& out1, QuantInt32Tensor const& bias, Tensor const& scales,
                            Tensor const& step, Tensor const& offset, Tensor const& flags) {
  // flags_of yields 0 for a tensor that holds no value, so the result then matches the op without
  // flags.
  return relu8(out0, out1, bias, scales, step, offset, flags_of(flags));
}
GraphStatus genHardSwishParams(Int32Tensor& out0, Int32Tensor& out1, QuantInt32Tensor const& bias,
                               Tensor const& scales, Tensor const& step, Tensor const& offset) {
  return hardswish8(out0, out1, bias, scales, step, offset, 0);
}
GraphStatus genHardSwishParams_g(Int32Tensor& out0, Int32Tensor& out1, QuantInt32Tensor const& bias,
                                 Tensor const& scales, Tensor const& step, Tensor const& offset, Tensor const& flags) {
  return hardswish8(out0, out1, bias, scales, step, offset, flags_of(flags));
}
GraphStatus genPreluParams(Int32Tensor& out0, Int32Tensor& out1, QuantInt32Tensor const& bias, Tensor const& scales,
                           Tensor const& step, Tensor const& offset, Tensor const& alpha) {
  return prelu8(out0, out1, bias, scales, step, offset, alpha, 0);
}
GraphStatus genPreluParams_g(Int32Tensor& out0, Int32Tensor& out1, QuantInt32Tensor const& bias,
                             Tensor const& scales, Tensor const& step, Tensor const& offset, Tensor const& alpha,
                             Tensor const& flags) {
  return prelu8(out0, out1, bias, scales, step, offset, alpha, flags_of(flags));
}
// The number of control words equals the number of table rows: one for ReLU, two for HardSwish and
// PReLU.
GraphStatus genReluControls(Int32Tensor& out) { return controls(kLogFile, out, {0}); }
GraphStatus genHardSwishControls(Int32Tensor& out) { return controls(kLogFile, out, {1, 8}); }
GraphStatus genPreluControls(Int32Tensor& out) { return controls(kLogFile, out, {1, 4}); }

ZP_REGISTER_OPS(trisk::op<"q::genTOLMReluParams", &genReluParams>, trisk::op<"q::genTOLMReluParams", &genReluParams_g>,
                trisk::op<"q::genTOLMReluControls", &genReluControls>,
                trisk::op<"q::genTOLMHardSwishParams", &genHardSwishParams>,
                trisk::op<"q::genTOLMHardSwishParams", &genHardSwishParams_g>,
                trisk::op<"q::genTOLMHardSwishControls", &genHardSwishControls>,
                trisk::op<"q::genTOLMPreluParams", &genPreluParams>,
                trisk::op<"q::genTOLMPreluParams", &genPreluParams_g>,
                trisk::op<"q::genTOLMPreluControls", &genPreluControls>);
