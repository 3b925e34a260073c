#pragma once
// Logical ops: broadcast And and Or through the value interfaces, and the
// 8-bit forms on raw codes.
#include <cstdint>

#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"

namespace trisk {

template <class T>
struct logical_and_operation {
  static constexpr char const* name = "logical_and";
  bool operator()(bool x, bool y) const { return x && y; }
};
template <class T>
struct logical_or_operation {
  static constexpr char const* name = "logical_or";
  bool operator()(bool x, bool y) const { return x || y; }
};

// One operation over nvec 128-byte vectors; z1 and z2 mark false inputs.
using logical_u8_fn = void (*)(uint8_t* out, uint8_t const* a, uint8_t const* b, unsigned nvec, uint8_t z1,
                               uint8_t z2);
void logical_u8_and(uint8_t* out, uint8_t const* a, uint8_t const* b, unsigned nvec, uint8_t z1, uint8_t z2);
void logical_u8_xor(uint8_t* out, uint8_t const* a, uint8_t const* b, unsigned nvec, uint8_t z1, uint8_t z2);
void logical_u8_or(uint8_t* out, uint8_t const* a, uint8_t const* b, unsigned nvec, uint8_t z1, uint8_t z2);

template <class T>
GraphStatus logical_compare_tiles(T& out, T const& a, T const& b, uint8_t z1, uint8_t z2, logical_u8_fn op);

}  // namespace trisk

template <class TOut, class TIn, class Op>
GraphStatus logical_impl(TOut& out, TIn const& a, TIn const& b);
template <class T>
GraphStatus logical_not(T& out, T const& in);
template <class T>
GraphStatus logical_compare_impl(T& out, T const& a, T const& b, Tensor const& selector);
template <class T>
GraphStatus and_impl(T& out, T const& a, T const& b);
