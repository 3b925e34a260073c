#pragma once
// Float16 arg-extremum along rows: the order key of a half, the running best
// of lanes side by side, and the per-row routine of the depth axis that the
// float16 arg-min/max and the float16 fast NMS share.
//
// Rule of every walk: positions are visited in increasing order; the best
// starts at -inf with position 0 and moves only to a strictly greater value.
// Ties keep the smallest position, -0 equals +0, and a NaN is never selected
// (a row of -inf and NaN only gives 0). Arg-min runs the same walk on the
// sign-flipped halves.
#include <cstdint>

namespace trisk::ops_int::fp16_argmax {

// -inf's key; a NaN's key lies below it, so a NaN never replaces the best.
constexpr int32_t kMinusInfKey = -0x7C00;
constexpr int32_t kNanKey = -0x8000;

// Sign-magnitude folded to two's complement (both zeros give 0).
template <bool IS_MAX>
inline int32_t key(uint16_t h) {
  if constexpr (!IS_MAX) h ^= 0x8000;
  const int32_t m = h & 0x7FFF;
  const int32_t k = (h & 0x8000) ? -m : m;
  return m > 0x7C00 ? kNanKey : k;
}

// The running best of L lanes, lane j holding the positions it was fed.
template <unsigned L>
struct Lanes {
  int32_t best[L];
  int32_t pos[L];
  Lanes() {
    for (unsigned j = 0; j < L; ++j) {
      best[j] = kMinusInfKey;
      pos[j] = 0;
    }
  }
  // Lanes 0 .. L - 1 (n of them fed) take keys k at position p.
  void feed(int32_t const* k, int32_t p, unsigned n = L) {
    for (unsigned j = 0; j < n; ++j) {
      const bool take = k[j] > best[j];
      best[j] = take ? k[j] : best[j];
      pos[j] = take ? p : pos[j];
    }
  }
};

// The position of a row's largest half (the smallest among equals), L lanes
// side by side.
template <bool IS_MAX, unsigned L>
inline int32_t row_argmax_lanes(uint16_t const* in, int32_t n) {
  int32_t best[L], pos[L];
  for (unsigned j = 0; j < L; ++j) {
    best[j] = kMinusInfKey;
    pos[j] = 0;
  }
  int32_t i = 0;
  for (; i + int32_t{L} <= n; i += L) {
    for (unsigned j = 0; j < L; ++j) {
      const int32_t k = key<IS_MAX>(in[i + j]);
      const bool take = k > best[j];
      best[j] = take ? k : best[j];
      pos[j] = take ? i + int32_t(j) : pos[j];
    }
  }
  for (unsigned j = 0; i + int32_t(j) < n; ++j) {
    const int32_t k = key<IS_MAX>(in[i + j]);
    if (k > best[j]) {
      best[j] = k;
      pos[j] = i + int32_t(j);
    }
  }
  // Across the lanes: the greatest key, of equal keys the smaller position.
  // Lanes that never moved hold -inf at 0, so a row without a number above
  // -inf gives 0.
  int32_t b = best[0], p = pos[0];
  for (unsigned j = 1; j < L; ++j) {
    if (best[j] > b || (best[j] == b && pos[j] < p)) {
      b = best[j];
      p = pos[j];
    }
  }
  return p;
}

// Short rows take fewer lanes: the lane reduction would cost more than the row.
template <bool IS_MAX>
inline int32_t row_argmax(uint16_t const* in, int32_t n) {
  return n < 256 ? row_argmax_lanes<IS_MAX, 8>(in, n) : row_argmax_lanes<IS_MAX, 32>(in, n);
}

// R = batches x height x width rows of n halves, row r at in + r n: out[r]
// the position of row r's largest element. Writes out[0 .. R - 1] only; R <= 0
// writes nothing, n <= 0 gives 0 for every row.
template <bool IS_MAX>
inline void argminmax_rows(int32_t* out, uint16_t const* in, int32_t batches, int32_t height, int32_t width,
                           int32_t n) {
  const int64_t R = int64_t{batches} * height * width;
  if (R <= 0) return;
  for (int64_t r = 0; r < R; ++r) out[r] = n <= 0 ? 0 : row_argmax<IS_MAX>(in + r * n, n);
}

}  // namespace trisk::ops_int::fp16_argmax

// The depth-axis routine of the float16 Argmax.
inline void argminmax_fp16_row(int32_t* out, uint16_t const* in, int32_t batches, int32_t height, int32_t width,
                               int32_t n) {
  trisk::ops_int::fp16_argmax::argminmax_rows<true>(out, in, batches, height, width, n);
}
