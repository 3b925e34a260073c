#pragma once
// The element rules of the Cast op's float conversions, in integer
// operations only; shared by the op bodies and their tests.
#include <cstdint>

#include "engine/graph/ops/executable.h"

namespace trisk {

// The conversion a tile cast performs.
enum class CastOper : uint32_t { F32ToI32 = 3, F32ToU8 = 6, U8ToI32 = 7 };

namespace cast_rules {

// int32 to float32 bits, rounding toward zero.
uint32_t i32_to_f32_bits(int32_t v);
// float32 bits to int32, truncating and saturating (a NaN by its sign).
int32_t f32_bits_to_i32(uint32_t x);
// The float32-to-int32 result clamped to 0 .. 255.
uint8_t f32_bits_to_u8(uint32_t x);
// float16 bits to uint8, truncating and clamping.
uint8_t f16_bits_to_u8(uint16_t x);

}  // namespace cast_rules
}  // namespace trisk

// The op bodies, output first; instantiated for the registered types.
template <class TOut, class TIn>
GraphStatus cast_qu8_tofrom_qi8(TOut& out, TIn const& in);
template <class TOut, class TIn>
GraphStatus cast_qu16_tofrom_qi16(TOut& out, TIn const& in);
template <class TOut, class TIn>
GraphStatus cast_i32_to_qu8_flat(TOut& out, TIn const& in);
template <class TOut, class TIn>
GraphStatus cast_i32_to_qu16_flat(TOut& out, TIn const& in);
template <class TOut, class TIn>
GraphStatus cast_qu8_to_i32_flat(TOut& out, TIn const& in);
template <class TOut, class TIn>
GraphStatus cast_qu16_to_i32_flat_func(TOut& out, TIn const& in);
template <class TOut, class TIn>
GraphStatus cast_i32_to_f_flat(TOut& out, TIn const& in);
template <class TOut, class TIn>
GraphStatus cast_f16_to_qu8(TOut& out, TIn const& in);
template <class TOut, class TIn>
GraphStatus cast_i64_to_i32_flat(TOut& out, TIn const& in);
template <class TOut, class TIn>
GraphStatus cast_i32_to_i64_flat(TOut& out, TIn const& in);
template <trisk::CastOper Op, class TOut, class TIn>
GraphStatus cast_tile_impl(TOut& out, TIn const& in);
template <trisk::CastOper Op, class TOut, class TIn>
GraphStatus cast_x4_tile_impl(TOut& out, TIn const& in);
template <trisk::CastOper Op, class TOut, class TIn>
GraphStatus cast_tile_x4_impl(TOut& out, TIn const& in);
