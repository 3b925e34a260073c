// RSqrt of 16-bit quantized values. The combined scale G = K / step_out
// (K = 1 / sqrt(step_in)) is split into a Q14 mantissa and shifts; each
// element's distance from the zero point is normalized by an even shift, a
// table gives 1 / sqrt to 6 bits, one Newton step refines it, and one multiply
// with a per-element shift lands on the output code. Scales too large for that
// format take the float path.
#include "ops/unary/rsqrt.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "ops/common/norm_rsqrt.h"
#include "kernels/include/multiplier_word.h"
#include "kernels/include/sarn_conventions.h"

namespace {

// Computes quantized reciprocal square roots for two storage layouts that share the same element
// code. Each run first folds both tensors' scales and offsets into a Params through setup and
// make_params; convert then applies it to one contiguous array or block by block. The float or
// integer path is picked from Params alone, so all elements of a run take the same one.
constexpr char kLogFile[] = "rsqrt";


}  // namespace

namespace trisk::rsqrt16 {

// Nonzero distances are normalized to at least 0x4000 and so index entries 16 to 63. Index 0 is
// reached only by a distance of 0, whose zero estimate makes the product 0 and the result the
// output offset.
const uint8_t kEstimate[64] = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
                               63, 61, 60, 58, 57, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 46,
                               45, 44, 44, 43, 42, 42, 41, 41, 40, 40, 39, 39, 38, 38, 38, 37,
                               37, 36, 36, 36, 35, 35, 35, 34, 34, 34, 33, 33, 33, 33, 32, 32};

Params make_params(int32_t off_in, float step_in, int32_t off_out, float inv_out, bool* nonpositive) {
  Params p{};
  p.off_in = off_in;
  p.off_out = off_out;
  p.step_in = step_in;
  p.inv_out = inv_out;
  // A zero, negative or NaN step fails this test; K then becomes 255 without a division, and the
  // run goes on.
  const bool pos = step_in > 0.0f;
  if (nonpositive != nullptr) *nonpositive = !pos;
  const float K = pos ? 1.0f / std::sqrt(step_in) : 255.0f;
  const float G = inv_out * K;
  const trisk::MultiplierShifts w = trisk::multiplier_shifts(G, 16, 118);
  p.M = w.m;
  p.L = w.l;
  p.R = w.r;
  const int32_t s = (p.L % 32) - p.R;
  // The clamp keeps the shift count in fixed_inline between 7 and 39, never negative. The float
  // path reads neither M nor S.
  p.S = s < -8 ? -8 : s > 16 ? 16 : s;
  p.float_path = p.L > 16;
  return p;
}

namespace {

inline uint16_t fixed_inline(Params const& p, uint16_t x) {
  // The distance is taken modulo 65536, so a code one below the offset counts as 65535.
  const uint32_t D = static_cast<uint16_t>(x - p.off_in);
  // An even z makes its square root a whole shift of z / 2 bits. D = 100 has 9 leading zeros, so z
  // = 8, Dn = 25600, the table index is 25 and y0 = 51.
  const int z = (D == 0 ? 16 : std::countl_zero(static_cast<uint16_t>(D))) & ~1;
  const uint32_t Dn = (D << z) & 0xFFFF;
  const int sh = 31 - p.S - z / 2;
  const int32_t y0 = kEstimate[Dn >> 10];
  // The shifted product lies near 2^18, a multiple of 65536, so the 16-bit wrap leaves its signed
  // deviation: 260100 becomes -2044 for D = 100.
  const int16_t t = static_cast<int16_t>(static_cast<uint16_t>((Dn * static_cast<uint32_t>(y0 * y0)) >> 8));
  // The Newton correction is subtracted from the estimate in sixteenths: 816 - (-3) = 819, close
  // to 2^17 / sqrt(25600) = 819.2.
  const int16_t y1 = static_cast<int16_t>((y0 << 4) - sarn::saturate<int16_t>((int64_t{y0} * t * 2 + 32768) >> 16));
  const uint32_t prod = static_cast<uint32_t>(p.M) * static_cast<uint16_t>(y1);
  // Counts of 32 and more shift everything out.
  const uint32_t w = sh >= 32 ? 0u : prod >> sh;
  // w carries one fraction bit, hence twice the offset here and the rounded halving below. With M
  // = 16384, S = 8 and D = 100, sh is 19 and w is 25; an offset of 10 gives 45, then code 23.
  const int32_t v = sarn::saturate<int32_t>(int64_t{w} + 2 * int64_t{p.off_out});
  return sarn::saturate<uint16_t>((int64_t{v} + 1) >> 1);
}

}  // namespace

uint16_t fixed_element(Params const& p, uint16_t x) { return fixed_inline(p, x); }

uint16_t float_element(Params const& p, uint16_t x) {
  const float xr = static_cast<float>(static_cast<int32_t>(x) - p.off_in) * p.step_in;
  // The magic difference wraps as the integer unit's does (negative inputs included).
  const float y = ops_int::rsqrt_step(xr, ops_int::rsqrt_step(xr, ops_int::rsqrt_estimate_signed(xr)));
  const float v = y * p.inv_out;
  // Adding a half with the sign of v before truncating rounds halves away from zero: -2.5 becomes
  // -3.
  const float t = v + std::copysign(0.5f, v);
  // Out of range and NaN: the saturated ends (NaN counts as 0).
  const int32_t r = ops_int::trunc_sat_i32(t);
  return sarn::saturate<uint16_t>(sarn::saturate<int32_t>(int64_t{r} + p.off_out));
}

}  // namespace trisk::rsqrt16

namespace {

template <class T>
trisk::rsqrt16::Params setup(T const& out, T const& in) {
  bool nonpositive = false;
  auto p = trisk::rsqrt16::make_params(in.interface_offset(), in.interface_scale(), out.interface_offset(),
                                       out.interface_scale_recip(), &nonpositive);
  if (nonpositive && zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:58:You shouldn't be trying to take the reciprocal square root of <= 0...\n", kLogFile);
  return p;
}

void convert(trisk::rsqrt16::Params const& p, uint16_t* dst, uint16_t const* src, uint32_t n) {
  if (p.float_path) {
    for (uint32_t i = 0; i < n; ++i) dst[i] = trisk::rsqrt16::float_element(p, src[i]);
  } else {
    for (uint32_t i = 0; i < n; ++i) dst[i] = trisk::rsqrt16::fixed_inline(p, src[i]);
  }
}

}  // namespace

template <class T>
int rsqrt_flat_impl_16b(T& out, T const& in) {
  using namespace trisk::ops_int;
  if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:187:Running rsqrt 16b flat sarn impl\n", kLogFile);
  const auto p = setup(out, in);
  const uint64_t n = count_of(dims_of(in));
  if (n > in.total_storage_elements() || n > out.total_storage_elements()) {
    ZP_OPINT_SMALL_STORAGE(out.total_storage_elements(), n);
    return -1;
  }
  if (p.float_path && zeltodsp_log_level() > 0)
    zeltodsp_log(1, "%s:202:WARNING:rsqrt_flat_impl_16b extremem quantization, fallback to float\n", kLogFile);
  convert(p, static_cast<uint16_t*>(out.raw_data()), static_cast<uint16_t const*>(in.storage_word()),
          static_cast<uint32_t>(n));
  return 0;
}

template <class T>
int rsqrt_tile_impl_16b(T& out, T const& in) {
  if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:230:Running rsqrt 16b sarn impl\n", kLogFile);
  const auto p = setup(out, in);
  const unsigned nb = in.blocktab_len();
  if (nb == 0) return 0;
  if (out.blocktab_len() < nb) {
    ZP_OPINT_SMALL_STORAGE(out.blocktab_len(), nb);
    return -1;
  }
  void** ti = in.blocktab_ptr();
  void** to = out.blocktab_ptr();
  // All pointers are checked before the first conversion, so a null late in the table cannot leave
  // the output half written.
  for (unsigned i = 0; i < nb; ++i) {
    if (ti[i] == nullptr || to[i] == nullptr) {
      OPLOG_ERROR("rsqrt: block %u has no storage", i);
      return -1;
    }
  }
  if (p.float_path) {
    if (zeltodsp_log_level() > 0)
      zeltodsp_log(1, "%s:240:WARNING:rsqrt_tile_impl_16b extremem quantization, fallback to float\n", kLogFile);
  } else if (zeltodsp_log_level() > 10) {
    zeltodsp_log(11, "%s:247:RSqrt running sarn impl with blocktab\n", kLogFile);
  }
  // Blocks are converted whole, whatever the tensor's dims say.
  for (unsigned i = 0; i < nb; ++i)
    convert(p, static_cast<uint16_t*>(to[i]), static_cast<uint16_t const*>(ti[i]), 1024);
  return 0;
}

template int rsqrt_flat_impl_16b(QuantUint16Tensor&, QuantUint16Tensor const&);
template int rsqrt_tile_impl_16b(QUint16CroutonTensor&, QUint16CroutonTensor const&);

ZP_REGISTER_OPS(trisk::op<"q::RSqrt", &rsqrt_flat_impl_16b<QuantUint16Tensor>>,
                trisk::op<"q::RSqrt", &rsqrt_tile_impl_16b<QUint16CroutonTensor>>,
                trisk::op<"q::RSqrt", &rsqrt_flat_impl_16b<QuantUint16Tensor_TCM>>,
                trisk::op<"q::RSqrt", &rsqrt_tile_impl_16b<QUint16CroutonTensor_TCM>>);
