#pragma once
// The comparison tile functions of the quantized comparison ops. Each brings
// both operands to one fixed-point scale, v = 127 (q - z) with z the low 16
// bits of the zero offset, and, when the multipliers differ, A = vA x mA and
// B = vB x mB as saturating Q31 products; the output byte is 1 where the
// comparison of A with B holds and 0 elsewhere.
//
// Arguments: output tile, tile of input 0, tile of input 1, number of input
// vectors (16 for a whole tile, 2 x rows for a short one), then multiplier and
// zero offset of input 0, multiplier and zero offset of input 1. The _b forms
// turn each 128-byte input vector into one output vector; the _h forms turn
// each pair of input vectors (one tile row of four interleaved 16-bit
// columns) into one output vector in the 8-bit tile order, stored at a stride
// of two vectors (the first half of each 256-byte output row). Leaf functions:
// nothing is checked; the tiles must not overlap the output.
#include <cstdint>

#include "zp/export.h"

#define ZP_COMPARE_TILE_FUNCS(X) X(Equal) X(NotEqual) X(Less) X(LessEqual) X(Greater) X(GreaterEqual)

#define ZP_DECLARE_COMPARE_TILE(op)                                                                              \
  ZP_API void op##_tile_func_b(uint8_t* out, const uint8_t* a, const uint8_t* b, int32_t vectors, int32_t m_a,    \
                               uint32_t z_a, int32_t m_b, uint32_t z_b);                                           \
  ZP_API void op##_tile_func_h(uint8_t* out, const uint16_t* a, const uint16_t* b, int32_t vectors, int32_t m_a,  \
                               uint32_t z_a, int32_t m_b, uint32_t z_b);
ZP_COMPARE_TILE_FUNCS(ZP_DECLARE_COMPARE_TILE)
#undef ZP_DECLARE_COMPARE_TILE

namespace sarn {

// The fixed-point multiplier of the quotient of two steps, as the ops derive it.
constexpr int32_t kCompareUnitMultiplier = 2147451392;  // 0x7FFF8200

}  // namespace sarn
