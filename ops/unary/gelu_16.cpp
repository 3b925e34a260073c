// GELU on 16-bit tensors: flat, through the block kernel, and by tiles; one
// element rule for the three (the kernel's).
#include "ops/unary/gelu_16.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/lookup_transform.h"
#include "kernels/include/multiplier_word.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/common/op_util.h"
#include "ops/common/tile16_walk.h"

namespace {

// Computes GELU on quantized 16-bit codes in integer arithmetic, with the scales folded once per
// call into two multiplier words. gelu_impl_flat runs gelu_element over contiguous storage and
// gelu_impl runs it tile by tile. gelu_impl_crt checks the block tables and hands them to a vector
// kernel, or falls back to gelu_impl when an offset is too large for it. The element arithmetic
// has to keep step with that kernel, or the registered variants would differ on the same input.
constexpr char kLogFile[] = "gelu_16";
// Offsets the kernel's 32-bit lanes take without overflow.
constexpr int32_t kKernelOffsetLimit = 1 << 20;


// ((a << L) · m) >> 15, rounded by R + extra, at most 65535.
int64_t apply(int64_t a, uint32_t w, int extra) {
  if (a == 0) return 0;
  const int64_t m = w & 0xFFFF;
  // The word stands for m / 2^15 · 2^(L − R). With m = 16384 and R = 1 that is 0.25: a = 100 gives
  // t = 50, then (50 + 1) >> 1 = 25.
  const int L = static_cast<int>(w >> 24), R = static_cast<int>((w >> 16) & 0xFF) + extra;
  // A left shift comes with R = 0: from 2^32 on the result saturates anyway
  // (and below it the shifted product stays inside 64 bits).
  if (L > 31 || (L > 0 && a * m >= (int64_t{1} << 32))) return 65535;
  const int64_t t = (a * m << L) >> 15;
  if (R == 0) return sarn::saturate<uint16_t>(t);
  // R = 0 has to return earlier, since the rounding term would shift by −1.
  return R > 62 ? 0 : sarn::saturate<uint16_t>((t + (int64_t{1} << (R - 1))) >> R);
}

struct Segment {
  int32_t c3, c2, c1, c0;
};
// One row per unit of |v| / √2, the last one running from 3 to the saturated end. c2 is stored
// with its sign turned, so the evaluation subtracts it.
constexpr Segment kErf[4] = {{-19971, 10826, 18990, 555}, {19199, 55737, 27537, 1}, {808, 3460, 2475, 4061},
                             {8, 44, 42, 4638}};

}  // namespace

namespace trisk::gelu16 {

GeluParams gelu_params(int32_t z_in, float s_in, int32_t z_out, float s_out_inv) {
  double b = static_cast<double>(s_in) / 1.41421356237 * 32768.0;
  // The negated comparison also catches a NaN, which becomes 0; a value too large for a float is
  // held at FLT_MAX before the cast below.
  if (!(b <= FLT_MAX)) b = std::isnan(b) ? 0.0 : FLT_MAX;
  return {encode_multiplier_word(s_in * s_out_inv, 1, 111), encode_multiplier_word(static_cast<float>(b), 1, 111),
          z_in, z_out};
}

uint16_t gelu_element(GeluParams const& p, uint16_t x) {
  const bool neg = p.z_in > x;
  const int64_t a = neg ? int64_t{p.z_in} - x : int64_t{x} - p.z_in;
  // The extra right shift halves Q15 to Q14, so 1.0 is 16384 and the 16-bit result spans 0 to just
  // under 4. That keeps u >> 14 within the four rows.
  const int64_t u = apply(a, p.B, 1);
  Segment const& c = kErf[u >> 14];
  int64_t q = c.c3;
  // Horner's scheme, each step halving the coefficient and saturating to 16 bits. For u = 16384
  // (row 1) q runs −23069, 8001, 2000, and 1723 after the subtraction: erf(1) ≈ 0.841 with 2048 as
  // one.
  q = sarn::saturate<int16_t>((q * u - int64_t{c.c2} * 32768) >> 16);
  q = sarn::saturate<int16_t>((q * u + int64_t{c.c1} * 32768) >> 16);
  q = sarn::saturate<int16_t>((q * u + int64_t{c.c0} * 32768) >> 16);
  // Takes out the bias held in c0: at u = 0 the steps end at 277, so q becomes exactly 0 and Φ
  // exactly one half.
  q = sarn::saturate<int16_t>(q - 277);
  // Φ = (1 ± erf) / 2 with 4096 as one; the negative side uses the symmetry of erf, and the clamp
  // keeps Φ from going below 0.
  const int64_t phi = neg ? std::max<int64_t>(0, 2048 - q) : 2048 + q;
  const int64_t g = sarn::saturate<uint16_t>((a * phi + 2048) >> 12);
  const int64_t mag = apply(g, p.A, 0);
  return sarn::saturate<uint16_t>(neg ? int64_t{p.z_out} - mag : int64_t{p.z_out} + mag);
}

}  // namespace trisk::gelu16

namespace {

template <class T>
trisk::gelu16::GeluParams params_of(T const& out, T const& in) {
  return trisk::gelu16::gelu_params(in.interface_offset(), in.interface_scale(), out.interface_offset(),
                                    out.interface_scale_recip());
}

}  // namespace

template <class T>
GraphStatus gelu_impl_flat(T& out, T const& in) {
  // The input's allocated elements, as far as the output holds them; never
  // fewer than its current ones.
  const uint64_t cur = trisk::ops_int::count_of(trisk::ops_int::dims_of(in));
  const uint64_t n = std::min<uint64_t>(in.total_storage_elements(), out.total_storage_elements());
  if (cur == 0) return 0;
  if (!trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("gelu_16: the input has no storage for its %llu elements", static_cast<unsigned long long>(cur));
    return -1;
  }
  if (n < cur || out.raw_data() == nullptr) {
    ZP_OPINT_SMALL_STORAGE(out.total_storage_elements(), cur);
    return -1;
  }
  const auto p = params_of(out, in);
  auto const* src = static_cast<uint16_t const*>(const_cast<T&>(in).raw_data());
  auto* dst = static_cast<uint16_t*>(out.raw_data());
  for (uint64_t i = 0; i < n; ++i) dst[i] = trisk::gelu16::gelu_element(p, src[i]);
  return 0;
}

template <class T>
GraphStatus gelu_impl(T& out, T const& in) {
  const auto p = params_of(out, in);
  return trisk::ops_int::tile16_walk(out, in, kLogFile, [&](uint16_t* dst, uint16_t const* src) {
    for (unsigned k = 0; k < 1024; ++k) dst[k] = trisk::gelu16::gelu_element(p, src[k]);
  });
}

template <class T>
GraphStatus gelu_impl_crt(T& out, T const& in) {
  const auto p = params_of(out, in);
  // gelu_element takes the offset difference in 64 bits, so the tile walk can serve offsets that
  // the kernel's lanes cannot.
  if (p.z_in < -kKernelOffsetLimit || p.z_in > kKernelOffsetLimit || p.z_out < -kKernelOffsetLimit ||
      p.z_out > kKernelOffsetLimit)
    return gelu_impl(out, in);
  const unsigned n = in.blocktab_len();
  if (out.blocktab_len() < n) {
    OPLOG_ERROR("gelu_16: the output holds %u blocks, the input %u", out.blocktab_len(), n);
    return -1;
  }
  // Every block is checked before the kernel starts, so a refusal leaves the output untouched.
  for (unsigned b = 0; b < n; ++b) {
    if (in.blocktab_ptr()[b] == nullptr || out.blocktab_ptr()[b] == nullptr) {
      OPLOG_ERROR("gelu_16: block %u has no storage", b);
      return -1;
    }
  }
  if (n == 0) return 0;
  gelu_u16_crouton(reinterpret_cast<uint16_t* const*>(out.blocktab_ptr()),
                   reinterpret_cast<uint16_t const* const*>(in.blocktab_ptr()), static_cast<int32_t>(n),
                   static_cast<int32_t>(trisk::ops_int::dims_of(in)[1]), p.A, p.B, p.z_in, p.z_out);
  return 0;
}

// The header only declares the templates, so other translation units link against these
// instantiations.
template GraphStatus gelu_impl_flat(QuantUint16Tensor&, QuantUint16Tensor const&);
template GraphStatus gelu_impl_crt(QUint16CroutonTensor&, QUint16CroutonTensor const&);
template GraphStatus gelu_impl(QUint16CroutonTensor&, QUint16CroutonTensor const&);

ZP_REGISTER_OPS(trisk::op<"q::gelu_16", &gelu_impl_flat<QuantUint16Tensor>, 4>,
                trisk::op<"q::gelu_16", &gelu_impl_flat<QuantUint16Tensor_TCM>, 4>,
                trisk::op_as<"q::gelu_16", "gelu_16_crt", &gelu_impl_crt<QUint16CroutonTensor>, 4>,
                trisk::op_as<"q::gelu_16", "gelu_16_crt", &gelu_impl_crt<QUint16CroutonTensor_TCM>, 4>,
                trisk::op_as<"q::gelu_16", "gelu_16_tile", &gelu_impl<QUint16CroutonTensor>, 4>,
                trisk::op_as<"q::gelu_16", "gelu_16tile", &gelu_impl<QUint16CroutonTensor_TCM>, 4>);
