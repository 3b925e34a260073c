// Exp, Exp2 and Elu on 16-bit tensors: per op a few constants from the
// steps, per element integer arithmetic only (see exp_16.h).
#include "ops/unary/exp_16.h"

#include <algorithm>
#include <cmath>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/multiplier_word.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"
#include "kernels/include/sarn_conventions.h"

namespace {
// Maps quantized 16-bit codes through e^x, 2^x or ELU, working on distances from the input offset
// rather than on real values. An op entry point first turns the tensors' scales and offsets, plus
// alpha for ELU, into a parameter struct. It then hands a per-element lambda to one of two
// walkers: one for contiguous storage, one for tables of blocks. The element functions share one
// exponential core and add the output offset last, saturating to 16 bits. The walkers check
// storage before their first write, so a refused call leaves the output as it was.
constexpr char kLogFile[] = "exp_16";
}  // namespace

namespace trisk::exp16 {

namespace {

// v shifted left by s (right, arithmetic, for s < 0), saturated to [lo, hi].
int64_t shifted(int64_t v, int32_t s, int64_t lo, int64_t hi) {
  // The three guards keep the shift defined. Zero leaves early because a shift of 32 or more would
  // otherwise return a bound for it. Below 32, a value under 2^32 in magnitude cannot overflow the
  // 64-bit product. From 63 places right, the result is just the sign fill.
  if (s >= 0) {
    if (v == 0) return 0;
    if (s >= 32) return v > 0 ? hi : lo;
    return std::clamp<int64_t>(v * (int64_t{1} << s), lo, hi);
  }
  return std::clamp<int64_t>(s <= -63 ? (v < 0 ? -1 : 0) : v >> -s, lo, hi);
}

// Coefficients of one quarter of [0, 1), highest power first. c2, c1 and c0 are stored doubled,
// since each step of the evaluation halves them, and c0 is subtracted.
struct Segment {
  int32_t c3, c2, c1, c0;
};
constexpr Segment kPow2[4] = {{987, 7850, 22715, 1}, {1180, 7560, 22791, 8}, {1401, 6894, 23130, 66},
                              {1676, 5648, 24076, 307}};

// The exponential of a distance d from the input offset (both signs): the
// fraction through the cubic, the integer part into the shift of 1 / stepOut.
uint16_t exp_of_distance(ExpParams const& p, uint64_t d, bool negative) {
  // Multiplier times distance, kept to 32 bits: with an offset inside the 16-bit range it is at
  // most 65535 · 32767, below 2^31. The base-2 exponent is D · 2^(gA − 15). For M = 16384, gA = 0
  // and d = 3, D is 49152, F is 98304 & 0xFFFF = 32768 (a half) and k is 1, so the exponent is
  // 1.5.
  const uint32_t D = static_cast<uint32_t>(d * static_cast<uint32_t>(p.a.M));
  const int32_t gA = p.a.g;
  const uint32_t F = static_cast<uint32_t>(shifted(D, gA + 1, 0, INT64_MAX) & 0xFFFF);
  // Past 2^-18 of a step the integer part is 0 (the shift would leave the word).
  const int64_t k = gA <= -18 ? 0 : shifted(D, gA - 15, 0, 32767);
  // A negative exponent −(k + f) is rewritten as (1 − f) − (k + 1), so the cubic still sees a
  // fraction in [0, 1); the extra −1 goes into E below. With F = 0 the complement would be 65536
  // and wrap to 0, halving the result, hence the cap at 65535. For −1.5: u is 32768, V is 23171
  // (1.414 in Q14), and two places right give 0.3536.
  const uint16_t u = negative ? static_cast<uint16_t>(std::min<uint32_t>(65536 - F, 65535)) : static_cast<uint16_t>(F);
  const int64_t V = pow2_q14(u);
  // The 14 taken off here removes the Q14 scale of V; the 15 of the multiplier goes with the >> 15
  // in the last line.
  const int64_t gB = p.b.g - 14;
  const int64_t E = sarn::saturate<int16_t>(negative ? gB - 1 - k : gB + k);
  // Beyond 16 places either way the answer is settled without shifting. To the right nothing is
  // left, because the product after >> 15 is below 2^15.
  if (E > 16) return 65535;
  if (E < -16) return 0;
  return sarn::saturate<uint16_t>(shifted((V * p.b.M) >> 15, static_cast<int32_t>(E), 0, 65535));
}

}  // namespace

// Unpacks the word: multiplier in the low 15 bits, right shift in bits 16 to 23, left shift in
// bits 24 to 31. The net shift is left minus right, so it can be negative.
Split split(float v) {
  const uint32_t w = encode_multiplier_word(v, 1, 111);
  return {static_cast<int32_t>(w & 0x7FFF), static_cast<int32_t>(w >> 24) - static_cast<int32_t>((w >> 16) & 0xFF)};
}

// Horner evaluation with the segment picked by the top two bits of U. Each >> 16 floors, and the
// final + 1 makes up for it: U = 0 ends at −1, then 0, giving exactly 16384. U = 32768 takes
// segment 2 and runs 4147, 13638, 6786, giving 23171 against a true 23170.5.
uint16_t pow2_q14(uint16_t U) {
  Segment const& s = kPow2[U >> 14];
  int64_t p = s.c3;
  p = sarn::saturate<int16_t>((p * U + int64_t{s.c2} * 32768) >> 16);
  p = sarn::saturate<int16_t>((p * U + int64_t{s.c1} * 32768) >> 16);
  p = sarn::saturate<int16_t>((p * U - int64_t{s.c0} * 32768) >> 16);
  return sarn::saturate<uint16_t>(sarn::saturate<int16_t>(p + 1) + 16384);
}

// Dividing the step by ln 2 turns e^x into 2^(x / ln 2), so both ops share one path. An input step
// of 0.693147 thus means one doubling per code.
ExpParams exp_params(int32_t in_off, float in_step, int32_t out_off, float out_inv_step, bool base2) {
  const float q = base2 ? in_step : in_step / 0.693147182f;
  return {in_off, out_off, split(q), split(out_inv_step), base2};
}

// Sign and magnitude are passed apart, since the core needs an unsigned distance. At x equal to
// the offset the distance is 0 and the result is 1 / stepOut plus the output offset, the code of
// 1.0.
uint16_t exp_element(ExpParams const& p, uint16_t x) {
  const int64_t dx = int64_t{x} - p.off_in;
  return sarn::saturate<uint16_t>(int64_t{exp_of_distance(p, static_cast<uint64_t>(dx < 0 ? -dx : dx), dx < 0)} + p.off_out);
}

EluParams elu_params(int32_t in_off, float in_step, int32_t out_off, float out_inv_step, float alpha) {
  EluParams p;
  p.e = exp_params(in_off, in_step, out_off, out_inv_step, false);
  const float scaled = alpha * out_inv_step;
  // Replaces the output scale that exp_params has just set, so the exponential comes out already
  // multiplied by alpha's magnitude; this must follow the call above.
  p.e.b = split(scaled);
  p.r = split(in_step * out_inv_step);
  // With alpha = 1, 1 / stepOut = 100 and an output offset of 1000, z is 900. Far below zero R
  // vanishes and the output stays at 900, the code of −1; close to zero R nears 100 and the output
  // meets the offset. A NaN product counts as 0 here instead of being converted to an integer.
  p.z = int64_t{out_off} - (std::isnan(scaled) ? 0 : ops_int::truncated_int(scaled));
  p.negative_alpha = alpha < 0.0f;
  return p;
}

// The offset itself takes the linear side, so zero maps exactly to the output offset. The linear
// side is a plain rescale by stepIn / stepOut, truncated and capped before the offset is added.
uint16_t elu_element(EluParams const& p, uint16_t x) {
  const int64_t dx = int64_t{x} - p.e.off_in;
  if (dx >= 0) {
    const int64_t t = shifted((dx * p.r.M) >> 15, p.r.g, 0, 65535);
    return sarn::saturate<uint16_t>(t + p.e.off_out);
  }
  // alpha · (e^x − 1): R added to the code of −alpha, subtracted for a
  // negative alpha (R holds |alpha| / stepOut · e^x).
  const int64_t R = exp_of_distance(p.e, static_cast<uint64_t>(-dx), true);
  return sarn::saturate<uint16_t>(p.negative_alpha ? p.z - R : p.z + R);
}

}  // namespace trisk::exp16

namespace {

using trisk::exp16::ExpParams;

template <class T>
constexpr bool is_crouton_v = requires { T::layout::block_rows; };

template <class T>
uint16_t const* data_of(T const& t) {
  return static_cast<uint16_t const*>(const_cast<T&>(t).raw_data());
}

// The flat walk: exactly the input's element count, into an output that
// holds it.
template <class T, class F>
GraphStatus flat_walk(T& out, T const& in, F&& f) {
  const uint64_t n = trisk::ops_int::count_of(trisk::ops_int::dims_of(in));
  // An empty tensor succeeds before any storage check, so it may have no buffer.
  if (n == 0) return 0;
  if (!trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("Exp: the input has no storage for its %llu elements", static_cast<unsigned long long>(n));
    return -1;
  }
  if (n > out.total_storage_elements() || out.raw_data() == nullptr) {
    ZP_OPINT_SMALL_STORAGE(out.total_storage_elements(), n);
    return -1;
  }
  uint16_t const* src = data_of(in);
  auto* dst = static_cast<uint16_t*>(out.raw_data());
  for (uint64_t i = 0; i < n; ++i) dst[i] = f(src[i]);
  return 0;
}

// The block walk: every block of the input's table, the first `elements`
// of each, into the output's block of the same index.
template <class T, class F>
GraphStatus block_walk(T& out, T const& in, unsigned elements, F&& f) {
  const unsigned n = in.blocktab_len();
  if (out.blocktab_len() < n) {
    OPLOG_ERROR("Exp: the output holds %u blocks, the input %u", out.blocktab_len(), n);
    return -1;
  }
  void* const* ti = in.blocktab_ptr();
  void* const* to = out.blocktab_ptr();
  // All pointers are checked in a pass of their own, so a missing block is reported before any
  // block has been written.
  for (unsigned b = 0; b < n; ++b) {
    if (ti[b] == nullptr || to[b] == nullptr) {
      OPLOG_ERROR("Exp: block %u has no storage", b);
      return -1;
    }
  }
  for (unsigned b = 0; b < n; ++b) {
    auto const* src = static_cast<uint16_t const*>(ti[b]);
    auto* dst = static_cast<uint16_t*>(to[b]);
    for (unsigned i = 0; i < elements; ++i) dst[i] = f(src[i]);
  }
  return 0;
}

template <class T>
ExpParams params_of(T const& out, T const& in, bool base2) {
  return trisk::exp16::exp_params(in.interface_offset(), in.interface_scale(), out.interface_offset(),
                                  out.interface_scale_recip(), base2);
}

template <class T>
bool alpha_of(Tensor const& t, float* a) {
  if (trisk::ops_int::scalar_value(t, a)) return true;
  OPLOG_ERROR("Elu_16: the alpha operand holds no element");
  return false;
}

}  // namespace

template <class T, bool Base2>
GraphStatus exp_impl_16_flat(T& out, T const& in) {
  const ExpParams p = params_of(out, in, Base2);
  return flat_walk(out, in, [&](uint16_t x) { return trisk::exp16::exp_element(p, x); });
}

// `elements` is how much of each block gets computed; the rest of the output block is left
// untouched. It comes from the output's dims and is the same for all blocks. A one-row block with
// width 5 needs 3 vectors, or 192 elements. Version 1 counts rows of 128 instead, so height 3
// gives 384. Otherwise the whole 1024 are done, padding included.
template <class T, int Version, bool Base2>
GraphStatus exp_impl_16_crt(T& out, T const& in) {
  const ExpParams p = params_of(out, in, Base2);
  unsigned elements = 1024;
  const trisk::ops_int::dims4 o = trisk::ops_int::dims_of(out);
  if constexpr (T::layout::block_rows == 1) {
    // Two columns of 32 channels per vector: the vectors of the output's width.
    elements = 64 * std::min(16u, (o[2] + 1) / 2);
  } else if constexpr (Version == 1) {
    elements = 128 * std::min(8u, o[1]);
  }
  return block_walk(out, in, elements, [&](uint16_t x) { return trisk::exp16::exp_element(p, x); });
}

template <class T>
GraphStatus elu_impl_16_flat(T& out, T const& in, Tensor const& alpha) {
  float a;
  // A missing alpha ends the op before any output is written.
  if (!alpha_of<T>(alpha, &a)) return -1;
  const auto p = trisk::exp16::elu_params(in.interface_offset(), in.interface_scale(), out.interface_offset(),
                                          out.interface_scale_recip(), a);
  return flat_walk(out, in, [&](uint16_t x) { return trisk::exp16::elu_element(p, x); });
}

template <class T>
GraphStatus elu_impl_16_tile(T& out, T const& in, Tensor const& alpha) {
  float a;
  if (!alpha_of<T>(alpha, &a)) return -1;
  const auto p = trisk::exp16::elu_params(in.interface_offset(), in.interface_scale(), out.interface_offset(),
                                          out.interface_scale_recip(), a);
  return block_walk(out, in, 1024, [&](uint16_t x) { return trisk::exp16::elu_element(p, x); });
}

// The templates are defined here and only declared in the header, so other units link against
// these instantiations. The TCM types get theirs from the registration below.
template GraphStatus exp_impl_16_flat<QuantUint16Tensor, false>(QuantUint16Tensor&, QuantUint16Tensor const&);
template GraphStatus exp_impl_16_flat<QuantUint16Tensor, true>(QuantUint16Tensor&, QuantUint16Tensor const&);
template GraphStatus exp_impl_16_crt<QUint16CroutonTensor, 0, false>(QUint16CroutonTensor&, QUint16CroutonTensor const&);
template GraphStatus exp_impl_16_crt<QUint16CroutonTensor, 1, false>(QUint16CroutonTensor&, QUint16CroutonTensor const&);
template GraphStatus exp_impl_16_crt<QUint16CroutonTensor, 0, true>(QUint16CroutonTensor&, QUint16CroutonTensor const&);
template GraphStatus exp_impl_16_crt<QUint16H1WideCroutonTensor, 0, false>(QUint16H1WideCroutonTensor&,
                                                                          QUint16H1WideCroutonTensor const&);
template GraphStatus elu_impl_16_flat(QuantUint16Tensor&, QuantUint16Tensor const&, Tensor const&);
template GraphStatus elu_impl_16_tile(QUint16CroutonTensor&, QUint16CroutonTensor const&, Tensor const&);

namespace {

using H = QuantUint16Tensor;
using Ht = QuantUint16Tensor_TCM;
using cH = QUint16CroutonTensor;
using cHt = QUint16CroutonTensor_TCM;
using wH = QUint16H1WideCroutonTensor;
using wHt = QUint16H1WideCroutonTensor_TCM;

template <trisk::fixed_string Op, auto F>
using alt = trisk::op_impl<Op, "", trisk::op_class_for_t<F, 4>, nullptr, true>;

}  // namespace

// Several functions share a name and differ in the tensor type they take. The "^010" name selects
// Version 1, which stops at the output's height.
ZP_REGISTER_OPS(trisk::op<"q::Exp", &exp_impl_16_flat<H, false>, 4>, trisk::op<"q::Exp", &exp_impl_16_flat<Ht, false>, 4>,
                alt<"q::Exp", &exp_impl_16_crt<cH, 0, false>>, alt<"q::Exp", &exp_impl_16_crt<cHt, 0, false>>,
                trisk::op<"q::Exp^010", &exp_impl_16_crt<cH, 1, false>, 4>,
                trisk::op<"q::Exp^010", &exp_impl_16_crt<cHt, 1, false>, 4>,
                trisk::op<"q::Exp", &exp_impl_16_crt<wH, 0, false>, 0x400004>,
                trisk::op<"q::Exp", &exp_impl_16_crt<wHt, 0, false>, 0x400004>,
                trisk::op<"q::Exp2", &exp_impl_16_flat<H, true>, 4>, trisk::op<"q::Exp2", &exp_impl_16_flat<Ht, true>, 4>,
                trisk::op<"q::Exp2", &exp_impl_16_crt<cH, 0, true>, 4>,
                trisk::op<"q::Exp2", &exp_impl_16_crt<cHt, 0, true>, 4>,
                trisk::op<"q::Elu_16", &elu_impl_16_flat<H>, 4>, trisk::op<"q::Elu_16", &elu_impl_16_flat<Ht>, 4>,
                trisk::op<"q::Elu_16", &elu_impl_16_tile<cH>, 4>, trisk::op<"q::Elu_16", &elu_impl_16_tile<cHt>, 4>);
