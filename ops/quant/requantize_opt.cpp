// Width-changing requantization. The 32-bit outputs take the scaled
// difference truncated toward zero (an epsilon keeps exact products from
// falling below their integer); signed 16-bit to unsigned 8-bit goes through
// a Q15 multiplier, an offset term and a rounding right shift.
#include "ops/quant/requantize_opt.h"

#include <emmintrin.h>
#include <tmmintrin.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "conversion_kernels.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/crouton_grid.h"
#include "kernels/include/s16_u8_lanes.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/common/norm_rsqrt.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "requantize_opt";
constexpr float kEpsilon = 1e-7f;

using trisk::ops_int::trunc_sat_i32;

template <class T>
int32_t zero_of(T const& t) {
  if constexpr (T::is_quantized) return t.interface_offset();
  return 0;
}

// The product's multiplier: the step ratio for a quantized output, the input
// step itself for a plain integer output.
template <class TOut, class TIn>
float truncating_factor(TOut const& out, TIn const& in) {
  if constexpr (TOut::is_quantized) return in.interface_scale() / out.interface_scale() + kEpsilon;
  return in.interface_scale() + kEpsilon;
}

template <class TOut>
bool holds(TOut const& out, uint64_t n) {
  if (out.total_storage_elements() < n) {
    ZP_OPINT_SMALL_STORAGE(out.total_storage_elements(), n);
    return false;
  }
  return true;
}

}  // namespace

namespace trisk::requant_opt {

S16U8Params s16_u8_params(float s_in, float s_out, int32_t z_out) {
  S16U8Params p{false, 0, 0, 0};
  const float ratio = s_in / s_out;
  if (2.0f * s_in > s_out || !(ratio >= 0x1p-11f)) return p;
  const uint32_t e = (std::bit_cast<uint32_t>(ratio * 0.99993896484375f) >> 23) & 0xFF;
  int32_t sh = 125 - static_cast<int32_t>(e);
  if (sh > 7) sh = 7;
  if (sh < 0) sh = 0;
  // The offset term is a 16-bit lane; a z_out no shift brings inside saturates.
  while (sh > 0 && (int64_t{z_out} * (1 << sh) > 32767 || int64_t{z_out} * (1 << sh) < -32768)) --sh;
  const float mf = std::round(ratio * static_cast<float>(1 << (15 + sh)));
  p.m = static_cast<int32_t>(mf > 32767.0f ? 32767.0f : mf < -32768.0f ? -32768.0f : mf);
  p.sh = sh;
  p.T = sarn::saturate<int16_t>(int64_t{z_out} * (1 << sh));
  p.feasible = true;
  return p;
}

namespace {

int32_t clamp32(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// The element rule in 32-bit lanes: (2 x m + 2^15) >> 16 is (x m + 2^14) >> 15,
// and |x m| <= 2^30 leaves room for the rounding term.
struct S16U8 {
  int32_t m, T, sh, rnd;
  S16U8(int32_t m_, int32_t sh_, int32_t T_)
      : m(clamp32(m_, -32768, 32767)), T(clamp32(T_, -32768, 32767)), sh(clamp32(sh_, 0, 31)),
        rnd(sh == 0 ? 0 : 1 << (sh - 1)) {}
  uint8_t operator()(int16_t x) const {
    const int32_t p = clamp32((int32_t{x} * m + 0x4000) >> 15, -32768, 32767);
    const int32_t v = clamp32(p + T, -32768, 32767);
    return static_cast<uint8_t>(clamp32((v + rnd) >> sh, 0, 255));
  }
};

}  // namespace

uint8_t s16_u8_element(int16_t x, int32_t m, int32_t sh, int32_t T) { return S16U8(m, sh, T)(x); }

void s16_u8_flat(uint8_t* dst, int16_t const* src, uint32_t n, int32_t m, int32_t sh, int32_t T) {
  const S16U8 f(m, sh, T);
  // Sixteen codes a step (the clamped m and T fit the lanes), the tail by the rule.
  sarn::with_s16_to_u8_lanes(f.m, static_cast<uint32_t>(f.sh), f.T, [&](auto const& lanes) {
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<__m128i const*>(src + i));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<__m128i const*>(src + i + 8));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), lanes(lo, hi));
    }
    for (; i < n; ++i) dst[i] = f(src[i]);
  });
}

}  // namespace trisk::requant_opt

template <class TOut, class TIn>
GraphStatus requantize_qu8_qi32_flat(TOut& out, TIn const& in) {
  const uint32_t n = in.total_storage_elements();
  if (!holds(out, n)) return -1;
  const float k = truncating_factor(out, in);
  const int16_t z_in = static_cast<int16_t>(in.interface_offset());
  const int32_t z_out = zero_of(out);
  auto const* src = static_cast<uint8_t const*>(in.storage_word());
  auto* dst = static_cast<int32_t*>(out.raw_data());
  for (uint32_t i = 0; i < n; ++i) {
    const int16_t d = static_cast<int16_t>(src[i] - z_in);
    dst[i] = sarn::saturate<int32_t>(int64_t{trunc_sat_i32(static_cast<float>(d) * k)} + z_out);
  }
  return 0;
}

template <class TOut, class TIn>
GraphStatus requantize_q16_int32(TOut& out, TIn const& in) {
  const uint32_t n = in.total_storage_elements();
  if (!holds(out, n)) return -1;
  const float k = truncating_factor(out, in);
  const int32_t z_in = in.interface_offset();
  const int32_t z_out = zero_of(out);
  auto const* src = static_cast<typename TIn::element_type const*>(in.storage_word());
  auto* dst = static_cast<int32_t*>(out.raw_data());
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(int32_t{src[i]}) - static_cast<uint32_t>(z_in));
    dst[i] = sarn::saturate<int32_t>(int64_t{trunc_sat_i32(static_cast<float>(d) * k)} + z_out);
  }
  return 0;
}

template <class TOut, class TIn>
GraphStatus requantize_qi16_qu8(TOut& out, TIn const& in) {
  using namespace trisk::requant_opt;
  const S16U8Params p = s16_u8_params(in.interface_scale(), out.interface_scale(), out.interface_offset());
  if (!p.feasible) {
    zeltodsp_log(0, "%s:209::ERROR:Requantize_qi16_to_qu8 got infeasible scaling parameters!\n", kLogFile);
    return 7;
  }
  const uint32_t n = in.total_storage_elements();
  if (!holds(out, n)) return -1;
  auto const* src = static_cast<int16_t const*>(in.storage_word());
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  s16_u8_flat(dst, src, n, p.m, p.sh, p.T);
  return 0;
}

template <class TOut, class TIn>
GraphStatus requantize_qi16_qu8_slice(TOut& out, TIn const& in, Int32Tensor const& params, trisk::OsS oss) {
  using namespace trisk::ops_int;
  if (params.total_storage_elements() < 3) {
    ZP_OPINT_SMALL_STORAGE(params.total_storage_elements(), 3);
    return -1;
  }
  const dims4 e = dims_of(in), o = dims_of(out);
  if (!covers(o, e) || !storage_covers_dims(in) || !storage_covers_dims(out)) {
    ZP_OPINT_SMALL_OUTPUT(o, e);
    return -1;
  }
  auto const* w = static_cast<int32_t const*>(params.storage_word());
  const int32_t m = w[0], sh = w[1], T = w[2];  // NOLINT
  const CroutonGrid<TIn> gi(in);
  const CroutonGrid<TOut> go(out);
  // Slice 0 takes the first ceil(nd / 2) channel blocks, another slice the
  // rest; the halves share no block, so two slices at once never store to
  // the same bytes (an odd middle block is slice 0's alone). Run once (no
  // slices), the op converts every block, and every batch is converted:
  // a lone slice 0 or batch 0 alone would leave the rest unwritten.
  const uint32_t nd = (e[3] + 31) / 32;
  uint32_t first = 0, count = nd;
  if (oss.slice_count() > 1) {
    first = oss.slice_number() == 0 ? 0 : (nd + 1) / 2;
    count = oss.slice_number() == 0 ? (nd + 1) / 2 : nd - (nd + 1) / 2;
  }
  if (count == 0) return 0;
  const uint32_t depth = e[3] - 32 * first < 32 * count ? e[3] - 32 * first : 32 * count;
  for (unsigned b = 0; b < e[0]; ++b) {
    // The kernel's view starts at channel block `first` and spans `count`;
    // its two parts together convert all of them.
    CroutonBatchDesc di = gi.desc(b, e[2], e[1], depth);
    CroutonBatchDesc dout = go.desc(b, e[2], e[1], depth);
    di.blocks += 4 * first;
    dout.blocks += 4 * first;
    requantize_s16_to_u8_crouton(&dout, &di, m, sh, T, 0);
    if (count > 1) requantize_s16_to_u8_crouton(&dout, &di, m, sh, T, 1);
  }
  return 0;
}

template <class TOut, class TIn>
GraphStatus requantize_qu8_int32(TOut& out, TIn const& in) {
  using namespace trisk::ops_int;
  const CroutonGrid<TIn> gi(in);
  if (gi.pad[1] % 8 != 0 || gi.pad[2] % 8 != 0 || gi.pad[3] % 32 != 0) {
    if (zeltodsp_log_level() > 0) zeltodsp_log(1, "%s:72:WARNING:Oops: implementation is unaligned...\n", kLogFile);
    return 7;
  }
  const dims4 e = dims_of(in), o = dims_of(out);
  if (!covers(o, e) || !storage_covers_dims(in) || !storage_covers_dims(out)) {
    ZP_OPINT_SMALL_OUTPUT(o, e);
    return -1;
  }
  const CroutonGrid<TOut> go(out);
  const float k = in.interface_scale() + kEpsilon;
  // Every batch, not batch 0 alone: the others would be left unwritten.
  const uint8_t z_in = static_cast<uint8_t>(in.interface_offset());
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h0 = 0; h0 < e[1]; h0 += 8)
      for (unsigned w0 = 0; w0 < e[2]; w0 += 8)
        for (unsigned d0 = 0; d0 < e[3]; d0 += 32) {
          auto const* src = static_cast<uint8_t const*>(*gi.entry(b, h0, w0, d0));
          for (unsigned j = 0; j < 4 && w0 + 2 * j < e[2]; ++j) {
            auto* dst = static_cast<uint8_t*>(*go.entry(b, h0, w0 + 2 * j, d0));
            for (unsigned r = 0; r < 8; ++r)
              for (unsigned c = 0; c < 2; ++c)
                for (unsigned ch = 0; ch < 32; ++ch) {
                  const int16_t d = static_cast<int16_t>(src[sarn::crouton_byte_offset(1, r, 2 * j + c, ch)] - z_in);
                  const int32_t v = trunc_sat_i32(static_cast<float>(d) * k);
                  std::memcpy(dst + sarn::crouton_byte_offset(4, r, c, ch), &v, 4);
                }
          }
        }
  return 0;
}

template GraphStatus requantize_qu8_qi32_flat(QuantInt32Tensor&, QuantUint8Tensor const&);
template GraphStatus requantize_q16_int32(Int32Tensor&, QuantInt16Tensor const&);
template GraphStatus requantize_q16_int32(Int32Tensor&, QuantUint16Tensor const&);
template GraphStatus requantize_q16_int32(QuantInt32Tensor&, QuantInt16Tensor const&);
template GraphStatus requantize_q16_int32(QuantInt32Tensor&, QuantUint16Tensor const&);
template GraphStatus requantize_qi16_qu8(QuantUint8Tensor&, QuantInt16Tensor const&);
template GraphStatus requantize_qi16_qu8_slice(QUint8CroutonTensor&, QInt16CroutonTensor const&, Int32Tensor const&,
                                               trisk::OsS);
template GraphStatus requantize_qu8_int32(Int32CroutonTensor&, QUint8CroutonTensor const&);

ZP_REGISTER_OPS(
    trisk::op<"q::Requantize_qu8_to_qi32", &requantize_qu8_qi32_flat<QuantInt32Tensor, QuantUint8Tensor>>,
    trisk::op<"q::Requantize_qu8_to_qi32", &requantize_qu8_qi32_flat<QuantInt32Tensor_TCM, QuantUint8Tensor_TCM>>,
    trisk::op<"q::Requantize_qi16_to_qu8", &requantize_qi16_qu8<QuantUint8Tensor, QuantInt16Tensor>>,
    trisk::op<"q::Requantize_qi16_to_qu8", &requantize_qi16_qu8<QuantUint8Tensor_TCM, QuantInt16Tensor_TCM>>,
    trisk::op<"q::requantize_qi16_qu8_slice", &requantize_qi16_qu8_slice<QUint8CroutonTensor, QInt16CroutonTensor>>,
    trisk::op<"q::requantize_qi16_qu8_slice",
              &requantize_qi16_qu8_slice<QUint8CroutonTensor_TCM, QInt16CroutonTensor_TCM>>,
    trisk::op<"q::Requantize_qu8_to_int32", &requantize_qu8_int32<Int32CroutonTensor, QUint8CroutonTensor>>,
    trisk::op<"q::Requantize_qu8_to_int32", &requantize_qu8_int32<Int32CroutonTensor_TCM, QUint8CroutonTensor_TCM>>,
    trisk::op<"q::Requantize_q16_to_int32", &requantize_q16_int32<Int32Tensor, QuantInt16Tensor>>,
    trisk::op<"q::Requantize_q16_to_int32", &requantize_q16_int32<Int32Tensor_TCM, QuantInt16Tensor_TCM>>,
    trisk::op<"q::Requantize_q16_to_int32", &requantize_q16_int32<Int32Tensor, QuantUint16Tensor>>,
    trisk::op<"q::Requantize_q16_to_int32", &requantize_q16_int32<Int32Tensor_TCM, QuantUint16Tensor_TCM>>,
    trisk::op<"q::Requantize_q16_to_int32", &requantize_q16_int32<QuantInt32Tensor, QuantInt16Tensor>>,
    trisk::op<"q::Requantize_q16_to_int32", &requantize_q16_int32<QuantInt32Tensor_TCM, QuantInt16Tensor_TCM>>,
    trisk::op<"q::Requantize_q16_to_int32", &requantize_q16_int32<QuantInt32Tensor, QuantUint16Tensor>>,
    trisk::op<"q::Requantize_q16_to_int32", &requantize_q16_int32<QuantInt32Tensor_TCM, QuantUint16Tensor_TCM>>);
