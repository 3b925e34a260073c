#pragma once
// One-hot tensors from 32-bit class indices: a reference over the element
// interfaces, a vector form that scatters 16-bit on codes into an off-filled
// output, and the narrowing of such a 16-bit result to 8 bits.
#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"

// The axis position of an axis value: trunc((a + 3) - 4) in single precision.
int onehot_axis_position(float a);

// Operands: output, indices, depth, axis, on, off. -1 for indices with more
// than one batch or an output that cannot hold the one-hot extents.
template <class Out, class Idx>
GraphStatus onehot_ref_impl(Out& out, Idx const& indices, Tensor const& depth, Tensor const& axis, Tensor const& on,
                            Tensor const& off);

// -1 for an output allocation above 65,536 bytes (16-bit scatter offsets).
template <class Out, class OnOff, class Idx>
GraphStatus onehot_flat_impl(Out& out, Idx const& indices, Int32Tensor const& depth, Int32Tensor const& axis,
                             OnOff const& on, OnOff const& off);

// The low byte of every 16-bit element; -1 for an output with less room.
template <class Out, class In>
GraphStatus onehot_pack(Out& out, In const& in);
