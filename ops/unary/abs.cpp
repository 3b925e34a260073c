// Abs: |real value| requantized for 16-bit codes, the two's-complement
// absolute value for int32 (the smallest value wraps to itself). One tile
// place is a tile row and column across all batches and depth groups.
#include "ops/unary/abs.h"

#include <cmath>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "ops/common/tile16_walk.h"
#include "kernels/include/sarn_conventions.h"

namespace {

// Nearest integer, ties to even, saturated to int32 (a NaN gives 0).
int32_t round_sat(float v) {
  // The NaN test comes first because a NaN fails both range tests below, and its cast to an
  // integer would be undefined.
  if (std::isnan(v)) return 0;
  // As a float, 2147483647 rounds to 2^31, so this catches every value too large for the cast; the
  // next float down, 2147483520, still converts exactly.
  if (v >= 2147483647.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(std::nearbyint(v));
}

}  // namespace

namespace trisk::abs_fixed {

// M is the step ratio in units of 2^-18, and bias is the output offset in eighths plus the same
// ratio times 2^18. That second part cancels the 32768 that abs_element subtracts from the
// magnitude, so the two formulas must change together.
AbsParams abs_params(float in_step, int32_t in_off, float out_inv_step, int32_t out_off) {
  const float r = in_step * out_inv_step;
  const float m = r * 262144.0f;
  const float bias = (static_cast<float>(out_off) + r * 32768.0f) * 8.0f;
  return {round_sat(m), round_sat(bias), static_cast<uint16_t>(in_off)};
}

// With a step ratio of 1 and both offsets 0, M and bias are 262144. For q = 100, s is -32668, pv
// is -261344, t is 800, and (800 + 4) >> 3 gives 100.
uint16_t abs_element(AbsParams const& p, uint16_t q, bool even) {
  const int32_t a = q > p.in_off ? q - p.in_off : p.in_off - q;
  // Flipping the top bit and reading the result as signed is a - 32768, which maps the full range
  // 0..65535 onto int16: 0 becomes -32768 and 65535 becomes 32767.
  const int32_t s = static_cast<int16_t>(static_cast<uint16_t>(a ^ 0x8000));
  // The product needs 64 bits, as it can reach 2^47. 32768 is half of the unit that the next shift
  // drops.
  const int64_t prod = int64_t{p.M} * s * 2 + (even ? 32768 : 0);
  const int32_t pv = sarn::saturate<int32_t>(prod >> 16);
  const int32_t t = sarn::saturate<int32_t>(int64_t{pv} + p.bias);
  // t counts eighths, so adding 4 before the shift rounds to nearest; 64 bits keep that addition
  // from overflowing at INT32_MAX.
  const int64_t r = (int64_t{t} + 4) >> 3;
  return static_cast<uint16_t>(r < 0 ? 0 : r > 65535 ? 65535 : r);
}

// The places are split into contiguous runs, and the first rem slices take one extra. Ten units
// among four slices give counts 3, 3, 2, 2 starting at 0, 3, 6, 8.
Share share_of(unsigned units, trisk::OsS oss) {
  const unsigned n = oss.slice_count(), k = oss.slice_number();
  if (n <= 1) return {0, units};
  const unsigned q = units / n, rem = units - q * n;
  const unsigned first = k * q + (k < rem ? k : rem);
  // A slice number at or beyond n gets no work.
  const unsigned count = k < n ? q + (k < rem ? 1 : 0) : 0;
  return {first, first < units ? count : 0};
}

}  // namespace trisk::abs_fixed

namespace {

// The tile walk over this thread's share of the plane; body(src, dst)
// converts one tile.
template <class T, class Body>
void abs_tiles(T& out, T const& in, trisk::OsS oss, Body body) {
  using E = typename T::element_type;
  namespace oi = trisk::ops_int;
  const oi::dims4 e = oi::dims_of(in);
  const trisk::abs_fixed::Share sh = trisk::abs_fixed::share_of(oi::plane_tiles(e, oi::kTileCols<E>), oss);
  const oi::PlaneRun run{sh.first, sh.count};
  // The walk passes the destination first while the bodies take the source first, so the lambda
  // swaps them; run limits the walk to this thread's share.
  oi::one_input_tiles<E>(
      out, in, e, oi::TileRows::eight, [&body](E* dst, E const* src, unsigned) { body(src, dst); }, &run);
}

}  // namespace

template <class T>
GraphStatus abs_16_impl(T& out, T const& in, trisk::OsS oss) {
  const trisk::abs_fixed::AbsParams p = trisk::abs_fixed::abs_params(
      in.interface_scale(), in.interface_offset(), out.interface_scale_recip(), out.interface_offset());
  abs_tiles(out, in, oss, [&p](void const* s, void* d) {
    auto const* src = static_cast<uint16_t const*>(s);
    auto* dst = static_cast<uint16_t*>(d);
    for (unsigned k = 0; k < 1024; ++k) dst[k] = trisk::abs_fixed::abs_element(p, src[k], k % 2 == 0);
  });
  return 0;
}

template <class T>
GraphStatus abs_32_impl(T& out, T const& in, trisk::OsS oss) {
  abs_tiles(out, in, oss, [](void const* s, void* d) {
    auto const* src = static_cast<uint32_t const*>(s);
    auto* dst = static_cast<uint32_t*>(d);
    for (unsigned k = 0; k < 512; ++k) {
      const uint32_t v = src[k];
      // Working on the unsigned pattern keeps the negation defined for 0x80000000, where a signed
      // one would overflow.
      dst[k] = (v >> 31) ? 0u - v : v;
    }
  });
  return 0;
}

template GraphStatus abs_16_impl(QuantUint16Tensor&, QuantUint16Tensor const&, trisk::OsS);
template GraphStatus abs_16_impl(QUint16CroutonTensor&, QUint16CroutonTensor const&, trisk::OsS);
template GraphStatus abs_32_impl(Int32Tensor&, Int32Tensor const&, trisk::OsS);
template GraphStatus abs_32_impl(Int32CroutonTensor&, Int32CroutonTensor const&, trisk::OsS);

ZP_REGISTER_OPS(trisk::op<"q::Abs", &abs_16_impl<QuantUint16Tensor>>, trisk::op<"q::Abs", &abs_16_impl<QuantUint16Tensor_TCM>>,
                trisk::op<"q::Abs", &abs_16_impl<QUint16CroutonTensor>>,
                trisk::op<"q::Abs", &abs_16_impl<QUint16CroutonTensor_TCM>>,
                trisk::op<"q::Abs", &abs_32_impl<Int32Tensor>>, trisk::op<"q::Abs", &abs_32_impl<Int32Tensor_TCM>>,
                trisk::op<"q::Abs", &abs_32_impl<Int32CroutonTensor>>,
                trisk::op<"q::Abs", &abs_32_impl<Int32CroutonTensor_TCM>>);
