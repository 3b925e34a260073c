#pragma once
// Space to batch: output batch k B + b (phase k = kh bw + kw) holds input
// rows kh, kh + bh, ... and columns kw, kw + bw, ... of input batch b. The
// input arrives padded: the paddings operand is never read.
#include <cstdint>

#include "engine/tensor/tensor.h"
#include "engine/tensor/tensor_types.h"

template <class T>
int s2b_ref_impl(T& out, T const& in, Tensor const& block, Tensor const& paddings);
template <class T>
int s2b_opt_impl(T& out, T const& in, ConcreteTensor<Tdefs::Int32> const& block, Tensor const& paddings);

// The kernel the crouton form runs for a block and the tensors' origins;
// reference where the kernels do not address an origin (output offsets,
// depth offsets inside a 32-channel group).
enum class S2bKernel {
  reference,
  b_2x2,
  b_general,
  h_2x2,
  h_4x4_00,
  h_8x8_00,
  h_16x16_00,
  h_24x24_00,
  h_general
};
template <class T>
S2bKernel s2b_opt_kernel(T const& out, T const& in, int32_t bh, int32_t bw);
