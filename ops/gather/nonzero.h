#pragma once
// Coordinates of the non-zero elements of a rank-4 tensor, one match per
// row (row-major: the output's last extent n coordinates, its third extent R
// rows) or per column entry (coordinate-major: n columns of S entries), in
// storage order, every other position -1. Each variant writes no match past
// its output's room: more matches than room keep the first ones and give -1.
#include <cstdint>

#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"

// Coordinates (b, h, w, d) of linear indices of (B, H, W, D); a coordinate
// of an extent 1 is 0.
struct nonzero_general_decoder {
  uint32_t W, H, D;
  // c: 0 = b, 1 = h, 2 = w, 3 = d.
  uint32_t coord(uint32_t i, unsigned c) const;
};
// Shifts and masks: exact only for D, W and H powers of two.
struct nonzero_fast_decoder {
  uint32_t W, H, D;
  uint32_t coord(uint32_t i, unsigned c) const;
  // 32 - clz(x - 1), 0 for x <= 1.
  static unsigned shift_of(uint64_t x);
};

template <class Out, class In>
GraphStatus nonZero_reference_impl(Out& out, In const& in);
template <class Out, class In, class Dec>
GraphStatus nonzero_sarn_impl(Out& out, In const& in);
template <class Out, class In, class Dec, bool IsFloat>
GraphStatus nonzero_fp16_and_quint16_sarn_impl(Out& out, In const& in);
template <class Out, class In>
GraphStatus nonzero_bitonic_impl(Out& out, In const& in);
template <class Out, class In, class Dec, bool IsFloat>
GraphStatus nonzero_bitonic_fp16_and_quint16_sarn_impl(Out& out, In const& in);
