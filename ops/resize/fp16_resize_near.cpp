// Float16 nearest-neighbour resize on the 16-bit nearest-resize paths (codes
// are moved, never converted), the 2x VTCM crouton kernel, and a scalar
// trilinear resize over height, width and depth.
#include "ops/resize/fp16_resize_near.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/include/float16.h"
#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"
#include "ops/resize/resize_bilinear_general.h"
#include "ops/resize/resizenear_opt.h"

namespace {

// Registers and implements 16-bit float resizes of two kinds. The nearest-neighbour entries do no
// sampling themselves: they prepare or check the axis records and hand the tensors to the shared
// 16-bit routines, which move the element codes unconverted. The trilinear entry samples here: for
// each output element it derives a pair of neighbours and weights per axis, reads eight inputs
// through the crouton grid, blends them in float and narrows the result once. Functions return 0
// on success and 7 when they refuse their operands, before anything is written.
constexpr char kLogFile[] = "fp16_resize_near";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

// The outermost-dimension record of the 4-D ops.
constexpr int32_t kBatchRecord[8] = {1, 1, 0, 0, 0, 0, 1, 0};

}  // namespace

template <class TOut, class TIn, int V>
int resize_near_slice_fp16(TOut& out, TIn const& in, Int32Tensor const& h_params, Int32Tensor const& w_params) {
  // The template arguments are spelled out, so plain and crouton tensors alike go through the
  // quantized 16-bit instantiation for this V. The fixed batch record fills the outer-axis slot
  // that the 5D variant reads from a tensor.
  return resize_near_slice_qu16<QuantUint16Tensor, QuantUint16Tensor, V>(out, in, kBatchRecord, h_params, w_params);
}

template <class TOut, class TIn, int V>
int resize_near_slice_5d_fp16(TOut& out, TIn const& in, Int32Tensor const& b_params, Int32Tensor const& h_params,
                              Int32Tensor const& w_params) {
  trisk::resize_bilinear::AxisRecord r;
  // Serves purely as a length check: r is not used afterwards, and the words are fetched again in
  // raw form below.
  if (!trisk::resize_bilinear::read_record(b_params, 5, r)) {
    OPLOG_ERROR("resize near fp16 5D: the outer record holds fewer than 6 words");
    return 7;
  }
  // Zeroed and eight words long like kBatchRecord, because only six words are requested from the
  // tensor and the last two must still be defined.
  int32_t b[8] = {};
  trisk::resize_bilinear::read_words(b_params, 6, b);
  return resize_near_slice_qu16<QuantUint16Tensor, QuantUint16Tensor, V>(out, in, b, h_params, w_params);
}

// The 2x kernel serves exactly one half on both axes; any other scale would
// leave the output unwritten, so it is refused.
int resize_near_slice_special_fp16(F16CroutonTensor_TCM& out, F16CroutonTensor_TCM const& in,
                                   Int32Tensor const& h_params, Int32Tensor const& w_params) {
  trisk::resize_bilinear::AxisRecord h, w;
  if (!trisk::resize_bilinear::read_record(h_params, 5, h) || !trisk::resize_bilinear::read_record(w_params, 5, w)) {
    OPLOG_ERROR("resize near fp16 special: a record holds fewer than 6 words");
    return 7;
  }
  // Scales are fixed point with 32 fractional bits, so 0x80000000 is 2^31 / 2^32 = 0.5, one input
  // step for every two output elements. Both axes must match exactly.
  if (h.scale != 0x80000000LL || w.scale != 0x80000000LL) {
    OPLOG_ERROR("resize near fp16 special: scales 0x%llX, 0x%llX are not one half", (unsigned long long)h.scale,
                (unsigned long long)w.scale);
    return 7;
  }
  return resize_near_slice_special<F16CroutonTensor_TCM>(out, in, h_params, w_params);
}

namespace {

// Coordinate of output index i on an axis of scale s: negative, -0 and NaN
// give +0.
struct Tap {
  uint32_t i0, i1;
  // f is the weight of i1 and g = 1 - f the weight of i0.
  float f, g;
};
// Maps output centres to input positions. With s = 0.5 and i = 3, c = 3.5 * 0.5 - 0.5 = 1.25,
// giving i0 = 1, i1 = 2, f = 0.25 and g = 0.75; i = 0 gives -0.25, clamped to 0. The size must not
// be zero, since size - 1 would wrap.
Tap tap(uint32_t i, float s, uint32_t size) {
  float c = std::fma(static_cast<float>(i) + 0.5f, s, -0.5f);
  if (!(c > 0.0f)) c = 0.0f;
  const float fl = std::floor(c);
  Tap t;
  t.f = c - fl;
  t.g = 1.0f - t.f;
  // The bound is tested in float before the cast, as converting a value too large for uint32_t is
  // undefined. Past the end both indices are the last element, so the fraction left in f has no
  // effect on finite samples beyond rounding.
  t.i0 = fl >= float(size - 1) ? size - 1 : static_cast<uint32_t>(fl);
  t.i1 = std::min(t.i0 + 1, size - 1);
  return t;
}

// Halfword (h, w, d) of a 16-bit crouton, logical coordinates.
template <class T>
uint16_t* element(trisk::ops_int::CroutonGrid<T> const& g, uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
  // Block lookup and offset both need padded coordinates. Padded (9, 6, 33), for instance, lands
  // at halfword 128 * 1 + 64 * 1 + 0 + 2 * 1 = 194 of its block.
  const uint32_t ph = h + g.pad[1], pw = w + g.pad[2], pd = d + g.pad[3];
  auto* blk = static_cast<uint16_t*>(*g.entry_padded(b + g.pad[0], ph, pw, pd));
  return blk + 128 * (ph % 8) + 64 * ((pw / 2) % 2) + (pw % 2) + 2 * (pd % 32);
}

}  // namespace

template <class T>
int fp16_resize_trilinear_opt(T& out, T const& in, Tensor const&, Tensor const&, Tensor const& h_scale, Tensor const&,
                              Tensor const& w_scale, Tensor const&, Tensor const&, Tensor const&) {
  float sh = 0, sw = 0;
  if (!trisk::ops_int::scalar_value(h_scale, &sh) || !trisk::ops_int::scalar_value(w_scale, &sw)) {
    OPLOG_ERROR("resize trilinear fp16: a scale tensor holds no value");
    return 7;
  }
  const dims4 e = dims_of(in), o = dims_of(out);
  // The loop runs over the output's batches: fewer than the input's take its
  // first ones; more would be read past the input's blocks.
  if (o[0] > e[0] || !trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("resize trilinear fp16: output %ux%ux%ux%u does not go with input %ux%ux%ux%u", o[0], o[1], o[2], o[3],
                e[0], e[1], e[2], e[3]);
    return 7;
  }
  // Must stay ahead of the depth step and the tap calls, which subtract 1 from these unsigned
  // sizes. The output is left as it was and the call still succeeds.
  if (e[1] == 0 || e[2] == 0 || e[3] == 0) return 0;  // nothing to sample
  // One output slice has no spacing to divide by: it samples depth 0.
  const float sd = o[3] > 1 ? static_cast<float>(double(e[3] - 1) / double(o[3] - 1)) : 0.0f;
  const trisk::ops_int::CroutonGrid<T> gi(in), go(out);
  for (uint32_t b = 0; b < o[0]; ++b)
    for (uint32_t ho = 0; ho < o[1]; ++ho) {
      // Height and width taps are computed in the outer loops because they depend on one index
      // each and are reused across the inner ones.
      const Tap th = tap(ho, sh, e[1]);
      for (uint32_t wo = 0; wo < o[2]; ++wo) {
        const Tap tw = tap(wo, sw, e[2]);
        for (uint32_t dd = 0; dd < o[3]; ++dd) {
          const Tap td = tap(dd, sd, e[3]);
          // Widens one half-precision code to float, which is exact, so rounding arises only in
          // the weights, the blend and the final narrowing.
          auto E = [&](uint32_t h, uint32_t w, uint32_t d) {
            return static_cast<float>(Float16::from_bits(*element(gi, b, h, w, d)));
          };
          const float fh = th.f, gh = th.g, fw = tw.f, gw = tw.g, fd = td.f, gd = td.g;
          const uint32_t h0 = th.i0, h1 = th.i1, w0 = tw.i0, w1 = tw.i1, d0 = td.i0, d1 = td.i1;
          // Each corner is scaled by its height weight, then width, then depth, and the fused
          // steps accumulate in this fixed order; regrouping them can change the low bits of the
          // result. All eight corners are read even when a weight is zero, so the second indices
          // must stay in range too.
          float s = fd * (gw * (gh * E(h0, w0, d1)));
          s = std::fma(gw * (gh * E(h0, w0, d0)), gd, s);
          s = std::fma(fw * (gh * E(h0, w1, d0)), gd, s);
          s = std::fma(fw * (gh * E(h0, w1, d1)), fd, s);
          s = std::fma(gw * (fh * E(h1, w0, d0)), gd, s);
          s = std::fma(gw * (fh * E(h1, w0, d1)), fd, s);
          s = std::fma(fw * (fh * E(h1, w1, d0)), gd, s);
          s = std::fma(fw * (fh * E(h1, w1, d1)), fd, s);
          *element(go, b, ho, wo, dd) = Float16(s).bits();
        }
      }
    }
  return 0;
}

// Explicit instantiations emit these combinations for use from other translation units; the
// remaining ones are instantiated by the registration list below.
template int resize_near_slice_fp16<F16CroutonTensor, F16CroutonTensor, 0>(F16CroutonTensor&, F16CroutonTensor const&,
                                                                           Int32Tensor const&, Int32Tensor const&);
template int resize_near_slice_5d_fp16<PlainFloat16Tensor, PlainFloat16Tensor, 1>(PlainFloat16Tensor&,
                                                                                   PlainFloat16Tensor const&,
                                                                                   Int32Tensor const&,
                                                                                   Int32Tensor const&,
                                                                                   Int32Tensor const&);
template int fp16_resize_trilinear_opt<F16CroutonTensor>(F16CroutonTensor&, F16CroutonTensor const&, Tensor const&,
                                                         Tensor const&, Tensor const&, Tensor const&, Tensor const&,
                                                         Tensor const&, Tensor const&, Tensor const&);

namespace {

using fe = PlainFloat16Tensor;
using Fe = PlainFloat16Tensor_TCM;
using ce = F16CroutonTensor;
using Ce = F16CroutonTensor_TCM;

}  // namespace

// Expands to two list entries, V = 0 under the plain name and V = 1 under the name with "^010"
// appended. NAME has to be a string literal, since the pieces are joined by literal concatenation.
#define ZP_NEAR_FP16(NAME, T)                                       \
  trisk::op_twin<"q::" NAME, &resize_near_slice_fp16<T, T, 0>, 0x4>, \
      trisk::op<"q::" NAME "^010", &resize_near_slice_fp16<T, T, 1>, 0x4>
#define ZP_NEAR5D_FP16(NAME, T)                                        \
  trisk::op_twin<"q::" NAME, &resize_near_slice_5d_fp16<T, T, 0>, 0x4>, \
      trisk::op<"q::" NAME "^010", &resize_near_slice_5d_fp16<T, T, 1>, 0x4>

// The half-scale kernel has the same operand types and first name as the V = 0 crouton entry for
// Ce, and its second string sets it apart.
ZP_REGISTER_OPS(
    trisk::op_as<"q::ResizeNear_slice.tcm", "ResizeNear_slice.tcm_special", &resize_near_slice_special_fp16, 0x4>,
    ZP_NEAR_FP16("ResizeNear_slice", fe), ZP_NEAR_FP16("ResizeNear_slice.tcm", Fe),
    ZP_NEAR_FP16("ResizeNear_slice", ce), ZP_NEAR_FP16("ResizeNear_slice.tcm", Ce),
    ZP_NEAR5D_FP16("ResizeNear_slice.5D", fe), ZP_NEAR5D_FP16("ResizeNear_slice.tcm.5D", Fe),
    ZP_NEAR5D_FP16("ResizeNear_slice.5D", ce), ZP_NEAR5D_FP16("ResizeNear_slice.tcm.5D", Ce),
    trisk::op<"q::ResizeTrilinear.fp16", &fp16_resize_trilinear_opt<ce>, 0x4>,
    trisk::op<"q::ResizeTrilinear.fp16.tcm", &fp16_resize_trilinear_opt<Ce>, 0x4>);
