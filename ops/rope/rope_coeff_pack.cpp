// Coefficient pairs for the interleaved rotation: each cos/sin table entry
// becomes the pair a rotated x or y takes as one dot product with (x, y).
// 16-bit pairs are signed Q-values scaled per table; 8-bit pairs are the
// code next to a zero byte.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"

using namespace trisk;

namespace {

constexpr char kLogFile[] = "rope_coeff_pack";

// roundf (ties away from zero), saturated to 16 bits; NaN gives 0.
int32_t clamp16(float v) {
  // The NaN test comes first because both range comparisons below are false for NaN, which would
  // then reach the integer cast, where its result is undefined.
  if (std::isnan(v)) return 0;
  const float r = std::round(v);
  // The bounds are compared as floats before the cast, so infinities and values beyond int32 never
  // reach it. 40000.0 gives 32767, -2.5 gives -3.
  return r <= -32768.0f ? -32768 : r >= 32767.0f ? 32767 : static_cast<int32_t>(r);
}

// -roundf(v), the negation saturating to 16 bits.
int32_t negated16(float v) {
  if (std::isnan(v)) return 0;
  const float k = std::round(v);
  // The limits are not symmetric: -32768 would negate to 32768, one past the 16-bit maximum, so it
  // gives 32767, while 32768 and above give -32768.
  if (k <= -32767.0f) return 32767;
  return k >= 32768.0f ? -32768 : -static_cast<int32_t>(k);
}

// Rows and entries per row of the table being packed; the output takes seq * n * 2 elements.
struct Shape {
  size_t seq, n;
};

// The rows of the table that sets the shape, the other table's room for them
// when it is read too, and the output's room for the pairs.
template <class TOut, class TTab>
bool pack_shape(TOut const& out, TTab const& cos, TTab const& sin, bool of_sin, bool both, Shape* s) {
  const auto dc = ops_int::dims_of(cos), ds = ops_int::dims_of(sin);
  const auto& d = of_sin ? ds : dc;
  s->seq = d[2];
  s->n = d[3];
  // An empty shape needs no entries. Otherwise the two outer dimensions only have to be non-zero,
  // since code_at reads index 0 in both, and the table may be larger than the shape.
  auto holds = [&](TTab const& t, ops_int::dims4 const& e) {
    return ops_int::storage_covers_dims(t) &&
           (s->seq * s->n == 0 || (e[0] * e[1] != 0 && e[2] >= s->seq && e[3] >= s->n));
  };
  // A table is checked only when it is read: both for the 16-bit pairs, cosine alone for 8-bit
  // xrot, sine alone for 8-bit yrot.
  const bool tables = (of_sin || both ? holds(sin, ds) : true) && (!of_sin || both ? holds(cos, dc) : true);
  // Widened to 64 bits before multiplying, so the product does not wrap where size_t has 32 bits.
  // 128 rows of 64 entries need 16384 elements.
  const uint64_t need = uint64_t{s->seq} * s->n * 2;
  if (!tables || need > out.total_storage_elements() || (need != 0 && const_cast<TOut&>(out).raw_data() == nullptr)) {
    OPLOG_ERROR("rope_coeff_pack: tables %ux%u and %ux%u, output of %u elements for %llu", dc[2], dc[3], ds[2], ds[3],
                static_cast<unsigned>(out.total_storage_elements()), static_cast<unsigned long long>(need));
    return false;
  }
  return true;
}

// Widens the stored code to int32_t, so that subtracting a zero point can go negative.
template <class TTab>
int32_t code_at(TTab const& t, size_t r, size_t i) {
  return *static_cast<typename TTab::element_type const*>(
      ops_int::element_at(t, 0, 0, static_cast<unsigned>(r), static_cast<unsigned>(i), nullptr));
}

float scale_of(PlainFloatTensor const& t) {
  float v = 0.0f;
  if (!ops_int::scalar_value(t, &v)) OPLOG_ERROR("rope_coeff_pack: a scale operand holds no element");
  return v;
}

// X packs (cos, -sin), giving x*cos - y*sin as the dot product; otherwise (sin, cos) gives x*sin +
// y*cos. The cosine table sets the shape, and the sine table must have room for it.
template <bool X, class TOut, class TTab>
GraphStatus pack16(TOut& out, TTab const& cos, TTab const& sin, PlainFloatTensor const& s_cos,
                   PlainFloatTensor const& s_sin) {
  Shape s;
  // Every check runs before the first write, so a 255 return leaves the output untouched.
  if (!pack_shape(out, cos, sin, false, true, &s) || !ops_int::holds_depth(s_cos, 1) || !ops_int::holds_depth(s_sin, 1))
    return 255;
  const float sc = scale_of(s_cos), ss = scale_of(s_sin);
  const uint32_t zc = static_cast<uint32_t>(cos.interface_offset()) & 0xFFFF;
  const uint32_t zs = static_cast<uint32_t>(sin.interface_offset()) & 0xFFFF;
  if constexpr (X)
    ZLOG_DEBUG(kLogFile, "%s:165:rope_coeff_pack_xrot: seq_len=%zu N=%zu cos_zero=%u sin_zero=%u S_cos=%f S_sin=%f\n",
               s.seq, s.n, zc, zs, double{sc}, double{ss});
  else
    ZLOG_DEBUG(kLogFile, "%s:191:rope_coeff_pack_yrot: seq_len=%zu N=%zu cos_zero=%u sin_zero=%u S_cos=%f S_sin=%f\n",
               s.seq, s.n, zc, zs, double{sc}, double{ss});
  auto* o = static_cast<uint16_t*>(out.raw_data());
  for (size_t r = 0; r < s.seq; ++r)
    for (size_t i = 0; i < s.n; ++i) {
      // Deviation from the zero point, at most 65535 in magnitude and so exact as a float. Code
      // 49152 with zero point 32768 gives 16384.
      const int32_t cd = code_at(cos, r, i) - static_cast<int32_t>(zc);
      const int32_t sd = code_at(sin, r, i) - static_cast<int32_t>(zs);
      const int32_t cc = clamp16(sc * static_cast<float>(cd));
      // Pairs lie densely in row order, whatever the table's own padding: row 2, entry 3 with n =
      // 64 starts at element 262.
      uint16_t* p = o + (r * s.n + i) * 2;
      if constexpr (X) {
        // The minus sign lives in the coefficient. With scale 1, a deviation of 16384 becomes
        // -16384, and -32768 saturates to 32767.
        const int32_t cs = negated16(ss * static_cast<float>(sd));
        ZLOG_DEBUG(kLogFile, "%s:98:xrot[%zu,%zu] cos_dev=%ld sin_dev=%ld -> coeff_cos=%d coeff_sin=%d\n", r, i,
                   long{cd}, long{sd}, int{cc}, int{cs});
        // The cast keeps the two's complement bits in the unsigned element: -16384 is stored as
        // 49152.
        p[0] = static_cast<uint16_t>(cc);
        p[1] = static_cast<uint16_t>(cs);
      } else {
        const int32_t cs = clamp16(ss * static_cast<float>(sd));
        ZLOG_DEBUG(kLogFile, "%s:137:yrot[%zu,%zu] cos_dev=%ld sin_dev=%ld -> coeff_sin=%d coeff_cos=%d\n", r, i,
                   long{cd}, long{sd}, int{cs}, int{cc});
        // Sine goes first here because it multiplies x, the first element of the pair.
        p[0] = static_cast<uint16_t>(cs);
        p[1] = static_cast<uint16_t>(cc);
      }
    }
  return 0;
}

// Copies raw codes from one table, with no zero point subtracted, no scale applied and no sign
// change for the sine.
template <bool X, class TOut, class TTab>
GraphStatus pack8(TOut& out, TTab const& cos, TTab const& sin) {
  Shape s;
  // Passing !X as of_sin makes the checked table the same one that t selects below; the two
  // choices must stay in step.
  if (!pack_shape(out, cos, sin, !X, false, &s)) return 255;
  if constexpr (X)
    ZLOG_DEBUG(kLogFile, "%s:257:rope_coeff_pack_xrot_u8: seq_len=%zu N=%zu\n", s.seq, s.n);
  else
    ZLOG_DEBUG(kLogFile, "%s:276:rope_coeff_pack_yrot_u8: seq_len=%zu N=%zu\n", s.seq, s.n);
  auto* o = static_cast<uint8_t*>(out.raw_data());
  TTab const& t = X ? cos : sin;
  for (size_t r = 0; r < s.seq; ++r)
    for (size_t i = 0; i < s.n; ++i) {
      // Code 200 becomes bytes 200, 0, which read as one little-endian halfword is still 200.
      o[(r * s.n + i) * 2] = static_cast<uint8_t>(code_at(t, r, i));
      o[(r * s.n + i) * 2 + 1] = 0;
    }
  return 0;
}

}  // namespace

template <class TOut, class TTab>
GraphStatus rope_coeff_pack_xrot_impl(TOut& out, TTab const& cos, TTab const& sin, PlainFloatTensor const& s_cos,
                                      PlainFloatTensor const& s_sin) {
  return pack16<true>(out, cos, sin, s_cos, s_sin);
}
template <class TOut, class TTab>
GraphStatus rope_coeff_pack_yrot_impl(TOut& out, TTab const& cos, TTab const& sin, PlainFloatTensor const& s_cos,
                                      PlainFloatTensor const& s_sin) {
  return pack16<false>(out, cos, sin, s_cos, s_sin);
}
// The sine operand supplies only its dimensions, for the error log; its elements are not read.
template <class TOut, class TTab>
GraphStatus rope_coeff_pack_xrot_u8_impl(TOut& out, TTab const& cos, TTab const& sin) {
  return pack8<true>(out, cos, sin);
}
template <class TOut, class TTab>
GraphStatus rope_coeff_pack_yrot_u8_impl(TOut& out, TTab const& cos, TTab const& sin) {
  return pack8<false>(out, cos, sin);
}

namespace {
using HT = QuantUint16Tensor_TCM;
using H = QuantUint16Tensor;
using BT = QuantUint8Tensor_TCM;
using B8 = QuantUint8Tensor;
}  // namespace

// The output always lies in VTCM; the tables in DDR or VTCM.
ZP_REGISTER_OPS(trisk::op<"q::rope.coeff_pack.xrot", &rope_coeff_pack_xrot_impl<HT, H>>,
                trisk::op<"q::rope.coeff_pack.xrot", &rope_coeff_pack_xrot_impl<HT, HT>>,
                trisk::op<"q::rope.coeff_pack.yrot", &rope_coeff_pack_yrot_impl<HT, H>>,
                trisk::op<"q::rope.coeff_pack.yrot", &rope_coeff_pack_yrot_impl<HT, HT>>,
                trisk::op<"q::rope.coeff_pack.xrot.u8", &rope_coeff_pack_xrot_u8_impl<BT, B8>>,
                trisk::op<"q::rope.coeff_pack.xrot.u8", &rope_coeff_pack_xrot_u8_impl<BT, BT>>,
                trisk::op<"q::rope.coeff_pack.yrot.u8", &rope_coeff_pack_yrot_u8_impl<BT, B8>>,
                trisk::op<"q::rope.coeff_pack.yrot.u8", &rope_coeff_pack_yrot_u8_impl<BT, BT>>);
