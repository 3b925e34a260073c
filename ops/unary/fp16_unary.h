#pragma once
// Float16 unary ops on the bit patterns: absolute value, negation, ceiling,
// floor and rounding (reference forms on flat tensors through the math
// library, vector forms by the unary tile walk), sign, and the infinity test
// writing one byte per element.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/fp16_unary_walk.h"

template <class T>
GraphStatus elementwise_abs_fp16_ref(T& out, T const& x);
template <class TO, class TX>
GraphStatus elementwise_neg_fp16_ref(TO& out, TX const& x);
template <class T>
GraphStatus elementwise_ceil_fp16_ref(T& out, T const& x);
template <class T>
GraphStatus elementwise_floor_fp16_ref(T& out, T const& x);
template <class T>
GraphStatus elementwise_round_fp16_ref(T& out, T const& x);

template <class T>
GraphStatus elementwise_abs_fp16_sarn(T& out, T const& x);
// TX defaults to TO; the crouton row also registers the mixed placements.
template <class TO, class TX = TO>
GraphStatus elementwise_neg_fp16_sarn(TO& out, TX const& x);
template <class T>
GraphStatus elementwise_ceil_fp16_sarn(T& out, T const& x);
template <class T>
GraphStatus elementwise_floor_fp16_sarn(T& out, T const& x);
template <class T>
GraphStatus elementwise_round_fp16_sarn(T& out, T const& x);
template <class T>
GraphStatus element_wise_sign_fp16_tiling(T& out, T const& x);

// (out, x, detect_negative, detect_positive).
template <class TO, class TX>
GraphStatus isinf_impl(TO& out, TX const& x, Tensor const& detect_negative, Tensor const& detect_positive);
template <class TO, class TX>
GraphStatus isinf_opt(TO& out, TX const& x, Tensor const& detect_negative, Tensor const& detect_positive);

namespace trisk::fp16_unary {

// The per-lane vector forms.
uint16_t ceil_lane(uint16_t x);
uint16_t floor_lane(uint16_t x);
uint16_t round_lane(uint16_t x);
uint16_t sign_lane(uint16_t x);

// isinf_opt's lane test: (x & mask) == pattern; a mask of 0 matches nothing.
struct InfMatch {
  uint16_t mask, pattern;
};
InfMatch inf_match(int32_t fn, int32_t fp);

// The walked bodies of the ops, over anything with the tile interface, each
// with its rows rule: min-rows for absolute value, negation and the
// roundings (`lane` the op's lane form), eight-rows for sign, short-height
// for the optimized infinity test.
template <class TO, class TX, class L>
int min_rows_tiles(TO& out, TX const& x, L const& lane) {
  return fp16_walk::unary_tiles(out, x, fp16_walk::RowsRule::min_rows, fp16_walk::lanes(lane));
}
template <class TO, class TX>
int sign_tiles(TO& out, TX const& x) {
  return fp16_walk::unary_tiles(out, x, fp16_walk::RowsRule::eight_rows, fp16_walk::lanes(sign_lane));
}
// Over out's dims. Per tile row: the two vectors' 128 results, columns
// deinterleaved, as the first 128 bytes of the byte tile's row (byte
// 32 column + channel); the rest of the row is the next tile's columns and
// is left alone. The bytes are raw 1 and 0.
template <class TO, class TX>
int isinf_tiles(TO& out, TX const& x, InfMatch m) {
  return fp16_walk::unary_tiles_over_out(out, x, fp16_walk::RowsRule::short_height,
                                         [m](void* po, uint16_t const* px, unsigned nvec) {
                                           auto* o = static_cast<uint8_t*>(po);
                                           for (unsigned r = 0; r < nvec / 2; ++r) {
                                             uint8_t* row = o + 256 * r;
                                             uint16_t const* v = px + 128 * r;
                                             for (unsigned l = 0; l < 128; ++l) {
                                               const unsigned col = 2 * (l / 64) + (l & 1), ch = (l % 64) / 2;
                                               row[32 * col + ch] = (v[l] & m.mask) == m.pattern ? 1 : 0;
                                             }
                                           }
                                         });
}

}  // namespace trisk::fp16_unary
