#pragma once
// The precalculated normalization of 8-bit codes in mantissa-and-shift
// numbers: v = m · 2^-(15 + s), m and s signed 16-bit words. Per token,
// A = gamma · rsqrt(var) and B = mean · A - beta, so that the normalization
// is A · q - B for every code q of the token.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::ops_int {

struct MsNumber {
  int32_t m;  // within int16
  int32_t s;
  bool operator==(MsNumber const&) const = default;
};

MsNumber ms_normalize(MsNumber a);
MsNumber ms_product(MsNumber a, MsNumber b);
MsNumber ms_difference(MsNumber a, MsNumber b);
bool ms_less(MsNumber a, MsNumber b);
MsNumber ms_from_u32(uint32_t x);
MsNumber ms_from_u64(uint64_t x);
MsNumber ms_from_float(float x);
// rsqrt of a positive normalized number by the table (r · 2^-(15 + s)).
MsNumber ms_rsqrt(MsNumber d);

// 16384 / sqrt(0.5 + k / 32), within one unit.
extern const uint16_t kNormRsqrtTable[16];

// The per-token steps over raw words, the callers having checked every
// extent. Single: codes [p0, p1, p2, p3], tokens (i0, i2); interleaved:
// codes [p1, p2, p3, p4], tokens (i2, i4). Outputs B mantissa, B shift,
// A mantissa, A shift; inputs gamma mantissa and shift, beta mantissa and
// shift, at the codes' layout.
void precalc_for_norm_single(uint16_t* b_mant, uint16_t* b_shift, uint16_t* a_mant, uint16_t* a_shift,
                             uint8_t const* codes, uint16_t const* g_mant, uint16_t const* g_shift,
                             uint16_t const* be_mant, uint16_t const* be_shift, float f, int32_t p0, int32_t p1,
                             int32_t p2, int32_t p3);
void precalc_for_norm_interleaved(uint16_t* b_mant, uint16_t* b_shift, uint16_t* a_mant, uint16_t* a_shift,
                                  uint8_t const* codes, uint16_t const* g_mant, uint16_t const* g_shift,
                                  uint16_t const* be_mant, uint16_t const* be_shift, float f, int32_t p1, int32_t p2,
                                  int32_t p3, int32_t p4);

// The same two routines under the names the layout-conversion ops know.
inline void precalc_norm_stats_contig(uint16_t* o0, uint16_t* o1, uint16_t* o2, uint16_t* o3, uint8_t const* x,
                                      uint16_t const* a, uint16_t const* b, uint16_t const* c, uint16_t const* d,
                                      float eps, int32_t p0, int32_t p1, int32_t p2, int32_t p3) {
  precalc_for_norm_single(o0, o1, o2, o3, x, a, b, c, d, eps, p0, p1, p2, p3);
}
inline void precalc_norm_stats_lanes(uint16_t* o0, uint16_t* o1, uint16_t* o2, uint16_t* o3, uint8_t const* x,
                                     uint16_t const* a, uint16_t const* b, uint16_t const* c, uint16_t const* d,
                                     float eps, int32_t p1, int32_t p2, int32_t p3, int32_t p4) {
  precalc_for_norm_interleaved(o0, o1, o2, o3, x, a, b, c, d, eps, p1, p2, p3, p4);
}

}  // namespace trisk::ops_int

GraphStatus precalc_for_norm(QuantUint16Tensor& b_mant, QuantUint16Tensor& b_shift, QuantUint16Tensor& a_mant,
                             QuantUint16Tensor& a_shift, QuantUint8Tensor const& codes,
                             QuantUint16Tensor const& gamma_mant, QuantUint16Tensor const& gamma_shift,
                             QuantUint16Tensor const& beta_mant, QuantUint16Tensor const& beta_shift,
                             PlainFloatTensor const& f, Int32Tensor const& params);
GraphStatus preprocess_bg_for_norm(QuantUint16Tensor& x_mant, QuantUint16Tensor& x_shift, QuantUint16Tensor& y_mant,
                                   QuantUint16Tensor& y_shift, PlainFloatTensor const& x, PlainFloatTensor const& y);
GraphStatus broadcast_bg_for_norm(QuantUint16Tensor& out, QuantUint16Tensor const& in);
