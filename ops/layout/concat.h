#pragma once
// Concatenation along an axis that a tensor operand gives at run time: the
// generic element path, DMA on flat layouts, the packed-weights append and
// the block kernels of the crouton layouts.
#include <cstddef>

#include "engine/graph/ops/variadic_op.h"
#include "engine/tensor/tensor.h"

template <class T>
int concat_va_impl(T& out, Tensor const& axis, T const& in0, Vector<T const*> const& ins);

// The element copy through real values. It checks nothing: its callers run
// the dimension check first.
template <class T>
GraphStatus concat_va_reference(T& out, size_t axis, T const& in0, Vector<T const*> const& ins);

namespace trisk::concat_detail {

// The axis operand: element (0, 0, 0, 0) as a real value, truncated toward
// zero; kNoAxis for a tensor without that element, a NaN or a value outside
// the 32-bit range.
constexpr int kNoAxis = -2147483647 - 1;
int read_axis(Tensor const& t);

// Round to nearest even on the upper half; a NaN with any of its low 16 bits
// set becomes 0x7FA0.
uint16_t bf16_bits(float x);
// IEEE binary16, nearest even; a NaN keeps its sign and fraction bits 13-21.
uint16_t fp16_bits(float x);

}  // namespace trisk::concat_detail

// Flat 5-D tensors along any of their axes.
template <class T>
int concat_va_impl_5D(T& out, Tensor const& axis, T const& in0, Vector<T const*> const& ins);
// N 4-D inputs of one shape stacked into a 5-D output of first extent N.
template <class Out, class In>
int concat_batch_va_impl(Out& out, Tensor const& axis, In const& in0, Vector<In const*> const& ins);
template <class Out, class In>
int concat_batch_va_impl_reference(Out& out, Tensor const& axis, In const& in0, Vector<In const*> const& ins);
// Height joins of croutons that all lie inside one block row.
template <class T>
int concat_crouton_single_h(T& out, Tensor const& axis, T const& in0, Vector<T const*> const& ins);
