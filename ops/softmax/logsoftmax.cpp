// Log-softmax over depth. The reference works on any tensor through its
// element interface; the quantized forms keep the per-element work in
// integers: delta = max - q, the exponent delta k_e split into a shift n and a
// fraction whose 2^-f comes from a polynomial, a 64-bit sum, one logarithm per
// row, and the output as zo - (delta k_b + ln S) / step_out in fixed point.
// All intermediate words are 64-bit integers, with saturation where a word
// could pass its range.
#include "ops/softmax/logsoftmax.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/common/log_exp_bits.h"
#include "ops/common/op_util.h"
#include "ops/common/softmax_fast_kernels.h"

namespace {

// Provides a float reference and integer fast paths for log-softmax. On the fast paths, prepare
// checks the operands, constants_of turns beta and the quantization steps into mantissas and
// shifts once per call, and run_row picks the 8-bit or 16-bit row function by element size. Flat
// tensors pass their rows in place, while crouton tensors gather each row into a buffer and
// scatter the result. The row functions trust the ranges set by constants8 and constants16, so
// shifts and caps must be changed together on both sides.
constexpr char kLogFile[] = "logsoftmax";

#define ZP_LS_SIG(FN, T) \
  "int " FN "(OutTtype &, const InTtype &, const Tensor &) [OutTtype = ConcreteTensor<Tdefs::" T ">, InTtype = ConcreteTensor<Tdefs::" T ">]"
template <class T>
constexpr char const* approx_sig() {
  if constexpr (std::is_same_v<T, QuantUint8Tensor>) return ZP_LS_SIG("logsoftmax_approx_impl", "QuantUint8");
  if constexpr (std::is_same_v<T, QuantUint8Tensor_TCM>) return ZP_LS_SIG("logsoftmax_approx_impl", "QuantUint8_TCM");
  if constexpr (std::is_same_v<T, QuantUint16Tensor>) return ZP_LS_SIG("logsoftmax_approx_impl", "QuantUint16");
  if constexpr (std::is_same_v<T, QuantUint16Tensor_TCM>)
    return ZP_LS_SIG("logsoftmax_approx_impl", "QuantUint16_TCM");
  if constexpr (std::is_same_v<T, QUint8CroutonTensor>)
    return ZP_LS_SIG("logsoftmax_approx_crouton_impl", "QUint8Crouton");
  if constexpr (std::is_same_v<T, QUint8CroutonTensor_TCM>)
    return ZP_LS_SIG("logsoftmax_approx_crouton_impl", "QUint8Crouton_TCM");
  if constexpr (std::is_same_v<T, QUint16CroutonTensor>)
    return ZP_LS_SIG("logsoftmax_approx_crouton_impl", "QUint16Crouton");
  if constexpr (std::is_same_v<T, QUint16CroutonTensor_TCM>)
    return ZP_LS_SIG("logsoftmax_approx_crouton_impl", "QUint16Crouton_TCM");
  return "";
}
#undef ZP_LS_SIG

constexpr char kRefSig[] = "int logsoftmax_ref(Ttype &, const Ttype &, const Tensor &) [Ttype = Tensor]";

using trisk::ops_int::bits_float;
using trisk::ops_int::float_bits;


// v * 2^-sh rounded half up (sh > 0), or v * 2^-sh saturating (sh <= 0).
int64_t shift_round(int64_t v, int32_t sh) {
  // Beyond 62 the rounding term no longer matters and the result is taken as 0, or -1 for a
  // negative v.
  if (sh > 62) return v < 0 ? -1 : 0;
  // Halves go upward: shift_round(3, 1) is 2 and shift_round(-3, 1) is -1. A caller wanting
  // symmetric rounding must pass a magnitude and restore the sign afterwards.
  if (sh > 0) return (v + (int64_t{1} << (sh - 1))) >> sh;
  if (v == 0) return 0;
  if (-sh > 62) return v < 0 ? INT64_MIN : INT64_MAX;
  // The largest magnitude that survives the left shift; testing against it first avoids signed
  // overflow, which is undefined.
  const int64_t lim = INT64_MAX >> -sh;
  if (v > lim) return INT64_MAX;
  if (v < -lim) return INT64_MIN;
  return v * (int64_t{1} << -sh);
}

int64_t sat_mul(int64_t a, int64_t b) {
  int64_t r;
  // An overflowing product has two nonzero factors, so their signs alone decide which limit
  // applies.
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
  return r;
}
int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  // A sum overflows only when both terms have the same sign, so the sign of a is enough.
  if (__builtin_add_overflow(a, b, &r)) return a < 0 ? INT64_MIN : INT64_MAX;
  return r;
}

// The exponent delta m_e / 2^s_e as a shift n (capped) and the fraction at
// the top of `bits` bits.
void split_exponent(uint64_t t, int32_t s, unsigned cap, unsigned bits, uint32_t& n, uint32_t& f) {
  // A shift of zero or less means that one code step is already worth 128 octaves or more, so
  // every nonzero delta goes straight to the cap.
  if (s <= 0) {
    n = t == 0 ? 0 : cap;
    f = 0;
    return;
  }
  const uint64_t whole = t >> s;
  n = whole < cap ? static_cast<uint32_t>(whole) : cap;
  // Needs s <= bits, which mant_shift8 (at most 15, with 16 bits) and mant_shift16 (at most 31,
  // with 31 bits) ensure. Example: t = 300, s = 7 and bits = 16 is 2.34375, giving n = 2 and f =
  // 0.34375 * 65536 = 22528.
  f = static_cast<uint32_t>((t << (bits - s)) & ((uint64_t{1} << bits) - 1));
}

}  // namespace

namespace trisk::logsoftmax {

// Writes p as m / 2^s with an 8-bit m, truncating. For p = 0.1 the exponent field is 123 and the
// top mantissa bits are 76, so m = 204 and s = 11: 204 / 2048 = 0.0996. The sign bit is not read.
MantShift mant_shift8(float p) {
  const uint32_t b = float_bits(p);
  const int32_t e = static_cast<int32_t>((b >> 23) & 0xFFu);
  uint32_t m = 128 + ((b & 0x7FFFFFu) >> 16);
  const int32_t s0 = 134 - e;
  if (s0 <= 15) return {m, s0};
  // Small values keep s at 15 and give up mantissa bits instead: 0.001 starts as 131 / 2^17 and
  // becomes 32 / 2^15. The test against 32 avoids an undefined shift and turns p = 0 into m = 0.
  m = s0 - 15 >= 32 ? 0 : m >> (s0 - 15);
  return {m, 15};
}

// The same split with a 16-bit mantissa and s held to 31 at most. For example, 0.5 becomes 32768 /
// 2^16.
MantShift mant_shift16(float p) {
  const uint32_t b = float_bits(p);
  const int32_t e = static_cast<int32_t>((b >> 23) & 0xFFu);
  uint32_t m = 32768 + ((b & 0x7FFFFFu) >> 8);
  const int32_t s0 = 142 - e;
  if (s0 <= 31) return {m, s0};
  m = s0 - 31 >= 32 ? 0 : m >> (s0 - 31);
  return {m, 31};
}

Constants constants8(float beta, float step_in, float inv_out, int32_t zo) {
  // kb is the natural-log value of one input code and ke the same in octaves, as the factor is
  // log2 e. The row functions use e for the exponentials and b for the linear term, so the two
  // must not be swapped.
  const float kb = beta * step_in, ke = kb * bits_float(0x3FB8AA3Bu);
  Constants k{mant_shift8(ke), mant_shift8(kb), 0, 0, static_cast<int16_t>(zo)};
  const uint32_t o = float_bits(inv_out);
  k.m_out = 32768 + ((o & 0x7FFFFFu) >> 8);
  // Combines three scales: the 2^b.s units of the linear term, the exponent of inv_out, and the 16
  // bits logsoftmax_row_u8 drops after multiplying by m_out. With b.s = 11 and inv_out = 8
  // (exponent field 130), s_out is 7.
  k.s_out = k.b.s + 126 - static_cast<int32_t>((o >> 23) & 0xFFu);
  return k;
}

Constants constants16(float beta, float step_in, float inv_out, int32_t zo) {
  const float kb = beta * step_in, ke = kb * bits_float(0x3FB8AA3Bu);
  Constants k{mant_shift16(ke), mant_shift16(kb), 0, 0, static_cast<int32_t>(static_cast<uint16_t>(zo))};
  const uint32_t o = float_bits(inv_out);
  const int32_t eo = static_cast<int32_t>((o >> 23) & 0xFFu);
  k.m_out = 32768 + ((o & 0x7FFFFFu) >> 8);
  // Keeps s_out within 0 .. 16, so the 16-bit row function can use it as a plain right shift and
  // shift the offset left by it.
  if (142 - eo >= 0 && 142 - eo <= 16) {
    k.s_out = 142 - eo;
  } else {
    k.s_out = 16;
    const int32_t sh = 126 - eo;  // right when positive
    // With s_out fixed at 16, the mantissa absorbs the remaining scale. For inv_out = 0.25, sh is
    // 1 and m_out becomes 16384, which is 0.25 * 2^16. The cap of 2^62 avoids shifting a 16-bit
    // mantissa by 47 or more.
    k.m_out = sh >= 32 ? 0 : sh >= 0 ? k.m_out >> sh : (-sh >= 47 ? uint64_t{1} << 62 : k.m_out << -sh);
  }
  return k;
}

// For u as a 16-bit fraction this approximates 2^(u - 1) in Q15: 16384 at u = 0, 23170 at 32768
// and 32767 at 65535. Callers pass the complement of f, which makes it 2^-f. The top two bits of u
// choose the coefficient set.
int32_t exp2_quadratic(uint32_t u) {
  static constexpr int32_t c2[4] = {4300, 5119, 6087, 7230};
  static constexpr int32_t c1[4] = {22652, 21816, 19857, 16404};
  static constexpr int32_t c0[4] = {32769, 32876, 33371, 34675};
  const unsigned seg = (u >> 14) & 3u;
  int64_t acc = c2[seg];
  acc = sarn::saturate<int16_t>(((acc * u) >> 16) + (c1[seg] >> 1));
  acc = sarn::saturate<int16_t>(((acc * u) >> 16) + (c0[seg] >> 1));
  return static_cast<int32_t>(acc);
}

// The 31-bit counterpart: 2^(u - 1) in Q31, from 2^30 at u = 0 to just under 2^31 at the top. mulr
// is a rounded Q31 product, and the clamp keeps the result inside a positive 32-bit word.
int64_t exp2_cubic(uint32_t u) {
  const auto mulr = [](int64_t a, int64_t b) { return (a * b + (int64_t{1} << 30)) >> 31; };
  int64_t p = 0x0928786F;
  p = 0x1E74B4C8 + mulr(u, p);
  p = 0x5862D2C9 + mulr(u, p);
  return std::clamp<int64_t>(0x40000000 + (mulr(u, p) >> 1), 0, INT32_MAX);
}

void logsoftmax_row_u8(uint8_t* out, uint8_t const* in, uint32_t depth, Constants const& k) {
  if (depth == 0) return;
  uint32_t qmax = 0;
  // Working from the maximum keeps all deltas non-negative, and the input's zero offset cancels
  // out, so it is not needed anywhere.
  for (uint32_t j = 0; j < depth; ++j) qmax = in[j] > qmax ? in[j] : qmax;
  uint64_t s = 0;
  for (uint32_t j = 0; j < depth; ++j) {
    uint32_t n, f;
    // The cap of 15 is enough because a term is at most 32767, and 32767 >> 15 is already 0.
    split_exponent(uint64_t{qmax - in[j]} * k.e.m, k.e.s, 15, 16, n, f);
    // Continuing n = 2 and f = 22528: the complement is 43007, the polynomial gives 25821 and the
    // shift leaves 6455, or 0.197 in Q15, which matches 2^-2.34375.
    s += static_cast<uint64_t>(exp2_quadratic(~f & 0xFFFFu)) >> n;
  }
  // ln S in the units of delta m_b (2^s_b per unit of the real value),
  // rounded half away from zero.
  const float ln_s = trisk::ops_int::ln_split(static_cast<float>(s) * 0x1p-15f);
  const uint32_t lb = float_bits(ln_s);
  // Scales the float's 24-bit mantissa to 2^b.s units in integers: ln S = 1 with b.s = 11 shifts
  // 2^23 right by 12 and gives 2048. The sign is handled apart because a row with one dominant
  // element sums to 32767, slightly below 1, and its logarithm can be negative.
  const int64_t mag = ln_s == 0.0f ? 0
                                   : shift_round(int64_t{(lb & 0x7FFFFF) | 0x800000},
                                                 150 - k.b.s - static_cast<int32_t>((lb >> 23) & 0xFF));
  const int64_t l = (lb >> 31) != 0 ? -mag : mag;
  for (uint32_t j = 0; j < depth; ++j) {
    const int64_t x = sat_add(int64_t{qmax - in[j]} * k.b.m, l);
    const int64_t p = sat_mul(x, static_cast<int64_t>(k.m_out)) >> 16;
    // Shifting by 4 less than s_out keeps the value in sixteenths of an output code. With x =
    // 2048, m_out = 32768 and s_out = 7, p is 1024 and v is 128, which is 8 codes.
    const int64_t v = sarn::saturate<int16_t>(shift_round(p, k.s_out - 4));
    // Adding 8 rounds to the nearest code after the offset is applied, and the saturation clips
    // results outside 0 .. 255.
    out[j] = sarn::saturate<uint8_t>((16 * int64_t{k.zo} - v + 8) >> 4);
  }
}

void logsoftmax_row_u16(uint16_t* out, uint16_t const* in, uint32_t depth, Constants const& k) {
  if (depth == 0) return;
  uint32_t qmax = 0;
  for (uint32_t j = 0; j < depth; ++j) qmax = in[j] > qmax ? in[j] : qmax;
  uint64_t s = 0;
  for (uint32_t j = 0; j < depth; ++j) {
    uint32_t n, f;
    // The cap of 31 clears any term of 31 octaves or more, since each is below 2^31. A 32-bit
    // depth of such terms still fits the 64-bit sum.
    split_exponent(uint64_t{qmax - in[j]} * k.e.m, k.e.s, 31, 31, n, f);
    s += static_cast<uint64_t>(exp2_cubic(~f & 0x7FFFFFFFu)) >> n;
  }
  // ln S as its integer part and a 31-bit fraction, exactly from the float.
  const float ln_s = trisk::ops_int::ln_split(static_cast<float>(s) * 0x1p-31f);
  // floor, not truncation, keeps the fraction non-negative for a negative logarithm: -0.25 splits
  // into -1 and 0.75.
  const float whole = std::floor(ln_s);
  const int64_t ib = static_cast<int64_t>(whole);
  const int64_t fb = static_cast<int64_t>((ln_s - whole) * 0x1p31f);
  const int64_t half = k.s_out > 0 ? int64_t{1} << (k.s_out - 1) : 0;
  const int64_t m_out = static_cast<int64_t>(k.m_out);
  for (uint32_t j = 0; j < depth; ++j) {
    const uint64_t p = uint64_t{qmax - in[j]} * k.b.m;
    int64_t ia, fa;
    // Without fraction bits in the slope, the linear term is a whole number, and shift_round
    // saturates if scaling it up passes 64 bits.
    if (k.b.s <= 0) {
      ia = shift_round(static_cast<int64_t>(p), k.b.s);
      fa = 0;
    } else {
      ia = static_cast<int64_t>(p >> k.b.s);
      fa = static_cast<int64_t>((p << (31 - k.b.s)) & 0x7FFFFFFFu);
    }
    const int64_t i = sarn::saturate<int32_t>(sat_add(ia, ib));
    // The mean of the two 31-bit fractions stays within 31 bits, and read in 2^-30 units it equals
    // their sum. Fractions of 0.75 and 0.75 give 1.5, so the carry into the integer part needs no
    // separate step.
    const int64_t favg = (fa + fb) >> 1;
    // The shifts by 16 and 14 together remove those 30 fraction bits, putting both products in
    // 2^s_out units per output code.
    const int64_t v = sat_add(sat_mul(i, m_out), (sat_mul(favg, m_out) >> 16) >> 14);
    // The offset is raised to the same units before the subtraction, so rounding happens once, in
    // the final shift.
    const int64_t top = sat_add(sat_mul(k.zo, int64_t{1} << k.s_out), -v);
    out[j] = sarn::saturate<uint16_t>(sat_add(top, half) >> k.s_out);
  }
}

}  // namespace trisk::logsoftmax

namespace {

template <class T>
constexpr bool kByte = sizeof(typename T::element_type) == 1;

// Only the output's offset is passed on; the rows work on differences from the maximum, which do
// not depend on the input's.
template <class T>
trisk::logsoftmax::Constants constants_of(T const& out, T const& in, float beta) {
  if constexpr (kByte<T>)
    return trisk::logsoftmax::constants8(beta, in.interface_scale(), out.interface_scale_recip(),
                                         out.interface_offset());
  else
    return trisk::logsoftmax::constants16(beta, in.interface_scale(), out.interface_scale_recip(),
                                          out.interface_offset());
}

template <class E>
void run_row(E* out, E const* in, uint32_t depth, trisk::logsoftmax::Constants const& k) {
  if constexpr (sizeof(E) == 1)
    trisk::logsoftmax::logsoftmax_row_u8(out, in, depth, k);
  else
    trisk::logsoftmax::logsoftmax_row_u16(out, in, depth, k);
}

// Shared entry checks of the fast paths. beta is written only when the operand has an element, and
// after a false return the callers touch no output.
template <class OutTtype, class InTtype>
bool prepare(OutTtype& out, InTtype const& in, Tensor const& beta_t, float& beta) {
  if (!trisk::softmax_first_value(beta_t, beta)) {
    OPLOG_ERROR("logsoftmax: beta has no element");
    return false;
  }
  const auto e = trisk::ops_int::dims_of(in);
  if (trisk::ops_int::dims_of(out) != e || !trisk::ops_int::storage_covers_dims(in) ||
      !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("logsoftmax: the output's extents or a tensor's storage do not match the input's %ux%ux%ux%u", e[0],
                e[1], e[2], e[3]);
    return false;
  }
  return true;
}

}  // namespace

template <class Ttype>
GraphStatus logsoftmax_ref(Ttype& out, Ttype const& in, Tensor const& beta_t) {
  if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:20:reference logsoftmax (%s)\n", kLogFile, kRefSig);
  float beta = 0.0f;
  if (!trisk::softmax_first_value(beta_t, beta)) {
    OPLOG_ERROR("logsoftmax: beta has no element");
    return 255;
  }
  // Taken before set_dims, so the comparison below shows whether the output accepted the input's
  // extents.
  const auto e = trisk::ops_int::dims_of(in);
  out.set_dims(in);
  if (trisk::ops_int::dims_of(out) != e || !trisk::ops_int::holds_elements(in) ||
      !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("logsoftmax: the output cannot take the input's %ux%ux%ux%u elements", e[0], e[1], e[2], e[3]);
    return 255;
  }
  if (e[0] == 0) return 0;
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w) {
        // An empty row has no maximum and is left alone.
        if (e[3] == 0) continue;
        trisk::InterfaceRef ri, ro;
        const auto x = [&](unsigned d) { return ri.read_float(trisk::ops_int::element_at(in, b, h, w, d, &ri)); };
        float m = -INFINITY;
        for (unsigned d = 0; d < e[3]; ++d) {
          const float v = x(d);
          // The sign test makes the maximum independent of the order in which +0 and -0 appear.
          if (v > m || (v == m && !std::signbit(v) && std::signbit(m))) m = v;  // NaN skipped, +0 above -0
        }
        float s = 0.0f;
        for (unsigned d = 0; d < e[3]; ++d) s += expf(beta * (x(d) - m));
        // Negated here so that the output is one addition. For a row of two equal values s is 2,
        // and both outputs are about -0.693.
        const float l = -logf(s);
        for (unsigned d = 0; d < e[3]; ++d) {
          void* p = trisk::ops_int::element_at(out, b, h, w, d, &ro);
          // fmaf rounds the product and sum once, so separate operations could differ in the last
          // bit.
          ro.write_float(p, fmaf(beta, x(d) - m, l));
        }
      }
  return 0;
}

template <class OutTtype, class InTtype>
GraphStatus logsoftmax_approx_impl(OutTtype& out, InTtype const& in, Tensor const& beta_t) {
  if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:977:fast logsoftmax (%s)\n", kLogFile, approx_sig<InTtype>());
  float beta = 0.0f;
  if (!prepare(out, in, beta_t, beta)) return 255;
  const auto e = trisk::ops_int::dims_of(in);
  if (trisk::ops_int::count_of(e) == 0) return 0;
  // The constants depend only on beta and the tensors' quantization, so one set serves all rows.
  const auto k = constants_of(out, in, beta);
  using E = typename InTtype::element_type;
  auto* y = static_cast<E*>(out.raw_data());
  auto const* x = static_cast<E const*>(const_cast<InTtype&>(in).raw_data());
  const uint64_t rows = uint64_t{e[0]} * e[1] * e[2];
  for (uint64_t r = 0; r < rows; ++r) run_row(y + r * e[3], x + r * e[3], e[3], k);
  return 0;
}

template <class OutTtype, class InTtype>
GraphStatus logsoftmax_approx_crouton_impl(OutTtype& out, InTtype const& in, Tensor const& beta_t) {
  if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:977:fast logsoftmax (%s)\n", kLogFile, approx_sig<InTtype>());
  float beta = 0.0f;
  if (!prepare(out, in, beta_t, beta)) return 255;
  const auto e = trisk::ops_int::dims_of(in);
  if (trisk::ops_int::count_of(e) == 0) return 0;
  const auto k = constants_of(out, in, beta);
  using E = typename InTtype::element_type;
  // Each position's row spread over the depth blocks, gathered and stored
  // back through the blocks.
  std::vector<E> xr(e[3]), yr(e[3]);
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w) {
        for (unsigned d = 0; d < e[3]; ++d) {
          // element_ptr is told there are four indices; the remaining entries of idx are zero.
          long idx[8] = {long(b), long(h), long(w), long(d)};
          xr[d] = *in.element_ptr(4, idx);
        }
        // Runs only after the whole row is gathered, so scattering the result cannot disturb
        // values still to be read.
        run_row(yr.data(), xr.data(), e[3], k);
        for (unsigned d = 0; d < e[3]; ++d) {
          long idx[8] = {long(b), long(h), long(w), long(d)};
          *out.element_ptr(4, idx) = yr[d];
        }
      }
  return 0;
}

template GraphStatus logsoftmax_ref(Tensor&, Tensor const&, Tensor const&);
#define ZP_LS_INST(FN, T) template GraphStatus FN<T, T>(T&, T const&, Tensor const&);
// Output and input always share one type here, and each instantiation matches a registered fast
// form.
ZP_LS_INST(logsoftmax_approx_impl, QuantUint8Tensor)
ZP_LS_INST(logsoftmax_approx_impl, QuantUint8Tensor_TCM)
ZP_LS_INST(logsoftmax_approx_impl, QuantUint16Tensor)
ZP_LS_INST(logsoftmax_approx_impl, QuantUint16Tensor_TCM)
ZP_LS_INST(logsoftmax_approx_crouton_impl, QUint8CroutonTensor)
ZP_LS_INST(logsoftmax_approx_crouton_impl, QUint8CroutonTensor_TCM)
ZP_LS_INST(logsoftmax_approx_crouton_impl, QUint16CroutonTensor)
ZP_LS_INST(logsoftmax_approx_crouton_impl, QUint16CroutonTensor_TCM)
#undef ZP_LS_INST

ZP_REGISTER_OPS(trisk::op<"q::LogSoftmax", &logsoftmax_ref<Tensor>>,
                trisk::op<"q::LogSoftmax", &logsoftmax_approx_impl<QuantUint8Tensor, QuantUint8Tensor>>,
                trisk::op<"q::LogSoftmax", &logsoftmax_approx_impl<QuantUint8Tensor_TCM, QuantUint8Tensor_TCM>>,
                trisk::op<"q::LogSoftmax", &logsoftmax_approx_crouton_impl<QUint8CroutonTensor, QUint8CroutonTensor>>,
                trisk::op<"q::LogSoftmax",
                          &logsoftmax_approx_crouton_impl<QUint8CroutonTensor_TCM, QUint8CroutonTensor_TCM>>,
                trisk::op<"q::LogSoftmax", &logsoftmax_approx_impl<QuantUint16Tensor, QuantUint16Tensor>>,
                trisk::op<"q::LogSoftmax", &logsoftmax_approx_impl<QuantUint16Tensor_TCM, QuantUint16Tensor_TCM>>,
                trisk::op<"q::LogSoftmax",
                          &logsoftmax_approx_crouton_impl<QUint16CroutonTensor, QUint16CroutonTensor>>,
                trisk::op<"q::LogSoftmax",
                          &logsoftmax_approx_crouton_impl<QUint16CroutonTensor_TCM, QUint16CroutonTensor_TCM>>);
