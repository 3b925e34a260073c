#pragma once
// Reference matmuls: generic instances over any tensor (element access by
// coordinates) and typed ones over flat storage. Statuses: 0, 2 for rejected
// matrix or bias shapes, 255 for operands that cannot hold the rows.
#include "engine/tensor/tensor_types.h"

template <class T>
int batch_matmul(T& out, T const& a, T const& b);
template <class T>
int matmul_impl(T& out, T const& a, T const& w);
template <class Ttype, class filt_Ttype, class bias_Ttype>
int matmul_bias_impl(Ttype& out, Ttype const& a, filt_Ttype const& w, bias_Ttype const& bias);
