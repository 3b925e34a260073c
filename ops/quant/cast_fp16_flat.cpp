// Float16 casts of flat tensors. The vector paths work on whole 64-element
// vectors and convert the tail with the same rule; every path narrows with
// the exact nearest-even conversion, so they agree on every single.
#include "ops/quant/cast_fp16_flat.h"

#include <bit>
#include <cstring>
#include <type_traits>

#include "common/include/float16.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/crouton_f16_staging.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/quant/cast.h"
#include "ops/quant/cast_walk.h"

namespace {

constexpr char kLogFile[] = "cast_fp16_flat";

using trisk::ops_int::count_of;
using trisk::ops_int::dims_of;
using trisk::ops_int::storage_covers_dims;

using trisk::cast_walk::data_of;

template <class TOut, class TIn>
bool flat_pair(TOut const& out, TIn const& in, uint64_t& n) {
  return trisk::cast_walk::flat_pair(kLogFile, out, in, n);
}

}  // namespace

namespace trisk::fp16_cast {

namespace {

// One lane of the narrowing without branches, so that a whole vector of
// lanes converts with compares and blends. Below 2^-14 the half subnormal is
// |x| + 0.5 rounded to the 2^-24 grid of that sum (nearest even, the default
// mode); the rest rounds the dropped 13 bits to even and rebiases.
inline uint32_t narrow_lane(uint32_t x) {
  const int32_t a = static_cast<int32_t>(x & 0x7FFFFFFFu);
  const uint32_t ua = static_cast<uint32_t>(a);
  const uint32_t norm = ((ua + 0xFFFu + ((ua >> 13) & 1u)) >> 13) - 0x1C000u;
  const uint32_t sub = std::bit_cast<uint32_t>(std::bit_cast<float>(ua) + 0.5f) - 0x3F000000u;
  uint32_t r = a < 0x38800000 ? sub : norm;
  r = a > 0x47800000 ? 0x7C00u : r;
  r = a > 0x7F800000 ? (0x7E00u | ((ua >> 13) & 0x1FFu)) : r;
  return r | ((x >> 16) & 0x8000u);
}

// Exact: subnormal halves as (2^-1 + m 2^-24) - 2^-1.
inline uint32_t widen_lane(uint16_t h) {
  const uint32_t m = h & 0x7FFFu;
  const uint32_t sign = uint32_t{h & 0x8000u} << 16;
  uint32_t r = (m << 13) + 0x38000000u;
  r = m >= 0x7C00u ? r + 0x38000000u : r;
  r = m > 0x7C00u ? r | 0x400000u : r;
  const uint32_t sub = std::bit_cast<uint32_t>(std::bit_cast<float>(0x3F000000u + m) - 0.5f);
  r = m < 0x400u ? sub : r;
  return r | sign;
}

}  // namespace

void f32_to_f16_vec(uint16_t* out, uint32_t const* in, uint64_t n) {
  const uint64_t whole = n / 64 * 64;
  for (uint64_t i = 0; i < whole; i += 64) {
    uint16_t v[64];
    for (unsigned l = 0; l < 64; ++l) v[l] = static_cast<uint16_t>(narrow_lane(in[i + l]));
    std::memcpy(out + i, v, sizeof v);
  }
  for (uint64_t i = whole; i < n; ++i) out[i] = static_cast<uint16_t>(narrow_lane(in[i]));
}

void f16_to_f32_vec(uint32_t* out, uint16_t const* in, uint64_t n) {
  const uint64_t whole = n / 64 * 64;
  for (uint64_t i = 0; i < whole; i += 64) {
    uint32_t v[64];
    for (unsigned l = 0; l < 64; ++l) v[l] = widen_lane(in[i + l]);
    std::memcpy(out + i, v, sizeof v);
  }
  for (uint64_t i = whole; i < n; ++i) out[i] = widen_lane(in[i]);
}

void i32_to_f16_vec(uint16_t* out, int32_t const* in, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<uint16_t>(narrow_lane(trisk::cast_rules::i32_to_f32_bits(in[i])));
}

}  // namespace trisk::fp16_cast

template <class TOut, class TIn>
GraphStatus fp32_to_fp16_ref(TOut& out, TIn const& in) {
  uint64_t n;
  if (!flat_pair(out, in, n)) return 255;
  auto* y = static_cast<uint16_t*>(out.raw_data());
  auto const* x = static_cast<uint32_t const*>(data_of(in));
  for (uint64_t i = 0; i < n; ++i) y[i] = Float16::from_float_bits(x[i]);
  return 0;
}

// Converts the input's b x h x w x d elements only: converting the whole
// padded buffer read the input's slack and, with a smaller output, wrote past
// the output's end.
template <class TOut, class TIn>
GraphStatus relaxed_precision_cast(TOut& out, TIn const& in) {
  uint64_t n;
  if (!flat_pair(out, in, n)) return 255;
  if constexpr (TOut::element_size == 2) {
    trisk::fp16_cast::f32_to_f16_vec(static_cast<uint16_t*>(out.raw_data()),
                                     static_cast<uint32_t const*>(data_of(in)), n);
  } else {
    trisk::fp16_cast::f16_to_f32_vec(static_cast<uint32_t*>(out.raw_data()),
                                     static_cast<uint16_t const*>(data_of(in)), n);
  }
  return 0;
}

template <class TOut, class TIn>
GraphStatus cast_int32_to_fp16_sarn(TOut& out, TIn const& in) {
  uint64_t n;
  if (!flat_pair(out, in, n)) return 255;
  trisk::fp16_cast::i32_to_f16_vec(static_cast<uint16_t*>(out.raw_data()), static_cast<int32_t const*>(data_of(in)),
                                   n);
  return 0;
}

template <class TOut, class TIn>
GraphStatus flat2crouton_fp32_to_fp16(TOut& out, TIn const& in) {
  const auto e = dims_of(in);
  if (dims_of(out) != e || !storage_covers_dims(in) || !storage_covers_dims(out)) {
    OPLOG_ERROR("cast: the crouton output differs from the input's %ux%ux%ux%u or has no storage", e[0], e[1], e[2],
                e[3]);
    return 255;
  }
  const trisk::ops_int::CroutonGrid<TOut> g(out);
  if (!g.starts_at_block_origin()) {
    OPLOG_ERROR("cast: the crouton output does not start at a block origin");
    return 255;
  }
  auto const* x = static_cast<float const*>(data_of(in));
  const uint64_t batch = uint64_t{e[1]} * e[2] * e[3];
  for (uint32_t b = 0; b < e[0]; ++b) {
    trisk::ops_int::prefetch_entries(g.entry(b, 0, 0, 0), g.per_batch);
    // One kernel call per 32-channel chunk: a single call filled only the
    // first depth block of each position.
    for (uint32_t c = 0; 32 * c < e[3]; ++c) {
      const CroutonBatchDesc d = g.desc(b, e[2], e[1], e[3]);
      CroutonBatchDesc dc = d;
      dc.blocks = d.blocks + 4 * c;
      flat_f32_to_crouton_f16_pitched(&dc, x + b * batch + 32 * c, static_cast<int32_t>(e[1]),
                                      static_cast<int32_t>(e[2]), static_cast<int32_t>(e[3] - 32 * c),
                                      static_cast<int32_t>(e[3]));
    }
  }
  return 0;
}

template GraphStatus fp32_to_fp16_ref(PlainFloat16Tensor&, PlainFloatTensor const&);
template GraphStatus relaxed_precision_cast(PlainFloat16Tensor&, PlainFloatTensor const&);
template GraphStatus relaxed_precision_cast(PlainFloat16Tensor_TCM&, PlainFloatTensor const&);
template GraphStatus relaxed_precision_cast(PlainFloatTensor&, PlainFloat16Tensor const&);
template GraphStatus cast_int32_to_fp16_sarn(PlainFloat16Tensor&, Int32Tensor const&);
template GraphStatus flat2crouton_fp32_to_fp16(F16CroutonTensor&, PlainFloatTensor const&);

ZP_REGISTER_OPS(
    trisk::op<"q::Cast_fp32_to_fp16_plain", &fp32_to_fp16_ref<PlainFloat16Tensor, PlainFloatTensor>>,
    trisk::op<"q::Cast_fp32_to_fp16", &fp32_to_fp16_ref<PlainFloat16Tensor, PlainFloatTensor>>,
    trisk::op<"q::Cast_fp32_to_fp16.tcm", &relaxed_precision_cast<PlainFloat16Tensor_TCM, PlainFloatTensor_TCM>>,
    trisk::op<"q::Cast_fp32_to_fp16.tcm", &relaxed_precision_cast<PlainFloat16Tensor_TCM, PlainFloatTensor>>,
    trisk::op<"q::Cast_fp32_to_fp16", &relaxed_precision_cast<PlainFloat16Tensor_TCM, PlainFloatTensor_TCM>>,
    trisk::op<"q::Cast_fp32_to_fp16", &relaxed_precision_cast<PlainFloat16Tensor, PlainFloatTensor_TCM>>,
    trisk::op<"q::Cast_fp16_to_fp32", &relaxed_precision_cast<PlainFloatTensor, PlainFloat16Tensor>>,
    trisk::op<"q::Cast_fp16_to_fp32", &relaxed_precision_cast<PlainFloatTensor_TCM, PlainFloat16Tensor_TCM>>,
    trisk::op<"q::Cast_int32_to_fp16.tcm", &cast_int32_to_fp16_sarn<PlainFloat16Tensor_TCM, Int32Tensor_TCM>>,
    trisk::op<"q::Cast_int32_to_fp16", &cast_int32_to_fp16_sarn<PlainFloat16Tensor, Int32Tensor>>,
    trisk::op<"q::ForceFormat_Crouton_Cast", &flat2crouton_fp32_to_fp16<F16CroutonTensor, PlainFloatTensor>>,
    trisk::op<"q::ForceFormat_Crouton_Cast", &flat2crouton_fp32_to_fp16<F16CroutonTensor_TCM, PlainFloatTensor>>);
