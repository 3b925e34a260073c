#pragma once
// Flat softmax over depth with float output through the Sarn row kernels:
// quantized 8- or 16-bit input, beta times the input step as the kernels'
// scale; and the 8-bit depth-2 table op.
#include <cstdint>

#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"

namespace trisk {

// Element (0, 0, 0, 0) of a parameter operand as a float; false when the
// tensor holds none.
bool softmax_first_value(Tensor const& t, float& v);

template <class OutTtype, class InTtype>
GraphStatus softmax_fast_impl(OutTtype& out, InTtype const& in, float beta);
template <class OutTtype, class InTtype>
GraphStatus softmax_d2_impl(OutTtype& out, InTtype const& in, float beta);
// Beta from element (0, 0, 0, 0) of its tensor; 16-bit input of depth 2 goes
// to the depth-2 kernel.
template <class OutTtype, class InTtype>
GraphStatus softmax_withbeta_fast_wrapper(OutTtype& out, InTtype const& in, Tensor const& beta);

}  // namespace trisk

// The 8-bit depth-2 op: the table's first 256 bytes drive the kernel.
template <class OutTtype, class InTtype>
GraphStatus softmax_d2_withbeta_fast_wrapper(OutTtype& out, InTtype const& in, Tensor const& beta,
                                             QuantUint8Tensor const& table);

// The reference: single-precision float for any tensor type.
template <class Ttype>
int softmax_impl(Ttype& out, Ttype const& in, float beta);
template <class Ttype>
GraphStatus softmax_withbeta_wrapper(Ttype& out, Ttype const& in, Tensor const& beta);
