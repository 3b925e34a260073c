// Float16 rounding, sign, absolute value, negation and the infinity test.
#include "ops/unary/fp16_unary.h"
#include "ops/unary/fp16_unary_types.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/fp16_unary_walk.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"

namespace {

// Rounds, negates, takes the sign or absolute value of float16 tensors and marks their infinities.
// The reference versions run over flat storage, widen each value to single precision, apply a
// standard function and narrow the result. The others hand a lane function, mostly working on the
// bits, to a tile walk. Ceil, floor and round share one truncation helper and correct its result.
// The infinity test writes 8-bit quantized flags, either element by element or by tiles with a
// mask and a value to compare.
constexpr char kLogFile[] = "fp16_unary";

namespace fp16 = trisk::ops_int::fp16;
namespace walk = trisk::fp16_walk;

// The value truncated toward zero on its bits: n = 10 - e fraction bits
// cleared (none from e = 10 on; below 1 the mask keeps sign and exponent).
inline uint16_t truncated(uint16_t x, uint32_t* fraction) {
  // For 2.5 = 0x4100, e = 1 and n = 9, so the mask is 0xFE00: the result is 0x4000 = 2 and the
  // fraction 0x0100. Infinities and NaN have n = 0 and pass unchanged with fraction 0. Below 1 the
  // result is not zero, as 0.75 comes back as 0.5, so callers must handle such values first.
  const int e = static_cast<int>((x & 0x7C00) >> 10) - 15;
  const int n = e <= 10 ? 10 - e : 0;
  const uint32_t mask = ((n >= 16 ? 0u : (0xFFFFu << n)) | 0xFC00u) & 0xFFFFu;
  if (fraction != nullptr) *fraction = x & ~mask & 0xFFFFu;
  return static_cast<uint16_t>(x & mask);
}

// A reference op: every element of x (flat, by x's dims) through fn in
// single precision, narrowed once; out must hold as many elements.
template <class T, class F>
GraphStatus reference(T& out, T const& x, char const* what, F const& fn) {
  // The shapes may differ as long as the element counts agree, since elements are paired by flat
  // index. The storage tests keep that index inside both buffers.
  const uint64_t n = trisk::ops_int::count_of(trisk::ops_int::dims_of(x));
  if (trisk::ops_int::count_of(trisk::ops_int::dims_of(out)) != n || n > x.total_storage_elements() ||
      n > out.total_storage_elements()) {
    OPLOG_ERROR("%s: output holds %llu elements, the input %llu", what,
                static_cast<unsigned long long>(trisk::ops_int::count_of(trisk::ops_int::dims_of(out))),
                static_cast<unsigned long long>(n));
    return walk::kTileRefused;
  }
  auto const* px = static_cast<uint16_t const*>(walk::data_of(x));
  auto* po = static_cast<uint16_t*>(out.raw_data());
  for (uint64_t i = 0; i < n; ++i) po[i] = fp16::narrow(fn(fp16::value(px[i])));
  return 0;
}


// Clearing the sign bit also covers -0, infinities and NaN without a special case.
struct abs_lane {
  uint16_t operator()(uint16_t x) const { return x & 0x7FFF; }
};
// Flips the sign bit of any value, so +0 becomes -0 and a NaN stays a NaN.
struct neg_lane {
  uint16_t operator()(uint16_t x) const { return x ^ 0x8000; }
};
struct ceil_op {
  uint16_t operator()(uint16_t x) const { return trisk::fp16_unary::ceil_lane(x); }
};
struct floor_op {
  uint16_t operator()(uint16_t x) const { return trisk::fp16_unary::floor_lane(x); }
};
struct round_op {
  uint16_t operator()(uint16_t x) const { return trisk::fp16_unary::round_lane(x); }
};

// Just logs the two shapes; the caller returns the refusal.
void not_covered(char const* what, trisk::ops_int::dims4 const& x, trisk::ops_int::dims4 const& out) {
  OPLOG_ERROR("%s: the input %ux%ux%ux%u does not cover the output's %ux%ux%ux%u", what, x[0], x[1], x[2], x[3], out[0],
              out[1], out[2], out[3]);
}

// A flag that cannot be read as a scalar counts as 0, which switches that sign's test off.
// Fractions are cut, so 0.9 is also 0.
inline int32_t flag_of(Tensor const& t) {
  float v = 0.0f;
  return trisk::ops_int::scalar_value(t, &v) ? trisk::ops_int::truncated_int(v) : 0;
}

}  // namespace

namespace trisk::fp16_unary {

uint16_t ceil_lane(uint16_t x) {
  const uint16_t s = x & 0x8000;
  // Below 1 in magnitude: positive values go up to 1, the rest to a zero of their own sign, so
  // -0.5 gives -0.
  if ((x & 0x7C00) < 0x3C00) return s == 0 && x != 0 ? fp16::kOne : s;
  uint32_t f = 0;
  // Truncation is already the ceiling of a negative value (-2.5 to -2). A positive one with a
  // fraction needs one more: 2.5 gives 2, then 3.
  const uint16_t t = truncated(x, &f);
  // t < 1024 when a fraction is there: t + 1 is exact.
  const uint16_t r = s == 0 && f != 0 ? fp16::narrow(fp16::value(t) * 1.0f + 1.0f) : t;
  return r | s;
}

uint16_t floor_lane(uint16_t x) {
  const uint16_t s = x & 0x8000;
  // The mirror of ceil_lane: -0.5 goes down to -1, 0.5 gives +0, and -0 stays as it is.
  if ((x & 0x7C00) < 0x3C00) return s != 0 && x != 0x8000 ? fp16::kMinusOne : s;
  uint32_t f = 0;
  const uint16_t t = truncated(x, &f);
  // A negative value with a fraction was cut toward zero and needs one less: -2.5 gives -2, then
  // -3. The step is exact for the same reason as in ceil_lane.
  const uint16_t r = s != 0 && f != 0 ? fp16::narrow(fp16::value(t) * 1.0f - 1.0f) : t;
  return r | s;
}

// Rounds to nearest by moving half a unit away from zero and truncating; a tie with an even
// integer part moves toward zero instead. For 2.5 = 0x4100, k = 6 and the shifted bits are 0x4000:
// a tie, so 2.0 is taken. For 3.5 = 0x4300 they are 0xC000, so 4.0 is taken.
uint16_t round_lane(uint16_t x) {
  const uint16_t s = x & 0x8000;
  const float v = fp16::value(x) * 1.0f;
  const uint16_t up = fp16::narrow(v + 0.5f), down = fp16::narrow(v - 0.5f);
  // The bit of weight 0.5 moved to bit 14: set with everything below it and
  // the units bit clear is a tie with an even integer part. Below 2^-5 the
  // shift count is negative; such values round to zero whatever the test says.
  const int k = 5 + static_cast<int>((x & 0x7C00) >> 10) - 15;
  const bool tie = k >= 0 && k < 16 && ((static_cast<uint32_t>(x) << k) & 0xFFFFu) == 0x4000u;
  const bool pos = s == 0;
  // From 1025 to 2047 an odd integer's x +- 0.5 is a float16 tie: rounded
  // to even, it goes one away from zero.
  const uint16_t adj = tie ? (pos ? down : up) : (pos ? up : down);
  // Magnitudes up to 0.5 give a zero with x's sign. Above that, adj is at least 1 in magnitude, as
  // truncated needs for a correct integer.
  if ((x & 0x7FFF) > 0x3800) return truncated(adj, nullptr);
  return s;
}

// Both comparisons fail for NaN and for either zero, so all of these give +0.
uint16_t sign_lane(uint16_t x) {
  const float v = fp16::value(x);
  return v > 0.0f ? fp16::kOne : v < 0.0f ? fp16::kMinusOne : uint16_t{0};
}

// The pair is a mask and the value that the masked bits must equal. For both signs the mask drops
// the sign bit, so 0xFC00 becomes 0x7C00 and matches. For one sign all bits must agree. With both
// flags off, bits masked by 0 can never equal 1, so nothing matches.
InfMatch inf_match(int32_t fn, int32_t fp) {
  if (fn != 0 && fp != 0) return {0x7FFF, 0x7C00};
  if (fp != 0) return {0xFFFF, 0x7C00};
  if (fn != 0) return {0xFFFF, 0xFC00};
  return {0, 1};
}

}  // namespace trisk::fp16_unary

template <class T>
GraphStatus elementwise_abs_fp16_ref(T& out, T const& x) {
  OPLOG_WARN("Executing elementwise abs reference code!");
  return reference(out, x, "ElementwiseAbs.fp16.ref", [](float v) { return std::fabs(v); });
}
template <class TO, class TX>
GraphStatus elementwise_neg_fp16_ref(TO& out, TX const& x) {
  OPLOG_WARN("Executing elementwise negative reference code!");
  return reference(out, x, "ElementwiseNeg.fp16.ref", [](float v) { return -v; });
}
template <class T>
GraphStatus elementwise_ceil_fp16_ref(T& out, T const& x) {
  OPLOG_WARN("Executing elementwise ceil reference code!");
  return reference(out, x, "ElementwiseCeil.fp16.ref", [](float v) { return std::ceil(v); });
}
template <class T>
GraphStatus elementwise_floor_fp16_ref(T& out, T const& x) {
  OPLOG_WARN("Executing elementwise floor reference code!");
  return reference(out, x, "ElementwiseFloor.fp16.ref", [](float v) { return std::floor(v); });
}
// In the default rounding mode nearbyint sends ties to even, so 2.5 gives 2, the rule round_lane
// follows for such ties.
template <class T>
GraphStatus elementwise_round_fp16_ref(T& out, T const& x) {
  OPLOG_WARN("Executing elementwise round reference code!");
  return reference(out, x, "ElementwiseRound.fp16.ref", [](float v) { return std::nearbyint(v); });
}

template <class T>
GraphStatus elementwise_abs_fp16_sarn(T& out, T const& x) {
  return trisk::fp16_unary::min_rows_tiles(out, x, abs_lane{});
}
// Output and input have separate type parameters because some registered rows pair CE with CT.
template <class TO, class TX>
GraphStatus elementwise_neg_fp16_sarn(TO& out, TX const& x) {
  return trisk::fp16_unary::min_rows_tiles(out, x, neg_lane{});
}
template <class T>
GraphStatus elementwise_ceil_fp16_sarn(T& out, T const& x) {
  return trisk::fp16_unary::min_rows_tiles(out, x, ceil_op{});
}
template <class T>
GraphStatus elementwise_floor_fp16_sarn(T& out, T const& x) {
  return trisk::fp16_unary::min_rows_tiles(out, x, floor_op{});
}
template <class T>
GraphStatus elementwise_round_fp16_sarn(T& out, T const& x) {
  return trisk::fp16_unary::min_rows_tiles(out, x, round_op{});
}
template <class T>
GraphStatus element_wise_sign_fp16_tiling(T& out, T const& x) {
  return trisk::fp16_unary::sign_tiles(out, x);
}

template <class TO, class TX>
GraphStatus isinf_impl(TO& out, TX const& x, Tensor const& detect_negative, Tensor const& detect_positive) {
  using trisk::ops_int::dims_of;
  const auto e = dims_of(out);
  // x is read at out's coordinates: it must cover them.
  if (!trisk::ops_int::covers(dims_of(x), e)) {
    not_covered("IsInf.ref", dims_of(x), e);
    return walk::kTileRefused;
  }
  const int32_t fn = flag_of(detect_negative), fp = flag_of(detect_positive);
  // The flag is stored in out's own quantization, offset + flag / step: with offset 10 and step
  // 0.5 a hit is stored as 12 and a miss as 10.
  const float offset = static_cast<float>(out.interface_offset()), step = out.interface_scale();
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w)
        for (unsigned d = 0; d < e[3]; ++d) {
          const uint16_t v = *static_cast<uint16_t const*>(trisk::ops_int::element_at(x, b, h, w, d, nullptr));
          // Equality excludes NaN, which has the same exponent bits but a nonzero fraction.
          const bool inf = (v & 0x7FFF) == 0x7C00;
          const bool hit = inf && (((v & 0x8000) != 0 && fn == 1) || ((v & 0x8000) == 0 && fp == 1));
          float q = std::nearbyint(offset + (hit ? 1.0f : 0.0f) / step);
          // Converting a NaN or an out-of-range float to uint8_t is undefined in C++, so the value
          // is forced into 0..255 first. With a step of 0, a miss is 0 / 0 = NaN and becomes 0,
          // while a hit is infinite and becomes 255.
          q = std::isnan(q) ? 0.0f : q < 0.0f ? 0.0f : q > 255.0f ? 255.0f : q;
          *static_cast<uint8_t*>(trisk::ops_int::element_at(out, b, h, w, d, nullptr)) = static_cast<uint8_t>(q);
        }
  return 0;
}

template <class TO, class TX>
GraphStatus isinf_opt(TO& out, TX const& x, Tensor const& detect_negative, Tensor const& detect_positive) {
  using trisk::ops_int::dims_of;
  // x is read at out's coordinates: it must cover them.
  if (!trisk::ops_int::covers(dims_of(x), dims_of(out))) {
    not_covered("IsInf.opt", dims_of(x), dims_of(out));
    return walk::kTileRefused;
  }
  // The flags are reduced to one mask and value before the walk, so the lanes need no branch on
  // them. Negative comes first; both are int32_t, so swapped arguments would still compile.
  return trisk::fp16_unary::isinf_tiles(out, x,
                                        trisk::fp16_unary::inf_match(flag_of(detect_negative), flag_of(detect_positive)));
}

namespace {
using namespace trisk::fp16_unary_types;
}  // namespace

#define ZP_FP16_UNARY_ONE(Fn) template GraphStatus Fn<FE>(FE&, FE const&)
ZP_FP16_UNARY_ONE(elementwise_abs_fp16_ref);
ZP_FP16_UNARY_ONE(elementwise_ceil_fp16_ref);
ZP_FP16_UNARY_ONE(elementwise_floor_fp16_ref);
ZP_FP16_UNARY_ONE(elementwise_round_fp16_ref);
#undef ZP_FP16_UNARY_ONE
template GraphStatus elementwise_neg_fp16_ref<FE, FE>(FE&, FE const&);

#define ZP_FP16_UNARY_ALL(Fn)                          \
  template GraphStatus Fn<FE>(FE&, FE const&);         \
  template GraphStatus Fn<FT>(FT&, FT const&);         \
  template GraphStatus Fn<CE>(CE&, CE const&);         \
  template GraphStatus Fn<CT>(CT&, CT const&)
ZP_FP16_UNARY_ALL(elementwise_abs_fp16_sarn);
// Fn<FE> names just the output type and the input type is deduced from the parameters, so these
// lines cover equal pairs. The mixed pairs are instantiated where the registration takes their
// addresses.
ZP_FP16_UNARY_ALL(elementwise_neg_fp16_sarn);
ZP_FP16_UNARY_ALL(elementwise_ceil_fp16_sarn);
ZP_FP16_UNARY_ALL(elementwise_floor_fp16_sarn);
ZP_FP16_UNARY_ALL(elementwise_round_fp16_sarn);
ZP_FP16_UNARY_ALL(element_wise_sign_fp16_tiling);
#undef ZP_FP16_UNARY_ALL
template GraphStatus isinf_impl(QUint8CroutonTensor&, CE const&, Tensor const&, Tensor const&);
template GraphStatus isinf_impl(QUint8CroutonTensor_TCM&, CT const&, Tensor const&, Tensor const&);
template GraphStatus isinf_opt(QUint8CroutonTensor&, CE const&, Tensor const&, Tensor const&);
template GraphStatus isinf_opt(QUint8CroutonTensor_TCM&, CT const&, Tensor const&, Tensor const&);

// The VTCM twins of a row run the same code on the upper-case types. The
// crouton Neg row lists four: "ElementwiseNeg.fp16@ce*2", its ".tcm" twin
// "@Ce*2", and two whose text was lost. Those two name different placements
// of output and input (a same-placement pair keeps its "*2" text), so the
// four mixes of the two names stand for them.
#define ZP_FP16_SARN_ROWS(Name, Fn)                                                                       \
  trisk::op<"q::" Name, &Fn<FE>, 0x4>, trisk::op<"q::" Name ".tcm", &Fn<FT>, 0x4>,                          \
      trisk::op<"q::" Name, &Fn<CE>, 0x4>, trisk::op<"q::" Name ".tcm", &Fn<CT>, 0x4>
// The row macro joins Name to "q::" and ".tcm" as adjacent string literals, so Name must itself be
// a literal. Negation is written out because its rows also mix output and input types.
ZP_REGISTER_OPS(
    trisk::op<"q::ElementwiseAbs.fp16.ref", &elementwise_abs_fp16_ref<FE>, 0x4>,
    trisk::op<"q::ElementwiseNeg.fp16.ref", &elementwise_neg_fp16_ref<FE, FE>, 0x4>,
    trisk::op<"q::ElementwiseCeil.fp16.ref", &elementwise_ceil_fp16_ref<FE>, 0x4>,
    trisk::op<"q::ElementwiseFloor.fp16.ref", &elementwise_floor_fp16_ref<FE>, 0x4>,
    trisk::op<"q::ElementwiseRound.fp16.ref", &elementwise_round_fp16_ref<FE>, 0x4>,
    ZP_FP16_SARN_ROWS("ElementwiseAbs.fp16", elementwise_abs_fp16_sarn),
    ZP_FP16_SARN_ROWS("ElementwiseCeil.fp16", elementwise_ceil_fp16_sarn),
    ZP_FP16_SARN_ROWS("ElementwiseFloor.fp16", elementwise_floor_fp16_sarn),
    ZP_FP16_SARN_ROWS("ElementwiseRound.fp16", elementwise_round_fp16_sarn),
    trisk::op<"q::ElementwiseNeg.fp16", &elementwise_neg_fp16_sarn<FE>, 0x4>,
    trisk::op<"q::ElementwiseNeg.fp16", &elementwise_neg_fp16_sarn<FT>, 0x4>,
    trisk::op<"q::ElementwiseNeg.fp16", &elementwise_neg_fp16_sarn<CE>, 0x4>,
    trisk::op<"q::ElementwiseNeg.fp16", &elementwise_neg_fp16_sarn<CE, CT>, 0x4>,
    trisk::op<"q::ElementwiseNeg.fp16", &elementwise_neg_fp16_sarn<CT, CE>, 0x4>,
    trisk::op<"q::ElementwiseNeg.fp16.tcm", &elementwise_neg_fp16_sarn<CE, CT>, 0x4>,
    trisk::op<"q::ElementwiseNeg.fp16.tcm", &elementwise_neg_fp16_sarn<CT, CE>, 0x4>,
    trisk::op<"q::ElementwiseNeg.fp16.tcm", &elementwise_neg_fp16_sarn<CT>, 0x4>,
    trisk::op<"q::ElementWiseSign_fp16", &element_wise_sign_fp16_tiling<FE>, 0x4>,
    trisk::op<"q::ElementWiseSign_fp16", &element_wise_sign_fp16_tiling<FT>, 0x4>,
    trisk::op<"q::ElementWiseSign_fp16", &element_wise_sign_fp16_tiling<CE>, 0x4>,
    trisk::op<"q::ElementWiseSign_fp16", &element_wise_sign_fp16_tiling<CT>, 0x4>,
    trisk::op<"q::IsInf.ref", &isinf_impl<QUint8CroutonTensor, CE>, 0>,
    trisk::op<"q::IsInf.ref", &isinf_impl<QUint8CroutonTensor_TCM, CT>, 0>,
    trisk::op<"q::IsInf.opt", &isinf_opt<QUint8CroutonTensor, CE>, 0x4>,
    trisk::op<"q::IsInf.opt", &isinf_opt<QUint8CroutonTensor_TCM, CT>, 0x4>);
#undef ZP_FP16_SARN_ROWS
