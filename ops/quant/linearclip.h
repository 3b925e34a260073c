#pragma once
// Linear clip: y = clamp(a·x + b, lo, hi) on the stored codes of 8- and
// 16-bit unsigned tensors, with the constants of a prepared 32-bit record.
// The element rules below are the ones every path applies.
#include <cstdint>

#include "engine/graph/ops/executable.h"

#include "engine/tensor/tensor_types.h"

namespace trisk::linearclip {

// The record's words as the paths read them (words 1-5 and 10-12).
struct Record {
  uint32_t w[13] = {};
  unsigned words = 0;
};

// 8-bit to 8-bit.
uint8_t b2b(Record const& r, uint8_t x);
// 16-bit to 16-bit; odd says whether the element sits at an odd index,
// round_odd (the template flag) whether those are rounded too.
uint16_t h2h(Record const& r, uint16_t x, bool odd, bool round_odd);
// 8-bit to 16-bit.
uint16_t b2h(Record const& r, uint8_t x);
// 16-bit to 8-bit.
uint8_t h2b(Record const& r, uint16_t x);

}  // namespace trisk::linearclip

template <class TOut, class TIn, int Flag>
GraphStatus linearclip_opt_impl(TOut& out, TIn const& in, Int32Tensor const& record);
template <class TOut, class TIn>
GraphStatus linearclip_simple_requant_impl(TOut& out, TIn const& in, Int32Tensor const& record);
template <class TOut, class TIn>
GraphStatus convert_same_quant_impl(TOut& out, TIn const& in, Int32Tensor const& record);
template <class TOut, class TIn>
GraphStatus convert_256_impl(TOut& out, TIn const& in, Int32Tensor const& record);
template <class TOut, class TIn>
GraphStatus linearclip_256_flat_opt_impl(TOut& out, TIn const& in, Int32Tensor const& record);
template <class T, int Flag>
GraphStatus linearclip_updateable(T& out, T const& in, Int32Tensor const& record);
