// Normalization values: the moments of one or more moments ops added token by
// token and turned into what the normalize ops apply, the fixed-point (A, M, e)
// of layer normalization or the float rsqrt of RMS normalization. The exact
// 64-bit variance numerator goes to float in four 16-bit pieces; the bit-level
// rsqrt takes the place of a division and a square root, except in the double
// method for large channel counts.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "ops/norm/layernorm.h"
#include "ops/common/norm_rsqrt.h"

namespace {

constexpr char kLogFile[] = "layernorm_va_moments";
using namespace trisk::ops_int;

// Reads element [0, 0, 0, 0] without a test of its own; callers check has_first or scalars_there
// beforehand.
float real_first(Tensor const& t) {
  trisk::InterfaceRef r;
  void const* p = element_at(t, 0, 0, 0, 0, &r);
  return r.read_float(p);
}
// For an LnScalarF this non-template overload wins over the template below, so the op bodies call
// step_of alike for scalar and tensor steps.
float step_of(LnScalarF const& s) { return s.value(); }
template <class T>
float step_of(T const& t) {
  return real_first(t);
}
bool has_first(Tensor const& t) { return holds_depth(t, 1); }

// Gathers the moments tensors, logging a missing or short one.
template <class TM>
bool gather(MomentSet<TM>& ms, TM const& first, Vector<TM const*> const& more, unsigned nrows) {
  // nrows is the number of moment rows the calling op needs: 1 for a 32-bit sum of squares alone,
  // 2 or 3 when a sum or a second word comes with it. On failure the caller returns before it
  // touches the output.
  switch (ms.gather(first, more, nrows)) {
    case MomentSet<TM>::kOk:
      return true;
    case MomentSet<TM>::kMissing:
      OPLOG_ERROR("normalization values: a moments input is missing");
      return false;
    default:
      OPLOG_ERROR("normalization values: moments input %u holds too few elements for %u rows of %u tokens",
                  ms.bad, nrows, ms.tokens);
      return false;
  }
}

template <class TO>
bool output_holds(FlatRows<int32_t, TO> const& o, unsigned rows, uint64_t span) {
  if (o.holds(rows, span)) return true;
  OPLOG_ERROR("normalization values: output of last extent %u and %u elements cannot hold %u rows of %llu", o.R,
              static_cast<unsigned>(o.storage), rows, static_cast<unsigned long long>(span));
  return false;
}

// Common first steps: the scalars and 1/N, epsilon / s_in^2, s_gamma / s_out.
struct Common {
  // These values hold for the whole op, so they are worked out once before the token loop.
  int32_t N;
  float inv_n, eps_q, g;
};
Common common(Tensor const& epsilon, LnScalarI const& N, float s_in, float s_out, float s_gamma) {
  Common c;
  c.N = N.value();
  c.inv_n = 1.0f / static_cast<float>(c.N);
  // The moments are sums of codes, so the variance is in squared input steps and epsilon must be
  // brought to the same unit: 0.01 with a step of 0.1 becomes 1. The input step then cancels from
  // the normalized value, and g needs only the gamma and output steps.
  c.eps_q = real_first(epsilon) / (s_in * s_in);
  c.g = s_gamma / s_out;
  return c;
}

// Only epsilon is tested here; ops that take their steps as tensors test those themselves.
bool scalars_there(Tensor const& epsilon) {
  if (has_first(epsilon)) return true;
  OPLOG_ERROR("normalization values: epsilon has no element");
  return false;
}

// The double method: exact 64-bit numerator, double precision, rounded to float.
void double_method(uint32_t S, uint64_t Q, uint32_t N, float eps_q, float g, float& mean, float& m) {
  const uint64_t n = N;
  // N Q - S^2 is N^2 times the variance, kept in integers so that the subtraction loses nothing.
  // It is not negative as long as S and Q are sums over the same N codes. Codes 1, 2, 3, 4 give S
  // = 10, Q = 30, D = 20 and var = 20 / 16 = 1.25.
  const uint64_t D = n * Q - uint64_t{S} * S;
  const double inv = 1.0 / static_cast<double>(n);
  const double dm = static_cast<double>(S) * inv;
  const double var = static_cast<double>(D) * (inv * inv);
  mean = static_cast<float>(dm);
  m = static_cast<float>(static_cast<double>(g) / std::sqrt(var + static_cast<double>(eps_q)));
}

// var from the four 16-bit pieces of D, lowest first.
float var_of(uint64_t D, float const f[4]) {
  // A piece is below 65536 and converts to float exactly, so rounding enters only in the products
  // and sums. Their order is part of the result.
  float v = static_cast<float>(D & 0xFFFF) * f[0];
  v = v + static_cast<float>((D >> 16) & 0xFFFF) * f[1];
  v = v + static_cast<float>((D >> 32) & 0xFFFF) * f[2];
  return v + static_cast<float>(D >> 48) * f[3];
}

// The mask drops the sign bit, so a negative m yields the exponent of its magnitude.
int biased_exponent(float m) { return static_cast<int>((float_bits(m) >> 23) & 0xFFu); }

}  // namespace

namespace trisk::ops_int {

// Factor i is 2^(16 i) / N^2: it puts piece i of the numerator back in its place and divides by
// N^2 in the same multiplication. The factors depend on N alone and are shared by all tokens.
void piece_factors(float inv_n, float f[4]) {
  const float n2 = inv_n * inv_n;
  f[0] = n2;
  f[1] = n2 * 0x1p16f;
  f[2] = n2 * 0x1p32f;
  f[3] = n2 * 0x1p48f;
}

FixedNormval fixed_normval_8(uint32_t S, uint32_t Q, int32_t N, float inv_n, float const f[4], float eps_q, float g) {
  float mean, m;
  if (N >= 65536) {
    // N's low 16 bits would give a wrong numerator: the double method.
    double_method(S, Q, static_cast<uint32_t>(N), eps_q, g, mean, m);
  } else {
    // N is below 65536 here and Q below 2^32, so the product stays under 2^48; S is widened before
    // it is squared.
    const uint64_t D = uint64_t{static_cast<uint32_t>(N) & 0xFFFFu} * Q - uint64_t{S} * S;
    const float v = var_of(D, f) + eps_q;
    const float y = rsqrt_refined(v, 2);
    // The sum of up to 65535 codes of at most 255 is below 2^24, so its conversion to float is
    // exact.
    mean = static_cast<float>(static_cast<int32_t>(S)) * inv_n;
    m = y * g;
  }
  // For m above 1, e brings m / 2^e into [0.5, 1); for the rest, NaN included, e is 0 and M simply
  // has fewer significant bits.
  const int e = m > 1.0f ? biased_exponent(m) - 126 : 0;
  // Builds 2^(16 - e) straight from its exponent bits. With m = 1.5, e is 1, the power is 2^15 and
  // M is 49152, and 49152 / 2^15 is 1.5 again.
  const float pw = bits_float(static_cast<uint32_t>(std::max(16 - e + 127, 0) & 0xFF) << 23);
  // The upper clamp matters at m = 1 exactly: e is 0 there and the product 65536 no longer fits 16
  // bits.
  const int32_t M = std::clamp(trunc_sat_i32(m * pw), 0, 65535);
  // a is the mean in 1/64 steps, truncated and held at zero or above. Its negative goes into both
  // halves of the word: a mean of 2.5 gives a = 160, half = 0xFF60 and the word 0xFF60FF60.
  const int32_t a = std::max(trunc_sat_i32(64.0f * mean), 0);
  const uint32_t half = static_cast<uint32_t>(-a) & 0xFFFFu;
  return {half | (half << 16), static_cast<uint32_t>(M), static_cast<uint32_t>(e)};
}

FixedNormval fixed_normval_16(uint32_t S, uint64_t Q, int32_t N, float inv_n, float const f[4], float eps_q,
                              float g) {
  float mean, m;
  if (N > 65535) {
    double_method(S, Q, static_cast<uint32_t>(N), eps_q, g, mean, m);
  } else {
    const uint32_t n = static_cast<uint32_t>(N);
    // Multiplies Q by n in two parts, the low 32 bits and bits 32 to 47. At most 65535 squares of
    // 16-bit codes sum to less than 2^48, so the mask drops nothing for such input, and the upper
    // product fits 32 bits.
    const uint64_t nq = uint64_t{static_cast<uint32_t>(Q)} * n +
                        (uint64_t{static_cast<uint32_t>((static_cast<uint32_t>(Q >> 32) & 0xFFFFu) * n)} << 32);
    const uint64_t D = nq - uint64_t{S} * S;
    // S can need all 32 bits, more than a float holds exactly, so its halves are converted and
    // scaled apart.
    mean = static_cast<float>(S & 0xFFFFu) * inv_n + static_cast<float>(S >> 16) * (0x1p16f * inv_n);
    const float v = var_of(D, f) + eps_q;
    // A token whose codes are all equal has D = 0 and gets a zero multiplier whatever epsilon is.
    // The 8-bit form has no such case and uses rsqrt(eps_q) there.
    const float y = D == 0 ? 0.0f : rsqrt_rescued(v, 3);
    m = y * g;
  }
  // Here e may be negative, so small multipliers keep their precision: m = 0.1 gives e = -3 and M
  // = 52429, the rounded 0.1 * 2^19. A zero m ends at e = -15 with M = 0.
  const int e = std::clamp(biased_exponent(m) - 126, -15, 15);
  // Half a unit with the sign of m makes the truncation below round to nearest, where the 8-bit
  // form truncates.
  const float sign = m > 0.0f ? 0.5f : m < 0.0f ? -0.5f : 0.0f;
  const int32_t M = std::clamp(trunc_sat_i32(m * std::ldexp(1.0f, 16 - e) + sign), 0, 65535);
  const float a = -32768.0f * mean;
  // A is the negated mean times 2^15; a mean of 2.5 gives -81920. The floor -2147450880 is -32768
  // * 65535, the value for the largest 16-bit mean; NaN goes to 0.
  const int32_t A = a >= 0.0f || !(a == a) ? 0 : a <= -2147450880.0f ? -2147450880 : trunc_sat_i32(a);
  // A negative e is stored as its two's complement word, so -3 becomes 0xFFFFFFFD and must be read
  // as signed.
  return {static_cast<uint32_t>(A), static_cast<uint32_t>(M), static_cast<uint32_t>(e)};
}

}  // namespace trisk::ops_int

namespace {

// The 8-bit (A, M, e): one word per token, or each token's 32-word slot.
template <class TO>
GraphStatus normvals_8(TO& out, Tensor const& epsilon, LnScalarI const& N, LnScalarF const& s_in,
                       LnScalarF const& s_out, LnScalarF const& s_gamma, TO const& moments,
                       Vector<TO const*> const& more, bool slots) {
  if (!scalars_there(epsilon)) return 255;
  MomentSet<TO> ms;
  if (!gather(ms, moments, more, 2)) return 255;
  // No tokens is a success, decided before the output is looked at.
  if (ms.tokens == 0) return 0;
  const FlatRows<int32_t, TO> o(out);
  const uint32_t per = slots ? 32 : 1;
  // The product is widened to 64 bits so that a large token count cannot wrap it past the check.
  if (!output_holds(o, 3, uint64_t{ms.tokens} * per)) return 255;
  const Common c = common(epsilon, N, s_in.value(), s_out.value(), s_gamma.value());
  float f[4];
  piece_factors(c.inv_n, f);
  for (uint32_t t = 0; t < ms.tokens; ++t) {
    const FixedNormval v = fixed_normval_8(ms.sum32(0, t), ms.sum32(1, t), c.N, c.inv_n, f, c.eps_q, c.g);
    // All words of a slot hold the same value: with slots, token 2 fills words 64 to 95 of each of
    // the three rows.
    for (uint32_t k = 0; k < per; ++k) {
      o.row(0)[per * t + k] = static_cast<int32_t>(v.a_word);
      o.row(1)[per * t + k] = static_cast<int32_t>(v.m_word);
      o.row(2)[per * t + k] = static_cast<int32_t>(v.e_word);
    }
  }
  return 0;
}

}  // namespace

template <class TO>
GraphStatus layernorm_2d_quant_va_normvals_fixedpoint(TO& out, Tensor const& epsilon, LnScalarI const& N,
                                                      LnScalarF const& s_in, LnScalarF const& s_out,
                                                      LnScalarF const& s_gamma, TO const& moments,
                                                      Vector<TO const*> const& more) {
  // true selects the 32-word slots; the reshaped form below passes false and packs one word per
  // token.
  return normvals_8(out, epsilon, N, s_in, s_out, s_gamma, moments, more, true);
}

template <class TO>
GraphStatus layernorm_2d_quant_va_normvals_reshaped_fixedpoint(TO& out, Tensor const& epsilon, LnScalarI const& N,
                                                               LnScalarF const& s_in, LnScalarF const& s_out,
                                                               LnScalarF const& s_gamma, TO const& moments,
                                                               Vector<TO const*> const& more) {
  return normvals_8(out, epsilon, N, s_in, s_out, s_gamma, moments, more, false);
}

template <class TO, class TS>
GraphStatus layernorm_q16_va_normvals_fixedpoint(TO& out, Tensor const& epsilon, LnScalarI const& N, TS const& s_in,
                                                 TS const& s_out, TS const& s_gamma, TO const& moments,
                                                 Vector<TO const*> const& more) {
  // The steps may be tensors here, so each is tested before step_of reads it.
  if (!scalars_there(epsilon) || !has_first(s_in) || !has_first(s_out) || !has_first(s_gamma)) {
    OPLOG_ERROR("normalization values: a step size has no element");
    return 255;
  }
  MomentSet<TO> ms;
  if (!gather(ms, moments, more, 3)) return 255;
  if (ms.tokens == 0) return 0;
  const FlatRows<int32_t, TO> o(out);
  if (!output_holds(o, 3, ms.tokens)) return 255;
  const Common c = common(epsilon, N, step_of(s_in), step_of(s_out), step_of(s_gamma));
  float f[4];
  piece_factors(c.inv_n, f);
  for (uint32_t t = 0; t < ms.tokens; ++t) {
    // Row 0 holds the sum of codes, and rows 1 and 2 together the 64-bit sum of squares.
    const FixedNormval v = fixed_normval_16(ms.sum32(0, t), ms.sum64(1, 2, t), c.N, c.inv_n, f, c.eps_q, c.g);
    o.row(0)[t] = static_cast<int32_t>(v.a_word);
    o.row(1)[t] = static_cast<int32_t>(v.m_word);
    o.row(2)[t] = static_cast<int32_t>(v.e_word);
  }
  return 0;
}

namespace {

// rsqrt(ms + eps_q) with the subnormal rescue and three steps, as float bits.
float rms_value(uint64_t Q, float inv_n, float eps_q) {
  // The mean square, with no mean subtracted, so the pieces are scaled by 1 / N and not by 1 / N^2
  // as in piece_factors.
  float ms = static_cast<float>(Q & 0xFFFF) * inv_n;
  ms = ms + static_cast<float>((Q >> 16) & 0xFFFF) * (0x1p16f * inv_n);
  ms = ms + static_cast<float>((Q >> 32) & 0xFFFF) * (0x1p32f * inv_n);
  ms = ms + static_cast<float>(Q >> 48) * (0x1p48f * inv_n);
  return rsqrt_rescued(ms + eps_q, 3);
}

}  // namespace

template <class TO, class TS>
GraphStatus rmsnorm_quant_16_normval(TO& out, Tensor const& epsilon, LnScalarI const& N, TS const& s_in,
                                     TO const& moments, Vector<TO const*> const& more) {
  if (!scalars_there(epsilon) || !has_first(s_in)) {
    OPLOG_ERROR("normalization values: the step size has no element");
    return 255;
  }
  MomentSet<TO> ms;
  if (!gather(ms, moments, more, 2)) return 255;
  if (ms.tokens == 0) return 0;
  const FlatRows<int32_t, TO> o(out);
  if (!output_holds(o, 1, ms.tokens)) return 255;
  const float si = step_of(s_in);
  const float inv_n = 1.0f / static_cast<float>(N.value());
  const float eps_q = real_first(epsilon) / (si * si);
  // The integer output carries the bit pattern of the float, not its rounded value: a result of
  // 1.0 is stored as 0x3F800000. A reader has to reinterpret the word.
  for (uint32_t t = 0; t < ms.tokens; ++t)
    o.row(0)[t] = static_cast<int32_t>(float_bits(rms_value(ms.sum64(0, 1, t), inv_n, eps_q)));
  return 0;
}

template <class TO, class TM>
GraphStatus rmsnorm_quant_8_normval(TO& out, Tensor const& epsilon, LnScalarI const& N, TO const& s_in,
                                    TM const& moments, Vector<TM const*> const& more) {
  if (ZLOG_ENABLED(ZLOG_LEVEL_DEBUG)) {
    const dims4 d = dims_of(moments);
    zeltodsp_log(ZLOG_LEVEL_DEBUG, "%s:461:rmsnorm_quant_8_normval first dims [%zu,%zu,%zu,%zu]\n", kLogFile,
                 size_t{d[0]}, size_t{d[1]}, size_t{d[2]}, size_t{d[3]});
  }
  if (!scalars_there(epsilon) || !has_first(s_in)) {
    OPLOG_ERROR("normalization values: the step size has no element");
    return 255;
  }
  MomentSet<TM> ms;
  if (!gather(ms, moments, more, 1)) return 255;
  if (ms.tokens == 0) return 0;
  const FlatRows<float, TO> o(out);
  // output_holds takes rows of int32_t, so the float output is checked on its own here.
  if (!o.holds(1, ms.tokens)) {
    OPLOG_ERROR("normalization values: output of %u elements cannot hold %u tokens", static_cast<unsigned>(o.storage),
                ms.tokens);
    return 255;
  }
  const float si = real_first(s_in);
  const float inv_n = 1.0f / static_cast<float>(N.value());
  const float eps_q = real_first(epsilon) / (si * si);
  for (uint32_t t = 0; t < ms.tokens; ++t) {
    // The sum of squares is one 32-bit word here, so two pieces are enough. Q = 0x00030002 with N
    // = 4 gives 0.5 + 49152 = 49152.5, which is 196610 / 4.
    const uint32_t Q = ms.sum32(0, t);
    float v = static_cast<float>(Q & 0xFFFFu) * inv_n;
    v = v + static_cast<float>(Q >> 16) * (0x1p16f * inv_n);
    o.row(0)[t] = rsqrt_rescued(v + eps_q, 3);
  }
  return 0;
}

template GraphStatus layernorm_2d_quant_va_normvals_fixedpoint(Int32Tensor&, Tensor const&, LnScalarI const&,
                                                               LnScalarF const&, LnScalarF const&, LnScalarF const&,
                                                               Int32Tensor const&, Vector<Int32Tensor const*> const&);
template GraphStatus layernorm_q16_va_normvals_fixedpoint(Int32Tensor&, Tensor const&, LnScalarI const&,
                                                          LnScalarF const&, LnScalarF const&, LnScalarF const&,
                                                          Int32Tensor const&, Vector<Int32Tensor const*> const&);

// Appends a single type to fn, so the ops with two template arguments are written out in full.
#define ZP_LN_NV8(name, fn, T) trisk::op<name, &fn<T>>
ZP_REGISTER_OPS(
    ZP_LN_NV8("q::layernorm_2d_quant_va_normvals.fixed", layernorm_2d_quant_va_normvals_fixedpoint, Int32Tensor),
    ZP_LN_NV8("q::layernorm_2d_quant_va_normvals.fixed.tcm", layernorm_2d_quant_va_normvals_fixedpoint,
              Int32Tensor_TCM),
    ZP_LN_NV8("q::layernorm_2d_quant_va_normvals_reshaped.fixed", layernorm_2d_quant_va_normvals_reshaped_fixedpoint,
              Int32Tensor),
    ZP_LN_NV8("q::layernorm_2d_quant_va_normvals_reshaped.fixed.tcm",
              layernorm_2d_quant_va_normvals_reshaped_fixedpoint, Int32Tensor_TCM),
    trisk::op<"q::layernorm_q16_va_normvals_fixedpoint", &layernorm_q16_va_normvals_fixedpoint<Int32Tensor, LnScalarF>>,
    trisk::op<"q::layernorm_q16_va_normvals_fixedpoint",
              &layernorm_q16_va_normvals_fixedpoint<Int32Tensor, PlainFloatTensor>>,
    trisk::op<"q::layernorm_q16_va_normvals_fixedpoint.tcm",
              &layernorm_q16_va_normvals_fixedpoint<Int32Tensor_TCM, LnScalarF>>,
    trisk::op<"q::layernorm_q16_va_normvals_fixedpoint.tcm",
              &layernorm_q16_va_normvals_fixedpoint<Int32Tensor_TCM, PlainFloatTensor_TCM>>,
    trisk::op<"q::rmsnorm_q16_normvals", &rmsnorm_quant_16_normval<Int32Tensor, PlainFloatTensor>>,
    trisk::op<"q::rmsnorm_q16_normvals", &rmsnorm_quant_16_normval<Int32Tensor, LnScalarF>>,
    trisk::op<"q::rmsnorm_q16_normvals.tcm", &rmsnorm_quant_16_normval<Int32Tensor_TCM, PlainFloatTensor_TCM>>,
    trisk::op<"q::rmsnorm_q16_normvals.tcm", &rmsnorm_quant_16_normval<Int32Tensor_TCM, LnScalarF>>,
    trisk::op<"q::rmsnorm_quant_8_normvals", &rmsnorm_quant_8_normval<PlainFloatTensor, Int32Tensor>>,
    trisk::op<"q::rmsnorm_quant_8_normvals.tcm", &rmsnorm_quant_8_normval<PlainFloatTensor_TCM, Int32Tensor_TCM>>);
#undef ZP_LN_NV8
